"""Gate channels in a running graph: Gate_IN to Gate_OUT by position, universal Gates to each
other by number, echo ports by wiring, loops bridged once per chain, no local pass-through."""
import pytest

from runtime_harness import Run, injects, link, node

LOG_IN = 'ctx.log("%s got %r" % (ctx.node.id, ctx.inputs["in_1"]))'


def gate_in(node_id, key, inputs=("enable", "a", "b")):
    return node(node_id, node_id, inputs, [], params={"gate_role": "gate_in", "link_name": key})


def gate_out(node_id, key, outputs=("x", "y")):
    return node(node_id, node_id, ["enable"], outputs,
                params={"gate_role": "gate_out", "link_name": key})


def gate(node_id, key, inputs=("enable", "in_1"), outputs=("", "out_1"), code=""):
    return node(node_id, node_id, inputs, outputs, code,
                params={"gate_role": "gate", "link_name": key})


def sink(node_id):
    return node(node_id, node_id, ["in_1"], [], LOG_IN, block_type="custom")


def run_project(nodes, links, steps, tmp_path):
    run = Run(nodes, links, state_db_path=tmp_path / "state.json",
              debug_keep_alive_on_finish=True)
    assert run.run(injects(*steps)) == "stopped"
    return run


def got(run):
    return run.lines("block_code")


def test_gate_in_sends_by_position_to_every_gate_out_of_its_channel(tmp_path):
    nodes = [gate_in("gi", " Кухня  свет"), gate_out("go", "кухня свет"),
             gate_out("go2", "КУХНЯ СВЕТ", outputs=("p", "q", "r")), gate_out("none", ""),
             gate_in("other", "другой")]
    links = []
    for source, port, target in (("go", "x", "sx"), ("go", "y", "sy"), ("go2", "q", "sq"),
                                 ("go2", "p", "sp"), ("none", "y", "sn")):
        nodes.append(sink(target))
        links.append(link(target, source, port, target, "in_1"))
    run = run_project(nodes, links, [("gi", {"b": 5}), ("gi", {"b": 5}), ("gi", {"a": "x"}),
                                     ("other", {"b": 1}), ("gi", {"enable": 0, "b": 9})],
                      tmp_path)
    # b (the second data input) reaches the second output of each; a repeated value again
    assert got(run) == ["[sy] sy got 5", "[sq] sq got 5", "[sy] sy got 5", "[sq] sq got 5",
                        "[sx] sx got 'x'", "[sp] sp got 'x'"]
    state = run.runtime._node_state
    assert state["go"]["outputs"] == {"x": "x", "y": 5}
    assert state["go2"]["outputs"] == {"p": "x", "q": 5}
    assert "outputs" not in state.get("none", {})


def test_an_input_wired_from_a_gate_out_of_its_channel_is_never_bridged(tmp_path):
    nodes = [gate_in("gi", "k"), gate_out("go", "k"), sink("sx"), sink("sy"),
             node("feed", "feed", [], ["v"], block_type="custom")]
    links = [link("echo", "go", "x", "gi", "a"), link("f", "feed", "v", "gi", "b"),
             link("sx", "go", "x", "sx", "in_1"), link("sy", "go", "y", "sy", "in_1")]
    run = run_project(nodes, links, [("gi", {"a": 7}), ("gi", {"b": 1}), ("gi", {"a": 8})],
                      tmp_path)
    assert got(run) == ["[sy] sy got 1"]


def test_a_universal_gate_feeds_its_partners_never_its_own_outputs(tmp_path):
    # the source writes its own out_3 and out_4 in code: out_3 pairs with the in_3 that
    # arrived and keeps its value, out_4 pairs with nothing and goes out
    code = ('ctx.outputs["out_3"] = "own %r" % ctx.inputs.get("in_3")\n'
            'ctx.outputs["out_4"] = "own 4 %r" % ctx.inputs.get("in_3")')
    nodes = [gate("g", "k", ("enable", "in_3"), ("", "out_3", "out_4"), code),
             gate("p", "k", ("enable", "in_3"), ("", "out_3")),
             gate("rows", "k", ("enable", "a"), ("", "first")),
             gate("off", "K", ("enable", "in_3"), ("", "out_3")),
             sink("s_own3"), sink("s_own4"), sink("s_p3"), sink("s_rows"), sink("s_off")]
    links = [link("1", "g", "out_3", "s_own3", "in_1"), link("2", "g", "out_4", "s_own4", "in_1"),
             link("3", "p", "out_3", "s_p3", "in_1"), link("4", "rows", "first", "s_rows", "in_1"),
             link("5", "off", "out_3", "s_off", "in_1")]
    run = run_project(nodes, links, [("g", {"in_3": 1}), ("off", {"enable": 0, "in_3": 2})],
                      tmp_path)
    # (its first run, with nothing arrived, writes both); by number to p and off, by row to
    # the gate whose outputs have no number
    assert sorted(got(run)) == [
        "[s_off] s_off got 1", "[s_own3] s_own3 got 'own None'",
        "[s_own4] s_own4 got 'own 4 1'", "[s_own4] s_own4 got 'own 4 None'",
        "[s_p3] s_p3 got 1", "[s_rows] s_rows got 1"]
    assert run.runtime._node_state["g"]["outputs"] == {"": None, "out_3": "own None",
                                                      "out_4": "own 4 1"}


def test_a_loop_back_into_the_same_gate_is_bridged_once_and_a_new_event_again(tmp_path):
    # g2.out_1 -> x -> g2.in_1: the value that comes back is not sent on to g1 again
    passing = ('ctx.log("x got %r" % ctx.inputs["in_1"])\n'
               'ctx.outputs["out_1"] = ctx.inputs["in_1"]')
    nodes = [gate("g1", "k"), gate("g2", "k"),
             node("x", "x", ["in_1"], ["out_1"], passing, block_type="custom"), sink("s1")]
    links = [link("a", "g2", "out_1", "x", "in_1"), link("b", "x", "out_1", "g2", "in_1"),
             link("c", "g1", "out_1", "s1", "in_1")]
    run = run_project(nodes, links, [("g1", {"in_1": 5}), ("g2", {"in_1": 6})], tmp_path)
    assert got(run) == ["[x] x got 5", "[s1] s1 got 6"]


@pytest.mark.parametrize("enable, bridged", [(0, False), ("off", False), (None, True), (2, True)])
def test_enable_switches_the_forward_bridge(tmp_path, enable, bridged):
    inputs = {"in_1": 3} if enable is None else {"enable": enable, "in_1": 3}
    run = run_project([gate("g1", "k"), gate("g2", "k"), sink("s")],
                      [link("s", "g2", "out_1", "s", "in_1")], [("g1", inputs)], tmp_path)
    assert got(run) == (["[s] s got 3"] if bridged else [])
