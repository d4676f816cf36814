"""Builds small projects, runs the engine on them and records what it reports."""
import asyncio
import time

from orvs_app.core.runtime import GraphRuntime, RuntimeStopped
from orvs_app.core.runtime_log_i18n import LOG_EN, LOG_RU
from orvs_app.models.project import Project


def node(node_id, title=None, inputs=(), outputs=(), code="", block_type="logic", **fields):
    data = {"id": node_id, "block_type": block_type, "title": title or node_id,
            "inputs": list(inputs), "outputs": list(outputs), "code": code}
    data.update(fields)
    return data


def link(link_id, source, source_port, target, target_port, commented=False):
    return {"id": link_id, "source_node_id": source, "source_port": source_port,
            "target_node_id": target, "target_port": target_port, "commented": commented}


class Run:
    """One engine on one project; `events` is the recorded trace."""

    def __init__(self, nodes, links=(), meta=None, *, state_db_path, runtime_class=GraphRuntime,
                 **options):
        self.events = []
        self.stop_requested = False
        self.project = Project.from_dict(
            {"nodes": list(nodes), "links": list(links), "meta": meta or {}})
        options.setdefault("on_node_started", lambda node_id: self.events.append(("start", node_id)))
        options.setdefault("on_node_finished", lambda node_id: self.events.append(("end", node_id)))
        options.setdefault("on_link_wire_updated",
                           lambda link_id, value: self.events.append(("wire", link_id, value)))
        self.runtime = runtime_class(
            project=self.project, logger=self._log, should_stop=lambda: self.stop_requested,
            state_db_path=None if state_db_path is None else str(state_db_path), **options)
        self.outcome = None
        self.elapsed = None

    def _log(self, message, category):
        self.events.append((category.value, message))

    def run(self, during=None, test_mode=False):
        async def main():
            task = asyncio.ensure_future(self.runtime.run(test_mode))
            if during is not None:
                await during(self)
            try:
                await task
                return "finished"
            except RuntimeStopped:
                return "stopped"

        start = time.monotonic()
        self.outcome = asyncio.run(main())
        self.elapsed = time.monotonic() - start
        return self.outcome

    def trace(self, *kinds):
        """The events of the given kinds ("system", "start", "wire", ...), or all but the
        state-file line."""
        events = [e for e in self.events if not (e[0] == "system" and "Store-in-DB:" in e[1])]
        if kinds:
            events = [e for e in events if e[0] in kinds]
        return events

    def lines(self, *categories):
        return [e[1] for e in self.trace(*categories)]


def stop_after(seconds):
    async def during(run):
        await asyncio.sleep(seconds)
        run.stop_requested = True
    return during


# Bound of every wait of the helpers below; a run that hangs fails its test instead.
WAIT_LIMIT_SEC = 30.0


async def _wait_for(condition, what):
    deadline = time.monotonic() + WAIT_LIMIT_SEC
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s not reached within %.0f s" % (what, WAIT_LIMIT_SEC))
        await asyncio.sleep(0.005)


async def settle(run):
    """Waits until no chain is left running."""
    await asyncio.sleep(0)
    await _wait_for(lambda: not run.runtime._fanout_tasks, "the end of the running chains")


async def started(run):
    """Waits until the run has started its entry chains (after the relay-board start-up) and
    they have ended."""
    table = LOG_EN if run.runtime.log_language == "en" else LOG_RU
    mark = table["rt_run_start"].split("{")[0]
    await _wait_for(lambda: run.runtime.scheduler.shutting_down or any(
        e[0] == "system" and e[1].startswith(mark) for e in run.events), "the run's start")
    if not run.runtime.scheduler.shutting_down:
        await settle(run)


def injects(*steps):
    """A `during` for runs kept alive by `debug_keep_alive_on_finish`: feeds each step
    (node id, input map) once the chains before it have ended, then stops the run."""
    async def during(run):
        await settle(run)
        for node_id, inputs in steps:
            await run.runtime.inject_manual_dispatch(node_id, inputs)
            await settle(run)
        run.stop_requested = True
    return during
