"""Stored inputs in the runtime state file, and the port log lines."""
import asyncio
import json
import os
import time
import sys

import pytest

from runtime_harness import Run, injects, link, node, settle

K_CODE = 'ctx.log(repr(ctx.inputs["in_1"]))'


def stored_graph(state_path, first_value):
    producer = 'ctx.outputs["out_1"] = %r\nctx.outputs["out_2"] = 1' % (first_value,)
    return Run([
        node("p", "P", [], ["out_1", "out_2"], producer),
        node("k1", "K", ["in_1", "in_2"], [], K_CODE, store_in_db=["in_1"]),
    ], [link("a", "p", "out_1", "k1", "in_1"), link("b", "p", "out_2", "k1", "in_2")],
        state_db_path=state_path)


def test_stored_input_survives_a_second_run(tmp_path):
    state_path = tmp_path / "state.json"
    first = stored_graph(state_path, 5)
    assert first.run() == "finished"
    assert first.lines("block_code") == ["[K] 5"]
    assert json.loads(state_path.read_text()) == {
        "_default": {"1": {"key": "k1:in_1", "value": 5}}}
    before = os.stat(state_path)

    # P's out_1 now holds empty bytes, which do not travel: K gets only in_2 directly and
    # sees the stored 5 on in_1, not the link's source value
    second = stored_graph(state_path, b"")
    assert second.run() == "finished"
    assert second.lines("block_code") == ["[K] 5"]
    after = os.stat(state_path)
    # the same value committed again does not rewrite the file
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)

    third = stored_graph(state_path, 6)
    third.run()
    assert json.loads(state_path.read_text()) == {
        "_default": {"1": {"key": "k1:in_1", "value": 6}}}
    # a change is written to a temporary file and renamed over the old one
    assert os.stat(state_path).st_ino != after.st_ino
    assert sorted(os.listdir(tmp_path)) == ["state.json"]


def test_commit_rules_and_stored_direct_none(tmp_path):
    state_path = tmp_path / "state.json"
    state_path.write_text(json.dumps({"_default": {"1": {"key": "t:in_2", "value": "row"}}}))
    run = Run([node("t", "T", ["in_1", "in_2"], [],
                    'ctx.log(repr((ctx.inputs["in_1"], ctx.inputs["in_2"])))',
                    store_in_db=["in_2", "not_an_input"])],
              state_db_path=state_path, debug_keep_alive_on_finish=True)
    run.run(injects(("t", {"in_1": 1, "in_2": 2}), ("t", {"in_1": None, "in_2": None}),
                    ("t", {"in_2": [1, {"a": None}]})))
    assert run.lines("block_code") == [
        "[T] (None, 'row')",   # primed from the file at the first execution
        "[T] (1, 2)",
        "[T] (1, 2)",          # direct none: the last value, and the stored row (now 2)
        "[T] (1, [1, {'a': None}])",
    ]
    assert run.runtime._node_state["t"]["last_inputs"] == {
        "enable": 1, "in_1": 1, "in_2": [1, {"a": None}]}
    assert json.loads(state_path.read_text())["_default"] == {
        "1": {"key": "t:in_2", "value": [1, {"a": None}]}}


@pytest.mark.parametrize("values, kept", [
    ([5, 5, 5], 5),
    # a value that is not JSON is not stored; the previous document stays
    ([5, b"raw"], 5),
    ([5, float("nan")], 5),
    ([5, {"k": [1.5, None, "Лампа"]}], {"k": [1.5, None, "Лампа"]}),
])
def test_stored_input_writes(tmp_path, values, kept):
    state_path = tmp_path / "state.json"
    run = Run([node("t", "T", ["in_1"], [], store_in_db=["in_1"])],
              state_db_path=state_path, debug_keep_alive_on_finish=True)
    run.run(injects(*[("t", {"in_1": value}) for value in values]))

    def refuse(constant):
        raise ValueError(constant)

    assert json.loads(state_path.read_text(encoding="utf-8"), parse_constant=refuse) == {
        "_default": {"1": {"key": "t:in_1", "value": kept}}}


def test_state_file_locations(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    Run([node("a", "A")], state_db_path="~/deep/er/state.json").run()
    assert (tmp_path / "home" / "deep" / "er" / "state.json").is_file()

    monkeypatch.chdir(tmp_path)
    for path in (None, "   "):
        run = Run([node("a", "A")], state_db_path=path)
        run.run()
        assert run.events[0] == ("system", "TinyDB Store-in-DB: файл состояния — %s"
                                 % (tmp_path / "orvs_runtime_db.json"))
    relative = Run([node("a", "A")], state_db_path="sub/s.json")
    relative.run()
    assert (tmp_path / "sub" / "s.json").is_file()


def test_unwritable_state_folder(tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("")
    path = blocker / "state.json"
    run = Run([node("t", "T", ["in_1"], [], store_in_db=["in_1"])], state_db_path=path,
              debug_keep_alive_on_finish=True)
    run.run(injects(("t", {"in_1": 1}), ("t", {"in_1": 2})))
    err = capsys.readouterr().err
    assert "[ORVS-runtime-db] FAILED не удалось создать каталог/файл БД: " in err
    open_error = run.runtime.ports.store.open_error
    assert open_error.endswith(" (path=%s)" % path)
    lines = run.lines("system") + [run.events[0][1]]
    assert "TinyDB Store-in-DB: не удалось открыть файл — " + open_error in lines
    unavailable = [line for line in lines if line.startswith("Store In DB")]
    assert unavailable == ["Store In DB недоступен: TinyDB не инициализирован (%s)" % open_error]
    # the run goes on without stored inputs
    assert run.lines("system").count("Узел выполнен: T") == 3
    assert run.runtime._node_state["t"]["last_inputs"]["in_1"] == 2


def test_missing_document_store(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tinydb", None)
    run = Run([node("t", "T", ["in_1"], [], store_in_db=["in_1"])],
              state_db_path=tmp_path / "s.json")
    assert run.run() == "finished"
    assert "[ORVS-runtime-db] загрузка TinyDB не удалась" in capsys.readouterr().err
    assert "Store In DB недоступен: TinyDB не инициализирован (TinyDB не установлен)" in \
        run.lines("system")
    assert not (tmp_path / "s.json").exists()


@pytest.mark.parametrize("value, shown", [
    ("it's", '"it\'s"'), ("a\tb\n", "'a\\tb\\n'"), ("Лампа", "'Лампа'"), (b"\x00A", "b'\\x00A'"),
    (1.5, "1.5"), (True, "True"), (None, "None"), ([1, "x"], "[1, 'x']"), ({"a": 1}, "{'a': 1}"),
    # byte arrays and memory views are written as byte strings, which read back
    (bytearray(b"ab"), "b'ab'"), (memoryview(b"\x01"), "b'\\x01'"),
])
def test_port_log_line_forms(tmp_path, value, shown):
    run = Run([node("t", "T", ["in_1"], ["out_1"], 'ctx.outputs["out_1"] = ctx.inputs["in_1"]',
                    log_inputs={"in_1": True}, log_outputs={"out_1": True})],
              state_db_path=tmp_path / "s.json", debug_keep_alive_on_finish=True)
    run.run(injects(("t", {"in_1": value})))
    assert run.lines("user_ports")[-2:] == ["[T] IN in_1 = " + shown, "[T] OUT out_1 = " + shown]


def test_live_flag_updates(tmp_path):
    state_path = tmp_path / "s.json"
    code = 'if ctx.inputs["in_1"] > 1:\n    ctx.outputs["out_1"] = ctx.inputs["in_1"]'
    meta = {"_module_runtime_map": {"inputs": {"inst": "t"}, "outputs": {"inst": "t"}}}
    run = Run([node("f", "F", [], ["out_1"], block_type="custom"),
               node("t", "T", ["in_1"], ["out_1"], code, log_inputs={"in_1": True},
                    log_outputs={"out_1": True})],
              [link("l", "f", "out_1", "t", "in_1")], meta=meta, state_db_path=state_path,
              debug_keep_alive_on_finish=True)

    async def during(r):
        await injects(("t", {"in_1": 0}), ("t", {"in_1": 2}))(r)
        r.stop_requested = False
        # canvas ids of a module instance resolve to the expanded block
        r.runtime.update_port_log_flags("inst", {"in_1": True}, {})
        r.runtime.update_store_in_db_flags("inst", ["in_1"])
        r.runtime.update_port_log_flags("unknown", {}, {})
        await injects(("t", {"in_1": 3}))(r)

    run.run(during)
    assert run.lines("user_ports") == [
        "[T] IN in_1 = 0",                       # out_1 not written: no OUT line
        "[T] IN in_1 = 2", "[T] OUT out_1 = 2",
        "[T] IN in_1 = 3",                       # OUT unticked during the run
    ]
    assert json.loads(state_path.read_text())["_default"] == {
        "1": {"key": "t:in_1", "value": 3}}


def test_commits_are_written_at_most_once_a_second_and_the_last_at_stop(tmp_path, monkeypatch):
    state_path = tmp_path / "s.json"
    syncs = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (syncs.append(fd), real_fsync(fd))[1])

    def stored():
        return json.loads(state_path.read_text())["_default"]

    run = Run([node("t", "T", ["in_1"], [], store_in_db=["in_1"])], state_db_path=state_path,
              debug_keep_alive_on_finish=True)
    seen = {}

    async def during(r):
        await settle(r)
        for value in range(30):
            await r.runtime.inject_manual_dispatch("t", {"in_1": value})
        await settle(r)
        seen["burst writes"] = len(syncs)
        deadline = time.monotonic() + 10
        while stored() != {"1": {"key": "t:in_1", "value": 29}}:
            assert time.monotonic() < deadline, "the rest of the burst was never written"
            await asyncio.sleep(0.05)
        seen["after the burst"] = len(syncs)
        # a second after the last write a change goes out at once
        await asyncio.sleep(1.0)
        await r.runtime.inject_manual_dispatch("t", {"in_1": "alone"})
        await settle(r)
        seen["lone commit"] = stored()
        # changes the interval holds back are written when the run stops
        for value in ("a", "b"):
            await r.runtime.inject_manual_dispatch("t", {"in_1": value})
        await settle(r)
        r.stop_requested = True

    run.run(during)
    # the first of the burst at once, the rest of it together when the second has passed
    assert seen["burst writes"] <= 1 and seen["after the burst"] <= 2
    assert seen["lone commit"] == {"1": {"key": "t:in_1", "value": "alone"}}
    assert stored() == {"1": {"key": "t:in_1", "value": "b"}}


def test_the_stored_inputs_of_one_execution_reach_the_file_in_one_write(tmp_path, monkeypatch):
    state_path = tmp_path / "s.json"
    state_path.write_text(json.dumps({"_default": {
        "1": {"key": "t:lo", "value": 1}, "2": {"key": "t:hi", "value": 2}}}))
    written = []
    real_replace = os.replace

    def replace(source, target):
        real_replace(source, target)
        documents = json.loads(state_path.read_text())["_default"].values()
        written.append({document["key"]: document["value"] for document in documents})

    monkeypatch.setattr(os, "replace", replace)
    run = Run([node("t", "T", ["lo", "hi"], [], store_in_db=["lo", "hi"])],
              state_db_path=state_path, debug_keep_alive_on_finish=True)
    run.run(injects(("t", {"lo": 10, "hi": 20})))
    # every file written holds a whole execution's inputs: never lo 10 beside hi 2
    assert written == [{"t:lo": 10, "t:hi": 20}]


@pytest.mark.parametrize("constant", ["NaN", "-Infinity"])
def test_a_file_holding_what_json_cannot_write_back_is_left_as_it_is(tmp_path, constant):
    state_path = tmp_path / "s.json"
    text = ('{"_default": {"1": {"key": "t:in_1", "value": 1}, "2": {"key": "x", "value": %s}}}'
            % constant)
    state_path.write_text(text)
    run = Run([node("t", "T", ["in_1"], [], store_in_db=["in_1"])], state_db_path=state_path,
              debug_keep_alive_on_finish=True)
    run.run(injects(("t", {"in_1": 3})))
    lines = run.lines("system") + [run.events[0][1]]
    assert any(line.startswith("TinyDB Store-in-DB: не удалось открыть файл — ") and constant
               in line for line in lines)
    assert state_path.read_text() == text
    assert run.runtime._node_state["t"]["last_inputs"]["in_1"] == 3


def test_a_run_removes_its_stale_temporary_files_and_keeps_the_file_mode(tmp_path):
    state_path = tmp_path / "state.json"
    state_path.write_text("{}")
    os.chmod(state_path, 0o644)
    # what killed writes left, and names that only look alike
    stale = [".state.json.k2j4x_9a.tmp", ".state.json.abcdefgh.tmp"]
    kept = [".state.json.tmp", ".other.json.abcdefgh.tmp", "state.json.abcdefgh.tmp",
            ".state.json.a.b.tmp", ".state.json.linked.tmp"]
    for name in stale + kept[:-1]:
        (tmp_path / name).write_text("partial")
    outside = tmp_path / "outside"
    outside.write_text("keep")
    os.symlink(outside, tmp_path / kept[-1])

    run = stored_graph(state_path, 5)
    assert run.run() == "finished"
    assert json.loads(state_path.read_text()) == {
        "_default": {"1": {"key": "k1:in_1", "value": 5}}}
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["outside", "state.json"])
    assert outside.read_text() == "keep"
    assert os.stat(state_path).st_mode & 0o777 == 0o644

    # a new file gets the mode the umask leaves
    fresh = tmp_path / "fresh" / "state.json"
    mask = os.umask(0o022)
    try:
        assert stored_graph(fresh, 6).run() == "finished"
    finally:
        os.umask(mask)
    assert os.stat(fresh).st_mode & 0o777 == 0o644
