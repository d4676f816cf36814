"""The device player joins the engine's modules into one namespace, where a top-level name
defined twice silently takes the later definition. The engine's own modules must not share a
top-level name with any other module of the package, and reach the package only through
"from orvs_app." import lines (which the bundle drops)."""
import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "orvs_app"
ENGINE_MODULES = ["core/runtime.py", "core/block_user_code.py", "core/runtime_log_i18n.py",
                  "core/log_category.py", "core/runtime_values.py", "core/runtime_extensions.py",
                  "core/runtime_state_store.py", "core/runtime_wire_cache.py",
                  "core/runtime_context.py", "core/runtime_builtins.py", "core/runtime_plan.py",
                  "core/runtime_block_code.py", "core/node_guards.py",
                  "core/runtime_gate_bridges.py", "core/runtime_panel_bridge.py",
                  "core/runtime_connections.py", "core/runtime_devices.py"]


def _defined_names(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    names = set()
    for item in tree.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(item.name)
        elif isinstance(item, (ast.Assign, ast.AnnAssign)):
            targets = item.targets if isinstance(item, ast.Assign) else [item.target]
            for target in targets:
                for sub in ast.walk(target):
                    if isinstance(sub, ast.Name):
                        names.add(sub.id)
    return names, tree


@pytest.mark.parametrize("module", ENGINE_MODULES)
def test_engine_module_names_are_unique_in_the_bundle(module):
    own, tree = _defined_names(PACKAGE / module)
    clashes = {}
    for other in sorted(PACKAGE.rglob("*.py")):
        rel = other.relative_to(PACKAGE).as_posix()
        if rel == module or other.name == "__init__.py":
            continue
        shared = own & _defined_names(other)[0]
        if shared:
            clashes[rel] = sorted(shared)
    assert clashes == {}
    for item in ast.walk(tree):
        if isinstance(item, ast.ImportFrom) and item.level:
            pytest.fail("relative import in %s survives the bundle" % module)
        if isinstance(item, ast.Import):
            assert all(not alias.name.startswith("orvs_app") for alias in item.names)
        if isinstance(item, ast.ImportFrom) and (item.module or "").startswith("orvs_app"):
            # names taken from the package must be used by their own name
            assert all(alias.asname is None for alias in item.names)
