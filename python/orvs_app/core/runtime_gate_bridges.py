"""Gate channels in a running graph: Gate_IN to the Gate_OUT blocks of its channel, universal
Gates to each other, and the rule that keeps a universal Gate from passing its own inputs to
its own outputs.

The engine runs a bridge after a gate block has executed, on the block's first visit of a chain
(its id not yet on the chain's stack), so a value that comes back to the same Gate through a
feedback loop is not bridged again. A bridge writes the partners' outputs and starts their
downstream chains; the partner blocks themselves do not run.
"""
from __future__ import annotations

import weakref

from orvs_app.blocks.enable import (
    LOGIC_ENABLE_PORT,
    logic_data_inputs,
    logic_enable_on,
    logic_input_output_port_pairs,
)
from orvs_app.blocks.gate_bridge import (
    GATE_ROLE,
    GATE_ROLE_IN,
    GATE_ROLE_OUT,
    gate_role,
    is_gate_output_spacer,
    node_gate_link_key,
    universal_gate_port_pairs,
)
from orvs_app.core.runtime_context import _TrackedOutputs
from orvs_app.core.runtime_extensions import register_gate_bridge, register_gate_output_filter
from orvs_app.models.text import is_ascii_digits

# run -> {(role, channel key): the gate blocks of that role and channel in project order}
_GATE_CHANNELS_OF_RUN = weakref.WeakKeyDictionary()


def _gate_channel_members(parts, role, key):
    channels = _GATE_CHANNELS_OF_RUN.get(parts.graph)
    if channels is None:
        channels = {}
        for node in parts.graph.project.nodes:
            node_role = gate_role(node)
            node_key = node_gate_link_key(node) if node_role is not None else ""
            if node_key:
                channels.setdefault((node_role, node_key), []).append(node)
        _GATE_CHANNELS_OF_RUN[parts.graph] = channels
    return channels.get((role, key), ())


def _is_gate_in_node(node):
    return gate_role(node) == GATE_ROLE_IN and not node.outputs


def _is_universal_gate_node(node):
    return gate_role(node) == GATE_ROLE and bool(node.inputs) and bool(node.outputs)


def _gate_forward_bridge_enabled(node, merged_inputs):
    """On without an `enable` input, else by its merged value (no value counts as on)."""
    if LOGIC_ENABLE_PORT not in node.inputs:
        return True
    return logic_enable_on(merged_inputs.get(LOGIC_ENABLE_PORT))


def _gate_out_nodes_for_link(parts, key):
    if not key:
        return []
    return [node for node in _gate_channel_members(parts, GATE_ROLE_OUT, key) if node.outputs]


def _universal_gate_nodes_for_link(parts, key, exclude_id):
    if not key:
        return []
    return [
        node for node in _gate_channel_members(parts, GATE_ROLE, key)
        if node.id != exclude_id and any(not is_gate_output_spacer(p) for p in node.outputs)
    ]


def _gate_bridge_input_is_partner_echo(parts, node, port):
    """Whether a link into `port` brings back what a partner (or the Gate's own out_N) put
    out; the wiring decides, not the value."""
    role = gate_role(node)
    if role not in (GATE_ROLE, GATE_ROLE_IN):
        return False
    key = node_gate_link_key(node)
    for link in parts.graph.incoming_links(node.id, port):
        if link.source_node_id == node.id:
            source_port = link.source_port or ""
            digits = source_port[len("out_"):]
            if (source_port.startswith("out_") and is_ascii_digits(digits)
                    and port == "in_" + digits):
                return True
            continue
        source = parts.graph.node(link.source_node_id)
        if source is None or not key or node_gate_link_key(source) != key:
            continue
        source_role = gate_role(source)
        if (role == GATE_ROLE and source_role == GATE_ROLE) or (
                role == GATE_ROLE_IN and source_role == GATE_ROLE_OUT):
            return True
    return False


def _bridge_to_partner(parts, partner, pairs, merged_inputs, test_mode, stack, chain_steps):
    """Lays the merged values of the paired inputs over the partner's stored outputs and
    dispatches the outputs written."""
    values = {output: merged_inputs.get(port) for port, output in pairs}
    if not values:
        return
    outputs = dict(parts.graph.node_state(partner.id).get("outputs") or {})
    outputs.update(values)
    parts.router.dispatch_output_ports(partner, outputs, set(values), test_mode, stack,
                                           chain_steps)


def _bridgeable_port(parts, node, port, direct):
    return (port != LOGIC_ENABLE_PORT and port in direct
            and not _gate_bridge_input_is_partner_echo(parts, node, port))


def _dispatch_gate_in_bridge(parts, node, merged_inputs, test_mode, stack, chain_steps):
    if not _is_gate_in_node(node) or not _gate_forward_bridge_enabled(node, merged_inputs):
        return
    targets = _gate_out_nodes_for_link(parts, node_gate_link_key(node))
    if not targets:
        return
    data_inputs = logic_data_inputs(node.inputs)
    direct = parts.graph.node_state(node.id).get("_direct_input_ports") or ()
    for target in targets:
        # by position, names not compared
        pairs = [
            (port, output) for port, output in zip(data_inputs, target.outputs)
            if _bridgeable_port(parts, node, port, direct)
        ]
        _bridge_to_partner(parts, target, pairs, merged_inputs, test_mode, stack, chain_steps)


def _dispatch_universal_gate_bridge(parts, node, merged_inputs, test_mode, stack,
                                    chain_steps):
    if not _is_universal_gate_node(node) or not _gate_forward_bridge_enabled(node, merged_inputs):
        return
    partners = _universal_gate_nodes_for_link(parts, node_gate_link_key(node), node.id)
    if not partners:
        return
    direct = parts.graph.node_state(node.id).get("_direct_input_ports") or ()
    for partner in partners:
        pairs = [
            (port, output) for port, output in universal_gate_port_pairs(node.inputs,
                                                                         partner.outputs)
            if _bridgeable_port(parts, node, port, direct)
        ]
        _bridge_to_partner(parts, partner, pairs, merged_inputs, test_mode, stack,
                           chain_steps)


def _suppress_universal_gate_local_in_out(parts, ctx):
    """A signal on in_N of a universal Gate never changes its own out_N: each output paired
    with an input that arrived in this execution gets its earlier value back and counts as not
    written."""
    node = ctx.node
    if not _is_universal_gate_node(node):
        return
    direct = ctx.state.get("_direct_input_ports") or ()
    if not direct:
        return
    stored = ctx.state.get("outputs") or {}
    outputs = ctx.outputs
    for port, output in logic_input_output_port_pairs(node.inputs, node.outputs):
        if port not in direct:
            continue
        if type(outputs) is _TrackedOutputs:
            outputs._restore(output, stored.get(output))
        else:
            # a map of the code's own counts every key as written
            outputs.pop(output, None)


register_gate_bridge(GATE_ROLE_IN, _dispatch_gate_in_bridge)
register_gate_bridge(GATE_ROLE, _dispatch_universal_gate_bridge)
register_gate_output_filter(GATE_ROLE, _suppress_universal_gate_local_in_out)
