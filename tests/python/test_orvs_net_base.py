"""Shared transport machinery: watch options, keepalive, decoding, handler registry, clean-up."""
import asyncio
import logging
import socket
import time

import pytest

from _net_support import free_port, recv_datagram, run, udp_peer, until
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import TCPClient, TransportWatchOptions, UDPClient, UDPPortHub


@pytest.mark.parametrize(
    "values, expect",
    [
        ((-3, 2, 7), (0.0, 2.0, 7.0)),
        (("1.5", 0, "0"), (1.5, 0.0, 0.0)),
        ((True, -0.0, 3), (1.0, 0.0, 3.0)),
    ],
)
def test_from_values_converts_and_clamps(values, expect):
    watch = TransportWatchOptions.from_values(*values)
    assert (watch.keepalive_sec, watch.read_timeout_sec, watch.idle_timeout_sec) == expect
    assert all(type(v) is float for v in expect)


def test_watch_defaults_and_immutability():
    watch = TransportWatchOptions()
    assert (watch.keepalive_sec, watch.read_timeout_sec, watch.idle_timeout_sec) == (5.0, 5.0, 0.0)
    with pytest.raises(Exception):
        watch.keepalive_sec = 1.0  # type: ignore[misc]


# keepalive -> (tcp on, ws ping interval, ws ping timeout, ssh interval, tcp idle)
KEEPALIVE_TABLE = [
    (0.0, False, None, None, None, None),
    (0.4, True, 0.4, 1.0, 1, 1),
    (2.5, True, 2.5, 1.5, 2, 2),
    (3.5, True, 3.5, 2.1, 4, 4),
    (7.0, True, 7.0, 4.2, 7, 7),
]


def client_socket_options(watch):
    """Connects a TCP client with ``watch``; returns its keepalive options and the accept count."""

    async def scenario():
        accepted = []
        server = await asyncio.start_server(lambda r, w: accepted.append(w), "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        client = TCPClient("127.0.0.1", port, transport_watch=watch, reconnect_interval=0.2)
        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: client.session_connected)
            await asyncio.sleep(0.3)  # more than one reconnect pause: the session must hold
            assert client.session_connected
            sock = client.writer.get_extra_info("socket")
            options = [sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0] + [
                sock.getsockopt(socket.IPPROTO_TCP, opt)
                for opt in (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT)
            ]
            return options, len(accepted)
        finally:
            await client.disconnect()
            await asyncio.wait_for(task, 10)
            for writer in accepted:
                writer.close()
                await writer.wait_closed()
            server.close()
            await server.wait_closed()

    return run(scenario)


@pytest.mark.parametrize("keepalive, tcp_on, ping, ping_timeout, ssh, idle", KEEPALIVE_TABLE)
def test_keepalive_derivations_and_socket_options(keepalive, tcp_on, ping, ping_timeout, ssh, idle):
    watch = TransportWatchOptions.from_values(keepalive, 5, 0)
    assert watch.tcp_keepalive_enabled is tcp_on
    assert watch.ws_ping_interval == ping
    assert watch.ws_ping_timeout == (pytest.approx(ping_timeout) if ping_timeout else None)
    assert watch.ssh_keepalive_interval == ssh
    options, accepted = client_socket_options(watch)
    assert options[0] is tcp_on and accepted == 1
    if tcp_on:
        assert options[1:] == [idle, 1, 3]


@pytest.mark.parametrize("keepalive", [1e10, "inf"])
def test_keepalive_the_system_cannot_take_still_connects_once(keepalive):
    """An idle time the socket refuses is left at the system's; the session opens and holds."""
    options, accepted = client_socket_options(TransportWatchOptions.from_values(keepalive, 5, 0))
    assert accepted == 1
    assert options[0] is True and options[2:] == [1, 3]


@pytest.mark.parametrize(
    "message, expect",
    [
        (b"a\xff", "a\u00ff"),
        ("é".encode("utf-8"), "é"),
        (bytearray(b"\xd0\x96x"), "Жx"),
        (b"", ""),
        ("already text", "already text"),
    ],
)
def test_process_message_decodes_utf8_else_latin1(message, expect):
    async def scenario():
        conn = orvs_net.BaseConnection("h", "7")
        got = []

        @orvs_net.handle_event(conn)
        async def on_text(text):
            got.append(text)

        assert conn.port == 7 and conn.last_rx_time == 0.0
        await conn.process_message(message)
        assert got == [expect]
        assert conn.last_rx_time > 0.0

    run(scenario)


def test_registry_replaces_handler_and_drops_unhandled_with_one_short_line(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def scenario():
        conn = orvs_net.BaseConnection("h", 1)
        first, second = [], []

        @orvs_net.handle_event(conn)
        async def one(text):
            first.append(text)

        async def two(text):
            second.append(text)

        assert orvs_net.handle_event(conn)(two) is two
        await conn.process_message(b"x")
        assert (first, second) == ([], ["x"])

        lonely = orvs_net.BaseConnection("h", 1)
        await lonely.process_message("y" * 500)
        lines = [r.getMessage() for r in caplog.records if "нет обработчика" in r.getMessage()]
        assert lines == ["BaseConnection: нет обработчика для сообщения: " + "y" * 200]

    run(scenario)


@pytest.mark.parametrize(
    "idle_timeout, age, last_rx_zero, expect",
    [(10.0, 11.0, False, True), (10.0, 9.0, False, False), (0.0, 1e6, False, False),
     (10.0, 0.0, True, False)],
)
def test_idle_rule(idle_timeout, age, last_rx_zero, expect):
    conn = orvs_net.BaseConnection(
        "h", 1, transport_watch=TransportWatchOptions.from_values(5, 5, idle_timeout)
    )
    conn.last_rx_time = 0.0 if last_rx_zero else time.monotonic() - age
    assert conn._idle_expired() is expect


def test_read_timeout_keeps_pending_read_and_loses_no_byte():
    async def scenario():
        accepted = asyncio.get_running_loop().create_future()
        server = await asyncio.start_server(
            lambda r, w: accepted.set_result(w), "127.0.0.1", 0
        )
        port = server.sockets[0].getsockname()[1]
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        peer = await accepted
        received = bytearray()
        pending = None
        timeouts = 0
        sent = bytearray()
        try:
            for i in range(12):
                data, pending = await orvs_net._stream_read_with_timeout(
                    reader, 4096, 0.02, pending
                )
                if data is None:
                    timeouts += 1
                    assert pending is not None and not pending.done()
                else:
                    assert pending is None
                    received += data
                if i % 3 == 0:
                    chunk = bytes([i]) * (i + 1)
                    sent += chunk
                    peer.write(chunk)
                    await peer.drain()
            peer.write(b"end")
            sent += b"end"
            await peer.drain()
            while len(received) < len(sent):
                data, pending = await orvs_net._stream_read_with_timeout(reader, 4096, 0.5, pending)
                if data is not None:
                    received += data
            assert timeouts >= 3
            assert bytes(received) == bytes(sent)
        finally:
            await orvs_net._cancel_pending_read(pending)
            for stream in (writer, peer):
                stream.close()
                await stream.wait_closed()
            server.close()
            await server.wait_closed()

    run(scenario)


@pytest.mark.parametrize("cleaned_after_run_1", [True, False])
def test_runs_on_two_loops_share_no_registrations(cleaned_after_run_1):
    """Run 1 leaves a UDP client attached and handlers registered; run 2 on a new loop is unhurt."""
    port = free_port(socket.SOCK_DGRAM)
    run1_ids = []

    async def run_1():
        sender = udp_peer("127.0.0.2")
        client = UDPClient("127.0.0.2", sender.getsockname()[1], local_port=port)
        tcp = TCPClient("127.0.0.1", 9)
        got = asyncio.get_running_loop().create_future()

        @orvs_net.handle_event(client)
        async def on_text(text):
            if not got.done():
                got.set_result(text)

        orvs_net.handlers[tcp.id] = on_text  # block code may fill the registry directly
        run1_ids.extend([client.id, tcp.id])
        asyncio.ensure_future(client.connect())
        await until(lambda: client.connected)
        sender.sendto(b"one", ("127.0.0.1", port))
        assert await asyncio.wait_for(got, 10) == "one"
        sender.close()
        # the run ends with the client still attached and its connect task pending

    loop1 = asyncio.new_event_loop()
    try:
        loop1.run_until_complete(asyncio.wait_for(run_1(), 10))
    finally:
        loop1.close()  # no task clean-up: as after a host that failed mid-run
    if cleaned_after_run_1:
        orvs_net.clear_run_registrations(loop1)
        assert not any(i in orvs_net.handlers for i in run1_ids)
        assert not [key for key in UDPPortHub._instances if key[0] is loop1]

    async def run_2():
        loop2 = asyncio.get_running_loop()
        sender = udp_peer("127.0.0.2")
        client = UDPClient("127.0.0.2", sender.getsockname()[1], local_port=port)
        got = []

        @orvs_net.handle_event(client)
        async def on_text(text):
            got.append(text)

        task = asyncio.ensure_future(client.connect())
        try:
            await until(lambda: client.connected)
            assert not [key for key in UDPPortHub._instances if key[0] is loop1]
            for _ in range(20):
                sender.sendto(b"two", ("127.0.0.1", port))
                await asyncio.sleep(0.02)
                if got:
                    break
            assert got and got[0] == "two"
            await client.send("back")
            data, source = await recv_datagram(sender)
            assert (data, source[1]) == (b"back", port)
        finally:
            await client.disconnect()
            await asyncio.wait_for(task, 10)
            sender.close()
        # a handler of the live run survives a clean-up of the finished one
        orvs_net.clear_run_registrations(loop1)
        assert not any(i in orvs_net.handlers for i in run1_ids)
        assert client.id in orvs_net.handlers
        orvs_net.clear_run_registrations(loop2)
        assert client.id not in orvs_net.handlers
        assert not [key for key in UDPPortHub._instances if key[0] in (loop1, loop2)]
        return client.id

    run(run_2)


BLOCK_CODE_NAMES = {
    "BaseConnection", "TCPClient", "UDPClient", "WebSocketConnection", "SSHClient", "SerialClient",
    "handle_event", "handlers",
}


def test_package_runs_alone_as_orvs_net_and_io_offers_block_code_names_only():
    """The player carries the transports as the package ``orvs_net``, without the application."""
    import json
    import subprocess
    import sys

    import orvs_app.io

    probe = (
        "import importlib.util, json, logging, os, sys\n"
        "module_spec = importlib.util.spec_from_file_location('orvs_net', sys.argv[1],\n"
        "    submodule_search_locations=[os.path.dirname(sys.argv[1])])\n"
        "mod = importlib.util.module_from_spec(module_spec)\n"
        "sys.modules['orvs_net'] = mod\n"
        "module_spec.loader.exec_module(mod)\n"
        "log = mod.logger\n"
        "print(json.dumps([log.name, log.level, len(log.handlers), log.propagate,\n"
        "    any(m == 'orvs_app' or m.startswith('orvs_app.') for m in sys.modules),\n"
        "    sorted(n for n in ('TCPClient', 'TCPServer', 'UDPClient', 'UDPPortHub',\n"
        "        'TransportWatchOptions', 'handle_event', 'handlers') if hasattr(mod, n))]))\n"
    )
    out = subprocess.run(
        [sys.executable, "-I", "-c", probe, orvs_net.__file__],
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    name, level, writers, propagate, package_loaded, names = json.loads(out)
    assert (name, level, writers, propagate, package_loaded) == ("orvs.net", 0, 0, True, False)
    assert len(names) == 7
    assert set(orvs_app.io.__all__) <= BLOCK_CODE_NAMES
    assert {"BaseConnection", "TCPClient", "UDPClient", "handle_event", "handlers"} <= set(
        orvs_app.io.__all__
    )


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_rate_limited_lines_first_then_one_a_second_with_the_held_back_count(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    clock = FakeClock()
    lines = orvs_net._RateLimitedLog(logging.DEBUG, clock=clock)
    # event times -> the lines that go out, the flush at the end included
    for i, at in enumerate([0.0, 0.1, 0.5, 0.99, 1.0, 1.2, 2.5, 4.0, 4.1, 4.2]):
        clock.now = at
        lines.log("packet %s from %s", i, "127.0.0.9")
    lines.flush()
    lines.flush()  # nothing left to say
    suffix = " (подобных строк пропущено: %d)"
    assert [r.getMessage() for r in caplog.records] == [
        "packet 0 from 127.0.0.9",
        "packet 4 from 127.0.0.9" + suffix % 3,
        "packet 6 from 127.0.0.9" + suffix % 1,
        "packet 7 from 127.0.0.9",
        "packet 9 from 127.0.0.9" + suffix % 1,
    ]
    assert {r.levelno for r in caplog.records} == {logging.DEBUG}


# steps: ("write", bytes) adds pending output and checks, ("read", bytes) takes some away without
# a check, ("wait", seconds); expected: the time of the drop (from the start), or None
WATCH_CASES = [
    ("over and reading a little", [("write", 150), ("read", 10), ("wait", 0.1), ("read", 20),
                                   ("write", 5), ("wait", 0.3)], 0.2),
    ("back to the limit at a check", [("write", 150), ("wait", 0.1), ("read", 60), ("write", 0),
                                      ("write", 60), ("wait", 0.15), ("wait", 0.2)], 0.3),
    ("under the limit when the time-out passes", [("write", 150), ("read", 60),
                                                  ("wait", 0.35)], None),
    ("past the hard limit", [("write", 150), ("write", 300)], 0.0),
]


@pytest.mark.parametrize("steps, dropped_at", [c[1:] for c in WATCH_CASES],
                         ids=[c[0] for c in WATCH_CASES])
def test_pending_output_watch_drops_what_stays_over_the_limit_past_the_time_out(
    steps, dropped_at
):
    async def scenario():
        loop = asyncio.get_running_loop()
        pending = [0]
        drops = []
        watch = orvs_net._PendingOutputWatch(
            lambda: pending[0], lambda: drops.append(loop.time() - started), limit=100,
            timeout=0.2, hard_limit=400,
        )
        started = loop.time()
        for kind, amount in steps:
            if kind == "write":
                if not watch.check(amount):
                    pending[0] += amount
                    watch.check()
            elif kind == "read":
                pending[0] -= amount
            else:
                await asyncio.sleep(amount)
        watch.close()
        return drops, watch.dropped

    drops, dropped = run(scenario)
    if dropped_at is None:
        assert drops == [] and not dropped
    else:
        assert len(drops) == 1 and dropped
        assert dropped_at <= drops[0] < dropped_at + 0.1


def test_best_effort_drops_failures_and_logs_each_kind_once(caplog):
    caplog.set_level(logging.WARNING, logger="orvs.best_effort")
    for error in (OSError("a"), OSError("b"), ValueError("c")):
        with orvs_net.best_effort("the test's cleanup"):
            raise error
    with orvs_net.best_effort("the test's cleanup"):
        pass
    assert [record.getMessage() for record in caplog.records] == [
        "the test's cleanup failed and was left (OSError: a); later failures of the kind are "
        "not logged",
        "the test's cleanup failed and was left (ValueError: c); later failures of the kind "
        "are not logged"]
    # what is not an Exception (a cancellation, an exit) passes
    with pytest.raises(asyncio.CancelledError):
        with orvs_net.best_effort("the test's cleanup"):
            raise asyncio.CancelledError()
