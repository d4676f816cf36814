"""Prints figures of the graph engine: node executions per second on a long chain, on a wide
fan-out and with block code, and the cost of one stored-input commit."""
import asyncio
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from orvs_app.core.runtime import GraphRuntime  # noqa: E402
from orvs_app.models.project import Project  # noqa: E402


def _node(node_id, inputs, outputs, code="", block_type="logic", **extra):
    data = {"id": node_id, "block_type": block_type, "title": node_id, "inputs": inputs,
            "outputs": outputs, "code": code}
    data.update(extra)
    return data


def _link(index, source, target):
    return {"id": "l%d" % index, "source_node_id": source, "source_port": "out_1",
            "target_node_id": target, "target_port": "in_1"}


def _measure(label, nodes, links, executions, state_dir):
    project = Project.from_dict({"nodes": nodes, "links": links})
    runtime = GraphRuntime(project=project, logger=lambda message, category: None,
                           node_timeout_sec=0,
                           state_db_path=os.path.join(state_dir, label + ".json"))
    start = time.perf_counter()
    asyncio.run(runtime.run())
    elapsed = time.perf_counter() - start
    print("%-34s %7d executions %8.3f s %10.0f executions/s"
          % (label, executions, elapsed, executions / elapsed))


def main():
    with tempfile.TemporaryDirectory() as state_dir:
        length = 2000
        chain = [_node("n0", [], ["out_1"], block_type="init")]
        chain += [_node("n%d" % i, ["in_1"], ["out_1"]) for i in range(1, length)]
        links = [_link(i, "n%d" % (i - 1), "n%d" % i) for i in range(1, length)]
        _measure("chain (default pass-through)", chain, links, length, state_dir)

        code_chain = [chain[0]] + [
            _node(n["id"], ["in_1"], ["out_1"], 'ctx.outputs["out_1"] = ctx.inputs["in_1"] + 1')
            for n in chain[1:]]
        _measure("chain (block code)", code_chain, links, length, state_dir)

        width = 2000
        fan = [_node("src", [], ["out_1"], block_type="init")]
        fan += [_node("t%d" % i, ["in_1"], ["out_1"]) for i in range(width)]
        fan_links = [_link(i, "src", "t%d" % i) for i in range(width)]
        _measure("fan-out 1 to %d" % width, fan, fan_links, width + 1, state_dir)

        stored = [chain[0]] + [
            _node(n["id"], ["in_1"], ["out_1"], store_in_db=["in_1"]) for n in chain[1:200]]
        _measure("chain with stored inputs", stored, links[:199], 200, state_dir)


if __name__ == "__main__":
    main()
