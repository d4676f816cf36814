"""The engine bundle carries each module of the package as its own source and imports it under
its own name: the player runs the same modules, namespaces and tracebacks as the desktop."""
import shutil
import subprocess
import textwrap

import pytest

from player_support import PACKAGE, SYSTEM_PYTHON, bundle_text

# What a bundle run prints: where its modules came from and what it bound.
PROBE = textwrap.dedent("""
    import sys, traceback
    namespace = {"__name__": "orvs_light_runtime"}
    exec(compile(open(sys.argv[1], encoding="utf-8").read(), "<orvs_light_runtime>", "exec"),
         namespace)
    import orvs_app.core.runtime as runtime
    print("runtime_file", runtime.__file__)
    print("graph_runtime", namespace["GraphRuntime"] is runtime.GraphRuntime)
    print("project", namespace["Project"].__module__)
    print("file_log", sorted(n for n in ("setup_runtime_file_logging", "wrap_runtime_logger",
                                        "resolve_log_dir") if callable(namespace.get(n))))
    print("orvs_net", namespace["orvs_net"] is sys.modules["orvs_net"]
          is sys.modules["orvs_app.io.orvs_net"])
    print("vorv", namespace["vorv_ws_server"] is sys.modules["vorv_ws_server"]
          is sys.modules["orvs_app.io.vorv_ws_server"])
    print("host", "orvs_app.core.runtime_child" in namespace["_ORVS_ENGINE_SOURCES"])
    print("known_hosts", sys.modules["orvs_net"].known_hosts_path())
    for extra in sys.argv[2:]:
        module = __import__(extra, fromlist=["x"])
        print(extra, module.VALUE, module.value_of_twin())
        try:
            module.fail()
        except RuntimeError:
            print("traceback", traceback.format_exc().replace(chr(10), " | "))
""")


def run_bundle(tmp_path, text, *modules):
    bundle = tmp_path / "bundle.py"
    bundle.write_text(text, encoding="utf-8")
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE, encoding="utf-8")
    result = subprocess.run([SYSTEM_PYTHON, str(probe), str(bundle)] + list(modules),
                            capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
                            env={"PATH": "/usr/bin:/bin"})
    assert result.returncode == 0, result.stderr
    return dict(line.split(" ", 1) for line in result.stdout.splitlines())


def package_copy(tmp_path, files):
    root = tmp_path / "src" / "orvs_app"
    shutil.copytree(PACKAGE, root, ignore=shutil.ignore_patterns("__pycache__"))
    for relative, text in files.items():
        path = root / relative
        if text is None:
            path.unlink()
        else:
            path.write_text(textwrap.dedent(text), encoding="utf-8")
    return root


def test_the_bundle_serves_each_module_under_its_own_name(tmp_path):
    text, _ = bundle_text()
    seen = run_bundle(tmp_path, text)
    assert seen["runtime_file"] == "<orvs_app/core/runtime.py>"
    assert seen["graph_runtime"] == "True"
    assert seen["project"] == "orvs_app.models.project"
    assert seen["file_log"] == "['resolve_log_dir', 'setup_runtime_file_logging', " \
                               "'wrap_runtime_logger']"
    assert seen["orvs_net"] == "True"
    assert seen["vorv"] == "True"
    assert seen["host"] == "False"
    # the player's own known-hosts file lies beside the script that runs
    assert seen["known_hosts"] == str(tmp_path / "orvs_known_hosts")


TWIN = """
    VALUE = {value!r}

    def value_of_twin():
        return VALUE

    def fail():
        raise RuntimeError("from {name}")
"""


def test_modules_that_share_a_top_level_name_keep_their_own(tmp_path):
    root = package_copy(tmp_path, {
        "core/twin_a.py": TWIN.format(value="a", name="twin_a"),
        "core/twin_b.py": TWIN.format(value="b", name="twin_b"),
    })
    text, _ = bundle_text(root)
    seen = run_bundle(tmp_path, text, "orvs_app.core.twin_a", "orvs_app.core.twin_b")
    assert seen["orvs_app.core.twin_a"] == "a a"
    assert seen["orvs_app.core.twin_b"] == "b b"
    # the traceback names the module's file and shows its line
    assert 'File "<orvs_app/core/twin_b.py>", line 8, in fail' in seen["traceback"]
    assert 'raise RuntimeError("from twin_b")' in seen["traceback"]


@pytest.mark.parametrize("files, message", [
    ({"models/project.py": None}, "engine module missing: {root}/models/project.py"),
    ({"io/vorv_ws_server.py": None}, "engine module missing: {root}/io/vorv_ws_server.py"),
    ({"core/extra.py": "from orvs_app.core import gone\nfrom orvs_app.core.gone import x\n"},
     "engine module {root}/core/extra.py imports orvs_app.core.gone, which is missing"),
    ({"io/orvs_net/extra.py": "from .gone import x\n"},
     "engine module {root}/io/orvs_net/extra.py imports orvs_app.io.orvs_net.gone, "
     "which is missing"),
    ({"core/extra.py": "def f():\n    from orvs_app.core.runtime_child import x\n"},
     "imports orvs_app.core.runtime_child, which the player does not carry"),
    ({"core/bad.py": None}, None),
], ids=["required", "panel-server", "absolute", "relative", "host", "valid"])
def test_generation_fails_for_a_missing_module(tmp_path, files, message):
    root = package_copy(tmp_path, {k: v for k, v in files.items() if k != "core/bad.py"})
    text, error = bundle_text(root, check=False)
    if message is None:
        assert text is not None, error
        return
    assert text is None
    assert message.format(root=root) in error


def test_a_module_that_is_not_utf8_fails_generation(tmp_path):
    root = package_copy(tmp_path, {})
    (root / "core" / "latin.py").write_bytes(b"NAME = '\xe9'\n")
    text, error = bundle_text(root, check=False)
    assert text is None
    assert "engine module is not UTF-8: %s" % (root / "core" / "latin.py") in error


def test_desktop_block_code_imports_the_same_short_names(tmp_path):
    from runtime_harness import Run, node

    run = Run([node("a", code="import orvs_net\nctx.log(orvs_net.__name__)")],
              state_db_path=tmp_path / "db.json")
    assert run.run() == "finished"
    assert ("block_code", "[a] orvs_app.io.orvs_net") in run.events
