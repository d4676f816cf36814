"""WebSocket client and server against independent peers: node's ws server, the websocket-client
library, a bare websockets server and raw sockets on loopback."""
import asyncio
import json
import logging
import os
import shutil
import socket
import time

import pytest

from _net_support import NO_PINGS, Collector, free_port, messages, raw_handshake, run, until
from orvs_app.io.orvs_net import TransportWatchOptions, WebSocketConnection, WebSocketServer

websockets = pytest.importorskip("websockets", reason="Debian package python3-websockets")
ws_client = pytest.importorskip("websocket", reason="Debian package python3-websocket")

PEER_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_peer.js")
NODE_PATH = "/usr/share/nodejs"
MIB = 2 ** 20


async def start(transport, ready):
    task = asyncio.ensure_future(transport.connect())
    await until(ready)
    return task


async def stop(transport, task, within=3.0):
    await transport.disconnect()
    await asyncio.wait_for(task, within)


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def independent_client(port):
    return ws_client.create_connection("ws://127.0.0.1:%d/" % port, timeout=10)


class NodePeer:
    """Node's ws server: reports every frame it gets, sends what it is told to every client."""

    async def start(self):
        if shutil.which("node") is None or not os.path.isdir(os.path.join(NODE_PATH, "ws")):
            pytest.skip("node and Debian's node-ws are needed for the independent server")
        self.proc = await asyncio.create_subprocess_exec(
            "node", PEER_JS, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            env=dict(os.environ, NODE_PATH=NODE_PATH),
        )
        self.port = (await self.event())["port"]
        return self

    async def event(self, key=None, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            line = await asyncio.wait_for(
                self.proc.stdout.readline(), max(0.1, deadline - time.monotonic())
            )
            if not line:
                raise AssertionError("node peer ended")
            event = json.loads(line)
            if key is None or key in event:
                return event

    def send(self, payload, binary):
        line = json.dumps({"hex": payload.hex(), "binary": binary}) + "\n"
        self.proc.stdin.write(line.encode())

    async def stop(self):
        self.proc.stdin.close()
        try:
            await asyncio.wait_for(self.proc.wait(), 5)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()


@pytest.mark.parametrize("keepalive, interval, timeout", [(10, 10.0, 6.0), (1, 1.0, 1.0),
                                                          (0, None, None)])
def test_ping_settings_reach_both_ends_and_zero_switches_pings_off(keepalive, interval, timeout):
    watch = TransportWatchOptions.from_values(keepalive, 5, 0)

    async def scenario():
        port = free_port()
        server = WebSocketServer("127.0.0.1", port, transport_watch=watch)
        server_task = await start(server, lambda: server.connected)
        client = WebSocketConnection("ws://127.0.0.1:%d/" % port, transport_watch=watch)
        client_task = await start(client, lambda: client.connection_alive and server.clients)
        accepted = next(iter(server.clients))
        found = (client.websocket.ping_interval, client.websocket.ping_timeout,
                 accepted.ping_interval, accepted.ping_timeout)
        await stop(client, client_task)
        await stop(server, server_task)
        return found

    assert run(scenario) == (interval, timeout, interval, timeout)


SERVER_SENDS = [
    (("a", 1), "a1"),
    (({"k": "ж", "n": [1, 2.5]},), '{"k": "ж", "n": [1, 2.5]}'),
    ((b"a\xff",), "a\ufffd"),
    ((True, None, 1e16, 0.5), "TrueNone1e+160.5"),
]
# frame from an independent client -> text the server's handler gets
SERVER_RECEIVES = [
    (b"a\xff", True, "a\ufffd"),
    ("é".encode(), True, "é"),
    ("é".encode(), False, "é"),
]


def test_server_frames_to_and_from_an_independent_client(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        port = free_port()
        server = WebSocketServer("*", port)
        got = Collector(server)
        task = await start(server, lambda: server.connected)
        peer = await in_thread(independent_client, port)
        await until(lambda: server.clients)
        frames = []
        for values, _ in SERVER_SENDS:
            await server.send(*values)
            opcode, data = await in_thread(peer.recv_data)
            frames.append((opcode, data.decode("utf-8")))
        for payload, binary, _ in SERVER_RECEIVES:
            await in_thread(peer.send, payload, 2 if binary else 1)
        await until(lambda: len(got.items) == len(SERVER_RECEIVES))
        await in_thread(peer.close)
        await stop(server, task)
        return frames, got.items

    frames, received = run(scenario)
    assert frames == [(1, text) for _, text in SERVER_SENDS]
    assert received == [text for _, _, text in SERVER_RECEIVES]
    assert any("requested='*' bind='0.0.0.0'" in m for m in messages(caplog, "слушаем ws://0.0.0.0:"))


CLIENT_SENDS = [
    (({"a": 1},), False, '{"a": 1}'.encode()),
    ((b"a\xff",), True, b"a\xff"),
    (("x", 2, b"\xff"), False, "x2\ufffd".encode()),
    (([1, "я"],), False, '[1, "я"]'.encode()),
    ((3,), False, b"3"),
]
# frame from node -> text the client's handler gets
CLIENT_RECEIVES = [
    (b"a\xff", True, "a\u00ff"),
    ("é".encode(), True, "é"),
    ("é".encode(), False, "é"),
]


def test_client_frames_to_and_from_node():
    async def scenario():
        peer = await NodePeer().start()
        client = WebSocketConnection("ws://127.0.0.1:%d/" % peer.port)
        got = Collector(client)
        await client.send("never")  # not connected: nothing is sent, nothing raised
        task = await start(client, lambda: client.connection_alive)
        await peer.event("open")
        sent = []
        for values, _, _ in CLIENT_SENDS:
            await client.send(*values)
            event = await peer.event("hex")
            sent.append((event["binary"], bytes.fromhex(event["hex"])))
        for payload, binary, _ in CLIENT_RECEIVES:
            peer.send(payload, binary)
        await until(lambda: len(got.items) == len(CLIENT_RECEIVES))
        await stop(client, task)
        await peer.stop()
        return sent, got.items

    sent, received = run(scenario)
    assert sent == [(binary, data) for _, binary, data in CLIENT_SENDS]
    assert received == [text for _, _, text in CLIENT_RECEIVES]


def test_frames_over_one_mebibyte_close_with_1009_on_both_sides(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        port = free_port()
        server = WebSocketServer("127.0.0.1", port)
        got = Collector(server)
        server_task = await start(server, lambda: server.connected)
        big = await in_thread(independent_client, port)
        await in_thread(big.send, "x" * (MIB + 1))
        frame = await in_thread(big.recv_frame)
        server_close = (frame.opcode, int.from_bytes(frame.data[:2], "big"))
        big.shutdown()  # the server has closed already: no closing handshake to wait for
        small = await in_thread(independent_client, port)  # the server still serves
        await in_thread(small.send, "y" * MIB)
        await until(lambda: got.items)
        await in_thread(small.close)
        await stop(server, server_task)

        closes = []

        async def too_big(connection, path=None):
            await connection.send("z" * (MIB + 1))
            await connection.wait_closed()
            closes.append(connection.close_code)

        bare = await websockets.serve(too_big, "127.0.0.1", 0, max_size=None)
        client = WebSocketConnection("ws://127.0.0.1:%d/" % bare.sockets[0].getsockname()[1])
        client_task = await start(client, lambda: closes)
        await until(lambda: not client.connected)
        await stop(client, client_task)
        bare.close()
        await bare.wait_closed()
        return server_close, [len(t) for t in got.items], closes[0]

    server_close, sizes, client_close = run(scenario)
    assert server_close == (8, 1009)
    assert sizes == [MIB]
    assert client_close == 1009
    assert len(messages(caplog, "соединение закрыто (1009)")) == 2


def test_idle_rule_drops_a_silent_server_and_reconnects_five_seconds_later():
    async def scenario():
        opens = []

        async def silent(connection, path=None):
            opens.append(time.monotonic())
            await connection.wait_closed()

        bare = await websockets.serve(silent, "127.0.0.1", 0)
        uri = "ws://127.0.0.1:%d/" % bare.sockets[0].getsockname()[1]
        steady = WebSocketConnection(uri, transport_watch=TransportWatchOptions(5, 0.3, 0))
        steady_task = await start(steady, lambda: steady.connection_alive)
        idle = WebSocketConnection(uri, transport_watch=TransportWatchOptions(5, 0.3, 1.0))
        idle_task = await start(idle, lambda: idle.connection_alive and len(opens) == 2)
        opened = opens[1]
        await until(lambda: not idle.connected, timeout=5)
        dropped = time.monotonic()
        await until(lambda: len(opens) == 3, timeout=10)
        await until(lambda: idle.connection_alive)
        steady_alive = steady.connection_alive
        await stop(idle, idle_task)
        await stop(steady, steady_task)
        bare.close()
        await bare.wait_closed()
        return dropped - opened, opens[2] - dropped, steady_alive, len(opens)

    silent_for, pause, steady_alive, opens = run(scenario)
    assert 1.0 < silent_for < 2.5
    assert 4.5 < pause < 6.5
    assert steady_alive and opens == 3  # the client without an idle limit never reconnected


def test_a_client_that_stops_reading_is_dropped_after_one_write_timeout(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        port = free_port()
        server = WebSocketServer("127.0.0.1", port, transport_watch=NO_PINGS)
        task = await start(server, lambda: server.connected)
        stalled = await in_thread(raw_handshake, port, 4096)
        good = await in_thread(independent_client, port)
        await until(lambda: len(server.clients) == 2)
        stalled_port = stalled.getsockname()[1]
        stalled_conn = next(c for c in server.clients if c.remote_address[1] == stalled_port)

        received = []

        def read_all():
            while True:
                try:
                    text = good.recv()
                except Exception:
                    return
                received.append(text[:6])
                if text == "after":
                    return

        reader = asyncio.ensure_future(in_thread(read_all))
        block = "x" * 65536
        sent, slowest = [], 0.0
        for i in range(600):
            started = time.monotonic()
            await server.send("%05d " % i + block)
            slowest = max(slowest, time.monotonic() - started)
            sent.append("%05d " % i)
            if stalled_conn not in server.clients:
                break
        dropped = stalled_conn not in server.clients
        await server.send("after")
        await asyncio.wait_for(reader, 20)
        await in_thread(good.close)
        stalled.close()
        await stop(server, task)
        return dropped, slowest, sent, received

    dropped, slowest, sent, received = run(scenario, timeout=60)
    assert dropped
    assert WebSocketServer.write_timeout_sec <= slowest < WebSocketServer.write_timeout_sec + 1.5
    assert received == sent + ["after"]
    assert len(messages(caplog, "клиент не принимает данные")) == 1


BAD_URIS = [
    ("", "InvalidURI"),
    ("http://127.0.0.1:1/", "InvalidURI"),
    ("ws://", "InvalidURI"),
    ("ws://127.0.0.1:99999/", "ValueError"),
    ("ws://127.0.0.1:port/", "ValueError"),
    (None, "InvalidURI"),
]


@pytest.mark.parametrize("uri, error", BAD_URIS)
def test_bad_uris_are_recorded_and_disconnect_ends_the_pause_at_once(uri, error):
    async def scenario():
        client = WebSocketConnection(uri)
        task = asyncio.ensure_future(client.connect())
        await until(lambda: client.last_connect_error)
        await asyncio.sleep(0.05)
        connected = client.connected
        started = time.monotonic()
        await stop(client, task, within=1.0)
        return client.last_connect_error, connected, time.monotonic() - started

    text, connected, took = run(scenario)
    assert text.split(":")[0].endswith(error)
    assert not connected and took < 1.0


def test_derived_server_handler_serves_clients_and_the_object_connects_again():
    class Shouting(WebSocketServer):
        async def _client_handler(self, connection):
            self.clients.add(connection)
            try:
                async for message in connection:
                    await self.send(message.upper())
            except self._connection_closed_exc:
                pass
            finally:
                self.clients.discard(connection)

    async def scenario():
        port = free_port()
        server = Shouting("127.0.0.1", port)
        answers, exits = [], []
        for word in ("one", "two"):
            task = await start(server, lambda: server.connected)
            peer = await in_thread(independent_client, port)
            await in_thread(peer.send, word)
            answers.append(await in_thread(peer.recv))
            await in_thread(peer.close)
            started = time.monotonic()
            await stop(server, task)
            exits.append(time.monotonic() - started)
        return answers, exits

    answers, exits = run(scenario)
    assert answers == ["ONE", "TWO"]
    assert max(exits) < 2.0


def test_a_peer_that_never_finishes_the_handshake_is_cut_off():
    async def scenario():
        port = free_port()
        server = WebSocketServer("127.0.0.1", port)
        server.handshake_timeout_sec = 0.5
        task = await start(server, lambda: server.connected)
        mute = socket.create_connection(("127.0.0.1", port), timeout=10)
        started = time.monotonic()
        end = await in_thread(mute.recv, 100)
        took = time.monotonic() - started
        mute.close()
        served = await in_thread(raw_handshake, port)  # a peer that does answer is served
        served.close()
        await stop(server, task)
        return end, took

    end, took = run(scenario)
    assert end == b"" and 0.4 < took < 3.0


def test_a_taken_port_is_retried_after_the_pause(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        server = WebSocketServer("127.0.0.1", port, interval=0.5)  # pause: at least 2 s
        task = asyncio.ensure_future(server.connect())
        await until(lambda: server.last_error)
        failed = (server.connected, server.last_error)
        blocker.close()
        freed = time.monotonic()
        await until(lambda: server.connected, timeout=5)
        waited = time.monotonic() - freed
        await stop(server, task)
        return failed, waited

    (connected, error), waited = run(scenario)
    assert not connected and error.startswith("OSError: ")
    assert 1.5 < waited < 3.0
    assert len(messages(caplog, "WebSocketServer: не удалось открыть порт")) == 1
