"""Prints figures of the graph engine in steady state, beside plain asyncio doing the same work.

Each graph is run once with the keep-alive of the debug run; when its start-up chains have ended,
50 values are injected into the head one after another, each waited for until the last block of
the graph has executed with it. Executions are counted by the node-finished callback and divided
by the time of the 50 injections; the start-up is timed apart. The node time limit is the desktop
default (60 s) and the logger a no-op.

Shapes: a chain of 1000 pass-through blocks, the same chain with block code, a block feeding 100
and 2000 pass-through blocks, a block with code feeding 100 blocks with code that all feed one
sink block with code, a chain of 100 blocks whose input is stored in the state file, and a chain
of 2000 blocks for the start-up. The reference is a chain of 1000 asyncio tasks, each
taking the value from one `asyncio.Queue` and putting it into the next. Each figure is the best
of five rounds, since the machine may be busy with other work.

`chain_1000_code_one_message_ms` is the median time one value takes through the chain with code,
from its inject to the last block's end. While the two chains run, a timer is due every
millisecond: `max_loop_gap_ms` is the longest the loop thread ran between two of its firings
beyond that millisecond, counted in the thread's processor time so that a busy machine holding
the process off counts less (a virtual machine whose processor the host takes away still
counts that time as the thread's: like the rates, it is the best round's figure).

The engine measured is the tree's own (python/ beside bench/), or the package folder given as the
first argument, so that two trees can be measured with the same figures. With `--device` the
same figures follow under Debian 11's Python 3.9 in the device root the player tests use (run
under chroot, so as root), each name prefixed with `device_`; a root not built yet prints a note
on standard error and no figures.
"""
import asyncio
import gc
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ARGS = [arg for arg in sys.argv[1:] if arg != "--device"]
_PACKAGE_FOLDER = (os.path.abspath(_ARGS[0]) if _ARGS
                   else os.path.join(_HERE, "..", "python"))
sys.path.insert(0, _PACKAGE_FOLDER)

from orvs_app.core.runtime import GraphRuntime, RuntimeStopped  # noqa: E402
from orvs_app.models.project import Project  # noqa: E402

VALUES = 50
ROUNDS = 5
PROBE_SEC = 0.001
NODE_TIME_LIMIT_SEC = 60.0
CODE = 'ctx.outputs["out_1"] = ctx.inputs["in_1"] + 1'


def _node(node_id, code="", **extra):
    data = {"id": node_id, "block_type": "logic", "title": node_id, "inputs": ["in_1"],
            "outputs": ["out_1"], "code": code}
    data.update(extra)
    return data


def _link(index, source, target):
    return {"id": "l%d" % index, "source_node_id": source, "source_port": "out_1",
            "target_node_id": target, "target_port": "in_1"}


def chain(length, code="", **extra):
    # the head passes its input on; at start-up it runs once with no value and sends nothing
    nodes = [_node("n0")] + [_node("n%d" % i, code, **extra) for i in range(1, length)]
    links = [_link(i, "n%d" % (i - 1), "n%d" % i) for i in range(1, length)]
    return nodes, links, ["n%d" % (length - 1)]


def fan_out(width):
    nodes = [_node("src")] + [_node("t%d" % i) for i in range(width)]
    links = [_link(i, "src", "t%d" % i) for i in range(width)]
    return nodes, links, ["t%d" % i for i in range(width)]


def fan_out_into_sink(width, code):
    """A head with code feeding `width` blocks with code, each of them feeding the one input of
    a sink with code: the sink runs once per arrival."""
    nodes = ([_node("src", code)] + [_node("t%d" % i, code) for i in range(width)]
             + [_node("sink", code)])
    links = ([_link(i, "src", "t%d" % i) for i in range(width)]
             + [_link(width + i, "t%d" % i, "sink") for i in range(width)])
    return nodes, links, ["sink"] * width


class _LoopProbe:
    """A timer due every `PROBE_SEC`; `worst` is the longest time the loop thread ran (its own
    processor time, so that a busy machine that holds the process off does not count) from
    one firing to the next beyond that period."""

    def __init__(self, loop):
        self._loop = loop
        self.worst = 0.0
        self._fired = None
        self._handle = None

    def start(self):
        self._fired = time.thread_time()
        self._handle = self._loop.call_later(PROBE_SEC, self._fire)

    def _fire(self):
        self.worst = max(self.worst, time.thread_time() - self._fired - PROBE_SEC)
        self.start()

    def stop(self):
        if self._handle is not None:
            self._handle.cancel()


async def _steady_round(shape, state_path, values, probe=False):
    nodes, links, tail_list = shape
    tails = set(tail_list)
    head = nodes[0]["id"]
    project = Project.from_dict({"nodes": nodes, "links": links})
    counts = {"executions": 0, "left": 0}
    waiter = [None]
    first_start = []
    kept_alive = []
    stop = []

    def on_started(node_id):
        if not first_start:
            first_start.append(time.perf_counter())

    def on_finished(node_id):
        counts["executions"] += 1
        if node_id in tails:
            counts["left"] -= 1
            if counts["left"] == 0:
                waiter[0].set_result(None)

    began = time.perf_counter()
    runtime = GraphRuntime(project=project, logger=lambda message, category: None,
                           on_node_started=on_started, on_node_finished=on_finished,
                           should_stop=lambda: bool(stop), node_timeout_sec=NODE_TIME_LIMIT_SEC,
                           debug_keep_alive_on_finish=True,
                           on_play_keepalive_started=lambda: kept_alive.append(True),
                           state_db_path=state_path)
    run = asyncio.ensure_future(runtime.run())
    # the run holds after its start-up chains have ended
    while not kept_alive:
        await asyncio.sleep(0)
    startup = first_start[0] - began

    loop = asyncio.get_running_loop()
    loop_probe = _LoopProbe(loop)
    if probe:
        loop_probe.start()
    counts["executions"] = 0
    latencies = []
    start = time.perf_counter()
    for value in range(1, values + 1):
        waiter[0] = loop.create_future()
        counts["left"] = len(tail_list)
        sent = time.perf_counter()
        await runtime.inject_manual_dispatch(head, {"in_1": value})
        await waiter[0]
        latencies.append(time.perf_counter() - sent)
    elapsed = time.perf_counter() - start
    executions = counts["executions"]
    loop_probe.stop()

    stop.append(True)
    try:
        await run
    except RuntimeStopped:
        pass
    rate = executions / elapsed if values else 0.0
    return rate, startup, statistics.median(latencies) if latencies else 0.0, loop_probe.worst


def steady(shape, state_dir, label, values=VALUES, probe=False):
    """(best rate, best start-up, best median latency of one value, the loop gap of the
    round with the shortest longest gap)."""
    best_rate, best_startup, best_latency, best_gap = 0.0, None, None, None
    for round_index in range(ROUNDS):
        state_path = os.path.join(state_dir, "%s-%d.json" % (label, round_index))
        # what the rounds before left is collected before, not during, this one
        gc.collect()
        rate, startup, latency, gap = asyncio.run(_steady_round(shape, state_path, values, probe))
        best_rate = max(best_rate, rate)
        best_startup = startup if best_startup is None else min(best_startup, startup)
        best_latency = latency if best_latency is None else min(best_latency, latency)
        best_gap = gap if best_gap is None else min(best_gap, gap)
    return best_rate, best_startup, best_latency, best_gap


async def _queue_round(length):
    queues = [asyncio.Queue() for _ in range(length + 1)]

    async def hop(source, target):
        while True:
            value = await source.get()
            await target.put(value)

    tasks = [asyncio.ensure_future(hop(queues[i], queues[i + 1])) for i in range(length)]
    start = time.perf_counter()
    for value in range(VALUES):
        await queues[0].put(value)
        await queues[-1].get()
    elapsed = time.perf_counter() - start
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return length * VALUES / elapsed


def device_figures():
    """The figures printed by this bench run under the device root's Python, as lines."""
    found = subprocess.run(
        [os.path.join(_HERE, "..", "scripts", "build-device-root.sh"), "--cached-only",
         "debian11"], capture_output=True, text=True, timeout=60)
    if found.returncode != 0:
        sys.stderr.write("no device figures: %s\n" % found.stderr.strip())
        return []
    root = found.stdout.strip().splitlines()[-1]
    inside = tempfile.mkdtemp(prefix="orvs-bench-", dir=os.path.join(root, "tmp"))
    try:
        shutil.copytree(os.path.join(_PACKAGE_FOLDER, "orvs_app"),
                        os.path.join(inside, "orvs_app"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(os.path.abspath(__file__), inside)
        where = "/" + os.path.relpath(inside, root)
        result = subprocess.run(
            ["chroot", root, "/usr/bin/python3",
             where + "/" + os.path.basename(__file__), where],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=1800,
            check=True)
    finally:
        shutil.rmtree(inside, ignore_errors=True)
    return ["device_" + line for line in result.stdout.splitlines() if ": " in line]


def main():
    figures = {}
    with tempfile.TemporaryDirectory() as state_dir:
        plain = steady(chain(1000), state_dir, "chain", probe=True)
        code = steady(chain(1000, CODE), state_dir, "code", probe=True)
        figures["chain_1000_exec_per_s"] = plain[0]
        figures["chain_1000_code_exec_per_s"] = code[0]
        figures["chain_1000_code_one_message_ms"] = code[2] * 1000.0
        figures["max_loop_gap_ms"] = max(plain[3], code[3]) * 1000.0
        figures["fanout_1_100_exec_per_s"] = steady(fan_out(100), state_dir, "fan100")[0]
        figures["fanout_1_2000_exec_per_s"] = steady(fan_out(2000), state_dir, "fan2000")[0]
        figures["fanout_1_100_code_into_sink_exec_per_s"] = steady(
            fan_out_into_sink(100, CODE), state_dir, "fansink")[0]
        figures["stored_chain_exec_per_s"] = steady(
            chain(100, store_in_db=["in_1"]), state_dir, "stored")[0]
        figures["startup_2000_ms"] = steady(chain(2000), state_dir, "startup", 0)[1] * 1000.0
    figures["ref_queue_hops_per_s"] = max(asyncio.run(_queue_round(1000)) for _ in range(ROUNDS))
    reference = figures["ref_queue_hops_per_s"]
    figures["chain_ratio"] = figures["chain_1000_exec_per_s"] / reference
    figures["code_ratio"] = figures["chain_1000_code_exec_per_s"] / reference
    figures["fanout_ratio"] = figures["fanout_1_100_exec_per_s"] / reference
    figures["fanout_code_ratio"] = figures["fanout_1_100_code_into_sink_exec_per_s"] / reference
    for name, value in figures.items():
        print("%s: %s" % (name, ("%.2f" if name.endswith(("ratio", "_ms")) else "%.0f") % value))
    sys.stdout.flush()
    if "--device" in sys.argv[1:]:
        for line in device_figures():
            print(line)


if __name__ == "__main__":
    main()
