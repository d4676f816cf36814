"""The standalone panel server as a custom block's code run by the engine, against independent
panels (the websocket-client library and raw sockets) on loopback."""
import asyncio
import json
import logging
import socket
import time

import pytest

from _net_support import free_port, raw_handshake, until
from orvs_app.io import vorv_ws_server
from runtime_harness import Run, link, node

pytest.importorskip("websockets", reason="Debian package python3-websockets")
ws_client = pytest.importorskip("websocket", reason="Debian package python3-websocket")

CODE = ('ctx.state["ctx"] = ctx\n'
        "await vorv_ws_server.run_vorv_websocket_server_block(ctx, repeat)")
P = '{"protocol": "vorv_api_v1", '


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def panel(port, path="/", **options):
    return ws_client.create_connection("ws://127.0.0.1:%d%s" % (port, path), timeout=10, **options)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


class Served:
    """A run of one standalone server block "v" with a sink on its outputs."""

    def __init__(self, tmp_path, port, inputs=("enable", "in_5", "in_007", "in_m"),
                 outputs=("out_5", "out_9", "clients")):
        self.port = port
        self.values = []
        nodes = [node("v", "VORV panel", inputs, outputs, CODE, block_type="custom",
                      params={"port": " %s.9 " % port}),
                 node("sink", "Sink", list(outputs), [], block_type="custom")]
        links = [link("o:" + name, "v", name, "sink", name) for name in outputs]
        self.run = Run(nodes, links, state_db_path=tmp_path / "state.json",
                       on_link_wire_updated=self._wire)

    def _wire(self, link_id, value):
        self.values.append((link_id[2:], value))

    @property
    def ctx(self):
        return self.run.runtime._node_state["v"]["ctx"]

    def outputs(self, port):
        return [value for name, value in self.values if name == port]

    async def listening(self):
        await until(lambda: "ctx" in self.run.runtime._node_state.get("v", {}), timeout=5)
        await until(lambda: not refused(self.port), timeout=5)

    def set_input(self, port, value):
        self.ctx.inputs[port] = value

    def lines(self):
        return [line for line in self.run.lines("connection")]


@pytest.fixture
def served(tmp_path):
    return Served(tmp_path, free_port())


async def recv(ws):
    return await in_thread(ws.recv)


async def nothing_within(ws, seconds):
    ws.settimeout(seconds)
    try:
        await in_thread(ws.recv)
    except ws_client.WebSocketTimeoutException:
        return True
    finally:
        ws.settimeout(10)
    return False


def test_the_dialect_byte_for_byte_and_enable_stopping_the_listener(served, capfd):
    got = {}

    async def during(run):
        await served.listening()
        ws = await in_thread(panel, served.port)
        await until(lambda: served.outputs("clients")[-1:] == [1])
        served.set_input("in_5", 1)
        got["5"] = await recv(ws)
        got["5 again"] = await nothing_within(ws, 0.3)  # the same value next tick: nothing
        served.set_input("in_007", "x")
        served.set_input("in_m", {"a": "я"})
        got["007"] = await recv(ws)
        got["m"] = await recv(ws)
        for frame in (P + '"updates": [{"link_id": "5", "Value": "no action"}]}',
                      "not json", b'{"protocol": "vorv_api_v1", "action": "update", '
                                  b'"link_id": "9", "value": "\xff"}',
                      P + '"action": "request_all_states"}',
                      '{"action": "request_page_states", "link_ids": ["5"]}'):
            await in_thread(ws.send_binary if isinstance(frame, bytes) else ws.send, frame)
        await in_thread(ws.send, P + '"action": "request_page_states", '
                                     '"link_ids": ["007", 5, " m ", "nope", "5"]}')
        got["page"] = await recv(ws)
        await in_thread(ws.send, P + '"action": "update", "updates": [{"LinkID": " 5 ", '
                                     '"Value": "0", "text": "t"}, 3]}')
        await in_thread(ws.send, P + '"action": "update", "LinkID": "9", "value": "v"}')
        await in_thread(ws.send, P + '"action": "request_page_states", "link_ids": [5, 9]}')
        got["after update"] = await recv(ws)
        # enable off: the listener stops, 0 goes out on clients; on again: a new listener
        served.set_input("enable", "off")
        started = time.monotonic()
        await until(lambda: refused(served.port), timeout=6)
        got["stopped within"] = time.monotonic() - started
        await until(lambda: served.outputs("clients")[-1:] == [0])
        served.set_input("enable", 1)
        await until(lambda: not refused(served.port), timeout=5)
        again = await in_thread(panel, served.port, "/ws")
        await in_thread(again.send, P + '"action": "request_page_states", "link_ids": [5]}')
        got["after restart"] = await recv(again)
        await in_thread(again.close)
        await in_thread(ws.close)
        # a second run of the block starts no second server
        await run.runtime.inject_manual_dispatch("v", {"in_5": 2})
        await asyncio.sleep(0.3)
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    assert got["5"] == P + '"action": "update", "link_id": "5", "value": "1"}'
    assert got["5 again"] is True
    assert got["007"] == P + '"action": "update", "link_id": "007", "value": "x"}'
    assert got["m"] == P + '"action": "update", "updates": [{"a": "я", "link_id": "m"}]}'
    assert got["page"] == P + ('"action": "update", "updates": [{"link_id": "007", "Value": "x"}, '
                               '{"link_id": "5", "Value": "1"}, {"a": "я", "link_id": "m"}, '
                               '{"link_id": "5", "Value": "1"}]}')
    assert got["after update"] == P + ('"action": "update", "updates": [{"LinkID": " 5 ", '
                                       '"Value": "0", "text": "t", "link_id": "5"}, '
                                       '{"link_id": "9", "Value": "v"}]}')
    assert got["after restart"] == P + ('"action": "update", "updates": [{"LinkID": " 5 ", '
                                        '"Value": "0", "text": "t", "link_id": "5"}]}')
    assert got["stopped within"] < 5.5
    assert served.outputs("out_5") == [{"LinkID": " 5 ", "Value": "0", "text": "t"}]
    assert served.outputs("out_9") == ["v"]
    system = served.run.lines("system")
    assert system.count("[VORV panel] VORV WebSocket: повторный вход — узел уже в фоновой "
                        "задаче, пропуск.") == 1
    lines = served.lines()
    for fragment in ("enable сменился ON→OFF", "enable сменился OFF→ON",
                     "stop_server() завершён, задача и клиенты сброшены",
                     "без входа и пароля", "рукопожатие remote=", "path='/ws'",
                     "слушаем порт %d, сокеты: ('0.0.0.0', %d)" % (served.port, served.port)):
        assert sum(fragment in line for line in lines) >= 1, fragment
    assert all(line.startswith("[VORV panel] ") for line in lines)
    console = capfd.readouterr()
    for stream in (console.err, console.out):
        assert "[VORV_WS] узел 'VORV panel': вход в run_vorv_websocket_server_block\n" in stream
        assert "[VORV_WS] VORV WS: подключён клиент" in stream


def test_a_taken_port_is_retried_with_its_lines_at_most_once_a_second(tmp_path):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    served = Served(tmp_path, port)

    async def during(run):
        await until(lambda: "ctx" in run.runtime._node_state.get("v", {}), timeout=5)
        await asyncio.sleep(2.5)
        blocker.close()
        await until(lambda: not refused(port), timeout=5)
        ws = await in_thread(panel, port)
        await in_thread(ws.close)
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    lines = served.lines()
    failures = [line for line in lines if "не удалось открыть порт %d" % port in line]
    assert 2 <= len(failures) <= 4
    assert sum("run_server запущен" in line for line in lines) <= 5
    assert sum("подключён клиент" in line for line in lines) == 1


def test_a_stalled_panel_does_not_stop_the_tick(served, monkeypatch):
    monkeypatch.setattr(vorv_ws_server, "_VORV_WRITE_TIMEOUT_SEC", 1.0)
    got = {}

    async def during(run):
        await served.listening()
        stalled = await in_thread(raw_handshake, served.port, 4096)
        ws = await in_thread(panel, served.port)
        await until(lambda: served.outputs("clients")[-1:] == [2])
        block = "x" * 65536
        received = []

        def read():
            while True:
                text = ws.recv()
                value = json.loads(text)["value"]
                if value == "end":
                    return
                received.append(value[:4])

        reader = asyncio.ensure_future(in_thread(read))
        sent = []
        for i in range(300):
            served.set_input("in_5", "%04d%s" % (i, block))
            sent.append("%04d" % i)
            await asyncio.sleep(0.06)
            if served.outputs("clients")[-1:] == [1]:
                break
        got["dropped"] = served.outputs("clients")[-1:] == [1]
        for i in range(5):
            served.set_input("in_5", "a%03d" % i)
            sent.append("a%03d" % i)
            await asyncio.sleep(0.06)
        served.set_input("in_5", "end")
        await asyncio.wait_for(reader, 20)
        got["received"], got["sent"] = received, sent
        stalled.close()
        await in_thread(ws.close)
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    assert got["dropped"]
    # the tick waited for the stalled panel once, up to one write time-out: the values set in
    # that second were never sent; everything sent reached the good panel, in order
    received, sent = got["received"], got["sent"]
    assert received == [value for value in sent if value in received]
    assert received[-5:] == sent[-5:] == ["a%03d" % i for i in range(5)]
    assert len(sent) - 25 <= len(received) < len(sent)
    assert sum("не принимает данные 1.0 с — отключён" in line for line in served.lines()) == 1


def test_the_opening_handshake_is_bounded_and_compression_is_off(served, monkeypatch):
    monkeypatch.setattr(vorv_ws_server, "_VORV_HANDSHAKE_TIMEOUT_SEC", 0.5)
    got = {}

    async def during(run):
        await served.listening()
        mute = socket.create_connection(("127.0.0.1", served.port), timeout=5)
        started = time.monotonic()
        got["mute"] = await in_thread(mute.recv, 10)
        got["cut after"] = time.monotonic() - started
        mute.close()
        ws = await in_thread(lambda: panel(
            served.port, header=["Sec-WebSocket-Extensions: permessage-deflate"]))
        got["extensions"] = ws.getheaders().get("sec-websocket-extensions")
        await in_thread(ws.close)
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    assert got["mute"] == b""
    assert 0.4 <= got["cut after"] < 3
    assert got["extensions"] is None


def test_a_missing_console_stream_never_fails_the_block(served, monkeypatch, caplog):
    caplog.set_level(logging.ERROR)
    monkeypatch.setattr("sys.stderr", None)
    monkeypatch.setattr("sys.stdout", None)

    async def during(run):
        await served.listening()
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    assert any("слушаем порт" in line for line in served.lines())
    assert served.run.runtime._node_state["v"].get("_user_code_task") is None
    assert not any("фоновая задача завершилась с ошибкой" in line
                   for line in served.run.lines("system"))
