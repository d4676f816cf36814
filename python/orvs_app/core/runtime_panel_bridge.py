"""The virtual-panel bridge in a running graph: panel gates (`_builtin` "orv_v_gate") send the
values of their `in_N` inputs to the panels they serve as LinkID N, through the panel server
block of each panel, and the rows a panel sends for LinkID N come out on `out_N` of every panel
gate serving that panel.

A panel gate's run holds its node lock while it awaits each broadcast; the server bounds every
write to a panel, so a panel that stops reading delays the gate by one write time-out at most.
The row fan-out runs in the server's receive task and only stores outputs and starts chains.
"""
from __future__ import annotations

import weakref

from orvs_app.blocks.enable import logic_data_inputs, logic_enable_on
from orvs_app.blocks.orv_v_bridge import (
    BUILTIN_ORV_V_GATE,
    GATE_PANEL_BIND_PORT,
    ORV_V_GATE_FANOUT_SUFFIXES_KEY,
    apply_gate_panel_bind_command,
    collect_gate_link_suffixes_for_panel,
    gate_active_panel_ids,
    gate_routes_to_panel,
    io_port_suffix,
    is_orv_v_gate_node,
    is_orv_v_node,
    node_panel_id,
    parse_gate_panel_bind_command,
    virtual_in_port,
    virtual_out_port,
)
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_extensions import register_builtin_block
from orvs_app.core.runtime_values import _link_wire_values_equal

ORV_V_GATE_LAST_PANEL_BIND_KEY = "orv_v_gate_last_panel_bind"
_SERVER_OWN_PORTS_NOT_LINKS = ("enable", "connect", "tx")

# run -> {"servers": panel id -> first panel server block, "gates": panel gates in order}
_PANEL_BLOCKS_OF_RUN = weakref.WeakKeyDictionary()


def _panel_value_text(value):
    """{value} of the bridge lines: a text in single quotes, any other value printed."""
    return "'%s'" % value if isinstance(value, str) else str(value)


def _panel_blocks(parts):
    blocks = _PANEL_BLOCKS_OF_RUN.get(parts.graph)
    if blocks is None:
        servers, gates = {}, []
        for node in parts.graph.project.nodes:
            if is_orv_v_node(node):
                servers.setdefault(node_panel_id(node), node)
            if is_orv_v_gate_node(node):
                gates.append(node)
        blocks = _PANEL_BLOCKS_OF_RUN[parts.graph] = {"servers": servers, "gates": gates}
    return blocks


def _panel_server_node(parts, panel_id):
    """The first panel server block of the panel, in project order; later ones are ignored."""
    return _panel_blocks(parts)["servers"].get(panel_id)


def _panel_server_client(parts, server_node):
    client = parts.graph.node_state(server_node.id).get("connection_client")
    return client if hasattr(client, "broadcast_graph_in_port") else None


def _orv_v_gate_clear_fanout_suffix(state, suffix):
    marks = state.get(ORV_V_GATE_FANOUT_SUFFIXES_KEY)
    if isinstance(marks, dict):
        marks.pop(suffix, None)
        if not marks:
            state.pop(ORV_V_GATE_FANOUT_SUFFIXES_KEY, None)


def _orv_v_gate_mark_fanout_suffix(state, suffix):
    marks = state.get(ORV_V_GATE_FANOUT_SUFFIXES_KEY)
    if not isinstance(marks, dict):
        marks = state[ORV_V_GATE_FANOUT_SUFFIXES_KEY] = {}
    marks[suffix] = 1


def _orv_v_gate_input_is_ws_echo(gate, port, value, state):
    """Whether the value on `in_N` is what a panel just put on `out_N` of this gate, coming
    back unchanged; such a value is not sent back to the panel (and the mark is spent)."""
    suffix = io_port_suffix(port)
    if not suffix:
        return False
    marks = state.get(ORV_V_GATE_FANOUT_SUFFIXES_KEY)
    count = marks.get(suffix, 0) if isinstance(marks, dict) else 0
    output = virtual_out_port(suffix)
    if count > 0 and output in gate.outputs and _link_wire_values_equal(
            (state.get("outputs") or {}).get(output), value):
        _orv_v_gate_clear_fanout_suffix(state, suffix)
        return True
    return False


def sync_panel_link_ids(parts, server_node, server):
    """Replaces the server's known LinkIDs: those of its own inputs and those of the panel
    gates that serve its panel now."""
    known = set()
    for port in server_node.inputs:
        if port in _SERVER_OWN_PORTS_NOT_LINKS:
            continue
        suffix = io_port_suffix(port)
        if suffix and port.startswith("in_"):
            known.add(suffix)
    known |= collect_gate_link_suffixes_for_panel(
        parts.graph.project, node_panel_id(server_node), parts.graph.node_states)
    server._graph_in_link_ids = known


def _orv_v_ready_server(parts, server_node):
    """The server block's panel server; a chain is scheduled for a block that has none yet."""
    server = _panel_server_client(parts, server_node)
    if server is None:
        parts.scheduler.schedule_chain(server_node.id, {}, False, [], 0)
        server = _panel_server_client(parts, server_node)
    return server


async def _orv_v_forward_gate_input(parts, server_node, suffix, value, test_mode):
    if test_mode:
        parts.graph.logger("[%s] test: gate → link %s = %s"
                       % (server_node.title, suffix, _panel_value_text(value)),
                       LogCategory.CONNECTION)
        return
    server = _orv_v_ready_server(parts, server_node)
    if server is None:
        parts.graph.logger("[%s] ORV_V_gate: сервер VORV не готов (link %s)"
                       % (server_node.title, suffix), LogCategory.CONNECTION)
        return
    sync_panel_link_ids(parts, server_node, server)
    await server.broadcast_graph_in_port(virtual_in_port(suffix), value)


def _orv_v_gate_saved_input_value(parts, gate, port, current_inputs, last_inputs):
    value = current_inputs.get(port)
    if value is not None:
        return value
    value = (last_inputs or {}).get(port)
    if value is not None:
        return value
    if port in (gate.store_in_db or ()):
        found, stored = parts.ports.stored_input(gate.id, port)
        if found:
            return stored
    return None


async def _orv_v_gate_sync_inputs_to_panel(parts, gate, current_inputs, panel_id, test_mode):
    server_node = _panel_server_node(parts, panel_id)
    if server_node is None:
        if not test_mode:
            parts.graph.logger("[%s] ORV_V_gate: синхронизация — нет ORV_V с panel_id=%s"
                           % (gate.title, panel_id), LogCategory.SYSTEM)
        return
    state = parts.graph.node_state(gate.id)
    flags = gate.log_inputs or {}
    count = 0
    for port in logic_data_inputs(gate.inputs):
        if not port.startswith("in_"):
            continue
        value = _orv_v_gate_saved_input_value(
            parts, gate, port, current_inputs, state.get("last_inputs"))
        suffix = io_port_suffix(port)
        if value is None or not suffix:
            continue
        await _orv_v_forward_gate_input(parts, server_node, suffix, value, test_mode)
        count += 1
        if flags.get(port):
            parts.graph.logger("[%s] sync panel=%s → ORV_V «%s» link %s = %s"
                           % (gate.title, panel_id, server_node.title, suffix,
                              _panel_value_text(value)), LogCategory.USER_PORTS)
    if count and not test_mode:
        parts.graph.logger("[%s] panel_id=%s: синхронизировано %s вход(ов) → ORV_V «%s»"
                       % (gate.title, panel_id, count, server_node.title), LogCategory.SYSTEM)


async def _orv_v_gate_on_panel_disconnected(parts, gate, panel_id, test_mode):
    server_node = _panel_server_node(parts, panel_id)
    if server_node is None or test_mode:
        return
    server = _orv_v_ready_server(parts, server_node)
    if server is not None:
        sync_panel_link_ids(parts, server_node, server)
    parts.graph.node_state(gate.id).pop(ORV_V_GATE_FANOUT_SUFFIXES_KEY, None)
    parts.graph.logger("[%s] panel_id=%s: отключена, LinkID на ORV_V «%s» обновлены"
                   % (gate.title, panel_id, server_node.title), LogCategory.SYSTEM)


async def _orv_v_gate_bind_command(parts, ctx, direct):
    """The value on `panel_id`: a command switching another panel on or off."""
    gate, state = ctx.node, ctx.state
    value = ctx.inputs.get(GATE_PANEL_BIND_PORT)
    arrived = GATE_PANEL_BIND_PORT in direct
    if value is None or not (arrived or not _link_wire_values_equal(
            value, state.get(ORV_V_GATE_LAST_PANEL_BIND_KEY))):
        return
    command = parse_gate_panel_bind_command(value)
    if command is not None:
        panel_id, connect = command
        if apply_gate_panel_bind_command(gate, state, value):
            parts.graph.logger("[%s] panel_id runtime: панель %s %s (параметр panel_id=%s без "
                           "изменений)" % (gate.title, panel_id,
                                           "подключена" if connect else "отключена",
                                           node_panel_id(gate)), LogCategory.SYSTEM)
        if arrived and connect:
            await _orv_v_gate_sync_inputs_to_panel(
                parts, gate, ctx.inputs, panel_id, ctx.test_mode)
        elif arrived:
            await _orv_v_gate_on_panel_disconnected(parts, gate, panel_id, ctx.test_mode)
    if (gate.log_inputs or {}).get(GATE_PANEL_BIND_PORT):
        parts.graph.logger("[%s] IN panel_id = %s" % (gate.title, _panel_value_text(value)),
                       LogCategory.USER_PORTS)
    state[ORV_V_GATE_LAST_PANEL_BIND_KEY] = value


async def _orv_v_gate_builtin(parts, ctx):
    parts.scheduler.ensure_not_stopped()
    gate, state, inputs = ctx.node, ctx.state, ctx.inputs
    if not logic_enable_on(inputs.get("enable")):
        return
    direct = state.get("_direct_input_ports") or ()
    if GATE_PANEL_BIND_PORT in gate.inputs:
        await _orv_v_gate_bind_command(parts, ctx, direct)
        if GATE_PANEL_BIND_PORT in direct:
            return  # a bind command forwards nothing
    panels = sorted(gate_active_panel_ids(gate, state), key=int)
    flags = gate.log_inputs or {}
    for port in logic_data_inputs(gate.inputs):
        if not port.startswith("in_") or port not in direct:
            continue
        value = inputs.get(port)
        suffix = io_port_suffix(port)
        if value is None or not suffix:
            continue
        if _orv_v_gate_input_is_ws_echo(gate, port, value, state):
            continue
        _orv_v_gate_clear_fanout_suffix(state, suffix)
        for panel_id in panels:
            server_node = _panel_server_node(parts, panel_id)
            if server_node is None:
                if not ctx.test_mode:
                    parts.graph.logger("[%s] ORV_V_gate: нет ORV_V с panel_id=%s"
                                   % (gate.title, panel_id), LogCategory.SYSTEM)
                continue
            await _orv_v_forward_gate_input(parts, server_node, suffix, value, ctx.test_mode)
            if flags.get(port):
                parts.graph.logger("[%s] → ORV_V «%s» panel=%s link %s = %s"
                               % (gate.title, server_node.title, panel_id, suffix,
                                  _panel_value_text(value)), LogCategory.USER_PORTS)


def fanout_panel_row_to_gates(parts, server_node_id, link_id, value, test_mode=False):
    """A panel's row for `link_id` onto `out_<link_id>` of every panel gate that serves the
    panel; a changed value runs what is downstream of that output. Returns how many gates took
    it."""
    server_node = parts.graph.node(server_node_id)
    suffix = str(link_id if link_id is not None else "").strip()
    if server_node is None or not is_orv_v_node(server_node) or not suffix:
        return 0
    panel_id = node_panel_id(server_node)
    output = virtual_out_port(suffix)
    taken = 0
    for gate in _panel_blocks(parts)["gates"]:
        state = parts.graph.node_state(gate.id)
        if output not in gate.outputs or not gate_routes_to_panel(gate, panel_id, state):
            continue
        taken += 1
        outputs = dict(state.get("outputs") or {})
        previous = outputs.get(output)
        outputs[output] = value
        state["outputs"] = outputs
        parts.router.remember_link_wire_values(gate.id, output, value)
        if (gate.log_outputs or {}).get(output):
            parts.graph.logger("[%s] ← ORV_V «%s» link %s = %s"
                           % (gate.title, server_node.title, suffix, _panel_value_text(value)),
                           LogCategory.USER_PORTS)
        if _link_wire_values_equal(previous, value):
            continue
        _orv_v_gate_mark_fanout_suffix(state, suffix)
        for target, payload in parts.router.downstream_schedules(gate, outputs, {output}):
            parts.scheduler.schedule_reactive_chain(target, payload, test_mode, [gate.id])
    if not taken:
        parts.graph.logger("[%s] WS LinkID %s: нет ORV_V_gate с %s (panel_id=%s)"
                       % (server_node.title, suffix, output, panel_id), LogCategory.CONNECTION)
    return taken


register_builtin_block(BUILTIN_ORV_V_GATE, _orv_v_gate_builtin)
