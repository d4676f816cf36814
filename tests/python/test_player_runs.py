"""The player for real under Debian's Python with its packages, and under the same Python without
them (no document store, no WebSocket, panel or serial library)."""
import pytest

from player_cases import *  # noqa: F401,F403  (the tests every interpreter must pass)
from player_cases import run_player
from player_support import Interpreter, make_bare_interpreter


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
