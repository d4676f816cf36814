"""The shipped block library as the tests see it: its templates, nodes built from them, and a
bench that runs one such node in the engine and records what leaves its outputs."""
import asyncio
import json
import os
import pathlib
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from runtime_harness import Run, link, node, settle, started

REPO = pathlib.Path(__file__).resolve().parents[2]
SHIPPED = REPO / "resources" / "block_lib"
FIXTURE = pathlib.Path(os.environ.get("ORVS_FIXTURES_DIR", REPO / "tests" / "fixtures")) / (
    "block_library.json")


def load_fixture():
    return json.loads(FIXTURE.read_text(encoding="utf-8"))


def load_templates():
    """Entry name -> (kind, template) of every shipped file."""
    entries = {}
    for kind in ("include", "network"):
        for path in sorted((SHIPPED / kind).glob("*.oblib")):
            document = json.loads(path.read_text(encoding="utf-8"))
            entries[document["name"]] = (kind, document["template"])
    return entries


TEMPLATES = load_templates()


def node_from_template(name, node_id="b", title=None, params=None):
    """A node as the canvas makes it from the entry: the template's fields, its own id and title."""
    template = TEMPLATES[name][1]
    data = {"id": node_id, "block_type": template["_block_type"], "title": title or name,
            "library_source_id": name}
    for key in ("inputs", "outputs", "alias_inputs", "alias_outputs", "log_inputs", "log_outputs",
                "input_types", "output_types", "store_in_db", "code"):
        data[key] = json.loads(json.dumps(template[key]))
    data["params"] = dict(template["params"])
    data["params"].update(params or {})
    return data


# Upper slack for timer outputs on a busy machine; the lower bound is kept tight.
LATE = 0.35
EARLY = 0.02
CHAIN_ERROR = "Фоновая цепочка"


@dataclass
class Case:
    block: str
    steps: list                      # (pause before, node id, inputs)
    expect: list                     # (port, value) or (port, value, step index, seconds after it)
    params: dict = field(default_factory=dict)
    partners: list = field(default_factory=list)   # (node id, entry name, params)
    entry: bool = False              # the block starts the graph instead of waiting for a wire
    tail: float = 0.1
    lines: Optional[list] = None     # the block's own log lines, when checked
    check: Optional[Callable[[list], Any]] = None
    # a class whose instance is the row's peer: start(tmp_path) gives parameters by node id,
    # before(run) and after(run) run around the steps, check() and stop() after the run
    peer: Optional[Callable] = None


def steps(*items, to="b"):
    """Steps without pauses, each (inputs) or (pause, inputs)."""
    out = []
    for item in items:
        pause, inputs = item if isinstance(item, tuple) else (0, item)
        out.append((pause, to, inputs))
    return out


class Bench:
    """The block under test ("b"), its partners, and one sink taking every output."""

    def __init__(self, case, tmp_path, **options):
        self.case = case
        self.got = []
        self.inject_times = []
        self.peer = case.peer() if case.peer is not None else None
        peer_params = self.peer.start(tmp_path) if self.peer is not None else {}
        nodes, links, sink_inputs = [], [], []
        for node_id, name, params in [("b", case.block, case.params)] + case.partners:
            params = dict(params, **peer_params.get(node_id, {}))
            data = node_from_template(name, node_id, params=params)
            nodes.append(data)
            for port in data["outputs"]:
                if port.strip():
                    key = port if node_id == "b" else node_id + "." + port
                    sink_inputs.append(key)
                    links.append(link("o:" + key, node_id, port, "sink", key))
        nodes.append(node("sink", "Sink", sink_inputs, [], block_type="custom"))
        first = nodes[0]["inputs"]
        if not case.entry and first:
            nodes.append(node("feed", "Feed", [], ["x"], block_type="custom"))
            links.append(link("feed", "feed", "x", "b", first[0]))
        options.setdefault("on_link_wire_updated", self._wire)
        self.run = Run(nodes, links, state_db_path=tmp_path / "state.json",
                       debug_keep_alive_on_finish=True, **options)

    def _wire(self, link_id, value):
        if link_id.startswith("o:"):
            self.got.append((link_id[2:], value, time.monotonic()))

    async def _during(self, run):
        await started(run)
        if self.peer is not None:
            await self.peer.before(run)
        for pause, node_id, inputs in self.case.steps:
            if pause:
                await asyncio.sleep(pause)
            self.inject_times.append(time.monotonic())
            await run.runtime.inject_manual_dispatch(node_id, inputs)
            await settle(run)
        await asyncio.sleep(self.case.tail)
        if self.peer is not None:
            await self.peer.after(run)
        run.stop_requested = True

    def go(self, during=None):
        try:
            assert self.run.run(during or self._during) == "stopped"
            if self.peer is not None:
                self.peer.check()
        finally:
            if self.peer is not None:
                self.peer.stop()
        errors = [line for line in self.run.lines("system") if CHAIN_ERROR in line]
        assert errors == [], errors
        # timers the block code keeps in its node state ended without an error
        for state in self.run.runtime._node_state.values():
            for task in state.values():
                if isinstance(task, asyncio.Task) and task.done() and not task.cancelled():
                    assert task.exception() is None, repr(task.exception())
        return [(port, value) for port, value, _ in self.got]

    def block_lines(self):
        mark = "[%s] " % self.case.block
        return [event[1] for event in self.run.trace() if len(event) == 2
                and event[0] != "user_ports" and event[1].startswith(mark)]
