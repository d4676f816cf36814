"""TCP client and server against real peers on loopback (socat and plain asyncio sockets)."""
import asyncio
import logging
import shutil
import socket
import struct
import time
import zlib

import pytest

from _net_support import free_port, run, until
from waits import LIMIT_ROOM
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import TCPClient, TCPServer, TransportWatchOptions


def messages(caplog, fragment):
    return [r.getMessage() for r in caplog.records if fragment in r.getMessage()]


class Collector:
    def __init__(self, connection):
        self.items = []
        orvs_net.handle_event(connection)(self.on_text)

    async def on_text(self, text):
        self.items.append(text)

    def joined(self):
        return "".join(self.items)


class PeerServer:
    """A plain asyncio server on 127.0.0.1; records what it receives and can reset its clients."""

    def __init__(self):
        self.writers = []
        self.received = bytearray()
        self.server = None

    async def start(self, port=0):
        self.server = await asyncio.start_server(
            self._on_client, "127.0.0.1", port, reuse_address=True
        )
        return self.server.sockets[0].getsockname()[1]

    async def _on_client(self, reader, writer):
        self.writers.append(writer)
        while True:
            try:
                data = await reader.read(65536)
            except ConnectionError:
                break
            if not data:
                break
            self.received += data

    def reset_clients(self):
        for writer in self.writers:
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
        self.writers.clear()

    async def stop(self):
        self.server.close()
        for writer in self.writers:
            writer.close()
        self.writers.clear()
        await self.server.wait_closed()


async def stop_task(transport, task):
    await transport.disconnect()
    await asyncio.wait_for(task, 10)


def test_client_reconnects_to_a_restarted_socat_echo_peer():
    socat = shutil.which("socat")
    assert socat, "socat is a test dependency"
    port = free_port()

    async def start_socat():
        return await asyncio.create_subprocess_exec(
            socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port, "PIPE",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.DEVNULL,
        )

    async def scenario():
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2,
                           transport_watch=TransportWatchOptions.from_values(5, 0.2, 0))
        got = Collector(client)
        peer = await start_socat()
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: client.session_connected)
            await client.send("ping1")
            await until(lambda: got.joined() == "ping1")
            peer.kill()
            await peer.wait()
            await until(lambda: not client.session_connected)
            peer = await start_socat()
            await until(lambda: client.session_connected)
            await client.send("ping2")
            await until(lambda: got.joined() == "ping1ping2")
            assert client.connection_alive
        finally:
            await stop_task(client, task)
            if peer.returncode is None:
                peer.kill()
            await peer.wait()

    run(scenario)


@pytest.mark.parametrize("read_timeout", [0.2, 0])
def test_client_session_ends_on_peer_close_and_on_reset_then_reconnects(caplog, read_timeout):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def scenario():
        peer = PeerServer()
        port = await peer.start()
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2,
                           transport_watch=TransportWatchOptions.from_values(5, read_timeout, 0))
        got = Collector(client)
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: len(peer.writers) == 1 and client.session_connected)
            peer.writers[0].write(b"before close")
            await until(lambda: got.joined() == "before close")
            # orderly close by the peer
            peer.writers.pop().close()
            await until(lambda: len(peer.writers) == 1)  # the client came back
            assert messages(caplog, "TCP: сервер закрыл")
            # the peer vanishes mid-stream: data, then a reset
            peer.writers[0].write(b"mid-")
            await until(lambda: got.joined().endswith("mid-"))
            peer.reset_clients()
            await until(lambda: len(peer.writers) == 1)
            assert messages(caplog, "TCP: сброс") or messages(caplog, "TCP: сервер закрыл")[1:]
            peer.writers[0].write(b"after")
            await until(lambda: got.joined().endswith("after"))
        finally:
            await stop_task(client, task)
            await peer.stop()

    run(scenario)


def test_silent_peer_idle_timeout_ends_session_and_next_connect_opens_again(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def scenario():
        peer = PeerServer()
        port = await peer.start()
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2,
                           transport_watch=TransportWatchOptions.from_values(5, 0.1, 1.0))
        got = Collector(client)
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: client.session_connected)
            opened = client.last_rx_time  # set when the session opened
            await until(lambda: not client.session_connected)
            lasted = time.monotonic() - opened
            assert 1.0 <= lasted <= 6.0
            assert len(messages(caplog, "TCP: idle timeout")) == 1
            await until(lambda: len(peer.writers) == 2 and client.session_connected)
            # traffic keeps a session alive past the idle limit
            for _ in range(15):
                peer.writers[-1].write(b".")
                await asyncio.sleep(0.1)
            assert client.session_connected and got.joined() == "." * 15
        finally:
            await stop_task(client, task)
            await peer.stop()

    run(scenario)


def test_silent_peer_without_idle_limit_keeps_session_and_loses_no_bytes():
    async def scenario():
        peer = PeerServer()
        port = await peer.start()
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2,
                           transport_watch=TransportWatchOptions.from_values(5, 0.05, 0))
        got = Collector(client)
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: len(peer.writers) == 1)
            expected = b""
            for i in range(6):
                await asyncio.sleep(0.12)  # more than the read time-out between chunks
                chunk = ("chunk%d;" % i).encode()
                expected += chunk
                peer.writers[0].write(chunk)
            await until(lambda: got.joined() == expected.decode())
            assert client.connection_alive and len(peer.writers) == 1
        finally:
            await stop_task(client, task)
            await peer.stop()

    run(scenario)


SEND_CASES = [
    (("A", 322, b"\x00"), b"AB\x00"),
    ((True, False, -1, 255), b"\x01\x00\xff\xff"),
    (("жé",), "жé".encode("utf-8")),
    ((), b""),
]


def test_client_send_packs_values_and_refuses_unsupported_before_writing():
    async def scenario():
        peer = PeerServer()
        port = await peer.start()
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2)
        await client.send("dropped: not connected yet")
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: client.session_connected)
            expected = b""
            for values, packed in SEND_CASES:
                await client.send(*values)
                expected += packed
            for bad in (1.5, [1], {"a": 1}, bytearray(b"z"), None):
                with pytest.raises(TypeError) as info:
                    await client.send("x", bad)
                assert str(info.value) == "Неподдерживаемый тип: " + str(type(bad))
            await client.send(b"|end")
            expected += b"|end"
            await until(lambda: bytes(peer.received) == expected)
        finally:
            await stop_task(client, task)
            await peer.stop()

    run(scenario)


class DeafPeer(asyncio.Protocol):
    """Accepts and never reads: what a client sends piles up until the socket buffers are full."""

    transports = []

    def connection_made(self, transport):
        sock = transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        transport.pause_reading()
        self.transports.append(transport)


def test_client_send_to_a_peer_that_stops_reading_ends_within_the_deadline_and_reconnects(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    expired = "TCP: ошибка отправки — данные не приняты за 1.0 с"

    async def scenario():
        DeafPeer.transports = []
        server = await asyncio.get_running_loop().create_server(DeafPeer, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2)
        client.write_timeout_sec = 1.0
        task = asyncio.ensure_future(client.connect())
        block = b"z" * (1 << 20)
        try:
            await until(lambda: client.session_connected)
            longest = 0.0
            for _ in range(200):  # far more than the socket buffers can hold
                started = time.monotonic()
                await client.send(block)
                longest = max(longest, time.monotonic() - started)
                if not client.connected:
                    break
            # The send that is not taken ends at its 1 s limit: not before, not long after.
            assert not client.connected
            assert client.write_timeout_sec <= longest < client.write_timeout_sec + LIMIT_ROOM
            assert len(messages(caplog, expired)) == 1
            await until(lambda: len(DeafPeer.transports) == 2 and client.session_connected)
            assert client.connection_alive and not messages(caplog, "TCP: сервер закрыл")
        finally:
            await stop_task(client, task)
            for transport in DeafPeer.transports:
                transport.abort()
            server.close()
            await server.wait_closed()

    run(scenario)


def test_disconnect_ends_connect_without_waiting_the_pause_and_connect_starts_over():
    async def scenario():
        port = free_port()  # nobody listens: every attempt is refused
        client = TCPClient("127.0.0.1", port, reconnect_interval=30)
        task = asyncio.ensure_future(client.connect())
        await asyncio.sleep(0.2)
        started = time.monotonic()
        await client.disconnect()
        await asyncio.wait_for(task, 5)
        assert time.monotonic() - started < 5 and not client.running  # the pause is 30 s
        peer = PeerServer()
        await peer.start(port)
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: client.session_connected and client.running)
        finally:
            await stop_task(client, task)
            await peer.stop()

    run(scenario)


@pytest.mark.parametrize(
    "kwargs, client_pause, server_pause",
    [({"reconnect_interval": 0.05}, 0.2, 2.0), ({}, 5.0, 5.0),
     ({"reconnect_interval": 3}, 3.0, 3.0), ({"interval": 7, "reconnect_interval": 3}, 3.0, 7.0)],
)
def test_reconnect_pauses(kwargs, client_pause, server_pause):
    interval = kwargs.get("interval")
    rest = {k: v for k, v in kwargs.items() if k != "interval"}
    assert TCPClient("h", 1, interval, **rest)._reconnect_interval == client_pause
    assert TCPServer("h", 1, interval, **rest)._reconnect_delay() == server_pause


@pytest.mark.parametrize(
    "host, candidates",
    [("0.0.0.0", ["0.0.0.0", None, "127.0.0.1"]), ("", ["0.0.0.0", None, "127.0.0.1"]),
     (" * ", ["0.0.0.0", None, "127.0.0.1"]), ("127.0.0.1", ["127.0.0.1"]),
     ("localhost", ["127.0.0.1"]), ("192.0.2.1", ["192.0.2.1"]), ("127.0.0.5 ", ["127.0.0.5"])],
)
def test_server_bind_candidates_never_widen_the_request(host, candidates):
    assert TCPServer(host, 1)._bind_host_candidates() == candidates


def test_server_that_cannot_bind_its_address_fails_clearly_and_listens_nowhere(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def scenario():
        port = free_port()
        server = TCPServer("192.0.2.1", port, reconnect_interval=30)  # not an address of this host
        task = asyncio.ensure_future(server.connect())
        try:
            await until(lambda: server.last_error is not None)
            assert server.last_error.startswith("OSError: ")
            assert not server.session_connected and not server.connected
            lines = messages(caplog, "TCPServer: не удалось открыть порт")
            assert lines and "192.0.2.1:%d" % port in lines[0] and "['192.0.2.1']" in lines[0]
            assert not messages(caplog, "TCPServer: слушаем")
            for host in ("127.0.0.1", "127.0.0.2"):
                with pytest.raises(ConnectionRefusedError):
                    await asyncio.open_connection(host, port)
        finally:
            started = time.monotonic()
            await stop_task(server, task)
            assert time.monotonic() - started < 5  # the 30 s pause is cut short
        assert messages(caplog, "TCPServer: connect() выход (_stopped=True)")

    run(scenario)


def test_server_on_loopback_address_listens_there_only(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        port = free_port(host="127.0.0.1")
        server = TCPServer("127.0.0.3", port)
        task = asyncio.ensure_future(server.connect())
        try:
            await until(lambda: server.session_connected)
            assert messages(caplog, "TCPServer: слушаем") == [
                "TCPServer: слушаем tcp://127.0.0.3:%d (requested='127.0.0.3' bind='127.0.0.3')"
                % port
            ]
            _, writer = await asyncio.open_connection("127.0.0.3", port)
            writer.close()
            await writer.wait_closed()
            with pytest.raises(ConnectionRefusedError):
                await asyncio.open_connection("127.0.0.1", port)
        finally:
            await stop_task(server, task)
        assert not server.session_connected

    run(scenario)


async def open_server(**kwargs):
    server = TCPServer("127.0.0.1", 0, **kwargs)
    task = asyncio.ensure_future(server.connect())
    await until(lambda: server.session_connected)
    return server, task, server._server.sockets[0].getsockname()[1]


SERVER_SEND_CASES = [
    (({"a": 1},), b'{"a": 1}'),
    (([1, "ж", None],), '[1, "ж", null]'.encode("utf-8")),
    (("A", 322, True, b"\x00", bytearray(b"\x01")), b"AB\x01\x00\x01"),
    ((1.5, None, (1, 2)), b"1.5None(1, 2)"),
]


@pytest.mark.parametrize("read_timeout", [0.1, 0])
def test_server_feeds_one_handler_and_sends_to_all_clients(caplog, read_timeout):
    caplog.set_level(logging.INFO, logger="orvs.net")

    async def scenario():
        server, task, port = await open_server(
            transport_watch=TransportWatchOptions.from_values(5, read_timeout, 0)
        )
        got = Collector(server)
        try:
            await server.send("nobody")
            assert messages(caplog, "TCPServer: отправка пропущена")
            peers = [await asyncio.open_connection("127.0.0.1", port) for _ in range(3)]
            await until(lambda: len(server._clients) == 3)
            for i, (_, writer) in enumerate(peers):
                writer.write(("from%d;" % i).encode())
            await until(lambda: sorted(got.items) == ["from0;", "from1;", "from2;"])
            expected = b""
            for values, packed in SERVER_SEND_CASES:
                await server.send(*values)
                expected += packed
            for reader, _ in peers:
                assert await asyncio.wait_for(reader.readexactly(len(expected)), 10) == expected
            # a client that leaves is dropped from the set
            peers[0][1].close()
            await until(lambda: len(server._clients) == 2)
            await server.send("x")
            for reader, _ in peers[1:]:
                assert await asyncio.wait_for(reader.readexactly(1), 10) == b"x"
        finally:
            await stop_task(server, task)
        # disconnect closed every client
        for reader, writer in peers[1:]:
            assert await asyncio.wait_for(reader.read(), 10) == b""
        for _, writer in peers:
            writer.close()
            await writer.wait_closed()
        assert server._clients == set() and messages(caplog, "TCPServer: disconnect()")

    run(scenario)


async def trickle(sock):
    """Reads 1 KiB every 0.25 s from the non-blocking ``sock`` until cancelled."""
    while True:
        try:
            sock.recv(1024)
        except BlockingIOError:
            pass
        except OSError:
            return
        await asyncio.sleep(0.25)


async def timed_delivery(server, reader, blocks):
    """Sends ``blocks``; seconds until ``reader`` has all of them, checked."""
    expected_crc = zlib.crc32(b"".join(blocks))

    async def read_all():
        left, crc = sum(map(len, blocks)), 0
        while left > 0:
            chunk = await reader.read(1 << 20)
            assert chunk, "the fast client lost its connection"
            left -= len(chunk)
            crc = zlib.crc32(chunk, crc)
        assert left == 0 and crc == expected_crc

    started = time.monotonic()
    reading = asyncio.ensure_future(read_all())
    for block in blocks:
        await server.send(block)
    await asyncio.wait_for(reading, 30)
    return time.monotonic() - started


def test_trickling_reader_is_dropped_and_never_holds_the_fast_client(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")
    drop_line = "TCPServer: клиент не принимает данные"

    async def scenario():
        server, task, port = await open_server()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        # 60 distinct blocks of 1 MiB: a lost, doubled or reordered block changes the checksum
        blocks = [bytes([i]) * (1 << 20) for i in range(60)]
        alone, with_trickler = [], []
        tricklers = []
        try:
            await until(lambda: len(server._clients) == 1)
            # pairs of runs, so that a busy machine weighs on both alike; the best of each counts
            for _ in range(3):
                alone.append(await timed_delivery(server, reader, blocks))
                trickler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                tricklers.append(trickler)
                trickler.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                trickler.connect(("127.0.0.1", port))
                trickler.setblocking(False)
                await until(lambda: len(server._clients) == 2)
                trickling = asyncio.ensure_future(trickle(trickler))
                with_trickler.append(await timed_delivery(server, reader, blocks))
                await until(lambda: len(server._clients) == 1, timeout=8)
                if len(tricklers) == 1:
                    assert len(messages(caplog, drop_line)) == 1
                trickling.cancel()
            # held by the trickler, a delivery would last until the trickler's 5 s drop; the
            # slack keeps a busy machine's noise from failing it
            assert min(with_trickler) <= 2 * min(alone) + 0.5
            await server.send("next")
            assert await asyncio.wait_for(reader.readexactly(4), 10) == b"next"
        finally:
            for trickler in tricklers:
                trickler.close()
            writer.close()
            await writer.wait_closed()
            await stop_task(server, task)

    run(scenario)


def test_failing_handler_ends_only_the_session_of_its_connection(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def fail_on_bad(items, text):
        items.append(text)
        if text == "bad":
            raise ValueError("handler refused")

    async def scenario():
        # client: the session ends and the client connects again
        peer = PeerServer()
        port = await peer.start()
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2)
        client_items = []
        orvs_net.handle_event(client)(lambda text: fail_on_bad(client_items, text))
        client_task = asyncio.ensure_future(client.connect())
        # server: the client that sent the bad chunk is dropped, the other stays
        server, server_task, server_port = await open_server()
        server_items = []
        orvs_net.handle_event(server)(lambda text: fail_on_bad(server_items, text))
        try:
            await until(lambda: len(peer.writers) == 1)
            peer.writers[0].write(b"bad")
            await until(lambda: len(peer.writers) == 2 and client.session_connected)
            assert messages(caplog, "TCP: ошибка чтения 127.0.0.1:%d — handler refused" % port)
            peer.writers[1].write(b"good")
            await until(lambda: client_items == ["bad", "good"])

            (r1, w1), (r2, w2) = [await asyncio.open_connection("127.0.0.1", server_port)
                                  for _ in range(2)]
            await until(lambda: len(server._clients) == 2)
            w1.write(b"bad")
            assert await asyncio.wait_for(r1.read(), 10) == b""  # dropped by the server
            await until(lambda: len(server._clients) == 1)
            assert [m for m in messages(caplog, "TCPServer: сессия remote=")
                    if m.endswith("— handler refused")]
            w2.write(b"good")
            await until(lambda: server_items == ["bad", "good"])
            for writer in (w1, w2):
                writer.close()
                await writer.wait_closed()
        finally:
            await stop_task(client, client_task)
            await stop_task(server, server_task)
            await peer.stop()

    run(scenario)


@pytest.mark.parametrize("signal", ["probe", "send"])
def test_dead_link_signal_ends_the_session_and_the_client_connects_again(
    caplog, monkeypatch, signal
):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def scenario():
        peer = PeerServer()
        port = await peer.start()
        client = TCPClient("127.0.0.1", port, reconnect_interval=0.2,
                           transport_watch=TransportWatchOptions.from_values(5, 0.1, 0))
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: len(peer.writers) == 1 and client.session_connected)
            if signal == "probe":
                # the socket reports a pending error, as after unanswered keepalive probes
                monkeypatch.setattr(orvs_net.tcp, "_socket_usable", lambda sock: False)
                assert not client.connection_alive and client.session_connected
                expected = "TCP: таймаут/keepalive — разрыв 127.0.0.1:%d" % port
            else:
                async def broken_drain():
                    raise ConnectionResetError("injected")

                client.writer.drain = broken_drain
                await client.send("lost")  # never raises for a supported value
                assert not client.connected
                expected = "TCP: ошибка отправки — injected"
            await until(lambda: messages(caplog, expected))
            monkeypatch.undo()
            await until(lambda: len(peer.writers) == 2 and client.session_connected)
            assert client.connection_alive and len(messages(caplog, expected)) == 1
            await client.send("after")
            await until(lambda: bytes(peer.received).endswith(b"after"))
        finally:
            await stop_task(client, task)
            await peer.stop()

    run(scenario)
