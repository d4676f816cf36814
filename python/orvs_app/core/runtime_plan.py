"""The plan of a run: for every node, the facts that its executions read and that do not change
while the graph runs, computed once, when the run first needs them (mostly at the node's first
execution), so that a large graph starts without planning blocks it has not reached yet.

The live updates of the port-log flags and of the stored-input list refresh the facts they
change (`refresh_log_flags`, `refresh_stored_inputs`); the node's other fields are not read
again during the run.
"""
from __future__ import annotations

from orvs_app.blocks.enable import (
    LOGIC_ENABLE_PORT,
    logic_data_inputs,
    logic_input_output_port_pairs,
    uses_logic_enable_gate,
)
from orvs_app.blocks.gate_bridge import GATE_ROLE, GATE_ROLE_OUT, gate_role
from orvs_app.blocks.module_boundary import (
    MODULE_ROLE_INPUTS,
    MODULE_ROLE_OUTPUTS,
    is_module_boundary_node,
    is_module_instance_node,
    module_role,
)
from orvs_app.blocks.orv_v_bridge import is_orv_v_gate_node
from orvs_app.blocks.types import (
    BLOCK_TYPE_CONNECTION,
    BLOCK_TYPE_CUSTOM,
    BLOCK_TYPE_INIT,
    normalize_block_type,
)
from orvs_app.core.runtime_builtins import (
    _builtin_id,
    builtin_handlers_for,
    connection_kind_missing,
    device_block_missing,
)
from orvs_app.core.runtime_extensions import (
    BUILTINS_READING_ENABLE,
    CONNECTION_KIND_ANY,
    bind_extension,
    connection_kind_key,
)
from orvs_app.core.runtime_log_i18n import log_text
from orvs_app.core.port_store import refresh_log_flags, refresh_stored_inputs
from orvs_app.core.runtime_values import _coerce_number

VORV_SERVER_CALL = "run_vorv_websocket_server_block"
_VORV_TITLE_MARKS = ("VORV", "ORV_V", "ORV-V")
_VORV_MISSING_CALL_HINT = (
    "[%s] В коде нет вызова vorv_ws_server.run_vorv_websocket_server_block — WebSocket-сервер "
    "не запустится. Перетащите блок заново из Include или откройте ORV_V.oblib.")

_NODE_TIMEOUT_MAX_SEC = 86400.0

# What a block without code does: nothing, writes 1 to every output, or passes its first data
# input to its first output.
DEFAULT_NOTHING = 0
DEFAULT_INIT = 1
DEFAULT_PASS = 2


class NodePlan:
    """The fixed facts of one node for this run."""

    # the facts that every step reads first, so that they share the fewest cache lines
    __slots__ = (
        "own", "state", "lock", "merges_over_last", "input_names", "node_id", "input_links",
        "input_arrivals", "has_enable_gate", "code_only", "time_limit", "outputs", "rising_pairs",
        "node", "shared_function", "shared_plain", "inputs", "finished_line", "logs_ports",
        "send_one", "sends", "default_pass", "default_behaviour", "commented",
        "block_type", "is_connection", "is_buffer", "gate_role", "builtins",
        "device_handler", "connection_handler", "gate_bridge", "gate_output_filter",
        "code", "has_code", "is_vorv", "vorv_hint", "plain", "merge_rules", "stored_names",
        "stored_keys", "log_inputs", "log_outputs", "downstream", "unique_targets",
        "output_links", "chain_task_name", "code_task_name", "function_code",
        "time_limit_started", "time_limit_scope",
    )


def _default_behaviour(node, block_type, inputs, outputs, data_inputs):
    if block_type == BLOCK_TYPE_INIT:
        return DEFAULT_INIT, None
    if is_module_instance_node(node) or block_type == BLOCK_TYPE_CUSTOM:
        return DEFAULT_NOTHING, None
    if not inputs or not outputs:
        return DEFAULT_NOTHING, None
    if gate_role(node) in (GATE_ROLE, GATE_ROLE_OUT) or is_module_boundary_node(node):
        return DEFAULT_NOTHING, None
    if is_orv_v_gate_node(node):
        return DEFAULT_NOTHING, None
    source = data_inputs[0] if data_inputs else inputs[0]
    return DEFAULT_PASS, (source, outputs[0])


def _rising_pairs(node, block_type, has_enable_gate, is_buffer, role):
    """The input and output pairs of the rising-edge passthrough; None when it does not apply."""
    if not has_enable_gate or not node.outputs:
        return None
    if role is not None or module_role(node) in (MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS):
        return None
    if is_orv_v_gate_node(node) or is_buffer or block_type == BLOCK_TYPE_CUSTOM:
        return None
    return tuple(logic_input_output_port_pairs(node.inputs, node.outputs))


def node_time_limit_sec(node, default):
    """The node time limit in seconds, 0 for none: the block's parameter "node_timeout_sec"
    or "node_timeout" when it is a number, else none for code that loops or serves a panel,
    else the engine's `default`."""
    params = node.params or {}
    for key in ("node_timeout_sec", "node_timeout"):
        if key not in params:
            continue
        raw = params[key]
        if isinstance(raw, bool):
            continue
        text = str(raw).strip()
        if not text:
            continue
        try:
            value = float(text)
        except ValueError:
            continue
        if value != value:
            continue
        if value <= 0:
            return 0.0
        return min(max(value, 1.0), _NODE_TIMEOUT_MAX_SEC)
    code = node.code or ""
    if "repeat(" in code or VORV_SERVER_CALL in code:
        return 0.0
    default = _coerce_number(default, 0.0)
    return default if default > 0 else 0.0


class ExtensionEntries:
    """The extension tables a run reads (the engine class's), with their entries bound to the
    run's parts, or for a text entry to the engine's method of that name."""

    def __init__(self, engine, parts):
        self._engine = engine
        self.parts = parts
        cls = type(engine)
        self.builtin_blocks = cls._BUILTIN_BLOCK_HANDLERS
        self.connection_kinds = cls._CONNECTION_BLOCK_HANDLERS
        self.gate_bridges = cls._GATE_BRIDGE_HANDLERS
        self.gate_output_filters = cls._GATE_OUTPUT_FILTERS
        self.run_start_hooks = cls._RUN_START_HOOKS
        self.shutdown_hooks = cls._SHUTDOWN_HOOKS

    def bound(self, entry):
        return bind_extension(self.parts, entry, self._engine)


    def entry(self, table, key):
        entry = table.get(key) if key is not None else None
        return None if entry is None else self.bound(entry)


def build_node_plan(node, graph, router, entries, default_time_limit):
    plan = NodePlan()
    node_id = node.id
    block_type = normalize_block_type(node.block_type)
    inputs = tuple(node.inputs)
    outputs = tuple(node.outputs)
    data_inputs = logic_data_inputs(inputs)
    uses_gate = uses_logic_enable_gate(node.block_type)
    role = gate_role(node)

    plan.node = node
    plan.node_id = node_id
    plan.commented = bool(node.commented)
    plan.block_type = block_type
    plan.is_connection = block_type == BLOCK_TYPE_CONNECTION
    # equal facts of different nodes are one object, which the steps of all of them find in
    # the cache
    shared = graph.shared_facts
    inputs = shared.setdefault(inputs, inputs)
    outputs = shared.setdefault(outputs, outputs)
    plan.inputs = inputs
    plan.outputs = outputs
    plan.device_handler = entries.entry(entries.builtin_blocks, _builtin_id(node))
    # a device block that reads its enable itself executes whatever its enable
    plan.has_enable_gate = uses_gate and LOGIC_ENABLE_PORT in inputs and not (
        plan.device_handler is not None and _builtin_id(node) in BUILTINS_READING_ENABLE)
    plan.is_buffer = "enabled" in outputs
    plan.gate_role = role
    plan.rising_pairs = _rising_pairs(node, block_type, plan.has_enable_gate, plan.is_buffer,
                                      role)

    plan.connection_handler = None
    kind_handler = None
    if plan.is_connection:
        kind = connection_kind_key((node.params or {}).get("connection_type", ""))
        table = entries.connection_kinds
        plan.connection_handler = entries.entry(table, kind if kind in table
                                                else CONNECTION_KIND_ANY)
        kind_handler = plan.connection_handler or connection_kind_missing(node)
    else:
        kind_handler = plan.device_handler or device_block_missing(node)
    plan.builtins = builtin_handlers_for(node, block_type, entries.parts, kind_handler)
    plan.gate_bridge = entries.entry(entries.gate_bridges, role)
    plan.gate_output_filter = entries.entry(entries.gate_output_filters, role)

    code = node.code or ""
    plan.code = code
    plan.has_code = bool(code.strip()) and not plan.is_connection
    plan.is_vorv = VORV_SERVER_CALL in code
    plan.vorv_hint = None
    if (any(mark in (node.title or "").upper() for mark in _VORV_TITLE_MARKS)
            and not plan.is_vorv and block_type == BLOCK_TYPE_CUSTOM):
        plan.vorv_hint = _VORV_MISSING_CALL_HINT % node.title
    plan.time_limit = node_time_limit_sec(node, default_time_limit)
    # An execution of a plain node is its default behaviour alone: it never waits, and it
    # needs no context.
    plan.plain = (not plan.has_code and not plan.builtins and not plan.is_vorv
                  and plan.vorv_hint is None and plan.gate_output_filter is None)
    # An execution of block code alone starts the code within its step.
    plan.code_only = (plan.has_code and not plan.builtins and not plan.is_vorv
                      and plan.vorv_hint is None)
    plan.default_behaviour, plan.default_pass = _default_behaviour(
        node, block_type, inputs, outputs, data_inputs)

    # the links what arrives at an input is placed on; an input fed by many links keeps it
    # once for all of them (its arrivals in `input_arrivals`, its links none)
    rules = []
    input_arrivals = {}
    many_link_inputs = router.wires.many_link_inputs
    for name in inputs:
        links = graph.incoming_links(node_id, name)
        first = (links[0].source_node_id, links[0].source_port) if links else None
        link_ids = tuple(link.id for link in links)
        arrivals = many_link_inputs.get((node_id, name))
        if arrivals is not None:
            input_arrivals[name] = arrivals
            link_ids = ()
        rules.append((name, first, name == LOGIC_ENABLE_PORT and uses_gate, link_ids))
    plan.merge_rules = tuple(rules)
    input_names = frozenset(inputs)
    plan.input_names = shared.setdefault(input_names, input_names)
    if plan.rising_pairs is not None:
        plan.rising_pairs = shared.setdefault(plan.rising_pairs, plan.rising_pairs)
    if plan.default_pass is not None:
        plan.default_pass = shared.setdefault(plan.default_pass, plan.default_pass)
    plan.input_links = {name: link_ids for name, _first, _enable, link_ids in rules}
    plan.input_arrivals = input_arrivals or None
    refresh_stored_inputs(plan)
    refresh_log_flags(plan)
    router.plan_routes(plan)

    plan.finished_line = log_text(graph.log_language, "rt_node_finished", title=node.title)
    plan.chain_task_name = "orvs-chain-" + str(node_id)
    plan.code_task_name = "orvs-code-" + str(node_id)
    plan.function_code = None
    plan.shared_function = None
    plan.shared_plain = False
    plan.own = False
    plan.lock = None
    # the running execution's time limit: when it began, and the limit once it is watched
    plan.time_limit_started = None
    plan.time_limit_scope = None
    return plan
