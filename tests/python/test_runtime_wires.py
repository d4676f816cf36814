"""Wire cache, peeks and injects."""
import asyncio

import pytest

from runtime_harness import Run, _wait_for, injects, link, node, settle


@pytest.fixture
def state_path(tmp_path):
    return tmp_path / "state.json"


def test_wire_counts_and_histories(state_path):
    code = 'ctx.outputs["out_1"] = ctx.inputs["in_1"]\nctx.outputs["out_2"] = b""'
    run = Run([
        node("s", "S", ["in_1"], ["out_1", "out_2"], code),
        node("a", "A", ["in_1", "in_2"], [], block_type="custom"),
        node("b", "B", ["in_1"], [], block_type="custom"),
    ], [link("l1", "s", "out_1", "a", "in_1"), link("l2", "s", "out_1", "b", "in_1"),
        link("l3", "s", "out_2", "a", "in_2"), link("off", "s", "out_1", "b", "in_1", True)],
        state_db_path=state_path, debug_keep_alive_on_finish=True)
    run.run(injects(("s", {"in_1": 7}), ("s", {"in_1": 7}), ("s", {"in_1": ""})))
    rt = run.runtime
    assert [rt.peek_link_wire_emit_seq(l) for l in ("l1", "l2", "l3", "off")] == [3, 3, 0, 0]
    assert rt.peek_link_wire_history("l1") == [7, 7, ""]
    assert rt.peek_link_wire_history("l3") == []
    # empty text is cached and shown; empty bytes are neither cached nor reported, so the
    # peek falls back to the source side (its stored empty bytes)
    assert rt.peek_link_wire_value("l1") == ""
    assert rt.peek_link_wire_value("l3") == b""
    assert rt.peek_link_wire_value("nope") is None
    assert rt.peek_link_wire_emit_seq("nope") == 0 and rt.peek_link_wire_history("nope") == []
    history = rt.peek_link_wire_history("l1")
    history.append("changed")
    assert rt.peek_link_wire_history("l1") == [7, 7, ""]


def test_an_input_fed_by_many_links_shows_what_arrived_on_all_of_them(state_path):
    # four blocks feed one input of K, whose execution with 1 holds until released
    code = 'ctx.outputs["out_1"] = ctx.inputs["in_1"]'
    run = Run([node(s, s.upper(), ["in_1"], ["out_1"], code) for s in "abcd"]
              + [node("k", "K", ["in_1"], [], 'if ctx.inputs["in_1"] == 1:\n'
                                             '    await ctx.variables["held"].wait()')],
              [link("l" + s, s, "out_1", "k", "in_1") for s in "abcd"],
              state_db_path=state_path, debug_keep_alive_on_finish=True)
    seen = {}

    async def during(r):
        rt = r.runtime
        rt.variables["held"] = asyncio.Event()
        await settle(r)
        await rt.inject_manual_dispatch("a", {"in_1": 1})
        await _wait_for(lambda: rt.peek_link_wire_value("ld") == 1, "the arrival of 1")
        # 2 is sent on lb while K still runs with 1: it stands on lb alone
        await rt.inject_manual_dispatch("b", {"in_1": 2})
        await _wait_for(lambda: rt.peek_link_wire_history("lb") == [2], "the dispatch of 2")
        seen["held"] = dict(rt._link_wire_cache)
        rt.variables["held"].set()
        await settle(r)
        seen["arrived"] = dict(rt._link_wire_cache)
        # an inject into K is reported on each of its links
        await rt.inject_manual_dispatch("k", {"in_1": 3})
        await settle(r)
        seen["injected"] = [rt.peek_link_wire_value("l" + s) for s in "abcd"]
        r.stop_requested = True

    run.run(during)
    assert seen["held"] == {"la": 1, "lb": 2, "lc": 1, "ld": 1}
    assert seen["arrived"] == {"la": 2, "lb": 2, "lc": 2, "ld": 2}
    assert seen["injected"] == [3] * 4
    assert [run.runtime.peek_link_wire_history("l" + s) for s in "abcd"] == [
        [1, 3], [2, 3], [3], [3]]


def test_history_keeps_the_newest_values_and_reads_them_by_the_count(state_path):
    code = ("for i in range(1, 5001):\n"
            "    ctx.outputs['out_1'] = '' if i == 4995 else i\n"
            "    await ctx.push_outputs()\n")
    run = Run([node("s", "S", [], ["out_1"], code), node("t", "T", ["in_1"], [])],
              [link("l", "s", "out_1", "t", "in_1")], state_db_path=state_path)
    assert run.run() == "finished"
    rt = run.runtime
    assert rt.peek_link_wire_emit_seq("l") == 5000
    history = rt.peek_link_wire_history("l")
    newest = [("" if i == 4995 else i) for i in range(4001, 5001)]
    assert history == newest
    tail = rt.peek_link_wire_history_after
    cases = [
        (0, newest),                          # older entries are gone; the newest 1,000 stay
        (4990, [4991, 4992, 4993, 4994, "", 4996, 4997, 4998, 4999, 5000]),
        (4999, [5000]),
        (5000, []),
        (7000, []),                           # a count past the link's own
        (-3, newest),
        ("junk", newest),
        (float("nan"), newest),
    ]
    for count, values in cases:
        assert tail("l", count) == [5000] + values, count
    assert tail("ghost", 0) == [0]


def test_manual_and_pulse_injects(state_path):
    meta = {"_module_runtime_map": {"inputs": {"inst": "t"}, "outputs": {}}}
    run = Run([
        node("x", "X", [], ["out_1"], block_type="custom"),
        node("y", "Y", [], ["out_1"], block_type="custom"),
        node("t", "T", ["in_1"], [], 'ctx.log("got %r" % ctx.inputs["in_1"])'),
    ], [link("lx", "x", "out_1", "t", "in_1"), link("ly", "y", "out_1", "t", "in_1")],
        meta=meta, state_db_path=state_path, debug_keep_alive_on_finish=True)

    async def during(r):
        await settle(r)
        await r.runtime.inject_manual_dispatch("inst", {"in_1": 5})
        await settle(r)
        await r.runtime.inject_pulse_dispatch("t", "in_1", gap_sec=-1)
        await settle(r)
        await r.runtime.inject_pulse_dispatch("inst", "in_1", hi="on", lo="off", gap_sec=0.01)
        await settle(r)
        r.stop_requested = True

    run.run(during)
    assert run.trace("wire", "block_code") == [
        ("wire", "lx", 5), ("wire", "ly", 5), ("block_code", "[T] got 5"),
        ("wire", "lx", 1), ("wire", "ly", 1), ("wire", "lx", 0), ("wire", "ly", 0),
        ("block_code", "[T] got 1"), ("block_code", "[T] got 0"),
        ("wire", "lx", "on"), ("wire", "ly", "on"), ("block_code", "[T] got 'on'"),
        ("wire", "lx", "off"), ("wire", "ly", "off"), ("block_code", "[T] got 'off'"),
    ]


def test_peeks_from_the_ends_of_a_wire(state_path):
    meta = {"_module_runtime_map": {"inputs": {}, "outputs": {"inst": "m::out"}}}
    run = Run([
        node("quiet", "Quiet", [], ["out_1"], block_type="custom"),
        node("t", "T", ["in_1"], [], block_type="custom"),
        node("m::out", "Out", [], ["out_1"], 'ctx.outputs["out_1"] = 9'),
        node("c", "Conn", [], ["rx", "status"], block_type="connection"),
    ], [link("l", "quiet", "out_1", "t", "in_1")], meta=meta, state_db_path=state_path,
        debug_keep_alive_on_finish=True)

    async def during(r):
        await injects(("t", {"in_1": 4}))(r)
        rt = r.runtime
        # the source never sent anything: the target's committed input shows
        assert rt._link_wire_cache == {"l": 4}
        rt._link_wire_cache.clear()
        assert rt.peek_link_wire_value("l") == 4
        assert rt.peek_link_source_value("quiet", "out_1") is None
        assert rt.peek_output_port("inst", "out_1") == 9
        assert rt.peek_output_port("missing", "out_1") is None
        conn = rt.graph.node_state("c")
        conn["outputs"] = {"rx": "data", "status": None}
        assert rt.peek_output_port("c", "out_1") == "data"
        assert rt.peek_output_port("c", "status") is None
        conn["outputs"] = {"rx": None, "status": 1}
        conn["last_rx"] = "late"
        assert rt.peek_output_port("c", "rx") == "late"
        # "out_1", which the block does not have, stands for its data output "rx"
        assert rt.peek_output_port("c", "out_1") == "late"
        assert rt.peek_output_port("c", "status") == 1
        r.stop_requested = True

    run.run(during)


def test_wire_callback_failure_and_quiet_repeats(state_path, capsys):
    def broken(link_id, value):
        raise ValueError("monitor down")

    run = Run([node("s", "S", [], ["out_1"], 'ctx.outputs["out_1"] = 1'),
               node("t", "T", ["in_1"], [], 'ctx.log("got")')],
              [link("l1", "s", "out_1", "t", "in_1")], state_db_path=state_path,
              on_link_wire_updated=broken)
    assert run.run() == "finished"
    assert run.lines("block_code") == ["[T] got"]
    assert "[ORVS-runtime] on_link_wire_updated(l1): ValueError('monitor down')" in \
        capsys.readouterr().err
    rt = run.runtime
    for value in ("a", "a", b"b", bytearray(b"b"), "c", b"\x00", 1, True):
        rt._remember_link_wire_values("s", "out_1", value, force_emit=False)
    # 1 and True are equal, but no integer equals a byte string
    assert rt.peek_link_wire_history("l1") == [1, "a", b"b", "c", b"\x00", 1]


def test_out_of_band_dispatch(state_path):
    run = Run([node("w", "Switch", [], ["out_1", "out_2"], block_type="custom",
                    log_outputs={"out_1": True, "out_2": True}),
               node("t", "T", ["in_1", "in_2"], [],
                    'ctx.log(repr((ctx.inputs["in_1"], ctx.inputs["in_2"])))')],
              [link("a", "w", "out_1", "t", "in_1"), link("b", "w", "out_2", "t", "in_2")],
              state_db_path=state_path, debug_keep_alive_on_finish=True)

    async def during(r):
        await settle(r)
        rt = r.runtime
        rt._orv_swt_dispatch_output_ports(rt._nodes["w"], {"out_1": 3, "out_2": 4}, {"out_1"},
                                          False, [])
        await settle(r)
        r.stop_requested = True

    run.run(during)
    assert run.trace("user_ports", "wire", "block_code") == [
        ("user_ports", "[Switch] OUT out_1 = 3"), ("wire", "a", 3),
        ("block_code", "[T] (3, 4)")]


@pytest.mark.parametrize("outputs, name, aliases, data_output", [
    (["rx", "out_1"], "rx", ["out_1", "rx"], "rx"),
    (["rx", "status"], "rx", ["rx"], "rx"),
    (["out_1", "out_2", "status"], "out_2", ["out_2", "status"], "out_1"),
    (["status", "out_2", "clients"], "status", ["out_2", "status"], ""),
    (["clients", "data"], "clients", ["clients"], "data"),
    ([], "out_1", ["out_1"], ""),
])
def test_output_aliases_and_data_output(state_path, outputs, name, aliases, data_output):
    run = Run([node("c", "C", [], outputs, block_type="connection")], state_db_path=state_path)
    rt = run.runtime
    assert sorted(rt._dispatch_alias_output_names("c", name)) == aliases
    assert rt._connection_data_output_name(rt._nodes["c"]) == data_output
