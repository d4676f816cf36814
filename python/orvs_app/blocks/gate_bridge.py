"""Gates: blocks that pass values over a named channel instead of a wire."""
import unicodedata

from orvs_app.blocks.orv_v_bridge import is_orv_v_gate_node, is_orv_v_node
from orvs_app.models.text import is_ascii_digits, text_form

GATE_ROLE = "gate"
GATE_ROLE_IN = "gate_in"
GATE_ROLE_OUT = "gate_out"
GATE_ROLES = (GATE_ROLE, GATE_ROLE_IN, GATE_ROLE_OUT)

_PARTNER_ROLE = {GATE_ROLE: GATE_ROLE, GATE_ROLE_IN: GATE_ROLE_OUT, GATE_ROLE_OUT: GATE_ROLE_IN}
_ENABLE_PORT = "enable"


def _param_text(node, key):
    params = node.params if isinstance(node.params, dict) else {}
    value = params.get(key)
    return "" if value is None else text_form(value)


def gate_role(node):
    role = _param_text(node, "gate_role").strip().lower()
    if role in GATE_ROLES:
        return role
    source = (node.library_source_id or "").strip().casefold()
    if source in GATE_ROLES:
        return source
    return None


def gate_link_name(node):
    return _param_text(node, "link_name").strip()


def gate_link_match_key(text):
    text = ("" if text is None else text_form(text)).strip()
    if not text:
        return ""
    text = unicodedata.normalize("NFC", text)
    return " ".join(text.split()).casefold()


def node_gate_link_key(node):
    return gate_link_match_key(_param_text(node, "link_name"))


def editor_hidden_gate_param_keys(node):
    keys = set()
    if gate_role(node) is not None:
        keys.add("gate_role")
    if is_orv_v_node(node):
        keys.update(("default_link_id", "port"))
    if is_orv_v_gate_node(node):
        keys.add("_builtin")
    return keys


def is_gate_output_spacer(port):
    return not (port if isinstance(port, str) else "").strip()


def gate_data_output_ports(outputs):
    return [port for port in outputs if not is_gate_output_spacer(port)]


def universal_gate_row_port_pairs(inputs, outputs):
    pairs = []
    for port, out_port in zip(inputs, outputs):
        if port == _ENABLE_PORT or is_gate_output_spacer(out_port):
            continue
        pairs.append((port, out_port))
    return pairs


def universal_gate_port_pairs(inputs, outputs):
    """Pairs by number (in_N with out_N); by row when no input pairs by number."""
    available = set(outputs)
    pairs = []
    for port in inputs:
        if port == _ENABLE_PORT or not port.startswith("in_"):
            continue
        digits = port[len("in_"):]
        if is_ascii_digits(digits) and "out_" + digits in available:
            pairs.append((port, "out_" + digits))
    if pairs:
        return pairs
    return universal_gate_row_port_pairs(inputs, outputs)


def gate_partner_node_ids(project, node_ids):
    by_id = {}
    for node in project.nodes:
        by_id.setdefault(node.id, node)
    partners = set()
    for node_id in node_ids:
        node = by_id.get(node_id)
        if node is None:
            continue
        role = gate_role(node)
        key = node_gate_link_key(node)
        if role is None or not key:
            continue
        wanted = _PARTNER_ROLE[role]
        for other in project.nodes:
            if other.id == node_id:
                continue
            if gate_role(other) == wanted and node_gate_link_key(other) == key:
                partners.add(other.id)
    return partners


def gate_bridge_extra_reachable(nodes_by_id, reachable):
    in_keys = set()
    universal_keys = set()
    for node_id in reachable:
        node = nodes_by_id.get(node_id)
        if node is None:
            continue
        key = node_gate_link_key(node)
        if not key:
            continue
        role = gate_role(node)
        if role == GATE_ROLE_IN:
            in_keys.add(key)
        elif role == GATE_ROLE:
            universal_keys.add(key)
    if not in_keys and not universal_keys:
        return set()
    extra = set()
    for node_id, node in nodes_by_id.items():
        if node_id in reachable:
            continue
        key = node_gate_link_key(node)
        if not key:
            continue
        role = gate_role(node)
        received_by_name = role == GATE_ROLE_OUT and key in in_keys
        if received_by_name or (role == GATE_ROLE and key in universal_keys):
            extra.add(node_id)
    return extra
