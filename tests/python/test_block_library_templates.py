"""The shipped library files: block code that compiles for the engine and for the device floor,
the port names and parameter keys the help tables describe, and the form of every template."""
import ast
import sys

import pytest

from block_library_support import TEMPLATES, load_fixture
from orvs_app.core.block_user_code import compile_block_user_code, wrap_block_user_code

FIXTURE = load_fixture()
WITH_CODE = sorted(name for name, (_, template) in TEMPLATES.items() if template["code"])
# Ports that stand for panel LinkIDs, which the help describes by rule instead of by name.
LINK_ID_BLOCKS = ("ORV_V", "ORV_V_gate")


def test_the_folders_hold_exactly_the_expected_entries():
    kinds = {}
    for name, (kind, _) in TEMPLATES.items():
        kinds.setdefault(kind, []).append(name)
    assert sorted(kinds["include"]) == FIXTURE["include_entries"]
    assert sorted(kinds["network"]) == FIXTURE["network_entries"]


@pytest.mark.parametrize("name", WITH_CODE)
def test_block_code_compiles_and_parses_with_the_device_grammar(name):
    code = TEMPLATES[name][1]["code"]
    assert compile_block_user_code(code) is None
    # the run trims the code and the editor's check does not: code starting at column 0 on its
    # first line reads the same both ways
    assert code == code.strip() and not code[0].isspace()
    tree = ast.parse(wrap_block_user_code(code), feature_version=(3, 9))
    # the same code runs in the player: standard library only
    imported = {alias.name.split(".")[0] for node in ast.walk(tree)
                if isinstance(node, ast.Import) for alias in node.names}
    imported |= {node.module.split(".")[0] for node in ast.walk(tree)
                 if isinstance(node, ast.ImportFrom)}
    assert imported <= set(sys.stdlib_module_names), imported


def described_ports(name, template):
    inputs = [p for p in template["inputs"] if p != "enable"]
    outputs = [p for p in template["outputs"] if p.strip()]
    ports = inputs + outputs
    if name in LINK_ID_BLOCKS:
        ports = [p for p in ports if not (p.startswith(("in_", "out_"))
                                          and p.split("_", 1)[1].isdecimal())]
    return ports


@pytest.mark.parametrize("name", sorted(FIXTURE["include_port_names"]))
def test_ports_and_parameter_keys_are_those_the_help_tables_describe(name):
    kind, template = TEMPLATES[name]
    assert kind == "include"
    assert described_ports(name, template) == FIXTURE["include_port_names"][name]
    missing = [key for key in FIXTURE["include_param_keys"].get(name, ())
               if key not in template["params"]]
    assert missing == []


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_template_form(name):
    template = TEMPLATES[name][1]
    params = template["params"]
    # parameter values are text, like the built-in connection templates
    assert [k for k, v in params.items() if not isinstance(v, str)] == []
    # the note states the behaviour for the help page; a module's boundary blocks leave it to the
    # module's author (the module's help page shows theirs), and module_params exports every
    # parameter it has
    if name in ("module_inputs", "module_outputs"):
        assert params["note"] == ""
    elif name == "module_params":
        assert "note" not in params
    else:
        assert params["note"].strip()
    inputs, outputs = template["inputs"], template["outputs"]
    assert len(set(inputs)) == len(inputs)
    assert len({o for o in outputs if o}) == len([o for o in outputs if o])
    for side, ports in (("input", inputs), ("output", outputs)):
        for member in ("alias_", "log_"):
            assert list(template[member + side + "s"]) == list(dict.fromkeys(ports))
        assert list(template[side + "_types"]) == list(dict.fromkeys(ports))
    if "enable" in inputs:
        assert inputs[0] == "enable" and template["input_types"]["enable"] == "Int"
