"""The virtual-panel bridge in a running graph, with real panels (the websocket-client library)
on loopback and the engine's panel server blocks: panel gates to panels, panel rows to every
serving gate, echoes held back, bind commands, known LinkIDs.

A panel server block listens on 9000 plus its panel id, so each test takes panel ids whose
ports are free."""
import asyncio
import json

import pytest

from _net_support import free_port, until
from runtime_harness import Run, injects, link, node, settle

pytest.importorskip("websockets", reason="Debian package python3-websockets")
ws_client = pytest.importorskip("websocket", reason="Debian package python3-websocket")

P = '{"protocol": "vorv_api_v1", '
ALL_STATES = P + '"action": "request_all_states"}'
PASS_ON = ('ctx.log("%s got %r" % (ctx.node.id, ctx.inputs["in_1"]))\n'
           'ctx.outputs["out_1"] = ctx.inputs["in_1"]')


def graph(link_id, value):
    return P + '"updates": [{"LinkID": "%s", "Value": "%s"}]}' % (link_id, value)


def row(link_id, value):
    return P + '"action": "update", "LinkID": "%s", "Value": "%s"}' % (link_id, value)


def free_panels(count):
    """Panel ids, ascending, whose listen ports are free; and those ports."""
    ports = sorted(free_port(host="127.0.0.1") for _ in range(count))
    assert ports[0] > 9001 and len(set(ports)) == count
    return [str(port - 9000) for port in ports], ports


def panel_server(node_id, panel_id, outputs=("clients",), **fields):
    return node(node_id, "ORV_V %s" % panel_id, ["enable"], list(outputs),
                block_type="connection",
                params={"connection_type": "vorv_websocket_server", "panel_id": panel_id,
                        "address": "127.0.0.1", "port": "1"}, **fields)


def panel_gate(node_id, panel_id, inputs=("enable", "panel_id", "in_5"),
               outputs=("", "", "out_5"), **fields):
    return node(node_id, node_id, inputs, outputs,
                params={"_builtin": "orv_v_gate", "panel_id": panel_id}, **fields)


def sink(node_id):
    return node(node_id, node_id, ["in_1"], ["out_1"], PASS_ON, block_type="custom")


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


class Panel:
    def __init__(self, port):
        self.ws = ws_client.create_connection("ws://127.0.0.1:%d/ws" % port, timeout=10)

    @classmethod
    async def open(cls, run, server_id, port):
        state = run.runtime._node_state
        await until(lambda: getattr(state.get(server_id, {}).get("connection_client"),
                                    "connected", False))
        panel = await in_thread(cls, port)
        server = state[server_id]["connection_client"]
        await until(lambda: server.clients)
        return panel

    async def send(self, text):
        await in_thread(self.ws.send, text)

    async def recv(self):
        return await in_thread(self.ws.recv)

    async def quiet(self, seconds=0.3):
        """True when nothing arrives within `seconds`."""
        self.ws.settimeout(seconds)
        try:
            await in_thread(self.ws.recv)
        except ws_client.WebSocketTimeoutException:
            return True
        finally:
            self.ws.settimeout(10)
        return False

    async def close(self):
        await in_thread(self.ws.close)


def test_panel_rows_reach_every_serving_gate_and_echoes_stay_home(tmp_path):
    (p1, other), (port, _) = free_panels(2)
    nodes = [panel_server("v1", p1),
             panel_gate("g1", p1, log_outputs={"out_5": True}),
             panel_gate("g2", " %s.0 " % p1, inputs=("enable",), outputs=("out_5",)),
             panel_gate("g3", other, inputs=("enable",), outputs=("out_5",)),
             sink("d"), sink("e"), sink("f")]
    # d passes what the panel set on g1.out_5 back to g1.in_5
    links = [link("a", "g1", "out_5", "d", "in_1"), link("b", "d", "out_1", "g1", "in_5"),
             link("c", "g2", "out_5", "e", "in_1"), link("x", "g3", "out_5", "f", "in_1")]
    run = Run(nodes, links, state_db_path=tmp_path / "state.json")
    got = {}

    def code_lines():
        return run.lines("block_code")

    async def during(run):
        panel = await Panel.open(run, "v1", port)
        await panel.send(ALL_STATES)
        got["known"] = await panel.recv()
        await panel.send(row("5", "1"))
        await until(lambda: len(code_lines()) == 2)
        await settle(run)
        await panel.send(row("5", "1"))  # the same value again: stored, nothing runs
        await panel.send(row("5", "0"))
        await until(lambda: len(code_lines()) == 4)
        await settle(run)
        await panel.send(row("9", "x"))
        got["echoes sent"] = not await panel.quiet()
        await run.runtime.inject_manual_dispatch("g1", {"in_5": "7"})
        got["graph value"] = await panel.recv()
        await panel.send(P + '"action": "request_page_states", "link_ids": [5]}')
        got["state"] = await panel.recv()
        await panel.close()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert got["known"] == P + '"action": "update", "updates": [{"LinkID": "5", "Value": ""}]}'
    assert [sorted(code_lines()[:2]), sorted(code_lines()[2:])] == [
        ["[d] d got '1'", "[e] e got '1'"], ["[d] d got '0'", "[e] e got '0'"]]
    assert got["echoes sent"] is False
    assert got["graph value"] == graph("5", "7")
    assert got["state"] == P + '"action": "update", "updates": [{"LinkID": "5", "Value": "7"}]}'
    ports = run.lines("user_ports")
    assert ports.count("[g1] ← ORV_V «ORV_V %s» link 5 = '1'" % p1) == 2
    assert "[ORV_V {0}] WS LinkID 9: нет ORV_V_gate с out_9 (panel_id={0})".format(p1) in \
        run.lines("connection")
    assert run.runtime._node_state.get("g3", {}).get("outputs") in (None, {"out_5": None})


def test_a_panel_round_trip_through_the_panel_server_block(tmp_path):
    (panel_id,), (port,) = free_panels(1)
    nodes = [panel_server("v", panel_id),
             panel_gate("ga", panel_id, inputs=("enable",), outputs=("out_5",)),
             sink("e"), panel_gate("gb", panel_id, inputs=("enable", "in_5"), outputs=())]
    links = [link("a", "ga", "out_5", "e", "in_1"), link("b", "e", "out_1", "gb", "in_5")]
    run = Run(nodes, links, state_db_path=tmp_path / "state.json")
    got = {}

    async def during(run):
        panel = await Panel.open(run, "v", port)
        await panel.send(row("5", "on"))
        got["back"] = await panel.recv()
        await settle(run)
        await panel.send(row("5", "on"))
        got["unchanged"] = await panel.quiet()
        await panel.send(row("5", "off"))
        got["changed"] = await panel.recv()
        await panel.close()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert got == {"back": graph("5", "on"), "unchanged": True, "changed": graph("5", "off")}
    assert run.lines("block_code") == ["[e] e got 'on'", "[e] e got 'off'"]
    lines = run.lines("connection")
    assert lines.count("[ORV_V %s] VORV → link 5 (→ gate): on" % panel_id) == 2
    assert "[ORV_V {0}] ORV_V {0} ← WS: {1}".format(panel_id, row("5", "off")) in lines


def test_a_gate_serves_its_panels_in_ascending_order_and_test_mode_only_writes_lines(tmp_path):
    (p1, p3, p4), _ = free_panels(3)
    nodes = [panel_server("v1", p1), panel_server("v3", p3),
             panel_gate("g", p3, log_inputs={"panel_id": True})]
    run = Run(nodes, [], state_db_path=tmp_path / "state.json", debug_keep_alive_on_finish=True)

    async def during(run):
        await settle(run)
        for inputs in ({"panel_id": '{"panel_id": %s}' % p1}, {"in_5": "x"},
                       {"panel_id": {"panel_id": int(p4), "status": True}},
                       {"panel_id": {"panel_id": int(p1), "status": 0}}, {"in_5": 2}):
            await run.runtime.inject_manual_dispatch("g", inputs, test_mode=True)
            await settle(run)
        run.stop_requested = True

    assert run.run(during, test_mode=True) == "stopped"
    bridge = [line for line in run.lines("connection", "system", "user_ports")
              if line.startswith("[g]") or "] test: gate → " in line]
    # each run also writes the engine's own port line of panel_id, after the block's lines
    connect = "'{\"panel_id\": %s}'" % p1
    on_4 = "{'panel_id': %s, 'status': True}" % p4
    off_1 = "{'panel_id': %s, 'status': 0}" % p1
    assert bridge == [
        "[g] panel_id runtime: панель %s подключена (параметр panel_id=%s без изменений)"
        % (p1, p3),
        "[g] IN panel_id = " + connect, "[g] IN panel_id = " + connect,
        "[ORV_V %s] test: gate → link 5 = 'x'" % p1, "[ORV_V %s] test: gate → link 5 = 'x'" % p3,
        "[g] IN panel_id = " + connect,
        "[g] panel_id runtime: панель %s подключена (параметр panel_id=%s без изменений)"
        % (p4, p3),
        "[g] IN panel_id = " + on_4, "[g] IN panel_id = " + on_4,
        "[g] panel_id runtime: панель %s отключена (параметр panel_id=%s без изменений)"
        % (p1, p3),
        "[g] IN panel_id = " + off_1, "[g] IN panel_id = " + off_1,
        "[ORV_V %s] test: gate → link 5 = 2" % p3, "[g] IN panel_id = " + off_1,
    ]


def test_bind_commands_on_the_wire_sync_and_from_stored_inputs_only_bind(tmp_path):
    (one, two), ports = free_panels(2)
    command = '{"panel_id": %s, "status": "1"}' % two
    nodes = [panel_server("v1", one), panel_server("v2", two),
             panel_gate("g", one, inputs=("enable", "panel_id", "in_5", "in_06"),
                        store_in_db=["panel_id"])]
    got = {}

    def new_run():
        return Run(nodes, [], state_db_path=tmp_path / "state.json")

    def inject(run, inputs):
        return run.runtime.inject_manual_dispatch("g", inputs)

    async def on_the_wire(run):
        p1, p2 = await Panel.open(run, "v1", ports[0]), await Panel.open(run, "v2", ports[1])
        await inject(run, {"in_5": "a"})
        got["p1 a"] = await p1.recv()
        got["p2 before"] = await p2.quiet()
        for _ in range(2):  # a repeated connect syncs again
            await inject(run, {"panel_id": command})
            got.setdefault("p2 sync", []).append(await p2.recv())
        await inject(run, {"in_06": 3})
        got["in_06"] = [await p1.recv(), await p2.recv()]
        state = run.runtime._node_state
        got["known 2"] = sorted(state["v2"]["connection_client"]._graph_in_link_ids)
        for inputs in ({"panel_id": '{"panel_id": %s, "status": 0}' % one},
                       {"panel_id": '{"panel_id": %s, "status": 0}' % two}):
            await inject(run, inputs)
            await settle(run)
        got["known after"] = [sorted(state[v]["connection_client"]._graph_in_link_ids)
                              for v in ("v1", "v2")]
        await inject(run, {"in_5": "c"})
        got["after disconnect"] = [await p1.recv(), await p2.quiet()]
        await p1.close()
        await p2.close()
        run.stop_requested = True

    first = new_run()
    assert first.run(on_the_wire) == "stopped"
    assert got["p1 a"] == graph("5", "a") and got["p2 before"] is True
    assert got["p2 sync"] == [graph("5", "a")] * 2
    assert got["in_06"] == [graph("6", "3")] * 2
    assert got["known 2"] == ["5", "6"]
    assert got["known after"] == [["5", "6"], []]
    assert got["after disconnect"] == [graph("5", "c"), True]
    system = first.lines("system")
    connected = ("[g] panel_id runtime: панель %s подключена (параметр panel_id=%s без "
                 "изменений)" % (two, one))
    assert system.count(connected) == 1
    assert system.count("[g] panel_id={0}: синхронизировано 1 вход(ов) → ORV_V «ORV_V {0}»"
                        .format(two)) == 2
    assert [line for line in system if "отключена" in line] == [
        "[g] panel_id={0}: отключена, LinkID на ORV_V «ORV_V {0}» обновлены".format(one),
        "[g] panel_id runtime: панель %s отключена (параметр panel_id=%s без изменений)"
        % (two, one),
        "[g] panel_id={0}: отключена, LinkID на ORV_V «ORV_V {0}» обновлены".format(two)]

    # the connect command stored by the first run reaches the gate from its stored inputs:
    # it binds panel 2 again but syncs nothing
    async def from_storage(run):
        p1, p2 = await Panel.open(run, "v1", ports[0]), await Panel.open(run, "v2", ports[1])
        await run.runtime.inject_manual_dispatch("g", {"in_5": "b"})
        got["stored"] = [await p1.recv(), await p2.recv(), await p2.quiet()]
        await p1.close()
        await p2.close()
        run.stop_requested = True

    state_file = tmp_path / "state.json"
    documents = json.loads(state_file.read_text(encoding="utf-8"))["_default"]
    stored = [doc for doc in documents.values() if doc["key"] == "g:panel_id"]
    assert [doc["value"] for doc in stored] == ['{"panel_id": %s, "status": 0}' % two]
    # as a run that ended with panel 2 connected leaves the state file
    stored[0]["value"] = command
    state_file.write_text(json.dumps({"_default": documents}), encoding="utf-8")
    second = new_run()
    assert second.run(from_storage) == "stopped"
    assert got["stored"] == [graph("5", "b"), graph("5", "b"), True]
    assert second.lines("system").count(connected) == 1


def test_a_server_block_without_its_server_drops_the_value_with_a_line(tmp_path):
    nodes = [panel_server("v", "1", commented=True), panel_gate("g", "1"),
             node("start", "Start", [], ["out_1"], block_type="init")]
    run = Run(nodes, [], state_db_path=tmp_path / "state.json", debug_keep_alive_on_finish=True)
    assert run.run(injects(("g", {"in_5": 1}))) == "stopped"
    assert run.lines("connection") == ["[ORV_V 1] ORV_V_gate: сервер VORV не готов (link 5)"]
