#!/usr/bin/env python3
"""Round trip graph -> TCP peer -> graph through a connection block, beside bare asyncio.

A block sends a counter into the tx of a TCP_Client block; a loopback echo peer returns it; the
block's rx feeds the sending block, which sends the next. One value is in flight at a time, so
each round trip is one message. The bare form is an asyncio stream writing to the same kind of
echo peer and reading the answer. Both run in this process on one loop, in alternating rounds
so that a busy machine weighs on both alike. Prints the median and the 99th percentile of 1,000
round trips of each, in microseconds, and their ratios, one figure a line.
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

COUNT = 1000
WARM_UP = 100
ROUNDS = 3
STATE_DIR = tempfile.TemporaryDirectory(prefix="connection_rtt.")

SENDER = (
    'now = time.perf_counter()\n'
    'v = ctx.variables\n'
    'if "rx" in ctx.state["_direct_input_ports"]:\n'
    '    v["rtt"].append(now - v["sent"])\n'
    '    n = int(ctx.inputs["rx"])\n'
    'else:\n'
    '    n = 0\n'
    'if n < v["count"]:\n'
    '    v["sent"] = time.perf_counter()\n'
    '    ctx.outputs["out_1"] = str(n + 1)\n'
    'else:\n'
    '    v["done"].set()\n'
)


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
    except ConnectionError:
        pass
    writer.close()


async def echo_peer():
    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


async def engine_round(count):
    from orvs_app.core.runtime import GraphRuntime
    from orvs_app.models.project import Project

    server, port = await echo_peer()

    def node(node_id, inputs, outputs, block_type, code="", params=None):
        return {"id": node_id, "title": node_id, "block_type": block_type, "inputs": inputs,
                "outputs": outputs, "code": code, "params": params or {}}

    def link(link_id, source, source_port, target, target_port):
        return {"id": link_id, "source_node_id": source, "source_port": source_port,
                "target_node_id": target, "target_port": target_port, "commented": False}

    project = Project.from_dict({"nodes": [
        node("c", ["tx", "connect"], ["rx", "status"], "connection",
             params={"connection_type": "tcp", "address": "127.0.0.1", "port": str(port),
                     "interval": "5", "keepalive": "5", "read_timeout": "5"}),
        node("p", ["go", "rx"], ["out_1"], "custom", SENDER),
    ], "links": [link("tx", "p", "out_1", "c", "tx"), link("rx", "c", "rx", "p", "rx")],
        "meta": {}})
    stop = []
    done = asyncio.Event()
    variables = {"rtt": [], "count": count, "done": done}
    runtime = GraphRuntime(project, lambda message, category: None, should_stop=lambda: stop,
                           node_timeout_sec=0, variables=variables,
                           state_db_path=os.path.join(STATE_DIR.name, "state.json"))
    task = asyncio.ensure_future(runtime.run())
    deadline = time.monotonic() + 20
    while not getattr(runtime._node_state.get("c", {}).get("connection_client"),
                      "session_connected", False):
        if time.monotonic() > deadline:
            raise RuntimeError("the connection block does not connect")
        await asyncio.sleep(0.01)
    await runtime.inject_manual_dispatch("p", {"go": 1})
    await asyncio.wait_for(done.wait(), 120)
    stop.append(True)
    try:
        await task
    except Exception:
        pass
    server.close()
    await server.wait_closed()
    return variables["rtt"]


async def bare_round(count):
    server, port = await echo_peer()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    rtt = []
    for n in range(count):
        started = time.perf_counter()
        writer.write(str(n + 1).encode())
        await reader.read(65536)
        rtt.append(time.perf_counter() - started)
    writer.close()
    server.close()
    await server.wait_closed()
    return rtt


async def main():
    engine, bare = [], []
    await engine_round(WARM_UP)
    await bare_round(WARM_UP)
    for _ in range(ROUNDS):
        engine.append(await engine_round(COUNT))
        bare.append(await bare_round(COUNT))
    # the round with the median engine figure, and the bare round beside it
    order = sorted(range(ROUNDS), key=lambda i: statistics.median(engine[i]))
    pick = order[ROUNDS // 2]
    ours, theirs = engine[pick], bare[pick]
    median_ours, median_bare = statistics.median(ours) * 1e6, statistics.median(theirs) * 1e6
    p99_ours, p99_bare = percentile(ours, 0.99) * 1e6, percentile(theirs, 0.99) * 1e6
    print("connection_rtt_round_trips: %d" % len(ours))
    print("connection_rtt_engine_median_us: %.0f" % median_ours)
    print("connection_rtt_engine_p99_us: %.0f" % p99_ours)
    print("connection_rtt_bare_asyncio_median_us: %.0f" % median_bare)
    print("connection_rtt_bare_asyncio_p99_us: %.0f" % p99_bare)
    print("connection_rtt_median_ratio: %.1f" % (median_ours / median_bare))
    print("connection_rtt_p99_ratio: %.1f" % (p99_ours / p99_bare))


if __name__ == "__main__":
    asyncio.run(main())
