"""What a real player run must show, for each interpreter a device may have. The test modules
import these tests and give them their `interpreter` fixture."""
import base64
import datetime
import json
import os
import pathlib
import signal
import zlib

import pytest

from player_support import (
    Player,
    clean_env,
    free_port,
    header_value,
    link,
    node,
    write_script,
)

DOUBLER = {
    "project": {"nodes": [
        node("i", "Вход", inputs=["enable", "in_1"], outputs=["", "out_1"],
             params={"module_role": "module_inputs"}),
        node("w", "Twice", inputs=["in_1"], outputs=["out_1"],
             code="ctx.outputs['out_1'] = ctx.inputs['in_1'] * 2"),
        node("o", "Выход", inputs=["enable", "in_1"], outputs=["out_1"],
             params={"module_role": "module_outputs"})],
        "links": [link("m1", "i", "out_1", "w", "in_1"), link("m2", "w", "out_1", "o", "in_1")]},
    "facade": {},
}

WEBSOCKET_CODE = """
ws = orvs_net.WebSocketConnection("ws://127.0.0.1:9")
task = asyncio.ensure_future(ws.connect())
await wait(0.5)
task.cancel()
raise RuntimeError("websocket: %s" % (ws.last_connect_error,))
"""

MULTI_LINE_LITERAL_CODE = 's = """line1\n  line2\n"""\nctx.log("literal %r" % (s,))'


def fixture_project():
    """A chain, a fan-in, a stored input, a module instance, a block that logs, blocks titled like
    the script's own names and a block that needs the WebSocket library."""
    return {"name": "Fixture", "nodes": [
        node("start", "Start", outputs=["out_1"], block_type="init"),
        # titles that are names the script itself uses
        node("a", "sys", inputs=["in_1"], outputs=["out_1"], code="ctx.outputs['out_1'] = 'a'"),
        node("b", "wait", inputs=["in_1"], outputs=["out_1"], code="ctx.outputs['out_1'] = 'b'"),
        node("c", "os", inputs=["in_1"], code="ctx.log('os ran')"),
        # a title the script does not use, and a string literal over several lines
        node("v", "value", inputs=["in_1"], code=MULTI_LINE_LITERAL_CODE),
        node("join", "Join", inputs=["in_1"],
             code="ctx.log('join %r' % (ctx.inputs.get('in_1'),))"),
        node("keep", "Keeper", inputs=["in_1"], store_in_db=["in_1"],
             code="ctx.log('kept %r' % (ctx.inputs.get('in_1'),))"),
        node("mod", "Doubler", block_type="module", params={"module_name": "Doubler"},
             inputs=["enable", "in_1"], outputs=["", "out_1"]),
        node("after", "After", inputs=["in_1"],
             code="ctx.log('module gave %r' % (ctx.inputs.get('in_1'),))"),
        node("ws", "Panel link", inputs=["in_1"], code=WEBSOCKET_CODE),
    ], "links": [
        link("s-a", "start", "out_1", "a", "in_1"),
        link("s-b", "start", "out_1", "b", "in_1"),
        link("a-j", "a", "out_1", "join", "in_1"),
        link("b-j", "b", "out_1", "join", "in_1"),
        link("s-k", "start", "out_1", "keep", "in_1"),
        link("s-m", "start", "out_1", "mod", "in_1"),
        link("m-x", "mod", "out_1", "after", "in_1"),
        link("s-w", "start", "out_1", "ws", "in_1"),
        link("s-c", "start", "out_1", "c", "in_1"),
        link("s-v", "start", "out_1", "v", "in_1"),
    ]}


def run_player(interpreter, folder, project=None, timeout=60.0, **env):
    folder = interpreter.prepare(folder)
    script = write_script(folder, project or fixture_project(), modules={"Doubler": DOUBLER})
    env.setdefault("ORVS_PLAYER_DEBUG_DISABLED", "1")
    player = Player(script, clean_env(**env), interpreter)
    code = player.wait(timeout)
    return player, code, folder


def test_a_value_sent_before_the_client_is_up_is_named(interpreter, tmp_path):
    """The player writes the line the desktop does for a value its link could not take."""
    folder = interpreter.prepare(tmp_path)
    project = {"name": "Unsent", "nodes": [
        node("s", "Start", outputs=["out_1"], block_type="init"),
        node("k", "Code", inputs=["in_1"], outputs=["out_1"], code="ctx.outputs['out_1'] = 'v'"),
        node("c", "TCP_Client", inputs=["tx"], outputs=["rx", "status"], block_type="connection",
             params={"connection_type": "tcp", "address": "127.0.0.1", "port": free_port()}),
    ], "links": [link("a", "s", "out_1", "k", "in_1"), link("b", "k", "out_1", "c", "tx")]}
    script = write_script(folder, project)
    with Player(script, clean_env(ORVS_PLAYER_DEBUG_DISABLED="1"), interpreter) as player:
        player.wait_for_line(r"\[TCP_Client\] not connected: value not sent$")


def tinydb_documents(path):
    from tinydb import TinyDB

    with TinyDB(str(path)) as db:
        return {doc["key"]: doc["value"] for doc in db.all()}


def test_a_stop_by_the_service_manager_writes_the_values_held_back(interpreter, tmp_path):
    """systemctl stop sends SIGTERM: the run stops as on Stop, and its close writes the stored
    input that the once-a-second rule still held back."""
    if not interpreter.has_store:
        pytest.skip("this interpreter has no document store: the values stay in memory")
    folder = interpreter.prepare(tmp_path)
    project = {"name": "Held", "nodes": [
        node("p", "P", outputs=["out_1"], code="ctx.outputs['out_1'] = 42"),
        node("k1", "K1", inputs=["in_1"], store_in_db=["in_1"]),
        node("k2", "K2", inputs=["in_1"], code="ctx.log('K2 done')", store_in_db=["in_1"]),
        node("w", "W", code="while True:\n    await wait(0.05)"),
    ], "links": [link("a", "p", "out_1", "k1", "in_1"), link("b", "p", "out_1", "k2", "in_1")]}
    script = write_script(folder, project)
    with Player(script, clean_env(ORVS_PLAYER_DEBUG_DISABLED="1"), interpreter) as player:
        player.wait_for_line(r"K2 done")
        player.process.send_signal(signal.SIGTERM)
        assert player.wait() == 0, "\n".join(player.stderr[-30:])
    assert tinydb_documents(folder / "orvs_runtime_db.json") == {"k1:in_1": 42, "k2:in_1": 42}


def test_the_fixture_runs_to_its_end(interpreter, tmp_path):
    tmp_path = interpreter.prepare(tmp_path)
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "orvs_2000-01-01.log").write_text("old\n", encoding="utf-8")
    (logs / "notes.txt").write_text("kept\n", encoding="utf-8")
    player, code, folder = run_player(interpreter, tmp_path,
                                      ORVS_RUNTIME_LOG_DIR=interpreter.path(logs))
    out = player.stdout
    assert code == 0, "\n".join(player.stderr[-30:])
    script_dir = interpreter.path(folder)
    db_path = script_dir + "/orvs_runtime_db.json"
    assert player.stderr[0] == "[ORVS] prog1 __main__ starting"
    assert "ORVS: облегчённый рантайм загружен (без пакета orvs_app на устройстве)." in out
    assert "ORVS: каталог скрипта=%s, путь БД (TinyDB)=%s" % (script_dir, db_path) in out
    assert "ORVS script_dir=%s db_path=%s" % (script_dir, db_path) in player.stderr
    for line in ("[Join] join 'a'", "[Join] join 'b'", "[Keeper] kept 1",
                 "[After] module gave 2", "[os] os ran", "[value] literal 'line1\\n  line2\\n'"):
        assert line in out
    if interpreter.has_store:
        assert tinydb_documents(folder / "orvs_runtime_db.json") == {"keep:in_1": 1}
    else:
        assert not (folder / "orvs_runtime_db.json").exists()
    # the file log: today's file in the folder, the old one of its own name gone
    assert sorted(os.listdir(logs)) == sorted(
        ["notes.txt", "orvs_%s.log" % datetime.date.today().isoformat()])
    text = (logs / ("orvs_%s.log" % datetime.date.today().isoformat())).read_text("utf-8")
    assert " [block_code] [Join] join 'a'\n" in text
    assert "ORVS: файловый лог: %s" % interpreter.path(logs) in out


@pytest.mark.parametrize("setting, where", [
    (None, "{script}/orvs_runtime_db.json"),
    ("  ", "{script}/orvs_runtime_db.json"),
    ("state.json", "{script}/state.json"),
    ("{other}/abs.json", "{other}/abs.json"),
    ("~/db.json", "{home}/db.json"),
])
def test_the_state_file_goes_where_the_variable_says(interpreter, tmp_path, setting, where):
    if not interpreter.has_store:
        pytest.skip("this interpreter has no document store: the values stay in memory")
    folder = interpreter.prepare(tmp_path)
    other = folder / "other"
    home = folder / "home"
    other.mkdir()
    home.mkdir()
    names = {"script": folder, "other": other, "home": home}
    env = {"HOME": interpreter.path(home)}
    if setting is not None:
        env["ORVS_RUNTIME_DB_PATH"] = setting.format(
            **{k: interpreter.path(v) for k, v in names.items()})
    player, code, _ = run_player(interpreter, folder, **env)
    assert code == 0
    expected = pathlib.Path(where.format(**names))
    assert tinydb_documents(expected) == {"keep:in_1": 1}
    assert "путь БД (TinyDB)=%s" % interpreter.path(expected) in " ".join(player.stdout)


def test_a_state_file_that_cannot_be_opened_leaves_the_values_in_memory(interpreter, tmp_path):
    folder = interpreter.prepare(tmp_path)
    (folder / "plain").write_text("not a folder")
    path = interpreter.path(folder / "plain" / "db.json")
    player, code, _ = run_player(interpreter, folder, ORVS_RUNTIME_DB_PATH=path)
    assert code == 0
    assert not interpreter.has_store or any(line.startswith("[ORVS] TinyDB (код блоков): ") and line.endswith("; path=" + path)
               for line in player.stderr)
    assert "[Keeper] kept 1" in player.stdout


def test_a_log_folder_that_cannot_be_made_only_says_so(interpreter, tmp_path):
    folder = interpreter.prepare(tmp_path)
    (folder / "plain").write_text("not a folder")
    player, code, _ = run_player(interpreter, folder,
                                 ORVS_RUNTIME_LOG_DIR=interpreter.path(folder / "plain" / "logs"))
    assert code == 0
    assert any(line.startswith("ORVS: файловый лог недоступен: ") for line in player.stdout)
    assert not any(line.startswith("ORVS: файловый лог: ") for line in player.stdout)
    assert "[Join] join 'a'" in player.stdout


def _rewrite_header(script, name, value):
    text = script.read_text(encoding="utf-8")
    old = header_value(text, name)
    script.write_text(text.replace('%s = "%s"' % (name, old), '%s = "%s"' % (name, value), 1),
                      encoding="utf-8")
    return old


def _engine_text(script):
    encoded = header_value(script.read_text(encoding="utf-8"), "_LIGHT_RUNTIME_ZLIB_B64")
    return zlib.decompress(base64.b64decode(encoded)).decode("utf-8")


def _pack(text):
    return base64.b64encode(zlib.compress(text.encode("utf-8"), 9)).decode("ascii")


@pytest.mark.parametrize("variant, code, line", [
    ("bom", 0, None),
    ("no_directive", 0, None),
    ("bad_base64", 1, "ORVS: не удалось распаковать встроенный рантайм: "),
    ("bad_zlib", 1, "ORVS: не удалось распаковать встроенный рантайм: "),
    ("project_not_json", 1, "ORVS: ошибка разбора встроенного проекта: "),
])
def test_damaged_and_odd_headers(interpreter, tmp_path, variant, code, line):
    folder = interpreter.prepare(tmp_path)
    script = write_script(folder, fixture_project(), modules={"Doubler": DOUBLER})
    engine = _engine_text(script)
    directive = "from __future__ import annotations\n"
    assert engine.startswith(directive)
    replacement = {
        "bom": ("_LIGHT_RUNTIME_ZLIB_B64", lambda: _pack("\ufeff" + engine)),
        "no_directive": ("_LIGHT_RUNTIME_ZLIB_B64", lambda: _pack(engine[len(directive):])),
        "bad_base64": ("_LIGHT_RUNTIME_ZLIB_B64", lambda: "@@not-base64@@"),
        "bad_zlib": ("_LIGHT_RUNTIME_ZLIB_B64",
                     lambda: base64.b64encode(b"not zlib data").decode()),
        "project_not_json": ("_ORVS_PROJECT_B64", lambda: base64.b64encode(b"{nope").decode()),
    }[variant]
    _rewrite_header(script, replacement[0], replacement[1]())
    player = Player(script, clean_env(ORVS_PLAYER_DEBUG_DISABLED=1), interpreter)
    assert player.wait(60) == code
    if line is None:
        assert "[Join] join 'a'" in player.stdout
    else:
        assert any(l.startswith(line) for l in player.stdout)
        assert any(l.startswith(line) for l in player.stderr)
        assert "Traceback (most recent call last):" in player.stderr
