"""Node execution: enable and its rising edge, time limits, locks, stop, block code, built-ins."""
import asyncio

import pytest

from orvs_app.core.runtime import GraphRuntime
from runtime_harness import Run, injects, link, node, settle, stop_after


@pytest.fixture
def state_path(tmp_path):
    return tmp_path / "state.json"


def kept_alive(nodes, links, state_path, **options):
    return Run(nodes, links, state_db_path=state_path, debug_keep_alive_on_finish=True, **options)


def test_enable_rising_edge_and_disabled_exit(state_path):
    run = kept_alive([
        node("f", "Feed", [], ["out_1"], block_type="custom"),
        node("l", "L", ["enable", "in_1"], ["out_1"], 'ctx.log("code")',
             log_outputs={"out_1": True}),
        node("d", "D", ["in_1"], [], 'ctx.log("got %r" % ctx.inputs["in_1"])'),
    ], [link("w", "l", "out_1", "d", "in_1"), link("x", "f", "out_1", "l", "in_1")], state_path)
    run.run(injects(
        ("l", {"enable": 1, "in_1": 1}),  # first execution with enable on: a rising edge
        ("l", {"enable": 1, "in_1": 1}),  # enable stays on: nothing passes
        ("l", {"enable": 0}),             # disabled: no code, outputs kept, nothing sent
        ("l", {"enable": 1}),             # rising again: the last in_1 passes
    ))
    assert run.trace("user_ports", "block_code", "wire") == [
        # an inject reports its value on the links into the input
        ("wire", "x", 1),
        ("user_ports", "[L] enable↑ OUT out_1 = 1 ← in_1"), ("block_code", "[L] code"),
        ("user_ports", "[L] OUT out_1 = 1"), ("wire", "w", 1), ("block_code", "[D] got 1"),
        ("wire", "x", 1), ("block_code", "[L] code"),
        ("user_ports", "[L] enable↑ OUT out_1 = 1 ← in_1"), ("block_code", "[L] code"),
        ("user_ports", "[L] OUT out_1 = 1"), ("wire", "w", 1), ("block_code", "[D] got 1"),
    ]
    assert run.lines("system").count("Узел выполнен: L") == 4
    assert run.runtime._node_state["l"]["outputs"] == {"out_1": 1}


def test_buffer_block_runs_only_when_enable_off_arrives_directly(state_path):
    run = kept_alive([
        node("b", "Buf", ["enable", "in_1"], ["enabled"], 'ctx.log("run %r" % ctx.inputs)'),
    ], [], state_path)
    run.run(injects(("b", {"enable": 0}), ("b", {"in_1": 3})))
    assert run.lines("block_code") == [
        "[Buf] run {'enable': 1, 'in_1': None}", "[Buf] run {'enable': 0, 'in_1': None}"]


@pytest.mark.parametrize("params, code, engine_default, expected", [
    ({}, "", 60.0, 60.0),
    ({}, "", 0, 0.0),
    ({"node_timeout_sec": "0"}, "", 60.0, 0.0),
    ({"node_timeout_sec": -5}, "", 60.0, 0.0),
    ({"node_timeout_sec": 10 ** 6}, "", 60.0, 86400.0),
    ({"node_timeout_sec": "0.2"}, "", 60.0, 1.0),
    ({"node_timeout_sec": "abc", "node_timeout": " 7 "}, "", 60.0, 7.0),
    ({"node_timeout_sec": "  ", "node_timeout": "x"}, "await repeat(1, f)", 60.0, 0.0),
    ({}, "x = 1  # run_vorv_websocket_server_block", 60.0, 0.0),
    ({"node_timeout_sec": 5}, "await repeat(1, f)", 60.0, 5.0),
])
def test_node_time_limit_rule(state_path, params, code, engine_default, expected):
    probe = Run([node("n", "N", code=code, params=params)], node_timeout_sec=engine_default,
                state_db_path=state_path)
    assert probe.runtime._execute_node_timeout_sec(probe.runtime._nodes["n"]) == expected


TIMEOUT_HINT = " — сработал лимит времени узла"


@pytest.mark.parametrize("title, code, params, stored", [
    # wait pushes what was written before it; the limit then ends the chain
    ("W", 'ctx.outputs["out_1"] = 1\nawait wait(10)\nctx.outputs["out_1"] = 2', {}, 1),
    # code that swallows the cancellation and returns still times out; what it wrote is
    # stored but never sent
    ("W", 'try:\n    await asyncio.sleep(10)\nexcept asyncio.CancelledError:\n    pass\n'
          'ctx.outputs["out_1"] = 5', {}, 5),
    # a built-in delay
    ("Delay", "", {"seconds": 10}, None),
    # code that swallows the cancellation and goes on waiting is left behind
    ("W", 'ctx.outputs["out_1"] = 3\nfor _ in range(2):\n    try:\n'
          '        await asyncio.sleep(10)\n    except asyncio.CancelledError:\n        pass',
     {}, 3),
    # code that runs past its limit without awaiting: stopped when it gives control back,
    # with what it wrote stored but never sent
    ("W", '_t = time.monotonic()\nwhile time.monotonic() - _t < 0.6:\n    pass\n'
          'ctx.outputs["out_1"] = 7', {}, 7),
])
def test_node_time_limit_ends_the_chain(state_path, title, code, params, stored):
    run = Run([node("w", title, [], ["out_1"], code, params=params),
               node("d", "D", ["in_1"], [], 'ctx.log("got %r" % ctx.inputs["in_1"])')],
              [link("l", "w", "out_1", "d", "in_1")], state_db_path=state_path,
              node_timeout_sec=0.3)
    assert run.run() == "finished"
    assert run.elapsed < 10  # what the blocks would wait themselves
    errors = [line for line in run.lines("system") if line.startswith("Фоновая")]
    assert errors == ["Фоновая цепочка блока «%s»: TimeoutError('node time limit 0.3 s')%s"
                      % (title, errors[0].split("')", 1)[1])]
    assert errors[0].split("')", 1)[1].startswith(TIMEOUT_HINT)
    assert "Узел выполнен: %s" % title not in run.lines("system")
    got = ["[D] got 1"] if stored == 1 else []
    assert run.lines("block_code") == got
    assert run.runtime._node_state["w"].get("outputs", {}).get("out_1") == stored
    assert run.runtime._tasks == set()


@pytest.mark.parametrize("failing", ["on_node_started", "on_node_finished"])
def test_node_lock_is_released_when_a_callback_fails(state_path, failing):
    calls = []

    def callback(node_id):
        calls.append(node_id)
        if len(calls) == 1:
            raise ValueError("callback broke")

    run = kept_alive([node("t", "T", ["in_1"], [], 'ctx.log("ran %r" % ctx.inputs["in_1"])')],
                     [], state_path, **{failing: callback})
    run.run(injects(("t", {"in_1": 1}), ("t", {"in_1": 2})))
    errors = [line for line in run.lines("system") if line.startswith("Фоновая")]
    assert errors == ["Фоновая цепочка блока «T»: ValueError('callback broke')"]
    assert run.lines("block_code")[-1] == "[T] ran 2"
    assert not run.runtime._node_run_lock("t").locked()


def test_stop_during_wait(state_path):
    run = Run([node("w", "W", [], ["out_1"], 'ctx.outputs["out_1"] = 1\nawait wait(30)')],
              state_db_path=state_path)
    assert run.run(stop_after(0.2)) == "stopped"
    assert run.elapsed < 30  # the block's own wait
    assert [line for line in run.lines("system") if line.startswith("Фоновая")] == []
    assert "Выполнение завершено" not in run.lines("system")
    assert run.runtime._tasks == set()
    assert run.runtime.ports.store.db is None  # the state file is closed


def test_block_code_sees_a_stop_as_a_runtime_error(state_path):
    code = ("try:\n    await wait(30)\nexcept RuntimeError as exc:\n"
            "    ctx.log('stop seen as %s' % type(exc).__name__)\n    raise")
    run = Run([node("w", "W", [], [], code)], state_db_path=state_path)
    assert run.run(stop_after(0.2)) == "stopped"
    assert run.lines("block_code") == ["[W] stop seen as RuntimeStopped"]
    assert [line for line in run.lines("system") if line.startswith("Фоновая")] == []


def test_stop_reaches_code_that_never_checks(state_path):
    run = Run([node("w", "W", [], [], "await asyncio.sleep(30)")], state_db_path=state_path)
    assert run.run(stop_after(0.1)) == "stopped"
    assert run.elapsed < 30  # the code's own sleep
    assert run.runtime._tasks == set()


@pytest.mark.parametrize("code, language, expected", [
    ("x = = 1", "ru",
     "Фоновая цепочка блока «Bad»: Ошибка в коде, строка 1: invalid syntax\n"
     "    x = = 1\n        ^"),
    ("a = 1\nif a:\nb = 2", "en",
     "Background chain for block «Bad»: Code error at line 3: expected an indented block "
     "after 'if' statement on line 3\n    b = 2\n    ^"),
    ("x = 1 / 0", "ru", "Фоновая цепочка блока «Bad»: ZeroDivisionError('division by zero')"),
    ("await repeat(1, 5)", "en",
     "Background chain for block «Bad»: TypeError('repeat: второй аргумент должен быть "
     "async-функцией без параметров')"),
    # exit() in block code fails its chain only; the run goes on
    ("raise SystemExit(3)", "ru",
     "Фоновая цепочка блока «Bad»: RuntimeError('SystemExit(3)')"),
    # so do the other exceptions outside Exception, and a CancelledError the code raises itself
    ("raise KeyboardInterrupt", "ru",
     "Фоновая цепочка блока «Bad»: RuntimeError('KeyboardInterrupt()')"),
    ("raise GeneratorExit('g')", "ru",
     "Фоновая цепочка блока «Bad»: RuntimeError(\"GeneratorExit('g')\")"),
    ("raise asyncio.CancelledError()", "ru",
     "Фоновая цепочка блока «Bad»: RuntimeError('CancelledError()')"),
    ("t = asyncio.ensure_future(asyncio.sleep(5))\nawait asyncio.sleep(0)\nt.cancel()\nawait t",
     "ru", "Фоновая цепочка блока «Bad»: RuntimeError('CancelledError()')"),
    # an error whose printed form fails is named by its type
    ("class Odd(Exception):\n    def __repr__(self):\n        raise SystemExit(1)\nraise Odd()",
     "en", "Background chain for block «Bad»: Odd"),
    ("class Odd:\n    def __repr__(self):\n        raise KeyboardInterrupt\n"
     "raise SystemExit(Odd())", "en", "Background chain for block «Bad»: RuntimeError('SystemExit')"),
])
def test_block_code_errors(state_path, code, language, expected):
    run = Run([node("b", "Bad", [], ["out_1"], code)],
              state_db_path=state_path, log_language=language)
    assert run.run() == "finished"
    assert [line for line in run.lines("system") if "«Bad»" in line] == [expected]
    # a failed execution commits nothing and stores no outputs
    assert "last_inputs" not in run.runtime._node_state["b"]


def test_block_code_sees_its_globals_and_loses_its_definitions(state_path):
    code = ("ctx.log(sorted(k for k in globals() if not k.startswith('__')))\n"
            "ctx.log(ctx.state.get('n', 0))\n"
            "ctx.state['n'] = ctx.state.get('n', 0) + 1\n"
            "ctx.variables['seen'] = True\n"
            "try:\n    ctx.log(leftover)\nexcept NameError:\n    ctx.log('fresh')\n"
            "leftover = 1\n"
            "return\nctx.log('never')")
    run = kept_alive([node("c", "C", [], [], code)], [], state_path)
    run.run(injects(("c", {})))
    names = [line for line in run.lines("block_code") if line.startswith("[C] [")]
    assert len(names) == 2
    for expected in ("'_user_block'", "'asyncio'", "'logging'", "'orvs_net'", "'repeat'",
                     "'time'", "'wait'"):
        assert expected in names[0]
    assert [line for line in run.lines("block_code") if line not in names] == [
        "[C] 0", "[C] fresh", "[C] 1", "[C] fresh"]
    assert run.runtime.variables == {"seen": True}


@pytest.mark.parametrize("before, store", [
    ("global kept\n", "kept = 1"),
    ("", "def keep():\n    global kept\n    kept = 1\nkeep()"),
    ("", "class Keep:\n    def keep(self):\n        global kept\n        kept = 1\nKeep().keep()"),
    ("", "globals()['kept'] = 1"),
    ("", "exec('global kept\\nkept = 1')"),
    ("", "_user_block.__globals__['kept'] = 1"),
])
def test_no_global_that_block_code_stores_outlives_its_execution(state_path, before, store):
    code = before + "try:\n    ctx.log(kept)\nexcept NameError:\n    ctx.log('fresh')\n" + store
    run = kept_alive([node("a", "A", [], [], code), node("b", "B", [], [], code)], [],
                     state_path)
    run.run(injects(("a", {}), ("b", {}), ("a", {})))
    assert run.lines("block_code") == ["[A] fresh", "[B] fresh"] * 2 + ["[A] fresh"]


@pytest.mark.parametrize("code, logged, errors", [
    # code that never awaits ends as its coroutine would
    ("raise StopIteration(3)", [], ["RuntimeError('coroutine raised StopIteration')"] * 3),
    ("return 7", [], []),
    # what is written after a push counts among the execution's writes
    ('ctx.outputs["out_1"] = 5\nawait ctx.push_outputs()\nctx.outputs["out_2"] = 6\n'
     "ctx.log(ctx.peek_output_touches())", ["[S] ['out_1', 'out_2']"] * 3, []),
])
def test_block_code_that_ends_without_waiting(state_path, code, logged, errors):
    run = kept_alive([node("s", "S", ["in_1"], ["out_1", "out_2"], code,
                           log_outputs={"out_1": True, "out_2": True})], [], state_path)
    # it runs at the start and at each of the two injects
    run.run(injects(("s", {"in_1": 1}), ("s", {"in_1": 2})))
    assert run.lines("block_code") == logged
    assert [line.split(": ", 1)[1] for line in run.lines("system")
            if line.startswith("Фоновая")] == errors
    assert run.lines("user_ports") == (["[S] OUT out_1 = 5", "[S] OUT out_2 = 6"] * 3
                                       if logged else [])


def test_block_code_runs_as_written_string_literals_and_line_numbers_included(state_path):
    code = ('s = """line1\n  line2\n"""\n'
            "t = '''\n\tx'''\n"
            "ctx.log(repr((s, t)))\n"
            "import traceback\n"
            "try:\n    1 / 0\nexcept ZeroDivisionError as exc:\n"
            "    ctx.log(traceback.extract_tb(exc.__traceback__)[-1].lineno)\n")
    run = Run([node("c", "C", [], [], code)], state_db_path=state_path)
    assert run.run() == "finished"
    # `1 / 0` stands on line 9 of the user's code, line 10 of the wrapped function
    assert run.lines("block_code") == ["[C] " + repr(("line1\n  line2\n", "\n\tx")), "[C] 10"]
    broken = Run([node("c", "C", [], [], code + "x = (")], state_db_path=state_path,
                 log_language="en")
    assert broken.run() == "finished"
    assert [line for line in broken.lines("system") if "«C»" in line] == [
        "Background chain for block «C»: Code error at line 12: '(' was never closed\n"
        "    x = (\n        ^"]


def test_block_code_log_categories(state_path):
    code = ('from orvs_app.core.log_category import LogCategory\n'
            'ctx.log("a")\nctx.log("b", "connection")\nctx.log("c", LogCategory.STATUS)\n'
            'ctx.log("d", "no such category")\nctx.log(("e", 1))')
    run = Run([node("c", "C", [], [], code)], state_db_path=state_path)
    assert run.run() == "finished"
    assert [e for e in run.trace() if e[1].startswith("[C]")] == [
        ("block_code", "[C] a"), ("connection", "[C] b"), ("status", "[C] c"),
        ("system", "[C] d"), ("block_code", "[C] ('e', 1)")]


def test_repeat_loops_until_enable_is_recorded_off(state_path):
    code = ("async def body():\n"
            "    ctx.state['n'] = ctx.state.get('n', 0) + 1\n"
            "    ctx.outputs['out_1'] = ctx.state['n']\n"
            "    if ctx.state['n'] == 3:\n"
            "        ctx.state['_exec_enable'] = 0\n"
            "await repeat(0, body)\n"
            "ctx.log('left')")
    run = Run([node("r", "R", ["enable"], ["out_1"], code),
               node("d", "D", ["in_1"], [], 'ctx.log("got %r" % ctx.inputs["in_1"])')],
              [link("l", "r", "out_1", "d", "in_1")], state_db_path=state_path)
    assert run.run() == "finished"
    # each pass pushes its value at once; the loop ends after the third
    assert sorted(run.lines("block_code")) == ["[D] got 1", "[D] got 2", "[D] got 3", "[R] left"]
    assert run.runtime.peek_link_wire_history("l") == [1, 2, 3]


@pytest.mark.parametrize("title, params, inputs, outputs, lines, stored", [
    ("Compare", {"op": ">"}, {"in_1": "10", "in_2": 9}, ["out_1"],
     ["[Compare] Compare: 10 > 9 -> True"], {"out_1": True}),
    ("Compare", {"op": "=="}, {"in_1": "1", "in_2": 1}, ["out_1"],
     ["[Compare] Compare: 1 == 1 -> False"], {"out_1": False}),
    ("Compare", {"op": "~"}, {"in_1": 2, "in_2": 2}, ["out_1"],
     ["[Compare] Compare: 2 ~ 2 -> True"], {"out_1": True}),
    ("If/Else", {}, {"in_1": " ON "}, ["out_1", "out_2"],
     ["[If/Else] If/Else condition -> True"], {"out_1": True, "out_2": False}),
    ("if_else", {}, {"in_1": "maybe"}, ["out_1", "out_2"],
     ["[if_else] If/Else condition -> False"], {"out_1": False, "out_2": True}),
    ("Log and compare", {}, {"in_1": "a", "in_2": "a"}, ["out_1"],
     ["[Log and compare] LOG {'enable': 1, 'in_1': 'a', 'in_2': 'a'}",
      "[Log and compare] Compare: a == a -> True"], {"out_1": True}),
    ("Set variable", {"name": "v"}, {"in_1": 5}, ["out_1"],
     ["[Set variable] Переменная 'v' установлена"], {"out_1": 5}),
    ("get_variable", {"name": "missing"}, {}, ["out_1"],
     ["[get_variable] Переменная 'missing' прочитана"], {"out_1": None}),
    ("Short DELAY", {"seconds": "0.1"}, {}, [], ["[Short DELAY] Задержка 0.100 сек"], {}),
    ("delay", {"other": "abc"}, {}, [], ["[delay] Задержка 0.200 сек"], {}),
])
def test_builtin_kinds(state_path, title, params, inputs, outputs, lines, stored):
    run = kept_alive([node("b", title, ["in_1", "in_2"], outputs, params=params,
                           block_type="custom")], [], state_path)
    run.run(injects(("b", inputs)))
    log = [line for line in run.lines("system", "block_code") if line.startswith("[")]
    # the entry execution with no inputs comes first; the injected one is checked
    assert log[len(log) - len(lines):] == lines
    assert run.runtime._node_state["b"]["outputs"] == stored


def test_init_and_default_passthrough(state_path):
    run = Run([
        node("i", "Init", [], ["out_1", "out_2"], block_type="init"),
        node("p", "Pass", ["in_1"], ["out_1"]),
        node("g", "Gate out", ["in_1"], ["out_1"], params={"gate_role": "gate_out"}),
        node("c", "Custom", ["in_1"], ["out_1"], block_type="custom"),
    ], [link("a", "i", "out_1", "p", "in_1"), link("b", "i", "out_2", "g", "in_1"),
        link("c1", "i", "out_2", "c", "in_1")], state_db_path=state_path)
    run.run()
    outputs = {nid: run.runtime._node_state[nid]["outputs"] for nid in "ipgc"}
    assert outputs == {"i": {"out_1": 1, "out_2": 1}, "p": {"out_1": 1},
                       "g": {"out_1": None}, "c": {"out_1": None}}


@pytest.mark.parametrize("title, params, slept, line", [
    ("Delay", {"seconds": "1.5"}, 1.5, "[Delay] Задержка 1.500 сек"),
    ("my DELAY", {"other": "abc"}, 0.2, "[my DELAY] Задержка 0.200 сек"),
    ("delay", {}, 0.2, "[delay] Задержка 0.200 сек"),
    ("Delay", {"first": " 0.3 ", "later": 9}, 0.3, "[Delay] Задержка 0.300 сек"),
    ("Delay", {"seconds": -1}, 0.0, "[Delay] Задержка -1.000 сек"),
])
def test_delay_seconds(state_path, title, params, slept, line):
    pauses = []

    async def recording(seconds):
        pauses.append(seconds)

    run = Run([node("d", title, [], [], params=params, block_type="custom")],
              state_db_path=state_path)
    run.runtime.scheduler.sleep_interruptible = recording
    assert run.run() == "finished"
    assert pauses == [slept]
    assert line in run.lines("system")


@pytest.mark.parametrize("code, wires", [
    # block code may put a plain map in place of its tracked outputs
    ('ctx.outputs = {"out_1": 5}', [5]),
    ('ctx.outputs |= {"out_1": 5}', [5]),
    ('ctx.outputs = {"out_1": 5}\nawait ctx.push_outputs()', [5]),
    ('ctx.outputs = {"out_1": 5}\nawait ctx.push_outputs()\nctx.outputs["out_1"] = 6', [5, 6]),
])
def test_block_code_may_replace_its_output_map(state_path, code, wires):
    run = Run([node("s", "S", [], ["out_1"], code),
               node("t", "T", ["in_1"], [], 'ctx.log(repr(ctx.inputs["in_1"]))')],
              [link("l", "s", "out_1", "t", "in_1")], state_db_path=state_path)
    assert run.run() == "finished"
    assert run.runtime.peek_link_wire_history("l") == wires
    assert sorted(run.lines("block_code")) == ["[T] %r" % value for value in wires]
    assert run.runtime._node_state["s"]["outputs"] == {"out_1": wires[-1]}


def test_module_boundary_passes_only_direct_values(state_path):
    run = kept_alive([
        node("m", "M", ["in_1", "in_2"], ["out_1", "out_2"], block_type="custom",
             params={"module_role": "module_inputs"},
             log_outputs={"out_1": True, "out_2": True}),
        node("t", "T", ["in_1", "in_2"], [],
             'ctx.log(repr((ctx.inputs["in_1"], ctx.inputs["in_2"])))'),
    ], [link("a", "m", "out_1", "t", "in_1"), link("b", "m", "out_2", "t", "in_2")], state_path)
    # in_1 = 5 passes; then empty bytes on in_2 pass nothing and the merged in_1 does not
    # pass again; then "x" on in_2 passes alone
    run.run(injects(("m", {"in_1": 5}), ("m", {"in_2": b""}), ("m", {"in_2": "x"})))
    assert run.trace("user_ports", "block_code") == [
        ("user_ports", "[M] OUT out_1 = 5 ← in_1"), ("user_ports", "[M] OUT out_1 = 5"),
        ("block_code", "[T] (5, None)"),
        ("user_ports", "[M] OUT out_2 = 'x' ← in_2"), ("user_ports", "[M] OUT out_2 = 'x'"),
        ("block_code", "[T] (5, 'x')"),
    ]


def test_connection_block_step_ends_after_its_input_lines(state_path):
    class WithConnection(GraphRuntime):
        _CONNECTION_BLOCK_HANDLERS = {"tcp_client": "_fake_connection"}

        async def _fake_connection(self, ctx):
            ctx.outputs["rx"] = "data"

    run = Run([node("c", "C", ["in_1"], ["rx"], block_type="connection", code='ctx.log("no")',
                    params={"connection_type": " TCP_Client "},
                    log_inputs={"in_1": True}, log_outputs={"rx": True}),
               node("t", "T", ["in_1"], [], 'ctx.log("got")')],
              [link("l", "c", "rx", "t", "in_1")], state_db_path=state_path,
              runtime_class=WithConnection)
    assert run.run() == "finished"
    # no code, no OUT line, nothing dispatched; the output is stored
    assert run.trace("user_ports", "block_code", "wire") == [("user_ports", "[C] IN in_1 = None")]
    assert "Узел выполнен: C" in run.lines("system")
    assert run.runtime._node_state["c"]["outputs"] == {"rx": "data"}


def test_code_that_waits_goes_on_in_its_recorded_code_task(state_path):
    code = ('ctx.outputs["out_1"] = 5\nawait asyncio.sleep(0)\n'
            'ctx.log(asyncio.current_task().get_name())\nawait asyncio.sleep(10)\n'
            'ctx.outputs["out_1"] = 6')
    run = kept_alive([node("s", "S", [], ["out_1"], code),
                      node("d", "D", ["in_1"], [], 'ctx.log("got %r" % ctx.inputs["in_1"])')],
                     [link("l", "s", "out_1", "d", "in_1")], state_path)

    async def during(r):
        while not r.lines("block_code"):
            await asyncio.sleep(0.01)
        task = r.runtime._node_state["s"]["_user_code_task"]
        assert (task.get_name(), task.done()) == ("orvs-code-s", False)
        # cancelling the code task ends the execution with what it wrote so far
        r.runtime._cancel_user_code_task("s")
        await settle(r)
        r.stop_requested = True

    assert run.run(during) == "stopped"
    assert run.elapsed < 10  # the code's own sleep: the cancel ended it
    assert run.lines("block_code") == ["[S] orvs-code-s", "[D] got 5"]
    assert "Узел выполнен: S" in run.lines("system")
    assert run.runtime._node_state["s"]["outputs"] == {"out_1": 5}
    assert run.runtime._node_state["s"]["last_inputs"] == {"enable": 1}
