"""The player for real under Debian's Python with its packages, and under the same Python without
them (no document store, no WebSocket, panel or serial library)."""
import pytest

from player_cases import *  # noqa: F401,F403  (the tests every interpreter must pass)
from player_cases import run_player
from player_support import (
    Interpreter, Player, clean_env, make_bare_interpreter, node, write_script)


@pytest.fixture(scope="module", params=["system", "bare"])
def interpreter(request, tmp_path_factory):
    if request.param == "system":
        return Interpreter()
    return make_bare_interpreter(tmp_path_factory.mktemp("venv"))


def test_without_libraries_the_graph_runs_and_only_their_blocks_fail(tmp_path, tmp_path_factory):
    bare = make_bare_interpreter(tmp_path_factory.mktemp("venv-only"))
    player, code, folder = run_player(bare, tmp_path)
    assert code == 0
    # the store is absent: values stay in memory, said once
    assert not (folder / "orvs_runtime_db.json").exists()
    assert len([l for l in player.stdout if "Store In DB недоступен" in l]) == 1
    assert "[Keeper] kept 1" in player.stdout
    # the WebSocket block fails its own chain with the transports' line naming the library
    failures = [l for l in player.stdout if "Panel link" in l and "websocket:" in l]
    assert failures and "install the Debian package python3-websockets" in failures[0]
    assert "[Join] join 'a'" in player.stdout and "[After] module gave 2" in player.stdout


# Where the player's standard output and standard error go, and how many times a console line
# then lands in each place: once where both reach one place that is no terminal.
@pytest.mark.parametrize("wiring, counts", [
    ("one file", [1]),
    ("two files", [1, 1]),
    ("journal", [1, 0]),
    ("one terminal", [2]),
])
def test_a_console_line_lands_once_where_both_streams_meet(tmp_path, wiring, counts):
    import os
    import pty
    import socket
    import subprocess

    from player_support import SYSTEM_PYTHON, clean_env, node, write_script

    line = "ORVS: облегчённый рантайм загружен (без пакета orvs_app на устройстве)."
    script = write_script(tmp_path, {"version": "1.0", "name": "Ends", "meta": {}, "links": [],
                                     "nodes": [node("once", code="pass")]})
    env = clean_env(ORVS_PLAYER_DEBUG_DISABLED="1", ORVS_RUNTIME_LOG_DIR=str(tmp_path / "logs"))
    places = []
    if wiring == "one file":
        out = err = open(tmp_path / "both.txt", "wb")
        places = [tmp_path / "both.txt"]
    elif wiring == "two files":
        out, err = open(tmp_path / "out.txt", "wb"), open(tmp_path / "err.txt", "wb")
        places = [tmp_path / "out.txt", tmp_path / "err.txt"]
    elif wiring == "journal":
        # Two stream sockets, as systemd gives a service; JOURNAL_STREAM names the first.
        out, out_peer = socket.socketpair()
        err, err_peer = socket.socketpair()
        info = os.fstat(out.fileno())
        env["JOURNAL_STREAM"] = "%d:%d" % (info.st_dev, info.st_ino)
    else:
        leader, follower = pty.openpty()
        out = err = follower
    done = subprocess.run([SYSTEM_PYTHON, str(script)], env=env, stdin=subprocess.DEVNULL,
                          stdout=out, stderr=err, timeout=60)
    assert done.returncode == 0
    if wiring == "journal":
        out.close()
        err.close()
        texts = []
        for peer in (out_peer, err_peer):
            with peer.makefile("rb") as stream:
                texts.append(stream.read().decode("utf-8"))
    elif wiring == "one terminal":
        os.close(follower)
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        texts = [b"".join(chunks).decode("utf-8").replace("\r\n", "\n")]
    else:
        out.close()
        err.close()
        texts = [place.read_text(encoding="utf-8") for place in places]
    assert [text.splitlines().count(line) for text in texts] == counts


def test_a_run_stuck_in_block_code_still_ends_soon_after_sigterm(tmp_path):
    import signal
    import time

    script = write_script(tmp_path, {"name": "Stuck", "nodes": [
        node("s", "Spin", code="ctx.log('spinning')\nwhile True:\n    pass")], "links": []})
    with Player(script, clean_env(ORVS_PLAYER_DEBUG_DISABLED="1")) as player:
        player.wait_for_line(r"spinning")
        sent = time.monotonic()
        player.process.send_signal(signal.SIGTERM)
        assert player.wait(60) == 128 + signal.SIGTERM
        # the grace the run is given to stop by itself, and no wait for the service manager's
        assert 9.5 <= time.monotonic() - sent < 40
