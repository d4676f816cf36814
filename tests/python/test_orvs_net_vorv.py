"""The virtual-panel server against independent panels (the websocket-client library and raw
sockets on loopback): the exact bytes of every frame both ways, the state cache, bad frames and a
panel that stops reading."""
import asyncio
import json
import logging
import time

import pytest

from _net_support import NO_PINGS, free_port, messages, raw_handshake, run, until
from orvs_app.io.orvs_net import VorvWebSocketServer

pytest.importorskip("websockets", reason="Debian package python3-websockets")
ws_client = pytest.importorskip("websocket", reason="Debian package python3-websocket")

P = '{"protocol": "vorv_api_v1", '


def graph(*rows):
    return P + '"updates": [%s]}' % ", ".join(
        '{"LinkID": "%s", "Value": "%s"}' % row for row in rows)


def reply(*rows):
    return P + '"action": "update", "updates": [%s]}' % ", ".join(rows)


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


class Panel:
    """One panel: the websocket-client library in a thread of its own."""

    def __init__(self, port, path="/", **options):
        self.ws = ws_client.create_connection(
            "ws://127.0.0.1:%d%s" % (port, path), timeout=10, **options)

    @classmethod
    async def open(cls, port, path="/", **options):
        return await in_thread(lambda: cls(port, path, **options))

    async def send(self, text):
        if isinstance(text, bytes):
            await in_thread(self.ws.send_binary, text)
        else:
            await in_thread(self.ws.send, text)

    async def recv(self):
        return await in_thread(self.ws.recv)

    async def ask(self, text):
        await self.send(text)
        return await self.recv()

    async def close(self):
        await in_thread(self.ws.close)


async def serving(server):
    task = asyncio.ensure_future(server.connect())
    await until(lambda: server.connected)
    return task


async def stop(server, task):
    await server.disconnect()
    await asyncio.wait_for(task, 5)


NAN = float("nan")
# graph value on a port -> the frame every panel gets (None: nothing is sent)
GRAPH_VALUES = [
    ("in_5", 1, graph(("5", "1"))),
    ("in_007", "on", graph(("7", "on"))),
    ("in_0", True, graph(("0", "True"))),
    ("in_", 2.5, graph(("3", "2.5"))),
    ("in_2", '  {"Value": 3} ', graph(("2", "3"))),
    ("in_2", "  x ", graph(("2", "  x "))),
    ("in_8", None, None),
    ("in_8", {"text": "Привет", "color": "#f00"},
     graph(("8", '{\\"text\\": \\"Привет\\", \\"color\\": \\"#f00\\"}'))),
    ("in_9", b"\xff ok \n", graph(("9", "\ufffd ok"))),
    ("in_9", {"n": NAN, "b": b"\x01"},
     graph(("9", r"""{\"n\": \"nan\", \"b\": \"b'\\\\x01'\"}"""))),
    ("in_4", " {not json", graph(("4", "{not json"))),
    ("in_4", '{"protocol": "vorv_api_v1", "action": "update", "updates": [{"LinkID": "6", '
             '"value": "a"}, {"link_id": "7", "text": "t", "color": "c"}, {"LinkID": "8"}, 5]}',
     graph(("6", "a"), ("7", '{\\"text\\": \\"t\\", \\"color\\": \\"c\\"}'), ("8", ""))),
    ("in_4", {"VALUE": False}, graph(("4", "False"))),
    ("in_x", [1, "я", True], graph(("x", "[1, 'я', True]"))),
]


def test_graph_values_reach_every_panel_as_exact_frames():
    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port, default_link_id=" 3 ")
        task = await serving(server)
        panels = [await Panel.open(port, "/"), await Panel.open(port, "/ws")]
        await until(lambda: len(server.clients) == 2)
        got = []
        for port_name, value, _ in GRAPH_VALUES:
            await server.broadcast_graph_in_port(port_name, value)
        # every frame in order, none for the value that is no value
        for panel in panels:
            got.append([await panel.recv() for _ in range(len(GRAPH_VALUES) - 1)])
        known = sorted(server._graph_in_link_ids)
        for panel in panels:
            await panel.close()
        await stop(server, task)
        return got, known, dict(server.link_values)

    got, known, cache = run(scenario)
    expected = [frame for _, _, frame in GRAPH_VALUES if frame is not None]
    assert got == [expected, expected]
    assert known == ["0", "2", "3", "4", "5", "6", "7", "8", "9", "x"]
    assert cache["5"] == "1" and cache["8"] == "" and cache["7"] == '{"text": "t", "color": "c"}'
    assert cache["9"] == r'''{"n": "nan", "b": "b'\\x01'"}'''


def test_state_replies_come_from_what_the_graph_sent_not_from_the_panels():
    rows = []

    async def on_row(link_id, payload):
        rows.append((link_id, payload))

    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port)
        server._orvs_vorv_on_row = on_row
        task = await serving(server)
        server.sync_in_link_ids_from_node_inputs(
            ["enable", "in_02", "in_10", "tx", "connect", "in_", "out_3", "in_t"])
        known = sorted(server._graph_in_link_ids)
        # cached with no panel connected
        await server.broadcast_graph_in_port("in_2", 1)
        panel = await Panel.open(port)
        await until(lambda: server.clients)
        answers = [await panel.ask(P + '"action": "request_page_states", "page_id": "p1", '
                                        '"link_ids": [10, "2", "abc", " 2 ", null, ""]}')]
        # a panel's release reaches the graph and leaves the state as the graph set it
        await panel.send(P + '"action": "update", "LinkID": "2", "Value": "0"}')
        answers.append(await panel.ask(P + '"action": "request_page_states", "link_ids": [2]}'))
        answers.append(await panel.ask(P + '"action": "request_all_states"}'))
        answers.append(await panel.ask(P + '"action": "request_page_states", "link_ids": "2"}'))
        server.sync_in_link_ids_from_node_inputs([])
        server.link_values.clear()
        answers.append(await panel.ask(P + '"action": "request_all_states"}'))
        await panel.close()
        await stop(server, task)
        return known, answers

    known, answers = run(scenario)
    assert known == ["10", "2", "t"]
    assert answers == [
        reply('{"LinkID": "2", "Value": "1"}', '{"LinkID": "2", "Value": "1"}',
              '{"LinkID": "10", "Value": ""}'),
        reply('{"LinkID": "2", "Value": "1"}'),
        reply('{"LinkID": "2", "Value": "1"}', '{"LinkID": "10", "Value": ""}',
              '{"LinkID": "t", "Value": ""}'),
        reply(),
        reply(),
    ]
    assert rows == [("2", "0")]


def test_a_link_listed_over_and_over_adds_a_bounded_share_to_the_state_reply():
    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port)
        task = await serving(server)
        server.sync_in_link_ids_from_node_inputs(["in_1", "in_2"])
        await server.broadcast_graph_in_port("in_1", "v" * 200)
        panel = await Panel.open(port)
        await until(lambda: server.clients)
        # under half a mebibyte of request; rows in full for each listing would be 17 MB
        big = await panel.ask(P + '"action": "request_page_states", "link_ids": [%s]}'
                              % ", ".join(["1", "2"] * 75000))
        small = await panel.ask(P + '"action": "request_page_states", "link_ids": [2, 1, 1, 2]}')
        await panel.close()
        await stop(server, task)
        return big, small

    big, small = run(scenario)
    one = '{"LinkID": "1", "Value": "%s"}' % ("v" * 200)
    two = '{"LinkID": "2", "Value": ""}'
    assert small == reply(one, one, two, two)
    assert len(big) < 200 * 1024
    rows = json.loads(big)["updates"]
    assert rows[0] == json.loads(one) and json.loads(two) in rows
    # the rows in request order: every one of LinkID 1 before the one of LinkID 2
    assert rows[-1] == json.loads(two) and len(rows) > 250


TWO = {"text": "t", "color": "c"}
# tx values handed to send -> frames every panel gets; then the reply to a state request
TX = [
    ((TWO,), [graph(("1", '{\\"text\\": \\"t\\", \\"color\\": \\"c\\", \\"link_id\\": \\"1\\"}'))],
     reply('{"text": "t", "color": "c", "LinkID": "1"}')),
    (("  hello ",), [graph(("1", "hello"))], reply('{"LinkID": "1", "Value": "hello"}')),
    (([1, b"\xffz"],), [graph(("1", "1")), graph(("1", "\ufffdz"))],
     reply('{"LinkID": "1", "Value": "\ufffdz"}')),
    ((' {"protocol": "vorv_api_v1", "link_id": "4", "value": "v"} ', ' {"a": 1}'),
     ['{"protocol": "vorv_api_v1", "link_id": "4", "value": "v"}', '{"a": 1}'],
     reply('{"LinkID": "1", "Value": "\ufffdz"}', '{"LinkID": "4", "Value": "v"}')),
    (({"protocol": "vorv_api_v1", "updates": [{"link_id": "4", "Value": None}]},),
     [graph(("4", "None"))], reply('{"LinkID": "1", "Value": "\ufffdz"}', '{"LinkID": "4", '
                                   '"Value": ""}')),
    ((None, 2.0), [graph(("1", "None")), graph(("1", "2.0"))],
     reply('{"LinkID": "1", "Value": "2.0"}', '{"LinkID": "4", "Value": ""}')),
]


def test_tx_values_go_out_in_their_forms_and_fill_the_cache():
    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port, default_link_id="")
        task = await serving(server)
        panel = await Panel.open(port)
        await until(lambda: server.clients)
        got = []
        for values, frames, _ in TX:
            await server.send(*values)
            sent = [await panel.recv() for _ in frames]
            state = await panel.ask(P + '"action": "request_page_states", "link_ids": [1, 4]}')
            got.append((sent, state))
        # the same map through the graph is cached as one Value holding its JSON text
        await server.broadcast_graph_in_port("in_1", TWO)
        await panel.recv()
        got.append(await panel.ask(P + '"action": "request_page_states", "link_ids": [1]}'))
        await panel.close()
        await stop(server, task)
        return got

    got = run(scenario)
    assert got[:-1] == [(frames, state) for _, frames, state in TX]
    assert got[-1] == reply('{"LinkID": "1", "Value": "{\\"text\\": \\"t\\", \\"color\\": '
                            '\\"c\\"}"}')


# frame from a panel -> rows the graph gets, lines logged
INCOMING = [
    (P + '"action": "update", "LinkID": "5", "Value": "1"}', [("5", "1")], []),
    (' {"protocol": " vorv_api_v1 ", "link_id": 7, "value": null} ', [("7", "0")], []),
    (P + '"updates": [{"LinkID": 0, "link_id": "3", "Value": "  "}, 5, {"LinkID": false, '
         '"Value": "x"}, {"LinkID": "", "text": "я", "color": "red"}]}',
     [("3", "0"), ("1", "x"), ("1", '{"text": "я", "color": "red"}')], []),
    (P + '"LinkID": "9", "Value": 2.5, "action": "press"}', [("9", "2.5")], []),
    (P.encode() + b'"LinkID": "9", "Value": "\xff"}', [("9", "\ufffd")], []),
    (P + '"action": "update", "LinkID": "5"}', [],
     ["пропуск LinkID=5 — нет Value/value в строке",
      "update без dispatch remote=%s keys=['protocol', 'action', 'LinkID']"]),
    (P + '"action": "update", "updates": "x"}', [],
     ["пропуск LinkID=1", "update без dispatch remote=%s keys=['protocol', 'action', 'updates']"]),
    (P + '"updates": []}', [], ["не update-кадр remote=%s action=None protocol='vorv_api_v1'"]),
    (P + '"action": "hello"}', [], ["не update-кадр remote=%s action='hello'"]),
    (P + '"LinkID": "5", "Value": "boom"}', [("5", "boom")],
     ["ошибка кадра remote=%s — ValueError: boom"]),
    ("not json", [], ["не JSON от remote=%s"]),
    ("[" * 100000 + "]" * 100000, [], ["не JSON от remote=%s"]),
    ("[1, 2]", [], []),
    ('{"action": "update", "LinkID": "5", "Value": "1"}', [], []),
    ('{"protocol": "vorv_api_v2", "action": "update", "LinkID": "5", "Value": "1"}', [], []),
    (P + '"action": "request_page_states", "link_ids": {"a": 1}}', [], []),
]


def test_panel_frames_of_every_form_reach_the_graph_and_bad_ones_close_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    rows, seen = [], []

    async def on_row(link_id, payload):
        rows.append((link_id, payload))
        if payload == "boom":
            raise ValueError("boom")

    def incoming_log(text):
        seen.append(text)
        raise RuntimeError("a failing hook is ignored")

    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port)
        task = await serving(server)
        panel = await Panel.open(port, "/ws", origin="http://panel.example")
        await until(lambda: server.clients)
        remote = next(iter(server.clients)).remote_address
        # the hooks are looked up at every frame
        server._orvs_vorv_on_row = on_row
        server._orvs_vorv_ws_incoming_log = incoming_log
        got = []
        for frame, _, _ in INCOMING:
            before = len(rows)
            await panel.send(frame)
            # a state request after each frame: its reply says the frame was handled
            assert await panel.ask(P + '"action": "request_all_states"}') == reply()
            got.append(rows[before:])
        await panel.close()
        await until(lambda: not server.clients)
        await stop(server, task)
        return remote, got

    remote, got = run(scenario)
    assert got == [expected for _, expected, _ in INCOMING]
    assert len(seen) == 2 * len(INCOMING)
    lines = messages(caplog, "VorvWebSocketServer:")
    for _, _, fragments in INCOMING:
        for fragment in fragments:
            assert any(fragment.replace("%s", str(remote)) in line for line in lines), fragment
    assert len(messages(caplog, "не JSON от")) == 2
    assert len(messages(caplog, "ошибка кадра")) == 1
    assert messages(caplog, "Origin=") == [
        "VorvWebSocketServer: Origin='http://panel.example' remote=%s" % (remote,)]
    assert messages(caplog, "клиент отключён") == [
        "VorvWebSocketServer: клиент отключён remote=%s code=1000 reason=''" % (remote,)]


def test_a_frame_over_one_mebibyte_closes_only_that_panel_with_1009(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port)
        task = await serving(server)
        big, other = await Panel.open(port), await Panel.open(port)
        await until(lambda: len(server.clients) == 2)
        await big.send(P + '"x": "%s"}' % ("x" * 2 ** 20))
        frame = await in_thread(big.ws.recv_frame)
        await until(lambda: len(server.clients) == 1)
        await server.broadcast_graph_in_port("in_1", "still")
        still = await other.recv()
        big.ws.shutdown()
        await other.close()
        await stop(server, task)
        return frame.opcode, int.from_bytes(frame.data[:2], "big"), still

    assert run(scenario) == (8, 1009, graph(("1", "still")))
    assert len(messages(caplog, "code=1009")) == 1
    assert len(messages(caplog, "соединение закрыто (1009)")) == 1


def test_ten_panels_one_stalled_the_nine_get_every_frame_and_the_stalled_one_is_dropped(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        port = free_port()
        server = VorvWebSocketServer("127.0.0.1", port, transport_watch=NO_PINGS)
        server.write_timeout_sec = 1.0
        task = await serving(server)
        stalled = await in_thread(raw_handshake, port, 4096)  # never reads
        panels = [await Panel.open(port) for _ in range(9)]
        await until(lambda: len(server.clients) == 10)
        counts = [0] * 9

        def read(index):
            while True:
                text = panels[index].ws.recv()
                if text == graph(("1", "end")):
                    return
                counts[index] += 1

        readers = [asyncio.ensure_future(in_thread(read, i)) for i in range(9)]
        sent, slowest, clients_after = 0, 0.0, None
        block = "x" * 65536
        for i in range(400):
            started = time.monotonic()
            await server.broadcast_graph_in_port("in_1", "%04d %s" % (i, block))
            slowest = max(slowest, time.monotonic() - started)
            sent += 1
            if len(server.clients) < 10:
                clients_after = len(server.clients)
                break
        for i in range(20):  # the nine go on at full pace
            await server.broadcast_graph_in_port("in_1", "after %d" % i)
            sent += 1
        await server.broadcast_graph_in_port("in_1", "end")
        await asyncio.wait_for(asyncio.gather(*readers), 30)
        for panel in panels:
            await panel.close()
        stalled.close()
        await stop(server, task)
        return sent, counts, slowest, clients_after

    sent, counts, slowest, clients_after = run(scenario, timeout=90)
    assert clients_after == 9
    assert counts == [sent] * 9
    assert 1.0 <= slowest < 2.5
    assert len(messages(caplog, "клиент не принимает данные")) == 1


SNAPSHOTS_DIFFER = [1, 1.0, "1", True, b"1", None, {"a": 1}, {"a": "1"}, [1]]


def test_change_keys_tell_type_and_content_apart():
    key = VorvWebSocketServer.snapshot_graph_input
    keys = [key(value) for value in SNAPSHOTS_DIFFER]
    assert len(set(keys)) == len(keys)
    assert key({"a": 1, "b": [2]}) == key({"b": [2], "a": 1})
    assert key(None) == ("n", "") and key({"b": 1, "a": 2}) == ("d", '{"a": 2, "b": 1}')
    assert key(NAN)[0] == "o" and key({1: 1, "x": 2})[0] == "d"
