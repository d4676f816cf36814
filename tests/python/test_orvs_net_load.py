"""Transports under load: a datagram flood, a storm of connection attempts."""
import asyncio
import logging
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from _net_support import (
    Collector, ConnectionStorm, free_port, held_back, open_files, run, until)
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import TCPServer, UDPClient, VorvWebSocketServer, WebSocketServer

FLOOD_SEC = 10.0

# Sends small datagrams from its own address as fast as it can, in turn to every target given,
# for the given number of seconds; prints how many it sent.
FLOOD_SENDER = r"""
import socket, sys, time
source, seconds = sys.argv[1], float(sys.argv[2])
targets = [("127.0.0.1", int(port)) for port in sys.argv[3:]]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((source, 0))
payload = b"f" * 32
sent = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for _ in range(256):
        for target in targets:
            try:
                sock.sendto(payload, target)
                sent += 1
            except OSError:
                pass
print(sent)
"""



def orvs_lines(caplog, fragment=""):
    return [r.getMessage() for r in caplog.records
            if r.name == "orvs.net" and fragment in r.getMessage()]


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_datagram_flood_from_a_stranger_never_freezes_the_loop_nor_floods_the_log(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    hub_port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        shared = UDPClient("127.0.0.2", 9, local_port=hub_port)
        own = UDPClient("127.0.0.2", 9)
        echo = TCPServer("127.0.0.1", 0)

        @orvs_net.handle_event(echo)
        async def answer(text):
            await echo.send(text)

        tasks = [asyncio.ensure_future(t.connect()) for t in (shared, own, echo)]
        await until(lambda: shared.connected and own.connected and echo.session_connected)
        control_reader, control_writer = await asyncio.open_connection(
            "127.0.0.1", echo._server.sockets[0].getsockname()[1]
        )
        lags, answers = [], []

        async def ticker():
            while True:
                before = time.monotonic()
                await asyncio.sleep(0.01)
                lags.append(time.monotonic() - before - 0.01)

        async def control():
            while True:
                await asyncio.sleep(0.5)
                before = time.monotonic()
                control_writer.write(b"?")
                assert await control_reader.readexactly(1) == b"?"
                answers.append(time.monotonic() - before)

        sender = await asyncio.create_subprocess_exec(
            sys.executable, "-c", FLOOD_SENDER, "127.0.0.9", str(FLOOD_SEC), str(hub_port),
            str(own.sock.getsockname()[1]), stdout=subprocess.PIPE,
        )
        probes = [asyncio.ensure_future(ticker()), asyncio.ensure_future(control())]
        try:
            await asyncio.sleep(2.0)
            memory_early = rss_bytes()
            sent = int((await asyncio.wait_for(sender.communicate(), FLOOD_SEC + 20))[0])
            memory_late = rss_bytes()
        finally:
            if sender.returncode is None:
                sender.kill()
                await sender.wait()
            for probe in probes:
                probe.cancel()
            await asyncio.gather(*probes, return_exceptions=True)
            control_writer.close()
            for transport, task in zip((shared, own, echo), tasks):
                await transport.disconnect()
                await asyncio.wait_for(task, 10)
        return sent, sorted(lags), answers, memory_late - memory_early

    sent, lags, answers, growth = run(scenario, timeout=FLOOD_SEC + 40)
    strangers = orvs_lines(caplog, "без подписчика") + orvs_lines(caplog, "не для peer")
    seen = sum(1 + held_back(line) for line in strangers)
    assert sent > 100000 and seen > 50000  # a real flood reached both receive paths
    assert orvs_lines(caplog, "без подписчика") and orvs_lines(caplog, "не для peer")
    assert lags[int(len(lags) * 0.99)] < 0.05 and len(lags) > 300
    assert len(answers) >= 15 and max(answers) < 0.1
    assert growth < 16 * 1024 * 1024
    assert len(orvs_lines(caplog)) < 100


def _ws_library():
    try:
        import websockets
    except ImportError:
        pytest.skip("Debian package python3-websockets")
    return websockets


# The listening servers of the layer, made on loopback, with the number of clients they hold.
SERVERS = {
    "tcp": (lambda: TCPServer("127.0.0.1", 0), lambda server: len(server._clients)),
    "websocket": (lambda: WebSocketServer("127.0.0.1", 0), lambda server: len(server._slots)),
    "panel": (lambda: VorvWebSocketServer("127.0.0.1", 0), lambda server: len(server._slots)),
}


def listening_port(server):
    if isinstance(server, TCPServer):
        return server._server.sockets[0].getsockname()[1]
    return next(iter(server._server.sockets)).getsockname()[1]


@pytest.mark.parametrize("kind, descriptors, limit", [
    # The usual limit, so that a server without a client limit would run out of descriptors.
    ("tcp", 1024, 256),
    ("websocket", 1024, 256),
    ("panel", 1024, 256),
    # A lower descriptor limit lowers the client limit to a quarter of it.
    ("tcp", 400, 100),
])
def test_connection_storm_serves_the_limit_closes_the_rest_and_leaves_descriptors(
        caplog, kind, descriptors, limit):
    caplog.set_level(logging.INFO, logger="orvs.net")
    if kind != "tcp":
        _ws_library()
    make, held = SERVERS[kind]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, descriptors), hard))
    attempts = 1100

    async def scenario():
        server = make()
        # Neither the handshake time nor silence may end a connection while the storm lasts.
        server._slots.silent_sec = 600
        server.handshake_timeout_sec = 600
        task = asyncio.ensure_future(server.connect())
        await until(lambda: server.connected and server._server is not None)
        port = listening_port(server)
        started = time.monotonic()
        try:
            async with ConnectionStorm(port, attempts) as counts:
                took = time.monotonic() - started
                served = held(server)
                # the process can still open files (a player writing its state file, say)
                open_files(folder)
        finally:
            await server.disconnect()
            await asyncio.wait_for(task, 10)
        return counts, served, took

    try:
        with tempfile.TemporaryDirectory() as folder:
            counts, served, took = run(scenario, timeout=120)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert counts == {"open": limit, "closed": attempts - limit, "failed": 0}
    assert served == limit
    name = type(SERVERS[kind][0]()).__name__
    refused = orvs_lines(caplog, name + ": клиент отклонён — уже %d клиентов (предел %d)"
                         % (limit, limit))
    assert sum(1 + held_back(line) for line in refused) == attempts - limit
    assert len(refused) <= took + 2  # one a second, and the count of the rest at the end


async def _served_once(kind, port, collector):
    """Whether a fresh client of ``kind`` is served now: its message reaches the server's
    handler (a state reply for a panel); False when the server closes it instead."""
    try:
        if kind == "tcp":
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            try:
                writer.write(b"fresh")
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline:
                    if "fresh" in collector.items:
                        return True
                    if reader.at_eof():
                        return False
                    await asyncio.sleep(0.02)
                return False
            finally:
                writer.transport.abort()
        websockets = _ws_library()
        uri = "ws://127.0.0.1:%d/" % port
        async with websockets.connect(uri, open_timeout=2, close_timeout=1) as ws:
            if kind == "panel":
                await ws.send('{"protocol": "vorv_api_v1", "action": "request_all_states"}')
                return "update" in await asyncio.wait_for(ws.recv(), 2)
            await ws.send("fresh")
            await until(lambda: "fresh" in collector.items, timeout=2)
            return True
    except (OSError, asyncio.TimeoutError, AssertionError, EOFError):
        return False
    except Exception as exc:  # the library's closed connection or refused handshake
        if type(exc).__module__.startswith("websockets"):
            return False
        raise


def test_silent_clients_of_a_full_server_make_room_for_a_fresh_one(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")
    _ws_library()
    limit = 8

    async def one(kind):
        server = SERVERS[kind][0]()
        server._slots.limit = limit
        # The handshake time must not end the silent connections: only the full server may.
        server.handshake_timeout_sec = 600
        collector = Collector(server)
        task = asyncio.ensure_future(server.connect())
        await until(lambda: server.connected and server._server is not None)
        port = listening_port(server)
        silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(limit)]
        try:
            await until(lambda: len(server._slots) == limit)
            full_at = time.monotonic()
            refused_at_once = not await _served_once(kind, port, collector)
            while not await _served_once(kind, port, collector):
                assert time.monotonic() - full_at < 20
                await asyncio.sleep(0.5)
            return refused_at_once, time.monotonic() - full_at
        finally:
            for sock in silent:
                sock.close()
            await server.disconnect()
            await asyncio.wait_for(task, 10)

    async def scenario():
        return await asyncio.gather(*(one(kind) for kind in SERVERS))

    results = run(scenario, timeout=60)
    for kind, (refused_at_once, served_after) in zip(SERVERS, results):
        assert refused_at_once, kind
        # silent for the default 10 s, then the oldest makes room
        assert 5 <= served_after < 15, (kind, served_after)
    made_room = orvs_lines(caplog, "клиент молчал")
    assert {line.split(":")[0] for line in made_room} == {
        "TCPServer", "WebSocketServer", "VorvWebSocketServer"}
