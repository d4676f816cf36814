"""Executions per second through the engine for every shipped block with code: one node made from
its template, a stream of values injected into one input, its outputs written."""
import asyncio
import http.server
import json
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from orvs_app.core.runtime import GraphRuntime  # noqa: E402
from orvs_app.models.project import Project  # noqa: E402

LIBRARY = os.path.join(HERE, "..", "resources", "block_lib")
RUNS = 2000
HTTP_RUNS = 300

# entry -> (input, values cycled through, parameters); timers short or off so that outputs come
FEEDS = {
    "Custom_Code": ("in_1", [1, 2], {}),
    "ORV_V_XConnect": ("panel_id", [1, 2], {}),
    "and": ("in_1", [0, 1], {}),
    "or": ("in_1", [0, 1], {}),
    "not": ("in_1", [0, 1], {}),
    "debounce": ("in_1", [0, 1], {"time": "0"}),
    "one_pulse": ("in_rise", [1, 0], {"time_pulse_ms": "10"}),
    "repeat": ("start", [1, 0], {}),
    "sequence_pulse": ("in_start", [1, 0], {}),
    "press_hold": ("in_1", [1, 0], {}),
    "buffer": ("in_1", [1, 2], {}),
    "Concatenation": ("in_1", ["a", "b"], {}),
    "data_eq": ("in_data", ["1", "2"], {"out_1": "1"}),
    "data_init": ("in_1", [1], {}),
    "send_data": ("in_1", [1], {"in_1": "PWR ON\\r"}),
    "HTTP_client": ("tx", [1], {"path": "/"}),
    "telnet_init": ("rx", ["\xff\xfd\x01", "ok"], {}),
    "date_time": ("enable", [1], {}),
    "wakeOnLan": ("power_on", [1], {"mac": "01:23:45:67:89:ab"}),
    "audio_CVG_lev_v1": ("Level", [-10, -20], {}),
    "dsp_level_v1": ("Level", [-10, -20], {}),
    "dsp_stepper": ("connected_dsp", [1, 0], {}),
    "inc_dec_lev": ("up", [1, 0], {}),
    "number_pad": ("d1", [1], {"max_length": "64"}),
    "radio_button": ("in_1", [1, 2], {}),
}
# Runs the standalone panel server forever: no stream of executions to measure.
NOT_MEASURED = {"VORV_WS_Server"}


def templates():
    found = {}
    for kind in ("include", "network"):
        folder = os.path.join(LIBRARY, kind)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".oblib"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    document = json.load(f)
                found[document["name"]] = document["template"]
    return found


class Quiet(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def measure(name, template, port, state_dir):
    feed_input, values, params = FEEDS[name]
    params = dict(template["params"], **params)
    if name == "HTTP_client":
        params["port"] = str(port)
    block = dict(template, id="b", title=name, block_type=template["_block_type"], params=params)
    # the feeder keeps the block from starting the graph; its outputs are written and dispatched
    # to no link, so only the block's own executions are counted
    feeder = {"id": "f", "block_type": "custom", "title": "Feed", "outputs": ["x"]}
    links = [{"id": "feed", "source_node_id": "f", "source_port": "x", "target_node_id": "b",
              "target_port": template["inputs"][0]}]
    project = Project.from_dict({"nodes": [block, feeder], "links": links})
    stop = []
    runtime = GraphRuntime(project=project, logger=lambda message, category: None,
                           should_stop=lambda: bool(stop), node_timeout_sec=60.0,
                           debug_keep_alive_on_finish=True,
                           state_db_path=os.path.join(state_dir, name + ".json"))
    count = HTTP_RUNS if name == "HTTP_client" else RUNS
    elapsed = []

    async def main():
        running = asyncio.ensure_future(runtime.run())
        while runtime._fanout_tasks or not runtime._node_state.get("f"):
            await asyncio.sleep(0.001)
        start = time.perf_counter()
        for index in range(count):
            await runtime.inject_manual_dispatch("b", {feed_input: values[index % len(values)]})
        while runtime._fanout_tasks:
            await asyncio.sleep(0)
        elapsed.append(time.perf_counter() - start)
        stop.append(True)
        try:
            await running
        except Exception:
            pass

    asyncio.run(main())
    return count / elapsed[0]


def measure_all(port, label):
    figures = {}
    with tempfile.TemporaryDirectory() as state_dir:
        for name, template in sorted(templates().items(), key=lambda item: item[0].lower()):
            if not template.get("code") or name in NOT_MEASURED:
                continue
            figures[name] = measure(name, template, port, state_dir)
            print("executions per second%s, %s: %.0f" % (label, name, figures[name]), flush=True)
    return figures


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    figures = measure_all(port, "")
    for rank, name in enumerate(sorted(figures, key=figures.get)[:5], 1):
        print("slowest %d (%s), executions per second: %.0f" % (rank, name, figures[name]))
    print("blocks below 5000 executions per second: %d"
          % sum(1 for value in figures.values() if value < 5000))
    server.shutdown()


if __name__ == "__main__":
    main()
