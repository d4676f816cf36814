"""The built-in part of a node execution: an ordered table of rules, each an `async def`
handler(parts, ctx) with the test that decides whether it applies to a block; `parts` are the
run's parts (runtime_extensions.RunParts).

The engine walks the table once per block when it builds the run's plan and keeps the handlers
that apply; an execution then awaits them in order. A rule marked as ending the built-in part
is the last one taken for a block it applies to. The connection and device rules have no handler
here: theirs is the block kind's own, from the extension tables. The title tests are plain
substring tests of the lower-case title, so "log" also matches "logic" or "catalog".
"""
from __future__ import annotations

import collections
import functools

from orvs_app.blocks.enable import logic_data_inputs, module_boundary_port_pairs
from orvs_app.blocks.module_boundary import (
    MODULE_ROLE_INPUTS,
    MODULE_ROLE_OUTPUTS,
    is_module_boundary_node,
    module_role,
)
from orvs_app.blocks.types import BLOCK_TYPE_CONNECTION, BLOCK_TYPE_INIT
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_extensions import BUILTIN_BLOCK_IDS, connection_kind_key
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


async def _module_boundary(parts, ctx):
    if module_role(ctx.node) in (MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS):
        apply_module_boundary_passthrough(parts.graph.logger, ctx)


def _missing_kind_handler(message):
    async def missing(ctx):
        raise RuntimeError(message)
    return missing


def connection_kind_missing(node):
    kind = connection_kind_key((node.params or {}).get("connection_type", ""))
    return _missing_kind_handler("блок соединения типа %r недоступен в этом движке" % kind)


def device_block_missing(node):
    return _missing_kind_handler("встроенный блок %s недоступен в этом движке"
                                 % _builtin_id(node))


async def _delay(parts, ctx):
    params = ctx.node.params or {}
    if "seconds" in params:
        seconds = _coerce_number(params.get("seconds"), 0.2)
    else:
        seconds = _coerce_number(_first_param(params, 0.2), 0.2)
    parts.graph.log_i18n("rt_delay", title=ctx.node.title or "", delay=seconds)
    await parts.scheduler.sleep_interruptible(max(seconds, 0.0))


async def _log(parts, ctx):
    parts.graph.logger("[%s] LOG %s" % (ctx.node.title or "", dict(ctx.inputs)),
                       LogCategory.SYSTEM)


def _variable_name(node):
    return str((node.params or {}).get("name", "var"))


async def _set_variable(parts, ctx):
    node = ctx.node
    data_inputs = logic_data_inputs(node.inputs)
    name = _variable_name(node)
    value = ctx.inputs.get(data_inputs[0]) if data_inputs else None
    ctx.variables[name] = value
    parts.graph.log_i18n("rt_var_set", title=node.title or "", name=name)
    if node.outputs:
        ctx.outputs[node.outputs[0]] = value


async def _get_variable(parts, ctx):
    node = ctx.node
    name = _variable_name(node)
    value = ctx.variables.get(name)
    parts.graph.log_i18n("rt_var_read", title=node.title or "", name=name)
    if node.outputs:
        ctx.outputs[node.outputs[0]] = value


async def _compare_block(parts, ctx):
    node = ctx.node
    data_inputs = logic_data_inputs(node.inputs)
    left = ctx.inputs.get(data_inputs[0]) if len(data_inputs) > 0 else None
    right = ctx.inputs.get(data_inputs[1]) if len(data_inputs) > 1 else None
    op = str((node.params or {}).get("op", "==")).strip()
    result = compare_values(left, right, op)
    if node.outputs:
        ctx.outputs[node.outputs[0]] = result
    parts.graph.logger("[%s] Compare: %s %s %s -> %s"
                       % (node.title or "", left, op, right, result), LogCategory.SYSTEM)


async def _if_else(parts, ctx):
    node = ctx.node
    data_inputs = logic_data_inputs(node.inputs)
    condition = _coerce_bool(ctx.inputs.get(data_inputs[0])) if data_inputs else False
    if node.outputs:
        ctx.outputs[node.outputs[0]] = condition
    if len(node.outputs) > 1:
        ctx.outputs[node.outputs[1]] = not condition
    parts.graph.logger("[%s] If/Else condition -> %s" % (node.title or "", condition),
                       LogCategory.SYSTEM)


async def _init_outputs(parts, ctx):
    for name in ctx.node.outputs:
        ctx.outputs[name] = 1


def apply_module_boundary_passthrough(logger, ctx):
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
            logger("[%s] OUT %s = %s ← %s"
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
                None, True),
    BuiltinRule("device block", lambda node, block_type: _builtin_id(node) in BUILTIN_BLOCK_IDS,
                None, True),
    BuiltinRule("delay", _title_has("delay"), _delay, False),
    BuiltinRule("log", _title_has("log"), _log, False),
    BuiltinRule("set variable", _title_has("set variable", "set_variable"), _set_variable, False),
    BuiltinRule("get variable", _title_has("get variable", "get_variable"), _get_variable, False),
    BuiltinRule("compare", _title_has("compare"), _compare_block, False),
    BuiltinRule("if/else", _title_has("if/else", "if_else"), _if_else, False),
    BuiltinRule("init", lambda node, block_type: block_type == BLOCK_TYPE_INIT,
                _init_outputs, False),
)


def builtin_handlers_for(node, block_type, parts, kind_handler):
    """The handlers of the built-in part of `node`, in dispatch order, each an `async fn(ctx)`;
    `kind_handler` gives the block kind's own for the connection and device rules."""
    handlers = []
    for rule in BUILTIN_DISPATCH:
        if rule.applies(node, block_type):
            if rule.handler is None:
                handlers.append(kind_handler)
            else:
                handlers.append(functools.partial(rule.handler, parts))
            if rule.ends:
                break
    return tuple(handlers)
