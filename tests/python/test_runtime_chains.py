"""Runs of small graphs: chains, fan-out, merging, depth limit, entry handling, keep-alive."""
import asyncio

import pytest

from orvs_app.core.runtime import GraphRuntime
from orvs_app.core.runtime_context import ChainStack
from runtime_harness import Run, injects, link, node, settle, stop_after


@pytest.fixture
def state_path(tmp_path):
    return tmp_path / "state.json"


def test_chain_trace(state_path):
    run = Run([
        node("s", "Start", outputs=["out_1"], block_type="init"),
        node("d", "Double", ["in_1"], ["out_1"], 'ctx.outputs["out_1"] = ctx.inputs["in_1"] * 2',
             log_inputs={"in_1": True}, log_outputs={"out_1": True}),
        node("p", "Pass", ["in_1"], ["out_1"]),
    ], [link("l1", "s", "out_1", "d", "in_1"), link("l2", "d", "out_1", "p", "in_1")],
        state_db_path=state_path)
    assert run.run() == "finished"
    assert run.trace() == [
        ("system", "Старт выполнения. Узлов входа: 1"),
        ("system", "Входные узлы (по ним стартует граф): Start"),
        ("start", "s"), ("end", "s"), ("system", "Узел выполнен: Start"),
        ("wire", "l1", 1),
        # a first execution with enable on is a rising edge: in_1 = 1 passes to out_1 first
        ("start", "d"), ("user_ports", "[Double] enable↑ OUT out_1 = 1 ← in_1"),
        ("end", "d"), ("system", "Узел выполнен: Double"),
        ("user_ports", "[Double] IN in_1 = 1"), ("user_ports", "[Double] OUT out_1 = 2"),
        ("wire", "l2", 2),
        ("start", "p"), ("end", "p"), ("system", "Узел выполнен: Pass"),
        ("system", "Выполнение завершено"),
    ]
    assert run.runtime._node_state["p"]["outputs"] == {"out_1": 2}
    # every task the engine started has ended and is released
    assert run.runtime._tasks == set()


TARGET_CODE = 'ctx.log(repr((ctx.inputs.get("in_1"), ctx.inputs.get("in_2"))))'


@pytest.mark.parametrize("values, wiring, expected", [
    # two outputs into one input with different values: one execution per value, in order
    ([1, 2], [("out_1", "in_1"), ("out_2", "in_1")], ["[T] (1, None)", "[T] (2, None)"]),
    # equal values on a multiply fed input: one execution
    ([5, 5], [("out_1", "in_1"), ("out_2", "in_1")], ["[T] (5, None)"]),
    # two ports of one target fed in one dispatch: joined into one execution
    ([1, 2], [("out_1", "in_1"), ("out_2", "in_2")], ["[T] (1, 2)"]),
    # a split carries the other ports of the same dispatch
    ([1, 2, "x"], [("out_1", "in_1"), ("out_2", "in_1"), ("out_3", "in_2")],
     ["[T] (1, 'x')", "[T] (2, 'x')"]),
    # bytes never equal an integer, whatever its size
    ([b"\x00\x00", 2], [("out_1", "in_1"), ("out_2", "in_1")],
     ["[T] (b'\\x00\\x00', None)", "[T] (2, None)"]),
    # empty bytes do not travel, empty text does
    ([b""], [("out_1", "in_1")], []),
    ([""], [("out_1", "in_1")], ["[T] ('', None)"]),
])
def test_fan_out_grouping(state_path, values, wiring, expected):
    outs = ["out_%d" % (i + 1) for i in range(len(values))]
    code = "\n".join('ctx.outputs["%s"] = %r' % (o, v) for o, v in zip(outs, values))
    links = [link("l%d" % i, "s", o, "t", p) for i, (o, p) in enumerate(wiring)]
    run = Run([node("s", "S", [], outs, code), node("t", "T", ["in_1", "in_2"], [], TARGET_CODE)],
              links, state_db_path=state_path)
    assert run.run() == "finished"
    assert run.lines("block_code") == expected


def test_pushed_output_is_not_sent_again_at_the_end(state_path):
    code = 'ctx.outputs["out_1"] = 5\nawait ctx.push_outputs()\nawait wait(0)\n'
    run = Run([node("s", "S", [], ["out_1"], code), node("t", "T", ["in_1"], [], TARGET_CODE)],
              [link("l1", "s", "out_1", "t", "in_1")], state_db_path=state_path,
              debug_keep_alive_on_finish=True)
    # the second execution of S writes 5 again and sends it again
    assert run.run(injects(("s", {}))) == "stopped"
    assert run.trace("wire", "block_code") == [
        ("wire", "l1", 5), ("block_code", "[T] (5, None)"),
        ("wire", "l1", 5), ("block_code", "[T] (5, None)")]


def arrivals(node_id, values, *later):
    """A `during` that feeds `values` into in_1 of the node back to back, then each of `later`
    once the chains before it have ended, then stops the run."""
    async def during(run):
        await settle(run)
        for value in values:
            await run.runtime.inject_manual_dispatch(node_id, {"in_1": value})
        await settle(run)
        for value in later:
            await run.runtime.inject_manual_dispatch(node_id, {"in_1": value})
            await settle(run)
        run.stop_requested = True
    return during


def test_arrivals_for_a_busy_node_wait_in_order(state_path):
    code = ('ctx.log("begin %r" % ctx.inputs["in_1"])\nawait wait(0.1)\n'
            'ctx.log("end %r" % ctx.inputs["in_1"])')
    run = Run([node("t", "T", ["in_1"], [], code)], state_db_path=state_path,
              debug_keep_alive_on_finish=True)
    run.run(arrivals("t", (1, 2, 3)))
    assert run.lines("block_code") == [
        "[T] begin None", "[T] end None",
        "[T] begin 1", "[T] end 1", "[T] begin 2", "[T] end 2", "[T] begin 3", "[T] end 3"]


def test_arrival_that_waited_for_the_lock_goes_on_downstream(state_path):
    # 2 and 3 wait for T's lock; once they have it their executions do not wait, and what
    # they write still goes on to P, T's lock free for the next arrival
    code = ('if ctx.inputs["in_1"] == 1:\n    await wait(0.1)\n'
            'ctx.outputs["out_1"] = ctx.inputs["in_1"]')
    run = Run([node("t", "T", ["in_1"], ["out_1"], code),
               node("p", "P", ["in_1"], [], 'ctx.log(repr(ctx.inputs["in_1"]))')],
              [link("l1", "t", "out_1", "p", "in_1")], state_db_path=state_path,
              debug_keep_alive_on_finish=True)
    assert run.run(arrivals("t", (1, 2, 3), 4)) == "stopped"
    assert run.lines("block_code") == ["[P] 1", "[P] 2", "[P] 3", "[P] 4"]
    assert run.trace("wire") == [("wire", "l1", value) for value in (1, 2, 3, 4)]


def test_input_merging(state_path):
    # direct none keeps the last value; a stored input with a row takes the row's value
    run = Run([node("t", "T", ["in_1", "in_2"], [], TARGET_CODE, store_in_db=["in_2"])],
              state_db_path=state_path, debug_keep_alive_on_finish=True)
    run.run(injects(("t", {"in_1": 5, "in_2": 7}), ("t", {"in_1": None}),
                    ("t", {"in_2": None}), ("t", {"in_1": 6})))
    assert run.lines("block_code") == [
        "[T] (None, None)", "[T] (5, 7)", "[T] (5, 7)", "[T] (5, 7)", "[T] (6, 7)"]


@pytest.mark.parametrize("first_source, seen", [("x", "[T] None"), ("y", "[T] 5")])
def test_input_fed_by_two_links_reads_its_first_link(state_path, first_source, seen):
    # only y has a stored output; T's first execution reads the source of its first link
    order = {"x": ["x", "y"], "y": ["y", "x"]}[first_source]
    run = Run([node("x", "X", [], ["out_1"], block_type="custom"),
               node("y", "Y", [], ["out_1"], block_type="custom"),
               node("t", "T", ["in_1", "in_2"], [], 'ctx.log(repr(ctx.inputs["in_1"]))')],
              [link("l" + source, source, "out_1", "t", "in_1") for source in order],
              state_db_path=state_path, debug_keep_alive_on_finish=True)

    async def during(r):
        await settle(r)
        r.runtime.graph.node_state("y")["outputs"] = {"out_1": 5}
        await injects(("t", {"in_2": 1}))(r)

    run.run(during)
    assert run.lines("block_code") == [seen]


def test_depth_limit_ends_only_the_looping_chain(state_path):
    code = 'ctx.outputs["out_1"] = 1'
    run = Run([
        node("s", "S", outputs=["out_1"], block_type="init"),
        node("a", "A", ["in_1"], ["out_1"], code),
        node("b", "B", ["in_1"], ["out_1"], code),
        node("o", "O", [], [], 'await wait(0.05)\nctx.log("other chain")'),
    ], [link("l0", "s", "out_1", "a", "in_1"), link("l1", "a", "out_1", "b", "in_1"),
        link("l2", "b", "out_1", "a", "in_1")],
        state_db_path=state_path, max_steps=20)
    assert run.run() == "finished"
    errors = [line for line in run.lines("system") if "Фоновая" in line]
    # depth 1 is S, then A on even and B on odd depths; depth 21 is refused
    assert errors == ["Фоновая цепочка блока «B»: RuntimeError('Превышен лимит шагов "
                      "исполнения. Возможен бесконечный цикл.')"]
    assert run.lines("block_code") == ["[O] other chain"]
    assert run.trace("start").count(("start", "a")) == 10
    assert run.lines("system")[-1] == "Выполнение завершено"


def test_long_chain_runs_to_its_end_and_lets_timers_in(state_path):
    # far deeper than the interpreter's recursion limit; a timer due while the chain runs
    # is served a few steps later, not after the chain
    length = 3000
    order = []

    def started(node_id):
        order.append(node_id)
        if node_id == "p10":
            asyncio.get_running_loop().call_later(0, order.append, "timer")

    run = Run([node("s", "S", outputs=["out_1"], block_type="init")]
              + [node("p%d" % i, "P%d" % i, ["in_1"], ["out_1"]) for i in range(length)],
              [link("l0", "s", "out_1", "p0", "in_1")]
              + [link("l%d" % i, "p%d" % (i - 1), "out_1", "p%d" % i, "in_1")
                 for i in range(1, length)],
              state_db_path=state_path, on_node_started=started)
    assert run.run() == "finished"
    assert [line for line in run.lines("system") if "Фоновая" in line] == []
    assert order.count("timer") == 1 and order.index("timer") < order.index("p30")
    assert [n for n in order if n != "timer"] == ["s"] + ["p%d" % i for i in range(length)]
    assert run.runtime.peek_output_port("p%d" % (length - 1), "out_1") == 1


def test_chain_stack_is_the_path_that_led_to_a_block(state_path):
    push = 'ctx.outputs["out_1"] = 1\nawait wait(0)\nctx.log(repr(ctx.chain_stack))'
    show = 'ctx.log(repr(ctx.chain_stack))\nctx.chain_stack.append("x")\nctx.outputs["out_1"] = 1'
    run = Run([
        node("s", "S", outputs=["out_1"], block_type="init"),
        node("a", "A", ["in_1"], ["out_1"]),
        node("b", "B", ["in_1"], ["out_1"], push),
        node("c", "C", ["in_1"], ["out_1"], show),
        node("d", "D", ["in_1"], [], 'ctx.log(repr(ctx.chain_stack))'),
    ], [link("l1", "s", "out_1", "a", "in_1"), link("l2", "a", "out_1", "b", "in_1"),
        link("l3", "b", "out_1", "c", "in_1"), link("l4", "c", "out_1", "d", "in_1")],
        state_db_path=state_path)
    assert run.run() == "finished"
    # the output pushed by B travels with B's stack; C's change to its copy goes nowhere
    assert run.lines("block_code") == [
        "[B] ['s', 'a']", "[C] ['s', 'a', 'b']", "[D] ['s', 'a', 'b', 'c']"]

    below = ["s"]
    stack = ChainStack(ChainStack.extended(below, "a"), "b")
    below.append("x")  # a list from elsewhere is copied
    assert stack == ["s", "a", "b"] and list(stack) == ["s", "a", "b"] and len(stack) == 3
    assert "a" in stack and "x" not in stack and stack[-1] == "b" and stack[:1] == ["s"]
    assert stack + ["c"] == ["s", "a", "b", "c"] and ["r"] + stack == ["r", "s", "a", "b"]
    assert repr(stack) == "['s', 'a', 'b']" and stack != ["s", "a"]


def test_chain_cancelled_before_its_step_does_not_hold_the_run(state_path):
    code = 'ctx._runtime._schedule_chain("b", {"in_1": 1}, False, []).cancel()'
    run = Run([node("a", "A", [], ["out_1"], code),
               node("b", "B", ["in_1"], [], 'ctx.log("ran")')],
              [link("l", "a", "out_1", "b", "in_1")], state_db_path=state_path)

    async def main():
        task = asyncio.ensure_future(run.runtime.run())
        await asyncio.wait({task}, timeout=2)
        ended = task.done()
        run.stop_requested = True
        await asyncio.wait({task}, timeout=3)
        return ended

    assert asyncio.run(main())
    assert run.lines("block_code") == []
    assert run.runtime._fanout_tasks == set()


def test_entry_labels_are_cut_after_24(state_path):
    nodes = [node("n%02d" % i, "N%02d" % i, block_type="init") for i in range(1, 31)]
    run = Run(nodes, state_db_path=state_path)
    run.run()
    labels = ", ".join("N%02d" % i for i in range(1, 25)) + " …"
    assert run.lines("system")[:2] == [
        "Старт выполнения. Узлов входа: 30", "Входные узлы (по ним стартует граф): " + labels]


def test_start_node_missing_from_the_graph_is_skipped(state_path):
    meta = {"_module_runtime_map": {"inputs": {"m": "m::gone"}, "outputs": {}}}
    run = Run([node("m", "Mod"), node("x", "X", code='ctx.log("ran")')], meta=meta,
              state_db_path=state_path, log_language="en")
    assert run.run() == "finished"
    assert run.lines("system", "block_code") == [
        "Runtime start. Entry nodes: 2", "Entry nodes (graph starts from): Mod, X",
        "Start node skipped: «Mod» (not in expanded graph).",
        "[X] ran", "Node finished: X", "Runtime finished"]


def test_chains_for_missing_and_commented_blocks(state_path):
    run = Run([node("e", "E", block_type="init"), node("c", "C", ["in_1"], commented=True),
               node("h", "H", ["in_1"]), node("f", "F", [], ["out_1"], block_type="custom")],
              [link("l1", "c", "out_1", "h", "in_1"), link("l2", "f", "out_1", "c", "in_1")],
              state_db_path=state_path, debug_keep_alive_on_finish=True)
    run.run(injects(("c", {"in_1": 1}), ("nope", {"in_1": 1})))
    # the commented block executes nothing and writes no line; the missing one is named
    assert run.trace("start") == [("start", "e"), ("start", "f")]
    # the inject still shows its value on the links into the commented block
    assert run.trace("wire") == [("wire", "l2", 1)]
    assert run.lines("system")[-1] == (
        "Цепочка не запущена: блок «nope» отсутствует в графе выполнения.")


def test_debug_keep_alive_holds_until_stop(state_path):
    calls = []
    run = Run([node("a", "A")], state_db_path=state_path, debug_keep_alive_on_finish=True,
              on_play_keepalive_started=lambda: calls.append(1))
    assert run.run(stop_after(0.3)) == "stopped"
    assert calls == [1]
    lines = run.lines("system")
    assert "Отладка: граф отработал, Play удерживается до Stop (значения на связях и inject " \
        "доступны)." in lines
    assert "Выполнение завершено" not in lines


def test_empty_project_and_run_start_hooks(state_path):
    class Hooked(GraphRuntime):
        _RUN_START_HOOKS = ("_record_start",)
        calls = []

        async def _record_start(self):
            self.calls.append(len(self.project.nodes))

    empty = Run([], state_db_path=state_path, runtime_class=Hooked)
    assert empty.run() == "finished"
    assert empty.lines("system") == ["Выполнение: проект пуст"]
    one = Run([node("a", "A")], state_db_path=state_path, runtime_class=Hooked)
    one.run()
    assert Hooked.calls == [1]


def test_background_panel_code_holds_the_run_and_is_cancelled_at_stop(state_path):
    code = "# run_vorv_websocket_server_block\nawait asyncio.sleep(30)"
    run = Run([node("v", "Panel", [], [], code)], state_db_path=state_path)
    assert run.run(stop_after(0.3)) == "stopped"
    assert run.elapsed < 30  # the code's own sleep: the stop cancelled it
    lines = run.lines("system")
    assert "[Panel] Запуск пользовательского кода VORV WebSocket Server (фон, Play " \
        "удерживается)…" in lines
    assert any(line.startswith("Выполнение активно:") for line in lines)
    assert run.runtime._tasks == set()
    assert run.runtime._vorv_keepalive_tasks == set()


def test_chains_started_by_background_code_finish_before_the_run(state_path):
    code = ("# run_vorv_websocket_server_block\n"
            "await asyncio.sleep(0.3)\n"
            'ctx.outputs["out_1"] = 1\n'
            "await ctx.push_outputs()")
    run = Run([node("v", "Panel", [], ["out_1"], code),
               node("t", "T", ["in_1"], [], 'await wait(0.3)\nctx.log("done")')],
              [link("l", "v", "out_1", "t", "in_1")], state_db_path=state_path)
    assert run.run() == "finished"
    assert run.lines("block_code") == ["[T] done"]
    assert run.lines("system")[-1] == "Выполнение завершено"


def test_negative_wait_pushes_without_pausing(state_path):
    code = 'ctx.outputs["out_1"] = 1\nawait wait(-30)\nctx.log("after")'
    run = Run([node("s", "S", [], ["out_1"], code),
               node("t", "T", ["in_1"], [], 'ctx.log("got")')],
              [link("l1", "s", "out_1", "t", "in_1")], state_db_path=state_path)
    assert run.run() == "finished"
    assert run.trace("wire", "block_code") == [
        ("wire", "l1", 1), ("block_code", "[S] after"), ("block_code", "[T] got")]
    assert run.elapsed < 30  # what a wait of the size would pause


def test_panel_server_reentry_and_missing_call_hint(state_path):
    code = "# run_vorv_websocket_server_block\nctx.log('server')\nawait asyncio.sleep(30)"
    run = Run([node("v", "Panel", ["in_1"], [], code),
               node("h", "ORV_V panel", [], [], "pass", block_type="custom")],
              state_db_path=state_path)

    async def during(r):
        await settle(r)
        await r.runtime.inject_manual_dispatch("v", {"in_1": 1})
        await settle(r)
        r.stop_requested = True

    assert run.run(during) == "stopped"
    assert run.lines("block_code") == ["[Panel] server"]
    system = run.lines("system")
    assert system.count("[Panel] VORV WebSocket: повторный вход — узел уже в фоновой задаче, "
                        "пропуск.") == 1
    assert "[ORV_V panel] В коде нет вызова vorv_ws_server.run_vorv_websocket_server_block — " \
        "WebSocket-сервер не запустится. Перетащите блок заново из Include или откройте " \
        "ORV_V.oblib." in system
    assert run.runtime._node_state["v"]["last_inputs"]["in_1"] == 1


RECORD_CODE = ('ctx.variables["seen"].append((ctx.node.id, id(asyncio.current_task()), '
               'ctx.variables["turns"][0]))')


def test_fan_out_runs_its_targets_in_link_order_in_the_dispatching_task(state_path):
    """Targets that do not wait run one after another in the task of the block that feeds
    them; one that waits keeps that task, and the others go on in one more task meanwhile.
    The loop gets a turn, in which whatever else is ready runs, at least every 16 steps."""
    width = 200
    targets = [node("t%d" % i, "T%d" % i, ["in_1"], [],
                    ("await wait(0.05)\n" if i == 10 else "") + RECORD_CODE)
               for i in range(width)]
    run = Run([node("src", "Src", [], ["out_1"], 'ctx.outputs["out_1"] = 1')] + targets,
              [link("l%d" % i, "src", "out_1", "t%d" % i, "in_1") for i in range(width)],
              state_db_path=state_path, variables={"seen": [], "turns": [0]},
              debug_keep_alive_on_finish=True)

    async def during(run):
        loop = asyncio.get_running_loop()

        def turn():
            run.runtime.variables["turns"][0] += 1
            if not run.stop_requested:
                loop.call_soon(turn)

        await settle(run)
        run.runtime.variables["seen"].clear()
        loop.call_soon(turn)
        await run.runtime.inject_manual_dispatch("src", {})
        await settle(run)
        run.stop_requested = True

    assert run.run(during) == "stopped"
    seen = run.runtime.variables["seen"]
    order = [node_id for node_id, _, _ in seen]
    assert order == ["t%d" % i for i in range(width) if i != 10] + ["t10"]
    # (the one that waits ran its code in a task of its own, as block code that waits does)
    assert len({task for _, task, _ in seen[:-1]}) == 2
    turns = [count for _, _, count in seen[:-1]]
    # with another callback always ready, it runs between any 16 steps in a row
    assert all(later > earlier for earlier, later in zip(turns, turns[16:]))
