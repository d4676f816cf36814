"""Walks every shared case table in tests/fixtures/cases and checks each case against the engine
package. The same tables run against the desktop side, so both follow one set of rules."""
import json
import os
import pathlib

import pytest

from orvs_app.blocks import enable, gate_bridge, module_boundary, orv_v_bridge, types
from orvs_app.blocks.module_boundary import ModuleStore
from orvs_app.core import connection_kinds, entry_nodes, port_types, runtime_child, runtime_log_i18n
from orvs_app.models import limits
from orvs_app.models import project as project_model
from orvs_app.models import text as text_rules
from orvs_app.models.project import Link, ModelError, Node, Project, ReadWarning, WriteLimitError

CASES_DIR = pathlib.Path(
    os.environ.get("ORVS_FIXTURES_DIR", pathlib.Path(__file__).resolve().parents[1] / "fixtures")
) / "cases"


class NamedModuleStore(ModuleStore):
    """A store that holds modules of the given names and nothing else."""

    def __init__(self, names):
        self.names = list(names)

    def list_saved_module_names(self):
        return sorted(set(self.names), key=str.lower)

    def name_exists_in_module_store(self, name):
        return isinstance(name, str) and name.strip() != "" and name.strip() in self.names


def _node(value):
    return Node.from_dict(value)


def _project(value):
    return Project.from_dict(value)


def _plain(value):
    return value


def _set(value):
    return set(value)


def _node_map(value):
    return {key: Node.from_dict(item) for key, item in value.items()}


def _read_with_warnings(data):
    warnings = []
    project = Project.from_dict(data, warnings)
    return {"project": project, "warnings": warnings}


def _status_value_connected(source, wire):
    # The value as Python source: the engine sends it in the table's wire form, and Python's own
    # int() says what the window shows for it.
    value = eval(source, {"__builtins__": {}, "float": float, "set": set})
    assert runtime_child.wire_value(value) == wire
    if value is None:
        return False
    try:
        return int(value) != 0
    except (TypeError, ValueError, OverflowError):
        return bool(value)


def _status_output_name(node):
    # As the engine asks it: for the kind the block runs as.
    return connection_kinds.connection_status_output_name(
        node, connection_kinds.connection_kind_for_node(node).name)


def _written(project):
    # Whether the writer takes the project; what it writes must read again.
    try:
        text = project_model.project_to_json_text(project)
    except WriteLimitError:
        return False
    project_model.project_from_json_text(text)
    return True


def _nested(levels, container):
    # `levels` containers one inside the other, the outermost an object.
    value = 0
    for _ in range(levels - 1):
        value = [value] if container == "array" else {"k": value}
    return {"k": value}


def _written_with_field(field, levels, container):
    value = _nested(levels, container)
    if field == "meta":
        return _written(Project(meta=value))
    return _written(Project(nodes=[Node(id="n1", **{field: value})]))


def _written_with_coordinate(axis, number):
    return _written(Project(nodes=[Node(id="n1", **{axis: float(number)})]))


def _written_with_count(what, count):
    if what == "annotations":
        return _written(Project(meta={limits.ANNOTATIONS_META_KEY: [{}] * count}))
    assert what == "meta keys"
    return _written(Project(meta={"k%d" % i: 0 for i in range(count)}))


def _apply_bind_command(gate, state, value):
    # The command changes the caller's state map: the result is the flag and the map after it.
    changed = orv_v_bridge.apply_gate_panel_bind_command(gate, state, value)
    return [changed, state]


# fn name -> (callable, converters of the positional arguments, takes a store keyword)
REGISTRY = {
    "Project.from_dict": (Project.from_dict, [_plain], False),
    "Project.from_dict with warnings": (_read_with_warnings, [_plain], False),
    "Node.from_dict": (Node.from_dict, [_plain], False),
    "Link.from_dict": (Link.from_dict, [_plain], False),
    "project_from_json_text": (project_model.project_from_json_text, [_plain], False),
    "_coerce_port_log_flag": (project_model._coerce_port_log_flag, [_plain], False),
    "migrate_legacy_node": (project_model.migrate_legacy_node, [_node], False),
    "normalize_block_type": (types.normalize_block_type, [_plain], False),
    "infer_block_type_from_name": (types.infer_block_type_from_name, [_plain], False),
    "is_known_block_type": (types.is_known_block_type, [_plain], False),
    "block_type_label": (types.block_type_label, [_plain], False),
    "unique_name": (types.unique_name, [_plain, _plain], False),
    "next_copy_block_title": (types.next_copy_block_title, [_plain, _plain], False),
    "resolve_block_title": (types.resolve_block_title, [_plain, _plain], False),
    "normalize_input_port_name": (types.normalize_input_port_name, [_plain], False),
    "normalize_output_port_name": (types.normalize_output_port_name, [_plain], False),
    "default_port_alias": (types.default_port_alias, [_plain], False),
    "effective_alias": (types.effective_alias, [_plain, _plain], False),
    "port_display_label": (types.port_display_label, [_plain, _plain], False),
    "types_compatible": (port_types.types_compatible, [_plain, _plain], False),
    "uses_logic_enable_gate": (enable.uses_logic_enable_gate, [_plain], False),
    "ensure_logic_enable_input": (enable.ensure_logic_enable_input, [_node], True),
    "logic_enable_on": (enable.logic_enable_on, [_plain], False),
    "logic_port_is_one": (enable.logic_port_is_one, [_plain], False),
    "logic_data_inputs": (enable.logic_data_inputs, [_plain], False),
    "logic_input_output_port_pairs": (
        enable.logic_input_output_port_pairs, [_plain, _plain], False),
    "module_boundary_port_pairs": (enable.module_boundary_port_pairs, [_node], False),
    "module_role": (module_boundary.module_role, [_node], False),
    "is_module_boundary_node": (module_boundary.is_module_boundary_node, [_node], False),
    "is_module_inputs_node": (module_boundary.is_module_inputs_node, [_node], False),
    "is_module_outputs_node": (module_boundary.is_module_outputs_node, [_node], False),
    "is_module_params_node": (module_boundary.is_module_params_node, [_node], False),
    "module_inputs_uses_output_spacer": (
        module_boundary.module_inputs_uses_output_spacer, [_node], False),
    "editor_hidden_module_param_keys": (
        module_boundary.editor_hidden_module_param_keys, [_node], False),
    "module_skips_logic_enable": (module_boundary.module_skips_logic_enable, [_node], True),
    "resolve_module_name": (module_boundary.resolve_module_name, [_node], True),
    "is_module_instance_node": (module_boundary.is_module_instance_node, [_node], True),
    "module_runtime_map_from_meta": (module_boundary.module_runtime_map_from_meta, [_plain], False),
    "resolve_module_runtime_node_id": (
        module_boundary.resolve_module_runtime_node_id, [_plain, _plain, _plain], False),
    "gate_role": (gate_bridge.gate_role, [_node], False),
    "gate_link_name": (gate_bridge.gate_link_name, [_node], False),
    "gate_link_match_key": (gate_bridge.gate_link_match_key, [_plain], False),
    "node_gate_link_key": (gate_bridge.node_gate_link_key, [_node], False),
    "editor_hidden_gate_param_keys": (gate_bridge.editor_hidden_gate_param_keys, [_node], False),
    "is_gate_output_spacer": (gate_bridge.is_gate_output_spacer, [_plain], False),
    "gate_data_output_ports": (gate_bridge.gate_data_output_ports, [_plain], False),
    "universal_gate_port_pairs": (gate_bridge.universal_gate_port_pairs, [_plain, _plain], False),
    "universal_gate_row_port_pairs": (
        gate_bridge.universal_gate_row_port_pairs, [_plain, _plain], False),
    "gate_partner_node_ids": (gate_bridge.gate_partner_node_ids, [_project, _set], False),
    "gate_bridge_extra_reachable": (
        gate_bridge.gate_bridge_extra_reachable, [_node_map, _set], False),
    "is_orv_v_node": (orv_v_bridge.is_orv_v_node, [_node], False),
    "is_orv_v_gate_node": (orv_v_bridge.is_orv_v_gate_node, [_node], False),
    "normalize_panel_id": (orv_v_bridge.normalize_panel_id, [_plain, _plain], False),
    "node_panel_id": (orv_v_bridge.node_panel_id, [_node], False),
    "orv_v_listen_port": (orv_v_bridge.orv_v_listen_port, [_plain, _plain], False),
    "parse_gate_panel_bind_command": (
        orv_v_bridge.parse_gate_panel_bind_command, [_plain], False),
    "gate_runtime_panel_bindings": (orv_v_bridge.gate_runtime_panel_bindings, [_plain], False),
    "gate_active_panel_ids": (orv_v_bridge.gate_active_panel_ids, [_node, _plain], False),
    "gate_routes_to_panel": (orv_v_bridge.gate_routes_to_panel, [_node, _plain, _plain], False),
    "apply_gate_panel_bind_command": (_apply_bind_command, [_node, _plain, _plain], False),
    "io_port_suffix": (orv_v_bridge.io_port_suffix, [_plain], False),
    "virtual_in_port": (orv_v_bridge.virtual_in_port, [_plain], False),
    "virtual_out_port": (orv_v_bridge.virtual_out_port, [_plain], False),
    "orv_v_nodes_for_panel": (orv_v_bridge.orv_v_nodes_for_panel, [_project, _plain], False),
    "orv_v_gate_nodes_for_panel": (
        orv_v_bridge.orv_v_gate_nodes_for_panel, [_project, _plain], False),
    "collect_gate_link_suffixes_for_panel": (
        orv_v_bridge.collect_gate_link_suffixes_for_panel, [_project, _plain, _plain], False),
    "find_entry_node_ids": (entry_nodes.find_entry_node_ids, [_project, _plain], True),
    "translate_runtime_log": (runtime_log_i18n.translate_runtime_log, [_plain, _plain], False),
    "connection_status_output_name": (_status_output_name, [_node], False),
    "connection_kind_for_node": (
        lambda node: connection_kinds.connection_kind_for_node(node).name, [_node], False),
    "status_value_connected": (_status_value_connected, [_plain, _plain], False),
    "text_form": (text_rules.text_form, [_plain], False),
    "is_ascii_digits": (text_rules.is_ascii_digits, [_plain], False),
    "json_value_count": (project_model.json_value_count, [_plain], False),
    "written with a field nested": (_written_with_field, [_plain, _plain, _plain], False),
    "written with a coordinate": (_written_with_coordinate, [_plain, _plain], False),
    "written with a count": (_written_with_count, [_plain, _plain], False),
}


def to_json_form(value):
    if isinstance(value, (Node, Link, Project, ReadWarning)):
        return value.to_dict()
    if isinstance(value, (set, frozenset)):
        return sorted(to_json_form(item) for item in value)
    if isinstance(value, (list, tuple)):
        return [to_json_form(item) for item in value]
    if isinstance(value, dict):
        return {key: to_json_form(item) for key, item in value.items()}
    return value


def _dump(value):
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def _load_cases():
    params = []
    for path in sorted(CASES_DIR.glob("*.json")):
        with path.open(encoding="utf-8") as handle:
            table = json.load(handle)
        for index, entry in enumerate(table["cases"]):
            case_id = "%s[%d] %s" % (path.stem, index, entry.get("name", ""))
            params.append(pytest.param(entry, id=case_id))
    return params


CASES = _load_cases()


def test_every_table_has_cases():
    tables = {param.id.split("[")[0] for param in CASES}
    assert len(tables) >= 1
    assert all(param.values[0].get("name") for param in CASES)


@pytest.mark.parametrize("entry", CASES)
def test_case(entry):
    fn_name = entry["fn"]
    assert fn_name in REGISTRY, "unknown fn %r" % fn_name
    function, converters, takes_store = REGISTRY[fn_name]
    raw_args = entry["args"]
    assert len(raw_args) <= len(converters), "too many arguments for %s" % fn_name
    args = [convert(arg) for convert, arg in zip(converters, raw_args)]
    kwargs = {}
    if "store" in entry:
        assert takes_store, "%s takes no store" % fn_name
        kwargs["store"] = NamedModuleStore(entry["store"])
    expect = entry["expect"]
    if isinstance(expect, dict) and list(expect) == ["error"]:
        with pytest.raises((ModelError, ValueError, TypeError)):
            function(*args, **kwargs)
        return
    result = to_json_form(function(*args, **kwargs))
    assert _dump(result) == _dump(expect)
