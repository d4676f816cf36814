"""Prints how often the runtime state file is rewritten while a stored input keeps changing.

A block whose input is stored in the state file gets a new value 100 times a second for 10 s
(a second block feeds it from a `repeat` loop); every rename of a new state file over the old one
is counted.
"""
import asyncio
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from orvs_app.core.runtime import GraphRuntime, RuntimeStopped  # noqa: E402
from orvs_app.models.project import Project  # noqa: E402

SECONDS = 10.0
CHANGES_PER_S = 100

FEEDER = ("ctx.state['n'] = 0\n"
          "async def tick():\n"
          "    ctx.state['n'] += 1\n"
          "    ctx.outputs['out_1'] = ctx.state['n']\n"
          "await repeat(%r, tick)" % (1.0 / CHANGES_PER_S))


async def measure(state_path):
    project = Project.from_dict({
        "nodes": [
            {"id": "feed", "block_type": "logic", "title": "feed", "inputs": [],
             "outputs": ["out_1"], "code": FEEDER},
            {"id": "keep", "block_type": "logic", "title": "keep", "inputs": ["in_1"],
             "outputs": [], "code": "pass", "store_in_db": ["in_1"]}],
        "links": [{"id": "l", "source_node_id": "feed", "source_port": "out_1",
                   "target_node_id": "keep", "target_port": "in_1"}]})
    stop = []
    runtime = GraphRuntime(project=project, logger=lambda message, category: None,
                           should_stop=lambda: bool(stop), node_timeout_sec=0,
                           state_db_path=state_path)
    writes = []
    replace = os.replace

    def counted(source, target):
        if os.path.abspath(target) == os.path.abspath(state_path):
            writes.append(time.monotonic())
        replace(source, target)

    os.replace = counted
    try:
        run = asyncio.ensure_future(runtime.run())
        await asyncio.sleep(SECONDS)
        during = len(writes)
        stop.append(True)
        try:
            await run
        except RuntimeStopped:
            pass
    finally:
        os.replace = replace
    return during / SECONDS


def main():
    with tempfile.TemporaryDirectory() as folder:
        rate = asyncio.run(measure(os.path.join(folder, "state.json")))
    print("state_writes_per_s: %.2f" % rate)


if __name__ == "__main__":
    main()
