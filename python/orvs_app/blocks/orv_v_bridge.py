"""Virtual-panel bridge: panel ids, listen ports, panel gates and their bindings."""
import json
import math
import re

from orvs_app.blocks.enable import logic_enable_on
from orvs_app.models.text import is_ascii_digits, strip_leading_zeros, text_form

BUILTIN_ORV_V_GATE = "orv_v_gate"
ORV_V_CONNECTION_TYPE = "vorv_websocket_server"
GATE_PANEL_BIND_PORT = "panel_id"
ORV_V_PORT_BASE = 9000
ORV_V_PORT_MAX = 65535
DEFAULT_PANEL_ID = "1"
ORV_V_GATE_PANEL_BINDINGS_KEY = "orv_v_gate_panel_bindings"
ORV_V_GATE_FANOUT_SUFFIXES_KEY = "_orv_v_gate_fanout_suffixes"

# A decimal number written with ASCII digits only: sign, digits with an optional point, exponent.
_DECIMAL_RE = re.compile(r"([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?")


def _param(node, key, default=None):
    params = node.params if isinstance(node.params, dict) else {}
    return params.get(key, default)


def is_orv_v_node(node):
    value = _param(node, "connection_type")
    return value is not None and text_form(value).strip().lower() == ORV_V_CONNECTION_TYPE


def is_orv_v_gate_node(node):
    value = _param(node, "_builtin")
    return value is not None and text_form(value).strip() == BUILTIN_ORV_V_GATE


def _positive_integer_part(text):
    """The integer part (toward zero) of a decimal text as a plain integer text when it is at
    least 1; "" when it is below 1; None when the text is no finite decimal number."""
    match = _DECIMAL_RE.fullmatch(text)
    if match is None:
        return None
    sign, whole, fraction, exponent = match.groups()
    fraction = fraction or ""
    if whole == "" and fraction == "":
        return None
    try:
        if not math.isfinite(float(text)):
            return None
    except (OverflowError, ValueError):
        return None
    digits = whole + fraction
    significant = digits.lstrip("0")
    if sign == "-" or significant == "":
        return ""
    if exponent is not None and len(exponent.lstrip("+-").lstrip("0")) > 6:
        # Finite with such an exponent: the magnitude is far below 1.
        return ""
    point = len(whole) + (int(exponent) if exponent is not None else 0)
    point -= len(digits) - len(significant)
    if point <= 0:
        return ""
    if point <= len(significant):
        return significant[:point]
    return significant + "0" * (point - len(significant))


def normalize_panel_id(value, default=DEFAULT_PANEL_ID):
    text = "" if value is None else text_form(value)
    part = _positive_integer_part(text.strip())
    if part is None:
        return default
    return part if part else DEFAULT_PANEL_ID


def node_panel_id(node):
    return normalize_panel_id(_param(node, "panel_id", DEFAULT_PANEL_ID))


def orv_v_listen_port(panel_id, default_panel=1):
    default = normalize_panel_id(default_panel)
    panel = normalize_panel_id(panel_id, default)
    if len(panel) > 6:
        return ORV_V_PORT_MAX
    return min(ORV_V_PORT_BASE + int(panel), ORV_V_PORT_MAX)


def _reject_constant(name):
    raise ValueError(name)


def _command_flag(value):
    # The enable truth rule, except that null switches off.
    return value is not None and logic_enable_on(value)


def parse_gate_panel_bind_command(value):
    if value is None:
        return None
    if isinstance(value, str):
        text = value.strip()
        if not text:
            return None
        try:
            value = json.loads(text, parse_constant=_reject_constant)
        except (ValueError, RecursionError):
            return None
    if not isinstance(value, dict):
        return None
    panel = value.get("panel_id")
    if panel is None:
        return None
    return normalize_panel_id(panel), _command_flag(value.get("status", "1"))


def gate_runtime_panel_bindings(state):
    entry = state.get(ORV_V_GATE_PANEL_BINDINGS_KEY) if isinstance(state, dict) else None
    if not isinstance(entry, dict):
        return {}
    bindings = {}
    for panel, flag in entry.items():
        bindings[normalize_panel_id(panel)] = bool(flag)
    return bindings


def gate_active_panel_ids(gate, state):
    own = node_panel_id(gate)
    active = {own}
    for panel, flag in gate_runtime_panel_bindings(state).items():
        if panel == own:
            continue
        if flag:
            active.add(panel)
        else:
            active.discard(panel)
    return active


def gate_routes_to_panel(gate, panel_id, state):
    return normalize_panel_id(panel_id) in gate_active_panel_ids(gate, state)


def apply_gate_panel_bind_command(gate, state, value):
    command = parse_gate_panel_bind_command(value)
    if command is None or not isinstance(state, dict):
        return False
    panel, connect = command
    if not connect and panel == node_panel_id(gate):
        return False
    bindings = gate_runtime_panel_bindings(state)
    if panel in bindings and bindings[panel] == connect:
        return False
    bindings[panel] = connect
    state[ORV_V_GATE_PANEL_BINDINGS_KEY] = bindings
    return True


def io_port_suffix(port):
    if not isinstance(port, str):
        return None
    if port.startswith("in_"):
        rest = port[len("in_"):]
    elif port.startswith("out_"):
        rest = port[len("out_"):]
    else:
        return None
    if not rest:
        return None
    return strip_leading_zeros(rest) if is_ascii_digits(rest) else rest


def virtual_in_port(suffix):
    return "in_" + suffix


def virtual_out_port(suffix):
    return "out_" + suffix


def orv_v_nodes_for_panel(project, panel_id):
    panel = normalize_panel_id(panel_id)
    return [node for node in project.nodes if is_orv_v_node(node) and node_panel_id(node) == panel]


def orv_v_gate_nodes_for_panel(project, panel_id):
    panel = normalize_panel_id(panel_id)
    return [
        node for node in project.nodes if is_orv_v_gate_node(node) and node_panel_id(node) == panel
    ]


def collect_gate_link_suffixes_for_panel(project, panel_id, states=None):
    panel = normalize_panel_id(panel_id)
    suffixes = set()
    for node in project.nodes:
        if not is_orv_v_gate_node(node):
            continue
        state = states.get(node.id) if isinstance(states, dict) else None
        if not gate_routes_to_panel(node, panel, state):
            continue
        for port in list(node.inputs) + list(node.outputs):
            if port == GATE_PANEL_BIND_PORT:
                continue
            suffix = io_port_suffix(port)
            if suffix:
                suffixes.add(suffix)
    return suffixes
