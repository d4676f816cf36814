"""Both ends of the debug stream for real: the player under Debian's Python on loopback, the
desktop's C++ client (debug_stream_tool) and plain sockets."""
import json
import math
import socket
import time

import pytest

from player_support import (DebugClient, Player, clean_env, free_port, start_listening_player,
                            wire_values, write_script)
from stream_support import (EchoPeer, RawClient, inject, probe_lines, quiet_project,
                            stream_project)
from waits import CAP, ESTABLISHED, tcp_sockets, until


@pytest.fixture(scope="module")
def echo_peer():
    peer = EchoPeer()
    yield peer
    peer.close()


@pytest.fixture(scope="module")
def stream_script(tmp_path_factory, echo_peer):
    return write_script(tmp_path_factory.mktemp("stream"),
                        stream_project(echo_port=echo_peer.port))


@pytest.fixture
def player(stream_script):
    port = free_port()
    with start_listening_player(stream_script, port) as running:
        running.port = port
        running.wait_for_line(r"^\[Quiet\] quiet running$")
        yield running


def wait_probe(player, count):
    runs = until(lambda: len(probe_lines(player)) >= count and probe_lines(player))
    assert runs, "Probe ran %d times, not %d" % (len(probe_lines(player)), count)
    return runs


def probe_values_up_to(player, marker):
    """The values the probe ran with, once it has run with ``marker``: an inject sent last, so
    that every earlier one has had its turn."""
    values = until(lambda: [value for value, _ in probe_lines(player)]
                   if marker in [value for value, _ in probe_lines(player)] else None)
    assert values, "the probe never ran with %s: %s" % (marker, probe_lines(player))
    return values


def pongs(raw):
    return sum(line == b'{"v": 1, "kind": "pong"}' for line in list(raw.lines))


def test_ping_gives_one_pong_and_a_snapshot_of_the_link_values(player):
    with DebugClient(player.port) as client:
        assert client.wait_connected()["event"] == "connected"
        client.wait_pong()
        client.wait_for(lambda e: e.get("link_id") == "v-dict")
        # A value sent through the engine after the ping comes back after all its replies.
        assert client.inject("echo", "in_1", "after the ping") is True
        client.wait_for(lambda e: e.get("link_id") == "echo-out")
        assert len([e for e in client.of("log_plain") if "pong" in e["text"]]) == 1
        wires = client.of("link_wire")
        snapshot = wires[:[e["link_id"] for e in wires].index("echo-out")]
        seen = {e["link_id"]: e["value"] for e in snapshot}
        # values made before the client came arrive through the snapshot only, each as itself
        assert seen["v-bytes"] == b"\x00\xffab"
        assert seen["v-empty"] == "" and seen["v-zero"] == 0
        assert isinstance(seen["v-zero"], int) and not isinstance(seen["v-zero"], bool)
        assert math.isnan(seen["v-nan"]) and seen["v-ninf"] == float("-inf")
        assert seen["v-list"] == ("other", "[1, 'a']")
        assert seen["v-dict"] == ("other", "{'k': None}")
        # a link whose block never ran has no value and is left out
        assert "echo-out" not in seen and "burst-out" not in seen
        # links in project order
        order = [e["link_id"] for e in snapshot]
        assert order.index("start-values") < order.index("v-bytes") < order.index("v-dict")
        client.stop()


def test_the_snapshot_carries_the_status_of_a_connected_tcp_client(player, echo_peer):
    player.wait_for_line(r"^\[TCP_Client\] \[conn status\] connected False -> True ")
    assert echo_peer.accepted.is_set()
    with DebugClient(player.port) as client:
        client.wait_connected()
        client.wait_pong()
        # the status was set before the client came: only the snapshot carries it
        status = client.wait_for(lambda e: e["event"] == "port_output")
        assert (status["node_id"], status["port"], status["value"]) == ("tcp", "status", 1)
        # the block talks to its peer: what goes out on tx comes back on rx
        assert client.inject("tcp", "tx", "hello") is True
        assert client.wait_for(lambda e: e.get("link_id") == "tcp-rx")["value"] == "hello"
        client.stop()


def test_inject_of_a_value_and_of_pulses(player):
    with DebugClient(player.port) as client:
        client.wait_connected()
        client.wait_pong()
        assert client.inject("probe", "in_1", 42) is True
        assert client.inject("probe", "in_1", b"\x01\x02") is True
        # The engine schedules the 0 a pause after it scheduled the 1, and the 1 after the
        # request left here: the 0 runs at least that pause after this moment, however late
        # a loaded machine runs either (the probe reads the same monotonic clock).
        sent = time.monotonic()
        assert client.inject("probe", "in_1", True, pulse=True, gap=0) is True
        runs = wait_probe(player, 4)
        assert [value for value, _ in runs] == ["42", "b'\\x01\\x02'", "1", "0"]
        assert runs[3][1] - sent >= 0.05  # gap 0 pulses with 0.05 s
        assert client.inject("probe", "in_1", None, pulse=True, gap=-2) is True
        runs = wait_probe(player, 6)
        assert [value for value, _ in runs[4:]] == ["1", "0"]
        # A negative gap means no pause: below the 2 s that taking its size would pause.
        assert runs[5][1] - runs[4][1] < 2.0
        client.stop()


@pytest.mark.parametrize("message, expected", [
    (inject(5, "in_1", value=1), None),
    (inject("probe", ["in_1"], value=1), None),
    (inject("probe", "in_1", value_b64="!!not base64!!"), "None"),
    (inject("probe", "in_1", value=2, value_b64=None), "2"),
    (inject("probe", "in_1", value_b64="AAE="), "b'\\x00\\x01'"),
    (inject("probe", "in_1", value=3, pulse_gap_sec="x"), None),
    (inject("probe", "in_1", value=7, test_mode=1), "7"),
], ids=["node-not-text", "port-not-text", "bad-b64", "null-b64", "b64", "gap-not-number",
        "value"])
def test_inject_lines_from_a_peer(player, message, expected):
    raw = RawClient(player.port)
    raw.send({"v": 1, "kind": "ping"})
    assert raw.wait_until(lambda c: any(b'"pong"' in line for line in c.lines))
    raw.send(message)
    raw.send(inject("probe", "in_1", value="marker"))
    assert probe_values_up_to(player, "'marker'") == ([] if expected is None else [expected]) + [
        "'marker'"]
    raw.close()


def test_a_second_client_takes_over_and_the_first_is_closed(player):
    with DebugClient(player.port) as first:
        first.wait_connected()
        first.wait_pong()
        with DebugClient(player.port) as second:
            second.wait_connected()
            second.wait_pong()
            first.wait_for(lambda e: e["event"] == "ended")
            assert any("closed" in e["text"] for e in first.of("log_plain"))
            # the stream goes on to the newest client only
            assert second.inject("echo", "in_1", "hello") is True
            assert second.wait_for(lambda e: e.get("link_id") == "echo-out")["value"] == "hello"
            assert [e for e in first.of("link_wire") if e["link_id"] == "echo-out"] == []
            second.stop()
    player.wait_for_line(r"^ORVS TCP-debug: client \('127\.0\.0\.1', \d+\)$")


def test_values_made_while_no_client_is_connected_never_arrive(tmp_path):
    script = write_script(tmp_path, stream_project(ticker=True))
    port = free_port()
    with start_listening_player(script, port) as player:
        with DebugClient(port) as first:
            first.wait_connected()
            first.wait_for(lambda e: e.get("link_id") == "tick")
            first.stop()
        gap_start = time.monotonic()
        time.sleep(0.5)  # the gap under test: the ticker runs on with no client
        with DebugClient(port) as second:
            connected_at = second.wait_connected()["t"]
            second.wait_pong()
            assert until(lambda: len(wire_values(second, "tick")) >= 10)
            ticks = wire_values(second, "tick")
            made_before = [t for t in ticks if t < connected_at - 0.05]
            # only the snapshot carries a value of the gap, and the gap had about 25 ticks
            assert len(made_before) <= 1
            assert all(t >= gap_start for t in made_before)
            assert len(ticks) >= 10
            second.stop()
        assert player.process.poll() is None


def test_stop_ends_a_quiet_stream(tmp_path):
    script = write_script(tmp_path, quiet_project())
    port = free_port()
    with start_listening_player(script, port):
        with DebugClient(port) as client:
            client.wait_connected()
            client.wait_pong()
            time.sleep(0.5)  # the stream goes quiet: the client waits in its read
            # The stop wakes the read; without the wake the read's own 0.4 s ends it as well, so
            # only the end is awaited here (the wake is held to a time in the client's tests,
            # where the connect it wakes has a limit of 8 s).
            client.stop(CAP)
            assert client.of("ended") and client.of("stop_requested")
            assert not client.of("connection_failed")
            assert not [e for e in client.of("log_plain") if "closed" in e["text"]]


@pytest.mark.parametrize("env, listens_on", [
    ({"ORVS_PLAYER_DEBUG_PORT": " {port} "}, "{port}"),
    ({"ORVS_PLAYER_DEBUG_PORT": "0"}, None),
    ({"ORVS_PLAYER_DEBUG_PORT": "-1"}, None),
    ({"ORVS_PLAYER_DEBUG_PORT": "70000"}, None),
    ({"ORVS_PLAYER_DEBUG_PORT": "{port}", "ORVS_PLAYER_DEBUG_DISABLED": "Yes"}, None),
    ({"ORVS_PLAYER_DEBUG_PORT": "{port}", "ORVS_PLAYER_DEBUG_DISABLED": " TRUE "}, None),
    ({"ORVS_PLAYER_DEBUG_PORT": "{port}", "ORVS_PLAYER_DEBUG_DISABLED": "0"}, "{port}"),
    ({"ORVS_PLAYER_DEBUG_PORT": "abc"}, "9799"),
    ({}, "9799"),
], ids=["spaces", "zero", "negative", "too-large", "disabled-yes", "disabled-true",
        "disabled-0", "not-a-number", "unset"])
def test_the_port_variables(tmp_path, env, listens_on):
    script = write_script(tmp_path, quiet_project())
    port = free_port()
    env = {k: v.format(port=port) for k, v in env.items()}
    with Player(script, clean_env(**env)) as player:
        player.wait_for_line(r"^\[Quiet\] quiet running$")
        if listens_on is None:
            # No event tells that a listener would have started: its thread gets far more than
            # the few milliseconds the listening rows take to listen.
            time.sleep(0.3)
            assert not [l for l in player.stdout if l.startswith("ORVS TCP-debug: listen")]
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            if env.get("ORVS_PLAYER_DEBUG_PORT") == "70000":
                # the listener could not open; the player runs on
                player.wait_for_line("OverflowError", stream="stderr")
        else:
            expected = int(listens_on.format(port=port))
            player.wait_for_line(r"^ORVS TCP-debug: listen 127\.0\.0\.1:%d$" % expected)
            raw = RawClient(expected)
            raw.send({"v": 1, "kind": "ping"})
            assert raw.wait_until(lambda c: any(b'"pong"' in line for line in c.lines))
            raw.close()
        assert player.process.poll() is None


def test_ten_thousand_values_and_a_hundred_pings_arrive_as_whole_lines(player):
    raw = RawClient(player.port)
    raw.send({"v": 1, "kind": "ping"})
    raw.send(inject("burst", "in_1", value=10000))
    for _ in range(99):
        raw.send({"v": 1, "kind": "ping"})
        time.sleep(0.002)  # the pings spread over the burst
    assert raw.wait_until(lambda c: sum(line.startswith(b'{"v": 1, "kind": "link_wire", '
                                                        b'"link_id": "burst-out"')
                                        for line in c.lines) >= 10000 or
                          any(b"burst done" in line for line in c.lines[-50:]), timeout=30)
    # One ping more: its pong comes after everything the burst and the other pings gave.
    raw.send({"v": 1, "kind": "ping"})
    assert raw.wait_until(lambda c: pongs(c) >= 101)
    messages = raw.messages()  # every line is one whole JSON object
    assert len([m for m in messages if m["kind"] == "pong"]) == 101
    burst = [m["value"] for m in messages if m.get("link_id") == "burst-out"]
    # every value in order; the snapshots after the pongs repeat values already sent
    first_seen = list(dict.fromkeys(burst))
    assert first_seen == list(range(10000))
    assert len(burst) <= 10000 + 101
    raw.close()


def test_a_line_over_16_mib_closes_only_its_connection(player):
    before = player.vm_rss_kib()
    raw = RawClient(player.port)
    chunk = b"x" * (1 << 20)
    try:
        for _ in range(20):
            raw.sock.sendall(chunk)
    except OSError:
        pass  # the player closed the connection while we were still sending
    assert raw.closed.wait(10)
    player.wait_for_line(r"^ORVS TCP-debug: client .* sent a line over 16 MiB; connection closed$")
    assert player.vm_rss_kib() - before < 40 * 1024
    raw.close()
    # the player goes on and serves the next client
    with DebugClient(player.port) as client:
        client.wait_connected()
        client.wait_pong()
        client.stop()


def test_a_client_that_stops_reading_is_dropped_while_the_engine_runs_on(player):
    stalled = RawClient(player.port, receive_buffer=4096, read=False)
    stalled.send({"v": 1, "kind": "ping"})
    stalled.send(inject("flood", "in_1", value=60000))
    player.wait_for_line(r"^\[Flood\] flood done 60000$", timeout=30)
    # The engine did not wait for the client; the sender gives up on it after 5 s and shuts
    # its end of the connection.
    mine = stalled.sock.getsockname()[1]
    assert until(lambda: (player.port, mine, ESTABLISHED) not in tcp_sockets(player.port))
    stalled.start_reading()
    assert stalled.closed.wait(20)
    with DebugClient(player.port) as client:
        client.wait_connected()
        client.wait_pong()
        assert client.inject("echo", "in_1", 5) is True
        # The echo's value comes behind the sink's runs of what is left of the flood.
        assert client.wait_for(lambda e: e.get("link_id") == "echo-out", 60)["value"] == 5
        client.stop()
    stalled.close()


def test_lines_the_player_skips_and_a_peer_gone_in_the_middle_of_a_line(player):
    raw = RawClient(player.port)
    raw.send(b"\xff\xfe not utf-8\nnot json\n[1, 2]\n42\n   \n\n"
             b'{"v": 2, "kind": "mystery"}\n{"kind": "pong"}\n{"v": 1}\n')
    raw.send({"v": 2, "kind": "ping"})  # no end checks "v"
    assert raw.wait_until(lambda c: any(b'"pong"' in line for line in c.lines))
    # A second ping's pong comes after whatever the skipped lines might have given.
    raw.send({"v": 1, "kind": "ping"})
    assert raw.wait_until(lambda c: pongs(c) >= 2)
    assert pongs(raw) == 2
    raw.send(b'{"v": 1, "kind": "inject_link", "target_node_id": "probe", "tar')
    raw.close()
    # the half line is dropped with its connection; the player serves the next client
    with DebugClient(player.port) as client:
        client.wait_connected()
        client.wait_pong()
        assert client.inject("probe", "in_1", "next") is True
        assert [value for value, _ in wait_probe(player, 1)] == ["'next'"]
        client.stop()
