"""Block kinds beside the core plug into the engine through its extension tables."""
import ast

import pytest

from orvs_app.core import runtime_extensions as extensions
from runtime_harness import Run, link, node

TABLES = ("BUILTIN_BLOCK_HANDLERS", "CONNECTION_BLOCK_HANDLERS", "GATE_BRIDGE_HANDLERS",
          "GATE_OUTPUT_FILTERS", "RUN_START_HOOKS", "SHUTDOWN_HOOKS", "BUILTINS_READING_ENABLE")


@pytest.fixture
def tables():
    """The tables are the process's own: each test starts with them empty, holding only what
    it registers, and puts them back as they were."""
    saved = {name: type(getattr(extensions, name))(getattr(extensions, name)) for name in TABLES}
    for name in TABLES:
        getattr(extensions, name).clear()
    yield
    for name, content in saved.items():
        table = getattr(extensions, name)
        table.clear()
        if isinstance(table, list):
            table.extend(content)
        else:
            table.update(content)


def test_registered_handlers_run_at_their_points(tables, tmp_path, capsys):
    events = []

    async def on_start(parts):
        events.append(("run start", sorted(parts.graph.node_states)))

    async def relay(parts, ctx):
        ctx.outputs["out_1"] = ctx.inputs["in_1"] * 10

    async def connection(parts, ctx):
        ctx.outputs["rx"] = "data"

    def bridge(parts, node, merged, test_mode, stack, chain_steps):
        events.append(("bridge", node.id, merged["in_1"], list(stack), chain_steps))

    def only_filtered(parts, ctx):
        ctx.outputs["out_1"] = "filtered %r" % ctx.outputs["out_1"]

    async def on_shutdown(parts):
        events.append(("shutdown",))
        raise ValueError("transport stuck")

    extensions.register_run_start_hook(on_start)
    extensions.register_run_start_hook(on_start)
    extensions.register_builtin_block("relay_orvic", relay)
    extensions.register_connection_kind(" TCP_Client ", connection)
    extensions.register_gate_bridge("gate_in", bridge)
    extensions.register_gate_output_filter("gate_in", only_filtered)
    extensions.register_shutdown_hook(on_shutdown)

    run = Run([
        node("s", "S", [], ["out_1"], block_type="init"),
        node("r", "Relay", ["in_1"], ["out_1"], block_type="custom",
             params={"_builtin": "relay_orvic"}),
        node("g", "In", ["in_1"], ["out_1"], params={"gate_role": "gate_in"}),
        node("d", "D", ["in_1"], [], 'ctx.log("got %r" % ctx.inputs["in_1"])'),
        node("c", "C", [], ["rx"], block_type="connection",
             params={"connection_type": "tcp_client"}),
        # a known built-in id whose module is not there
        node("w", "W", [], [], block_type="custom", params={"_builtin": "ORV_SWT"}),
    ], [link("a", "s", "out_1", "r", "in_1"), link("b", "r", "out_1", "g", "in_1"),
        link("e", "g", "out_1", "d", "in_1")], state_db_path=tmp_path / "s.json")
    assert run.run() == "finished"

    # the hook ran once, before any block executed
    assert events[0] == ("run start", [])
    assert events[1:] == [("bridge", "g", 10, ["s", "r"], 3), ("shutdown",)]
    assert run.lines("block_code") == ["[D] got 'filtered 10'"]
    assert run.runtime._node_state["c"]["outputs"] == {"rx": "data"}
    assert [line for line in run.lines("system") if line.startswith("Фоновая")] == [
        "Фоновая цепочка блока «W»: RuntimeError('встроенный блок ORV_SWT недоступен в "
        "этом движке')"]
    assert "[ORVS-runtime] shutdown on_shutdown: ValueError('transport stuck')" in \
        capsys.readouterr().err


@pytest.mark.parametrize("register, key, handler, error", [
    (extensions.register_builtin_block, "no_such_block", lambda parts, ctx: None, ValueError),
    (extensions.register_connection_kind, "  ", lambda parts, ctx: None, ValueError),
    (extensions.register_gate_bridge, "gate", "not callable", TypeError),
])
def test_registrations_that_are_refused(tables, register, key, handler, error):
    with pytest.raises(error):
        register(key, handler)


def _helper_modules():
    import pathlib

    import orvs_app.core as core

    folder = pathlib.Path(core.__file__).parent
    return [path for path in sorted(folder.glob("*.py")) if path.name != "runtime.py"]


# The engine's own parts: the facade and the modules it is cut into. Every other module of the
# package works with a run only through the operations the parts publish.
ENGINE_PARTS = ("runtime.py", "run_graph.py", "scheduler.py", "node_executor.py",
                "output_router.py", "port_store.py", "runtime_plan.py", "runtime_context.py",
                "runtime_wire_cache.py", "node_guards.py", "node_steps.py")
# names that hold the engine or one of its parts
ENGINE_HOLDERS = ("runtime", "_runtime", "engine", "parts", "graph", "scheduler", "executor",
                  "router", "ports")
# private-looking names that are the standard library's public interface
PUBLIC_LIBRARY_NAMES = ("_exit",)  # os._exit


def _package_modules():
    import pathlib

    import orvs_app

    return sorted(pathlib.Path(orvs_app.__file__).parent.rglob("*.py"))


def _holder_name(node):
    return node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", "")


def _private_reads(tree):
    """(line, holder, name) of every read of a private name off an object: `x._name`, and
    getattr/hasattr of `x` with a literal private name."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            if node.attr.startswith("_") and not node.attr.startswith("__"):
                yield node.lineno, node.value, node.attr
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
              and node.func.id in ("getattr", "hasattr") and len(node.args) >= 2
              and isinstance(node.args[1], ast.Constant) and isinstance(node.args[1].value, str)
              and node.args[1].value.startswith("_")
              and not node.args[1].value.startswith("__")):
            yield node.lineno, node.args[0], node.args[1].value


def _names_the_package_defines(trees):
    defined = set()
    for tree in trees:
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and isinstance(node.ctx, (ast.Store, ast.Del)):
                defined.add(node.attr)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                defined.add(node.name)
            elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                defined.add(node.id)
            elif isinstance(node, ast.arg):
                defined.add(node.arg)
            elif isinstance(node, ast.alias):
                defined.add(node.asname or node.name.split(".")[-1])
            elif (isinstance(node, ast.Assign)
                  and any(getattr(target, "id", None) == "__slots__" for target in node.targets)):
                defined.update(item.value for item in ast.walk(node.value)
                               if isinstance(item, ast.Constant))
            elif (isinstance(node, ast.Call) and getattr(node.func, "id", None) == "setattr"
                  and len(node.args) >= 2 and isinstance(node.args[1], ast.Constant)):
                defined.add(node.args[1].value)
    return defined


def test_no_module_reaches_into_the_engine_or_into_a_library():
    """Outside the engine's own parts no module reads a private member of the engine or of
    a part (`runtime._x`, `ctx._runtime`); and no module at all reads a private attribute of a
    library (one that no module of the package defines)."""
    modules = {path: ast.parse(path.read_text(encoding="utf-8")) for path in _package_modules()}
    defined = _names_the_package_defines(modules.values())
    found = []
    for path, tree in modules.items():
        engine_part = path.parent.name == "core" and path.name in ENGINE_PARTS
        for line, holder, name in _private_reads(tree):
            where = "%s/%s:%d %s.%s" % (path.parent.name, path.name, line,
                                        ast.unparse(holder), name)
            own = _holder_name(holder) in ("self", "cls")
            if not engine_part and ((name == "_runtime" and not own)
                                    or _holder_name(holder) in ENGINE_HOLDERS):
                found.append(where)
            elif name not in defined and name not in PUBLIC_LIBRARY_NAMES and not own:
                found.append(where)
    assert found == []


def test_no_module_but_the_table_tells_connection_kinds_by_name():
    from orvs_app.core.connection_kinds import CONNECTION_KINDS

    names = {kind.name for kind in CONNECTION_KINDS}
    found = []
    for path in _helper_modules():
        if path.name == "connection_kinds.py":
            continue
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Constant) and node.value in names:
                found.append("%s:%d %r" % (path.name, node.lineno, node.value))
    assert found == []
