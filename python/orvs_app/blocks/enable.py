"""The fixed first input `enable` and the pairing of data inputs with outputs."""
import dataclasses

from orvs_app.blocks.module_boundary import (
    is_module_inputs_node,
    is_module_outputs_node,
    module_skips_logic_enable,
)
from orvs_app.blocks.types import (
    BLOCK_TYPE_CUSTOM,
    BLOCK_TYPE_LOGIC,
    BLOCK_TYPE_MODULE,
    normalize_block_type,
)
from orvs_app.core.port_types import PORT_TYPE_ANY
from orvs_app.models.project import _coerce_port_log_flag

LOGIC_ENABLE_PORT = "enable"
LOGIC_ENABLE_PORT_TYPE = "Int"

_ENABLE_TYPES = frozenset((BLOCK_TYPE_LOGIC, BLOCK_TYPE_CUSTOM, BLOCK_TYPE_MODULE))
_OFF_TEXTS = frozenset(("", "0", "no", "off", "false"))
_ONE_TEXTS = frozenset(("1", "on", "yes", "true"))


def uses_logic_enable_gate(block_type):
    return normalize_block_type(block_type) in _ENABLE_TYPES


def _rebuilt_port_maps(node, inputs):
    aliases = node.alias_inputs if isinstance(node.alias_inputs, dict) else {}
    flags = node.log_inputs if isinstance(node.log_inputs, dict) else {}
    types = node.input_types if isinstance(node.input_types, dict) else {}
    return {
        "alias_inputs": {port: aliases.get(port, "") for port in inputs},
        "log_inputs": {port: _coerce_port_log_flag(flags.get(port, False)) for port in inputs},
        "input_types": {port: types.get(port, PORT_TYPE_ANY) for port in inputs},
        "store_in_db": [port for port in node.store_in_db if port != LOGIC_ENABLE_PORT],
    }


def ensure_logic_enable_input(node, store=None):
    if not uses_logic_enable_gate(node.block_type):
        return node
    others = [port for port in node.inputs if port != LOGIC_ENABLE_PORT]
    if module_skips_logic_enable(node, store):
        if LOGIC_ENABLE_PORT not in node.inputs:
            return node
        return dataclasses.replace(node, inputs=others, **_rebuilt_port_maps(node, others))
    inputs = [LOGIC_ENABLE_PORT] + others
    fields = _rebuilt_port_maps(node, inputs)
    fields["input_types"][LOGIC_ENABLE_PORT] = LOGIC_ENABLE_PORT_TYPE
    return dataclasses.replace(node, inputs=inputs, **fields)


def logic_enable_on(value):
    if value is None:
        return True
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0
    if isinstance(value, str):
        return value.strip().lower() not in _OFF_TEXTS
    return bool(value)


def logic_port_is_one(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value == 1
    if isinstance(value, str):
        return value.strip().lower() in _ONE_TEXTS
    return False


def logic_data_inputs(inputs):
    inputs = list(inputs)
    if inputs and inputs[0] == LOGIC_ENABLE_PORT:
        return inputs[1:]
    return inputs


def logic_input_output_port_pairs(inputs, outputs):
    data_inputs = logic_data_inputs(inputs)
    data_outputs = [port for port in outputs if isinstance(port, str) and port.strip()]
    input_done = [False] * len(data_inputs)
    output_done = [False] * len(data_outputs)
    by_name = []
    for index, port in enumerate(data_inputs):
        if not port.startswith("in_"):
            continue
        wanted = "out_" + port[len("in_"):]
        for out_index, out_port in enumerate(data_outputs):
            if out_port == wanted and not output_done[out_index]:
                by_name.append((port, out_port))
                input_done[index] = output_done[out_index] = True
                break
    rest_inputs = [port for index, port in enumerate(data_inputs) if not input_done[index]]
    rest_outputs = [port for index, port in enumerate(data_outputs) if not output_done[index]]
    return by_name + list(zip(rest_inputs, rest_outputs))


def module_boundary_port_pairs(node):
    if is_module_inputs_node(node) or is_module_outputs_node(node):
        return logic_input_output_port_pairs(node.inputs, node.outputs)
    return []
