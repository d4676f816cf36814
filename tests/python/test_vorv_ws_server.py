"""The standalone panel server as a custom block's code run by the engine, against independent
panels (the websocket-client library and raw sockets) on loopback."""
import asyncio
import json
import logging
import resource
import socket
import subprocess
import sys
import time

import pytest

from _net_support import (
    ConnectionStorm, free_port, held_back, open_files, raw_handshake, until)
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


def test_a_panel_grows_neither_the_cache_nor_a_state_reply_without_bound(served):
    limit = vorv_ws_server._VORV_PANEL_LINKS_LIMIT
    got = {}

    async def during(run):
        await served.listening()
        ws = await in_thread(panel, served.port)
        await until(lambda: served.outputs("clients")[-1:] == [1])
        # a long value of the panel's own, asked for 12,000 times in one request
        await in_thread(ws.send, P + '"action": "update", "LinkID": "a", "value": "%s"}'
                        % ("x" * 2000))
        await in_thread(ws.send, P + '"action": "request_page_states", "link_ids": [%s]}'
                        % ", ".join(['"a"'] * 12000))
        got["page"] = await recv(ws)
        # LinkIDs of the panel's making past the limit, then one of the block's own
        for start in range(0, limit + 100, 100):
            await in_thread(ws.send, P + '"action": "update", "updates": [%s]}' % ", ".join(
                '{"LinkID": "p%d", "Value": "v"}' % i for i in range(start, start + 100)))
        await in_thread(ws.send, P + '"action": "update", "LinkID": "9", "value": "own"}')
        await in_thread(ws.send, P + '"action": "request_page_states", "link_ids": '
                                     '["p0", "p%d", "9"]}' % (limit + 99))
        got["after"] = await recv(ws)
        got["cache"] = len(served.ctx.state["_vorv_link_vals"])
        await in_thread(ws.close)
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    rows = json.loads(got["page"])["updates"]
    assert len(got["page"]) < 200 * 1024
    assert rows[0] == {"link_id": "a", "Value": "x" * 2000} and rows.count(rows[0]) == len(rows)
    assert got["after"] == P + ('"action": "update", "updates": [{"LinkID": "p0", "Value": "v", '
                                '"link_id": "p0"}, {"link_id": "9", "Value": "own"}]}')
    # beside at most the limit of others, the block's own: 5, 007, m and 9
    assert got["cache"] <= limit + 4
    assert served.outputs("out_9") == ["own"]
    refusals = sum("от панели не сохранено" in line for line in served.lines())
    assert 1 <= refusals < 100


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


def test_a_storm_of_silent_connections_is_held_to_the_limit_and_then_makes_room(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    port = free_port()
    served = Served(tmp_path, port)
    attempts = 300
    got = {}

    async def during(run):
        await served.listening()
        # lowered once the run has started: the usual limit, 256 clients at the most
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 1024), hard))
        try:
            async with ConnectionStorm(port, attempts) as got["counts"]:
                full_at = time.monotonic()
                open_files(tmp_path)
                got["refused at once"] = await in_thread(page_answered, port)
                while not await in_thread(page_answered, port):
                    assert time.monotonic() - full_at < 20
                    await asyncio.sleep(0.5)
                got["served after"] = time.monotonic() - full_at
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    assert got["counts"] == {"open": 256, "closed": attempts - 256, "failed": 0}
    assert got["refused at once"] is False
    # the storm's connections were silent for the default 10 s: the oldest makes room
    assert got["served after"] < 15
    refused = [line for line in served.lines()
               if "VORV WS: клиент отклонён — уже 256 клиентов (предел 256)" in line]
    assert sum(1 + held_back(line) for line in refused) >= attempts - 256
    assert 1 <= sum("клиент молчал" in line for line in served.lines()) <= 3


def page_answered(port):
    """Whether a fresh panel is served: its state request is answered."""
    try:
        ws = ws_client.create_connection("ws://127.0.0.1:%d/" % port, timeout=2)
    except (OSError, ws_client.WebSocketException):
        return False
    try:
        ws.send(P + '"action": "request_page_states", "link_ids": ["5"]}')
        return '"action": "update"' in ws.recv()
    except (OSError, ws_client.WebSocketException):
        return False
    finally:
        ws.close()


# Four panels in a process of their own send frames of the given size for the given seconds,
# as fast as the server takes them, connecting again when it closes them: one text value, and one
# of countless empty objects.
FRAME_FLOOD = r"""
import sys, threading, time
import websocket
port, seconds, size = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
head = '{"protocol": "vorv_api_v1", "action": "update", '
frames = [head + '"link_id": "77", "value": "' + "x" * (size - 100) + '"}',
          head + '"updates": [' + ",".join(["{}"] * ((size - 100) // 3)) + "]}"]
sent = [0] * 4

def flood(index):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=2)
        except Exception:
            time.sleep(0.05)  # the flooding peer's pause before it connects again
            continue
        try:
            while time.monotonic() < end:
                ws.send(frames[sent[index] % 2])
                sent[index] += 1
        except Exception:
            pass
        try:
            ws.shutdown()
        except Exception:
            pass

threads = [threading.Thread(target=flood, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sum(sent), flush=True)
"""


@pytest.mark.parametrize("size", [
    1 << 20,    # over the largest frame: each closes its connection unread
    60 * 1024,  # read at the pace of the tick
])
def test_a_frame_flood_from_four_panels_never_stretches_the_tick_for_a_fifth(
        served, monkeypatch, size):
    ticks = []
    tick = vorv_ws_server._VorvBlockServer.tick

    async def timed_tick(self):
        ticks.append((time.monotonic(), time.thread_time()))
        await tick(self)

    monkeypatch.setattr(vorv_ws_server._VorvBlockServer, "tick", timed_tick)
    flood_sec = 4.0
    got = {}

    async def during(run):
        await served.listening()
        fifth = await in_thread(panel, served.port)
        seen = []

        def read():
            while True:
                value = json.loads(fifth.recv())["value"]
                seen.append((time.monotonic(), value))
                if value == "end":
                    return

        reader = asyncio.ensure_future(in_thread(read))
        flood = await asyncio.create_subprocess_exec(
            sys.executable, "-c", FRAME_FLOOD, str(served.port), str(flood_sec), str(size),
            stdout=subprocess.PIPE)
        await until(lambda: max(served.outputs("clients")[-1:]) >= 2)
        began = time.monotonic()
        value = 0
        while flood.returncode is None and time.monotonic() - began < flood_sec + 20:
            # the window of the flood: until its process has ended
            value += 1
            served.set_input("in_5", value)  # a new value for every tick
            await asyncio.sleep(0.01)
            if time.monotonic() - began > flood_sec:
                try:
                    await asyncio.wait_for(flood.wait(), 0.01)
                except asyncio.TimeoutError:
                    pass
        ended = time.monotonic()
        got["sent"] = int((await flood.stdout.read()).decode() or 0)
        served.set_input("in_5", "end")
        await asyncio.wait_for(reader, 10)
        fifth.close()
        got["window"] = (began, ended)
        got["seen"] = seen
        got["cache"] = dict(served.ctx.state["_vorv_link_vals"])
        run.stop_requested = True

    assert served.run.run(during) == "stopped"
    began, ended = got["window"]
    during_flood = [(wall, cpu) for wall, cpu in ticks if began <= wall <= ended]
    gaps = [b[0] - a[0] for a, b in zip(during_flood, during_flood[1:])]
    work = [b[1] - a[1] for a, b in zip(during_flood, during_flood[1:])]
    seen = [wall for wall, _ in got["seen"] if began <= wall <= ended]
    seen_gaps = [b - a for a, b in zip(seen, seen[1:])]
    print("flood: %d frames of %d bytes; ticks %d, longest %.3f s; loop work per tick at most "
          "%.3f s; the fifth panel's longest wait %.3f s"
          % (got["sent"], size, len(gaps), max(gaps), max(work), max(seen_gaps)))
    # A frame over the largest closes its connection before it is read; the others reach the
    # tick, those of too many values dropped unread.
    small = size <= vorv_ws_server._VORV_MAX_FRAME_BYTES
    assert ("77" in got["cache"]) is small
    assert any("больше 20000 значений JSON, отброшен" in line
               for line in served.lines()) is small
    assert got["sent"] >= 4 and len(during_flood) >= 20
    # Between two ticks the loop works no longer than the tick's own pause (thread time: what
    # the code does, whatever else the machine runs), so a tick comes within 100 ms. A loaded
    # machine slows the odd step (a collection pass, cold caches): the budget holds for nearly
    # every tick, and no single one comes near the second of an unbounded read.
    work.sort()
    assert work[int(len(work) * 0.9)] < 0.05
    assert work[-1] < 0.3
    # the fifth panel saw a frame of every tick
    assert len(seen) >= len(during_flood) - 2
