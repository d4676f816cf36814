"""The debug stream admits only a connection whose first line gives the deployment's token
within 2 s: the player under Debian's Python on loopback, the desktop's C++ client
(debug_stream_tool) and plain sockets standing in for another account on the device."""
import os
import re
import socket
import time

import pytest

from player_support import (TOKEN_NAME, DebugClient, Player, clean_env, free_port,
                            start_listening_player, write_script)
from stream_support import RawClient, auth, inject, quiet_project, stream_project


@pytest.fixture(scope="module")
def stream_script(tmp_path_factory):
    return write_script(tmp_path_factory.mktemp("token"), stream_project())


@pytest.fixture
def player(stream_script):
    port = free_port()
    with start_listening_player(stream_script, port) as running:
        running.port = port
        yield running


@pytest.mark.parametrize("first, at_once", [
    (None, False),
    (auth("test-token-of-another-deployment"), True),
    (auth(""), True),
    ({"v": 1, "kind": "auth", "token": 7}, True),
    ({"v": 1, "kind": "auth", "token": "\ud800"}, True),
    ({"v": 1, "kind": "ping"}, True),
    (inject("echo", "in_1", value="from the intruder"), True),
    (b"x" * 8000, True),
], ids=["nothing", "another token", "empty token", "token not a text", "token not encodable",
        "ping first", "inject first", "no line end"])
def test_a_connection_without_the_token_is_closed_and_takes_nothing_over(player, first, at_once):
    with DebugClient(player.port) as desktop:
        desktop.wait_connected()
        desktop.wait_pong()
        intruder = RawClient(player.port, token=None)
        opened = time.monotonic()
        if first is not None:
            intruder.send(first)
        # Closed after 2 s without a line, at once after a wrong one.
        assert intruder.closed.wait(10)
        waited = time.monotonic() - opened
        assert waited < (1.5 if at_once else 3.5)
        if not at_once:
            assert waited >= 1.9
        intruder.close()
        assert intruder.lines == []
        player.wait_for_line(r"^ORVS TCP-debug: client .* refused: no valid token")
        # The desktop still has the stream; nothing the intruder sent reached the engine.
        assert desktop.inject("echo", "in_1", "still the desktop's") is True
        echoed = desktop.wait_for(lambda e: e.get("link_id") == "echo-out")
        assert echoed["value"] == "still the desktop's"
        assert not desktop.of("ended")
        desktop.stop()


def test_the_token_line_admits_and_what_follows_it_in_the_same_write_counts(player):
    raw = RawClient(player.port, token=None)
    raw.send((b'{"v": 1, "kind": "auth", "token": "test-token-of-this-deployment"}\n'
              b'{"v": 1, "kind": "ping"}\n'))
    assert raw.wait_until(lambda c: any(b'"pong"' in line for line in c.lines))
    raw.close()


def test_connections_that_give_nothing_cannot_keep_the_desktop_out(player):
    silent = [RawClient(player.port, token=None, read=False) for _ in range(40)]
    try:
        with DebugClient(player.port) as desktop:
            assert desktop.wait_connected()["event"] == "connected"
            desktop.wait_pong()
            desktop.stop()
    finally:
        for sock in silent:
            sock.close()


def test_without_a_token_file_the_stream_stays_off(tmp_path):
    script = write_script(tmp_path, quiet_project())
    os.unlink(tmp_path / TOKEN_NAME)
    port = free_port()
    with Player(script, clean_env(ORVS_PLAYER_DEBUG_PORT=port)) as player:
        player.wait_for_line(r"^\[Quiet\] quiet running$")
        player.wait_for_line(r"^ORVS TCP-debug: off: no token in %s$"
                             % re.escape(os.path.realpath(tmp_path / TOKEN_NAME)))
        assert not [line for line in player.stdout if line.startswith("ORVS TCP-debug: listen")]
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        assert player.process.poll() is None
