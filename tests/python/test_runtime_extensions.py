"""Block kinds beside the core plug into the engine through its extension tables."""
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

    async def on_start(runtime):
        events.append(("run start", sorted(runtime._node_state)))

    async def relay(runtime, ctx):
        ctx.outputs["out_1"] = ctx.inputs["in_1"] * 10

    async def connection(runtime, ctx):
        ctx.outputs["rx"] = "data"

    def bridge(runtime, node, merged, test_mode, stack, chain_steps):
        events.append(("bridge", node.id, merged["in_1"], list(stack), chain_steps))

    def only_filtered(runtime, ctx):
        ctx.outputs["out_1"] = "filtered %r" % ctx.outputs["out_1"]

    async def on_shutdown(runtime):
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
    (extensions.register_builtin_block, "no_such_block", lambda runtime, ctx: None, ValueError),
    (extensions.register_connection_kind, "  ", lambda runtime, ctx: None, ValueError),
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


def test_helper_modules_touch_no_private_member_of_the_engine():
    """The modules beside the core work on a run only through the operations the engine
    publishes: no attribute of a name that holds the engine begins with an underscore."""
    import ast

    found = []
    for path in _helper_modules():
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if not isinstance(node, ast.Attribute) or not node.attr.startswith("_"):
                continue
            if node.attr.startswith("__"):
                continue
            holder = node.value
            name = holder.attr if isinstance(holder, ast.Attribute) else getattr(holder, "id", "")
            if name in ("runtime", "_runtime", "engine"):
                found.append("%s:%d %s.%s" % (path.name, node.lineno, name, node.attr))
    assert found == []


def test_no_module_but_the_table_tells_connection_kinds_by_name():
    import ast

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
