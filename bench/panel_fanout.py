#!/usr/bin/env python3
"""Graph updates per second that reach every one of 10 connected virtual panels.

A block pushes distinct values into a panel gate's in_5; the gate forwards each through the panel
server block to the panels, which count frames in a separate process. Measured three ways, best of
three each:

- 10 panels reading;
- 9 panels reading beside one that completed its handshake and never reads, measured once the
  server has dropped it;
- a bare websockets server writing the same frames to 10 panels, for the ratio.

Prints one figure per line as "name: value".
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

PANELS = 10
COUNT = 5000
REPEATS = 3
FILL = "x" * 65536  # values that fill a stalled panel's buffers quickly
STATE_DIR = tempfile.TemporaryDirectory(prefix="panel_fanout.")
PUSHER = ('tag = ctx.inputs["go"]\n'
          'for i in range(ctx.inputs["count"]):\n'
          '    ctx.outputs["out_1"] = "%s %d" % (tag, i)\n'
          '    await ctx.push_outputs()\n')


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


async def wait_until(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("benchmark stalled")
        await asyncio.sleep(0.002)


# ----- the panels: a separate process counting frames ---------------------------------------

async def panels_main(port, count):
    import websockets

    counts = [0] * count
    changed = asyncio.Event()

    async def panel(index):
        async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None) as ws:
            async for _ in ws:
                counts[index] += 1
                changed.set()

    tasks = [asyncio.ensure_future(panel(i)) for i in range(count)]
    reader = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    print("ready", flush=True)
    while True:
        line = await reader.readline()
        if not line:
            break
        target = int(line)
        while min(counts) < target:
            changed.clear()
            await changed.wait()
        print("reached %d" % target, flush=True)
    os._exit(0)  # no closing handshakes to wait for


class PanelProcess:
    def __init__(self, port, count):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--panels", str(port), str(count)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    async def line(self):
        return await asyncio.get_running_loop().run_in_executor(None, self.proc.stdout.readline)

    async def ready(self):
        assert (await self.line()).strip() == "ready"

    async def reach(self, target):
        self.proc.stdin.write("%d\n" % target)
        self.proc.stdin.flush()
        assert (await self.line()).strip() == "reached %d" % target

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def stalled_panel(port):
    """A raw socket that completes the handshake, shrinks its receive buffer and never reads."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(1)
    return sock


# ----- the graph ------------------------------------------------------------------------------

def graph_run(port):
    """The graph, with the panel id whose listen port (9000 plus the id) is `port`."""
    from orvs_app.core.runtime import GraphRuntime
    from orvs_app.models.project import Project

    panel_id = str(port - 9000)

    def node(node_id, inputs, outputs, block_type="logic", code="", params=None):
        return {"id": node_id, "title": node_id, "block_type": block_type, "inputs": inputs,
                "outputs": outputs, "code": code, "params": params or {}}

    project = Project.from_dict({"nodes": [
        node("v", ["enable"], ["clients"], "connection",
             params={"connection_type": "vorv_websocket_server", "panel_id": panel_id,
                     "address": "127.0.0.1"}),
        node("g", ["enable", "panel_id", "in_5"], ["", "", "out_5"],
             params={"_builtin": "orv_v_gate", "panel_id": panel_id}),
        node("p", ["go", "count"], ["out_1"], "custom", PUSHER),
    ], "links": [{"id": "l", "source_node_id": "p", "source_port": "out_1",
                  "target_node_id": "g", "target_port": "in_5", "commented": False}],
        "meta": {}})
    stop = []
    runtime = GraphRuntime(project, lambda message, category: None, should_stop=lambda: stop,
                           node_timeout_sec=0,
                           state_db_path=os.path.join(STATE_DIR.name, "state.json"))
    return runtime, stop


async def engine_rate(stalled):
    port = free_port()
    runtime, stop = graph_run(port)
    task = asyncio.ensure_future(runtime.run())
    await wait_until(lambda: getattr(
        runtime._node_state.get("v", {}).get("connection_client"), "connected", False))
    server = runtime._node_state["v"]["connection_client"]
    readers = PANELS - 1 if stalled else PANELS
    panels = PanelProcess(port, readers)
    await panels.ready()
    sock = None
    if stalled:
        sock = await asyncio.get_running_loop().run_in_executor(None, stalled_panel, port)
    await wait_until(lambda: len(server.clients) == PANELS)
    sent = 0
    if stalled:
        # fill the stalled panel's buffers until the server drops it
        while len(server.clients) == PANELS:
            await runtime.inject_manual_dispatch("p", {"go": FILL, "count": 20})
            sent += 20
            await wait_until(lambda: not runtime._fanout_tasks, timeout=30)
        await panels.reach(sent)
    started = time.perf_counter()
    await runtime.inject_manual_dispatch("p", {"go": "run", "count": COUNT})
    await panels.reach(sent + COUNT)
    elapsed = time.perf_counter() - started
    panels.close()
    if sock is not None:
        sock.close()
    stop.append(True)
    try:
        await task
    except Exception:
        pass
    return COUNT / elapsed


async def bare_rate():
    import websockets

    clients = set()

    async def handler(connection, path=None):
        clients.add(connection)
        await connection.wait_closed()

    server = await websockets.serve(handler, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    panels = PanelProcess(port, PANELS)
    await panels.ready()
    await wait_until(lambda: len(clients) == PANELS)
    started = time.perf_counter()
    for i in range(COUNT):
        text = json.dumps({"protocol": "vorv_api_v1", "updates": [
            {"LinkID": "5", "Value": "run %d" % i}]}, ensure_ascii=False)
        for connection in list(clients):
            await connection.send(text)
    await panels.reach(COUNT)
    elapsed = time.perf_counter() - started
    panels.close()
    server.close()
    await server.wait_closed()
    return COUNT / elapsed


async def main():
    ours, stalled, bare = [], [], []
    for _ in range(REPEATS):
        ours.append(await engine_rate(False))
        stalled.append(await engine_rate(True))
        bare.append(await bare_rate())
    print("panel_fanout_updates_per_s_to_all_10: %.0f" % max(ours))
    print("panel_fanout_updates_per_s_to_9_after_stalled_dropped: %.0f" % max(stalled))
    print("panel_fanout_bare_websockets_updates_per_s_to_all_10: %.0f" % max(bare))
    print("panel_fanout_ratio: %.2f" % (max(ours) / max(bare)))
    print("panel_fanout_updates_per_run: %d" % COUNT)
    print("panel_fanout_panels: %d" % PANELS)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--panels":
        asyncio.run(panels_main(int(sys.argv[2]), int(sys.argv[3])))
    else:
        asyncio.run(main())
