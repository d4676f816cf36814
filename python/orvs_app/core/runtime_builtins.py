"""The built-in part of a node execution: an ordered table of rules, each an `async def`
handler(runtime, ctx) with the test that decides whether it applies to a block.

The engine walks the table once per block when it builds the run's plan and keeps the handlers
that apply; an execution then awaits them in order. A rule marked as ending the built-in part
is the last one taken for a block it applies to. The title tests are plain substring tests of
the lower-case title, so "log" also matches "logic" or "catalog".
"""
from __future__ import annotations

import collections

from orvs_app.blocks.enable import logic_data_inputs, module_boundary_port_pairs
from orvs_app.blocks.module_boundary import (
    MODULE_ROLE_INPUTS,
    MODULE_ROLE_OUTPUTS,
    is_module_boundary_node,
    module_role,
)
from orvs_app.blocks.types import BLOCK_TYPE_CONNECTION, BLOCK_TYPE_INIT
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_extensions import BUILTIN_BLOCK_IDS
from orvs_app.core.runtime_values import (
    _coerce_bool,
    _coerce_number,
    _first_param,
    _link_payload_dispatchable,
    _port_log_literal,
)

BuiltinRule = collections.namedtuple("BuiltinRule", "name applies handler ends")


def _builtin_id(node):
    return str((node.params or {}).get("_builtin", "")).strip()


def _title_has(*marks):
    def applies(node, block_type):
        lowered = (node.title or "").lower()
        return any(mark in lowered for mark in marks)
    return applies


async def _module_boundary(runtime, ctx):
    if module_role(ctx.node) in (MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS):
        apply_module_boundary_passthrough(runtime, ctx)


async def _connection_block(runtime, ctx):
    await runtime.execute_connection_block(ctx)


async def _device_block(runtime, ctx):
    builtin_id = _builtin_id(ctx.node)
    handler = runtime.plan_of(ctx.node).device_handler
    if handler is None:
        raise RuntimeError("встроенный блок %s недоступен в этом движке" % builtin_id)
    await handler(ctx)


async def _delay(runtime, ctx):
    params = ctx.node.params or {}
    if "seconds" in params:
        seconds = _coerce_number(params.get("seconds"), 0.2)
    else:
        seconds = _coerce_number(_first_param(params, 0.2), 0.2)
    runtime.log_i18n("rt_delay", title=ctx.node.title or "", delay=seconds)
    await runtime.sleep_interruptible(max(seconds, 0.0))


async def _log(runtime, ctx):
    runtime.logger("[%s] LOG %s" % (ctx.node.title or "", dict(ctx.inputs)), LogCategory.SYSTEM)


def _variable_name(node):
    return str((node.params or {}).get("name", "var"))


async def _set_variable(runtime, ctx):
    node = ctx.node
    data_inputs = logic_data_inputs(node.inputs)
    name = _variable_name(node)
    value = ctx.inputs.get(data_inputs[0]) if data_inputs else None
    ctx.variables[name] = value
    runtime.log_i18n("rt_var_set", title=node.title or "", name=name)
    if node.outputs:
        ctx.outputs[node.outputs[0]] = value


async def _get_variable(runtime, ctx):
    node = ctx.node
    name = _variable_name(node)
    value = ctx.variables.get(name)
    runtime.log_i18n("rt_var_read", title=node.title or "", name=name)
    if node.outputs:
        ctx.outputs[node.outputs[0]] = value


async def _compare_block(runtime, ctx):
    node = ctx.node
    data_inputs = logic_data_inputs(node.inputs)
    left = ctx.inputs.get(data_inputs[0]) if len(data_inputs) > 0 else None
    right = ctx.inputs.get(data_inputs[1]) if len(data_inputs) > 1 else None
    op = str((node.params or {}).get("op", "==")).strip()
    result = compare_values(left, right, op)
    if node.outputs:
        ctx.outputs[node.outputs[0]] = result
    runtime.logger("[%s] Compare: %s %s %s -> %s" % (node.title or "", left, op, right, result),
                   LogCategory.SYSTEM)


async def _if_else(runtime, ctx):
    node = ctx.node
    data_inputs = logic_data_inputs(node.inputs)
    condition = _coerce_bool(ctx.inputs.get(data_inputs[0])) if data_inputs else False
    if node.outputs:
        ctx.outputs[node.outputs[0]] = condition
    if len(node.outputs) > 1:
        ctx.outputs[node.outputs[1]] = not condition
    runtime.logger("[%s] If/Else condition -> %s" % (node.title or "", condition),
                   LogCategory.SYSTEM)


async def _init_outputs(runtime, ctx):
    for name in ctx.node.outputs:
        ctx.outputs[name] = 1


def apply_module_boundary_passthrough(runtime, ctx):
    """A module inputs or outputs block passes each input that arrived directly with this step
    and holds a dispatchable value to its paired output."""
    node = ctx.node
    direct = ctx.state.get("_direct_input_ports") or set()
    for input_name, output_name in module_boundary_port_pairs(node):
        if input_name not in direct:
            continue
        value = ctx.inputs.get(input_name)
        if not _link_payload_dispatchable(value):
            continue
        ctx.outputs[output_name] = value
        if (node.log_outputs or {}).get(output_name):
            runtime.logger("[%s] OUT %s = %s ← %s"
                           % (node.title, output_name, _port_log_literal(value), input_name),
                           LogCategory.USER_PORTS)


def compare_values(left, right, op):
    if op == "==":
        return left == right
    if op == "!=":
        return left != right
    if op in (">", "<", ">=", "<="):
        a, b = _coerce_number(left, 0.0), _coerce_number(right, 0.0)
        if op == ">":
            return a > b
        if op == "<":
            return a < b
        if op == ">=":
            return a >= b
        return a <= b
    return left == right


BUILTIN_DISPATCH = (
    BuiltinRule("module boundary", lambda node, block_type: is_module_boundary_node(node),
                _module_boundary, True),
    BuiltinRule("connection", lambda node, block_type: block_type == BLOCK_TYPE_CONNECTION,
                _connection_block, True),
    BuiltinRule("device block", lambda node, block_type: _builtin_id(node) in BUILTIN_BLOCK_IDS,
                _device_block, True),
    BuiltinRule("delay", _title_has("delay"), _delay, False),
    BuiltinRule("log", _title_has("log"), _log, False),
    BuiltinRule("set variable", _title_has("set variable", "set_variable"), _set_variable, False),
    BuiltinRule("get variable", _title_has("get variable", "get_variable"), _get_variable, False),
    BuiltinRule("compare", _title_has("compare"), _compare_block, False),
    BuiltinRule("if/else", _title_has("if/else", "if_else"), _if_else, False),
    BuiltinRule("init", lambda node, block_type: block_type == BLOCK_TYPE_INIT,
                _init_outputs, False),
)


def builtin_handlers_for(node, block_type):
    """The handlers of the built-in part of `node`, in dispatch order."""
    handlers = []
    for rule in BUILTIN_DISPATCH:
        if rule.applies(node, block_type):
            handlers.append(rule.handler)
            if rule.ends:
                break
    return tuple(handlers)
