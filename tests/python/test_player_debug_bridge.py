"""The device end of the debug stream as its template stands, on a stand-in engine: message forms,
the queue, snapshots (status outputs included) and how injects are read."""
import asyncio
import collections
import enum
import json
import socket
import threading
import types

import pytest

from player_support import TEMPLATES, TEST_TOKEN, free_port
from stream_support import auth
from waits import until


@pytest.fixture(scope="module")
def bridge():
    namespace = {"__name__": "bridge"}
    source = (TEMPLATES / "debug_bridge.py").read_text(encoding="utf-8")
    exec(compile(source, str(TEMPLATES / "debug_bridge.py"), "exec"), namespace)
    return types.SimpleNamespace(**namespace)


class Category(enum.Enum):
    STATUS = "status"


@pytest.mark.parametrize("message, line", [
    ({"v": 1, "kind": "link_wire", "link_id": "l", "value": "Привет"},
     '{"v": 1, "kind": "link_wire", "link_id": "l", "value": "Привет"}'),
    ({"v": 1, "kind": "link_wire", "link_id": "l", "value": float("nan")},
     '{"v": 1, "kind": "link_wire", "link_id": "l", "value": NaN}'),
    ({"v": 1, "kind": "log", "msg": "\ud800", "cat": "system"},
     '{"v": 1, "kind": "log", "msg": "\\ud800", "cat": "system"}'),
])
def test_message_lines(bridge, message, line):
    assert bridge._orvs_debug_line(message) == (line + "\n").encode("utf-8")


@pytest.mark.parametrize("value, members", [
    (b"\x00\xff", {"value_b64": "AP8="}),
    (bytearray(b"ab"), {"value_b64": "YWI="}),
    (memoryview(b"ab"), {"value_b64": "YWI="}),
    ("", {"value": ""}),
    (0, {"value": 0}),
    ([1, {"k": None}], {"value": [1, {"k": None}]}),
])
def test_link_wire_values(bridge, value, members):
    message = bridge._orvs_wire_message("link_wire", value, link_id="l")
    assert message == dict({"v": 1, "kind": "link_wire", "link_id": "l"}, **members)
    assert list(message)[:3] == ["v", "kind", "link_id"]


class Level(enum.IntEnum):
    HIGH = 7


@pytest.mark.parametrize("value", [
    0, -12, 2 ** 70, True, False, 1.5, 1e16, -0.0, float("nan"), float("inf"), float("-inf"),
    "", "Привет \"quoted\" \\ \n\t\x00\u2028", "\udc80", Level.HIGH, [1, "a"], {"k": None},
    b"\x01", bytearray(b"\x02"),
])
def test_the_quick_link_line_is_the_encoders_line(bridge, value):
    stream = bridge._OrvsDebugStream(lambda message, category=None: None, 1)
    stream.client = object()
    for link_id in ("l", "l", "связь"):  # the second line comes from the cached head
        stream.link_wire(link_id, value)
        expected = bridge._orvs_debug_line(
            bridge._orvs_wire_message("link_wire", value, link_id=link_id))
        assert stream._outbox.pop() == expected


@pytest.mark.parametrize("message, category, cat", [
    ("Узел выполнен: t", Category.STATUS, "status"),
    ("a \"b\" \\ \n\x1f", "block_code", "block_code"),
    ("\udc80", None, "system"),
    (12, None, "system"),
])
def test_the_quick_log_line_is_the_encoders_line(bridge, message, category, cat):
    stream = bridge._OrvsDebugStream(lambda message, category=None: None, 1)
    stream.client = object()
    stream.log(message, category)
    assert stream._outbox.pop() == bridge._orvs_debug_line(
        {"v": 1, "kind": "log", "msg": str(message), "cat": cat})


def test_a_value_json_cannot_carry_raises_for_the_engine_to_report(bridge):
    with pytest.raises(TypeError):
        bridge._orvs_debug_line(bridge._orvs_wire_message("link_wire", object(), link_id="l"))


def test_the_queue_takes_nothing_without_a_client_and_at_most_8000(bridge):
    seen = []
    stream = bridge._OrvsDebugStream(lambda message, category=None: seen.append(message), 1)
    stream.log("alone", Category.STATUS)
    assert seen == ["alone"] and len(stream._outbox) == 0
    stream.client = object()  # a connected client
    stream.log("one", Category.STATUS)
    stream.log(7)
    assert [json.loads(line) for line in stream._outbox] == [
        {"v": 1, "kind": "log", "msg": "one", "cat": "status"},
        {"v": 1, "kind": "log", "msg": "7", "cat": "system"}]
    for i in range(9000):
        stream.enqueue({"v": 1, "kind": "x", "i": i})
    assert len(stream._outbox) == 8000
    assert json.loads(stream._outbox[-1])["i"] == 7997
    # the client is told of what the full queue refused, once
    assert json.loads(stream._refused_notice()) == {"v": 1, "kind": "dropped", "count": 1002}
    assert stream._refused_notice() is None


class _EmptiedWhileTaken(collections.deque):
    """An outbox that a new client's admission empties between the sender's count of it and
    its first take."""

    emptied = False

    def popleft(self):
        if not self.emptied:
            self.emptied = True
            self.clear()
        return super().popleft()


def test_the_sender_outlives_a_queue_emptied_under_it(bridge):
    lines = []
    stream = bridge._OrvsDebugStream(lambda message, category=None: lines.append(message),
                                     free_port(), TEST_TOKEN.encode())
    stream._outbox = _EmptiedWhileTaken()
    stream.start()
    assert until(lambda: any("listen" in line for line in lines))
    with socket.create_connection(("127.0.0.1", stream.port), timeout=10) as desktop:
        desktop.sendall((json.dumps(auth()) + "\n").encode())
        assert until(lambda: stream.client is not None)
        stream.log("taken by the admission")
        assert until(lambda: stream._outbox.emptied)
        received = bytearray()
        desktop.settimeout(0.2)

        def arrived():
            stream.log("after it")
            try:
                received.extend(desktop.recv(65536))
            except socket.timeout:
                pass
            return b'"msg": "after it"' in received

        assert until(arrived)


class LoopThread:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def settle(self):
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0.05), self.loop).result(5)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


class StandInEngine:
    def __init__(self, nodes, links, wires, outputs):
        self.project = types.SimpleNamespace(nodes=nodes, links=links)
        self.wires, self.outputs, self.calls = wires, outputs, []

    @staticmethod
    def _connection_status_output_name(node, connection_type):
        if connection_type == "vorv_websocket_server":
            return "status" if "status" in node.outputs else ""
        for name in ("status", "out_2"):
            if name in node.outputs:
                return name
        return ""

    def peek_link_wire_value(self, link_id):
        return self.wires.get(link_id)

    def peek_output_port(self, node_id, port):
        return self.outputs.get((node_id, port))

    async def inject_manual_dispatch(self, node_id, inputs, test_mode=False):
        self.calls.append(("manual", node_id, inputs, test_mode))

    async def inject_pulse_dispatch(self, node_id, port, test_mode=False, hi=1, lo=0,
                                    gap_sec=0.05):
        self.calls.append(("pulse", node_id, port, test_mode, gap_sec))


def block(node_id, block_type, outputs, connection_type=None):
    params = {} if connection_type is None else {"connection_type": connection_type}
    return types.SimpleNamespace(id=node_id, block_type=block_type, outputs=outputs,
                                 params=params)


def test_snapshot_link_wires_then_status_outputs(bridge):
    engine = StandInEngine(
        nodes=[block("tcp", " Connection ", ["rx", "status"], " TCP_Client "),
               block("old", "connection", ["out_1", "out_2"], "udp"),
               block("panel", "connection", ["out_2"], "vorv_websocket_server"),
               block("panel", "connection", ["status"], "vorv_websocket_server"),
               block("plain", "logic", ["status"])],
        links=[types.SimpleNamespace(id=i) for i in ("l1", "l2", "l3")],
        wires={"l1": b"\x01", "l3": 0},
        outputs={("old", "out_2"): 1, ("panel", "status"): b"up"})
    sent = []
    log = types.SimpleNamespace(enqueue=sent.append)
    holder = {"loop": None, "rt": None}
    handlers = bridge._orvs_snapshot_handlers(holder, log)
    for handler in handlers:
        handler()  # before the main section recorded loop and engine: nothing
    loop = LoopThread()
    holder.update(loop=loop.loop, rt=engine)
    try:
        for handler in handlers:
            handler()
        loop.settle()
    finally:
        loop.close()
    assert sent == [
        {"v": 1, "kind": "link_wire", "link_id": "l1", "value_b64": "AQ=="},
        {"v": 1, "kind": "link_wire", "link_id": "l3", "value": 0},
        {"v": 1, "kind": "port_output", "node_id": "tcp", "port": "status", "value": 0},
        {"v": 1, "kind": "port_output", "node_id": "old", "port": "out_2", "value": 1},
        {"v": 1, "kind": "port_output", "node_id": "panel", "port": "status", "value_b64": "dXA="},
    ]
    for handler in handlers:
        handler()  # the loop has closed: ignored


@pytest.mark.parametrize("value, members", [
    (b"\x00\xff", {"value_b64": "AP8="}), (bytearray(b"ab"), {"value_b64": "YWI="}),
    (1, {"value": 1}), (None, {"value": None}),
])
def test_status_values_travel_like_link_values(bridge, value, members):
    sent = []
    sender = bridge._orvs_port_output_sender(types.SimpleNamespace(enqueue=sent.append))
    sender("n", "status", value)
    assert sent == [dict({"v": 1, "kind": "port_output", "node_id": "n", "port": "status"},
                         **members)]
    assert bridge._orvs_debug_line(sent[0])  # JSON can carry it


@pytest.mark.parametrize("members, call", [
    ({"value": 5}, ("manual", "n", {"p": 5}, False)),
    ({"value_b64": "AAE=", "value": 5, "test_mode": 1}, ("manual", "n", {"p": b"\x00\x01"}, True)),
    ({"value_b64": "***"}, ("manual", "n", {"p": None}, False)),
    ({"pulse": 1}, ("pulse", "n", "p", False, 0.05)),
    ({"pulse": True, "pulse_gap_sec": None}, ("pulse", "n", "p", False, 0.05)),
    ({"pulse": True, "pulse_gap_sec": 0}, ("pulse", "n", "p", False, 0.05)),
    ({"pulse": True, "pulse_gap_sec": 0.2}, ("pulse", "n", "p", False, 0.2)),
    ({"pulse": True, "pulse_gap_sec": -3}, ("pulse", "n", "p", False, 0.0)),
    ({"pulse": True, "pulse_gap_sec": "x"}, None),
    ({"pulse": True, "pulse_gap_sec": "0.5"}, None),
    ({"pulse": True, "pulse_gap_sec": True}, None),
    ({"target_node_id": 1}, None),
    ({"target_port": None}, None),
])
def test_inject_messages(bridge, members, call):
    engine = StandInEngine([], [], {}, {})
    loop = LoopThread()
    handler = bridge._orvs_inject_handler({"loop": loop.loop, "rt": engine})
    message = dict({"v": 1, "kind": "inject_link", "target_node_id": "n", "target_port": "p"},
                   **members)
    try:
        if call is None:
            try:
                handler(message)
            except ValueError:
                pass  # the reader ignores a handler's error: the message is dropped
        else:
            handler(message)
        loop.settle()
    finally:
        loop.close()
    assert engine.calls == ([] if call is None else [call])
