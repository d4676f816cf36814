"""Which blocks start a chain when a run begins."""
from orvs_app.blocks.gate_bridge import GATE_ROLE_OUT, gate_role
from orvs_app.blocks.module_boundary import (
    MODULE_ROLE_INPUTS,
    MODULE_ROLE_OUTPUTS,
    MODULE_ROLE_PARAMS,
    is_module_instance_node,
    module_role,
)
from orvs_app.blocks.orv_v_bridge import is_orv_v_gate_node
from orvs_app.blocks.types import BLOCK_TYPE_CONNECTION, BLOCK_TYPE_INIT, normalize_block_type

CLONE_ID_SEPARATOR = "::"


def _module_skip_as_entry_node(node, store=None):
    if node.commented or is_module_instance_node(node, store):
        return True
    role = module_role(node)
    if role in (MODULE_ROLE_PARAMS, MODULE_ROLE_OUTPUTS):
        return True
    if role == MODULE_ROLE_INPUTS and CLONE_ID_SEPARATOR in node.id:
        return True
    return gate_role(node) == GATE_ROLE_OUT or is_orv_v_gate_node(node)


def _incoming_counts(project):
    node_ids = {node.id for node in project.nodes}
    counts = {}
    for link in project.links:
        if not link.commented and link.target_node_id in node_ids:
            counts[link.target_node_id] = counts.get(link.target_node_id, 0) + 1
    return counts


def find_entry_node_ids(project, incoming_counts=None, store=None):
    """(entry node ids in project order, whether the closed-graph fallback chose them)."""
    counts = _incoming_counts(project) if incoming_counts is None else incoming_counts
    eligible = [node for node in project.nodes if not _module_skip_as_entry_node(node, store)]
    primary = [
        node.id
        for node in eligible
        if normalize_block_type(node.block_type) in (BLOCK_TYPE_INIT, BLOCK_TYPE_CONNECTION)
        or not counts.get(node.id, 0)
    ]
    if primary:
        return primary, False
    if eligible:
        return [eligible[0].id], True
    for node in project.nodes:
        if module_role(node) == MODULE_ROLE_INPUTS and CLONE_ID_SEPARATOR not in node.id:
            return [node.id], False
    return [], False
