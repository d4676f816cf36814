"""Projects and peers for the debug-stream tests."""
import json
import socket
import threading

from player_support import TEST_TOKEN, link, node
from waits import CAP, until

VALUES_CODE = """
ctx.outputs['bytes'] = b'\\x00\\xffab'
ctx.outputs['empty'] = ''
ctx.outputs['zero'] = 0
ctx.outputs['nan'] = float('nan')
ctx.outputs['ninf'] = float('-inf')
ctx.outputs['list'] = [1, 'a']
ctx.outputs['dict'] = {'k': None}
"""
VALUE_PORTS = ["bytes", "empty", "zero", "nan", "ninf", "list", "dict", "never"]

PROBE_CODE = """
import time
ctx.log('probe %r %.4f' % (ctx.inputs.get('in_1'), time.monotonic()))
"""

BURST_CODE = """
count = int(ctx.inputs.get('in_1') or 0)
for i in range(count):
    ctx.outputs['out_1'] = i
    await ctx.push_outputs()
ctx.log('burst done %d' % count)
"""

FLOOD_CODE = """
count = int(ctx.inputs.get('in_1') or 0)
for i in range(count):
    ctx.outputs['out_1'] = 'x' * 200 + str(i)
    await ctx.push_outputs()
    if i % 1000 == 0:
        await wait(0)
ctx.log('flood done %d' % count)
"""

TICKER_CODE = """
import time
async def tick():
    ctx.outputs['out_1'] = time.monotonic()
await repeat(0.02, tick)
"""

QUIET_CODE = """
async def idle():
    pass
ctx.log('quiet running')
await repeat(1.0, idle)
"""


def stream_project(ticker=False, echo_port=None):
    nodes = [
        node("start", "Start", outputs=["out_1"], block_type="init"),
        node("values", "Values", inputs=["in_1"], outputs=VALUE_PORTS, code=VALUES_CODE),
        # one input per link: a value that arrives is cached on every link into its input
        node("sink", "Sink", inputs=VALUE_PORTS + ["echo", "burst", "flood", "tick", "rx"],
             code="pass"),
        node("probe", "Probe", inputs=["in_1", "hold"], code=PROBE_CODE),
        node("echo", "Echo", inputs=["in_1", "hold"], outputs=["out_1"],
             code="ctx.outputs['out_1'] = ctx.inputs.get('in_1')"),
        node("burst", "Burst", inputs=["in_1", "hold"], outputs=["out_1"], code=BURST_CODE),
        node("flood", "Flood", inputs=["in_1", "hold"], outputs=["out_1"], code=FLOOD_CODE),
        node("quiet", "Quiet", inputs=["in_1"], code=QUIET_CODE),
    ]
    links = [link("start-values", "start", "out_1", "values", "in_1"),
             link("start-quiet", "start", "out_1", "quiet", "in_1")]
    links += [link("v-" + port, "values", port, "sink", port) for port in VALUE_PORTS]
    # a link that never carries a value keeps the inject targets from being entry nodes
    links += [link("hold-" + name, "values", "never", name, "hold")
              for name in ("probe", "echo", "burst", "flood")]
    links += [link("echo-out", "echo", "out_1", "sink", "echo"),
              link("burst-out", "burst", "out_1", "sink", "burst"),
              link("flood-out", "flood", "out_1", "sink", "flood")]
    if echo_port is not None:
        # a TCP client block kept connected to a loopback echo peer
        nodes.append(node("tcp", "TCP_Client", inputs=["tx", "connect"],
                          outputs=["rx", "status"], block_type="connection",
                          params={"connection_type": "tcp", "address": "127.0.0.1",
                                  "port": echo_port, "interval": "0.2"}))
        links.append(link("tcp-rx", "tcp", "rx", "sink", "rx"))
    if ticker:
        nodes.append(node("ticker", "Ticker", inputs=["in_1"], outputs=["out_1"],
                          code=TICKER_CODE))
        links += [link("start-ticker", "start", "out_1", "ticker", "in_1"),
                  link("tick", "ticker", "out_1", "sink", "tick")]
    return {"name": "Stream", "nodes": nodes, "links": links}


def quiet_project():
    return {"name": "Quiet", "nodes": [
        node("start", "Start", outputs=["out_1"], block_type="init"),
        node("quiet", "Quiet", inputs=["in_1"], code=QUIET_CODE),
    ], "links": [link("start-quiet", "start", "out_1", "quiet", "in_1")]}


class EchoPeer:
    """A TCP peer on loopback that sends back what it receives; a thread per connection."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.accepted = threading.Event()
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self._conns.append(conn)
            self.accepted.set()
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
        except OSError:
            pass
        conn.close()

    def close(self):
        for sock in [self.server] + self._conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


def auth(token=TEST_TOKEN):
    return {"v": 1, "kind": "auth", "token": token}


class RawClient:
    """A plain socket to the player; the lines it received are kept. It gives the token first
    unless ``token`` is None."""

    def __init__(self, port, receive_buffer=None, read=True, token=TEST_TOKEN):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.lines = []
        self.closed = threading.Event()
        self._data = b""
        self._reader = None
        if token is not None:
            self.send(auth(token))
        if read:
            self.start_reading()

    def start_reading(self):
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self._data += chunk
                *complete, self._data = self._data.split(b"\n")
                self.lines.extend(complete)
        except OSError:
            pass
        self.closed.set()

    def send(self, message):
        data = message if isinstance(message, bytes) else (json.dumps(message) + "\n").encode()
        self.sock.sendall(data)

    def messages(self):
        return [json.loads(line) for line in list(self.lines)]

    def wait_until(self, predicate, timeout=CAP):
        return bool(until(lambda: predicate(self), timeout))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def inject(target, port, **members):
    message = {"v": 1, "kind": "inject_link", "target_node_id": target, "target_port": port,
               "pulse": False, "pulse_gap_sec": 0.05, "test_mode": False}
    message.update(members)
    return message


def probe_lines(player):
    """(value text, time) of each Probe execution, from the player's console."""
    found = []
    for line in list(player.stdout):
        if line.startswith("[Probe] probe "):
            value, at = line[len("[Probe] probe "):].rsplit(" ", 1)
            found.append((value, float(at)))
    return found


class FakePlayer:
    """A listening socket that plays the device end with the lines a test gives it."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(10)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.received = b""

    def accept(self):
        self.conn, _ = self.server.accept()
        self.conn.settimeout(10)
        return self

    def read_line(self):
        while b"\n" not in self.received:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise AssertionError("client closed before a line")
            self.received += chunk
        line, self.received = self.received.split(b"\n", 1)
        return line

    def close(self):
        for sock in (self.conn, self.server):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass
