"""Prints how long the engine package takes to read, write and prepare a large project."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from orvs_app.blocks.enable import ensure_logic_enable_input  # noqa: E402
from orvs_app.core.entry_nodes import find_entry_node_ids  # noqa: E402
from orvs_app.models.project import (  # noqa: E402
    Project,
    project_from_json_text,
    project_to_json_text,
)

NODES = 5000


def sample_project(count):
    nodes = []
    links = []
    for index in range(count):
        nodes.append({
            "id": "node-%d" % index, "block_type": "logic" if index % 7 else "init",
            "title": "Блок %d" % index, "x": index * 10, "y": index % 50,
            "params": {"address": "127.0.0.1", "port": "502", "time_hold(ms)": 100,
                       "nested": {"list": [1, 2.5, "x", None, True]}},
            "inputs": ["enable", "in_1", "in_2"], "outputs": ["", "out_1", "out_2"],
            "alias_inputs": {"in_1": "Вход"}, "log_inputs": {"in_1": "yes"},
            "input_types": {"enable": "Int", "in_1": "Any"}, "code": "ctx.set('out_1', 1)\n" * 5,
        })
        if index:
            links.append({"id": "link-%d" % index, "source_node_id": "node-%d" % (index - 1),
                          "source_port": "out_1", "target_node_id": "node-%d" % index,
                          "target_port": "in_1"})
    return {"version": "1.0", "name": "bench", "nodes": nodes, "links": links, "meta": {}}


def timed(label, function, repeat=5):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print("%-40s %8.2f ms" % (label, best * 1000.0))
    return result


def main():
    data = sample_project(NODES)
    text = json.dumps(data, ensure_ascii=False)
    print("project: %d nodes, %d links, %.1f MB of JSON" % (NODES, NODES - 1, len(text) / 1e6))
    project = timed("Project.from_dict", lambda: Project.from_dict(data))
    timed("Project.to_dict", project.to_dict)
    timed("project_from_json_text", lambda: project_from_json_text(text))
    timed("project_to_json_text", lambda: project_to_json_text(project))
    timed("ensure_logic_enable_input (all nodes)",
          lambda: [ensure_logic_enable_input(node) for node in project.nodes])
    timed("find_entry_node_ids", lambda: find_entry_node_ids(project))


if __name__ == "__main__":
    main()
