"""The engine process of a local run, driven over its sockets like the desktop drives it."""
import json
import math
import os
import socket
import threading
import time

import pytest

from child_harness import Child, link, node, project
from orvs_app.core.runtime_child import _KEEP as KEEP
from orvs_app.core.runtime_child import EventStream, encode_line, value_from_wire, wire_value


@pytest.fixture
def child(tmp_path):
    made = []

    def make(preamble=None):
        made.append(Child(preamble))
        return made[-1]

    yield make
    for one in made:
        one.close()


def start(child, tmp_path, nodes, links=(), **options):
    options.setdefault("state_db_path", str(tmp_path / "state.json"))
    child.start(project(nodes, links), **options)


# The value each block code expression leaves on an output, as it crosses to the desktop.
VALUES = [
    ("None", None),
    ("True", True),
    ("-7", -7),
    ("2 ** 63 - 1", 2 ** 63 - 1),
    ("2 ** 70", {"$o": str(2 ** 70)}),
    ("1.5", 1.5),
    ("float('nan')", {"$f": "nan"}),
    ("float('-inf')", {"$f": "-inf"}),
    ("'текст'", "текст"),
    ("'a\\udc80b'", "a\\udc80b"),
    ("b'\\x00\\xff'", {"$b": "AP8="}),
    ("bytearray(b'ab')", {"$b": "YWI="}),
    ("[1, 'a', None]", {"$o": "[1, 'a', None]"}),
    ("{'k': 2.0}", {"$o": "{'k': 2.0}"}),
]


def test_values_keep_their_kinds_in_peeks_wires_and_injects(child, tmp_path):
    values = [node("v%d" % i, "ctx.outputs['out_1'] = " + expr, outputs=["out_1"])
              for i, (expr, _) in enumerate(VALUES)]
    echo = "ctx.log('%s %r' % (type(ctx.inputs['in_1']).__name__, ctx.inputs['in_1']))"
    run = child()
    start(run, tmp_path, values + [node("e", echo, inputs=["in_1"])],
          [link("l%d" % i, "v%d" % i, "out_1", "e", "in_1") for i in (4, 10)],
          debug_keep_alive_on_finish=True)
    run.wait_for(lambda e: e[0] == "debug_keepalive")
    for i, (expr, expected) in enumerate(VALUES):
        assert run.peek("peek_output_port", "v%d" % i, "out_1") == expected, expr
    assert run.peek("peek_link_wire_history", "l10") == [{"$b": "AP8="}]
    assert run.peek("peek_link_wire_history", "ghost") == []
    assert run.peek("peek_link_wire_emit_seq", "l4") == 1
    assert run.peek("not_a_peek", "v") is None
    wires = [e for e in run.events if e[0] == "link_wire"]
    # each value with its link's count
    assert sorted(wires) == [["link_wire", "l10", {"$b": "AP8="}, 1],
                             ["link_wire", "l4", {"$o": str(2 ** 70)}, 1]]
    assert run.peek("peek_link_wire_history_after", "l10", 0) == [1, {"$b": "AP8="}]
    assert run.peek("peek_link_wire_history_after", "l10", 1) == [1]
    assert run.peek("peek_link_wire_history_after", "ghost", 0) == [0]

    for value in ({"$b": "AP8="}, {"$f": "inf"}, {"$o": "[1]"}, 2 ** 62, "x"):
        run.request("inject", "e", "in_1", value, False, 0.05)
    run.request("inject", "e", "in_1", None, True, -1)
    run.wait_for(lambda e: e[0] == "log" and e[1] == "[e] int 0", 20)
    assert [line for line in run.logs("block_code")][-7:] == [
        "[e] bytes b'\\x00\\xff'", "[e] float inf", "[e] str '[1]'",
        "[e] int %d" % 2 ** 62, "[e] str 'x'", "[e] int 1", "[e] int 0"]
    run.request("stop")
    assert run.wait_end() == ["end", "stopped", None]


@pytest.mark.parametrize("value", [None, 0, 2 ** 63 - 1, -2.5, "тест", b"\x00", bytearray(b"z")])
def test_wire_forms_round_trip(value):
    expected = bytes(value) if isinstance(value, bytearray) else value
    assert value_from_wire(json.loads(encode_line(wire_value(value)))) == expected
    assert math.isnan(value_from_wire(json.loads(encode_line(wire_value(math.nan)))))


STOP_CASES = [
    # (code, forced): the engine's own stop suffices, or the stop must be forced
    ("await asyncio.sleep(30)", False),
    ("while True:\n    pass", True),
    ("while True:\n    try:\n        time.sleep(0.01)\n    except Exception:\n        pass", True),
    ("time.sleep(30)", True),
]


@pytest.mark.parametrize("code, forced", STOP_CASES)
def test_stop_ends_the_run_in_steps(child, tmp_path, code, forced):
    run = child()
    # The line tells that the block's code runs.
    start(run, tmp_path, [node("s", "ctx.log('entered')\n" + code)])
    run.wait_for(lambda e: e[0] == "log" and e[1].endswith("entered"), 20)
    run.request("stop")
    if forced:
        # No event tells that the engine's stop got nowhere: half a second past its request.
        time.sleep(0.5)
        assert not any(e[0] == "end" for e in run.events), "the engine's stop cannot end it"
        run.escalate()
    # Long before the block's own 30 s, and a loop has no end of its own.
    assert run.wait_end(20) == ["end", "stopped", None]
    assert run.process.wait(20) == 0
    assert not [line for line in run.logs() if line.startswith("Фоновая")]


def test_a_forced_stop_outside_block_code_lets_the_engine_stop_by_itself(child, tmp_path):
    run = child()
    start(run, tmp_path, [node("w", "await wait(30)")])
    run.wait_for(lambda e: e[0] == "node_started")
    run.escalate()  # the loop is idle: nothing is interrupted, the stop flag is set
    assert run.wait_end(20) == ["end", "stopped", None]  # long before the block's own 30 s


def test_exceptions_escaping_the_engine_do_not_end_the_run(child, tmp_path):
    raiser = ("def boom():\n    raise KeyboardInterrupt\n"
              "asyncio.get_running_loop().call_soon(boom)\n"
              "asyncio.get_running_loop().call_later(0.05, exit, 4)")
    ticker = "for i in range(10):\n    await asyncio.sleep(0.02)\n    ctx.log('tick %d' % i)"
    run = child()
    start(run, tmp_path, [node("r", raiser), node("t", ticker)])
    assert run.wait_end() == ["end", "finished", None]
    assert run.logs("block_code") == ["[t] tick %d" % i for i in range(10)]
    stderr = run.finished_stderr()
    assert b"run: KeyboardInterrupt escaped the engine" in stderr
    assert b"run: SystemExit escaped the engine" in stderr


def test_closing_the_request_channel_stops_the_run(child, tmp_path):
    run = child()
    start(run, tmp_path, [node("w", "await wait(30)")])
    run.wait_for(lambda e: e[0] == "node_started")
    run._request.shutdown(socket.SHUT_WR)
    assert run.wait_end(20) == ["end", "stopped", None]  # long before the block's own 30 s


def test_no_start_request_ends_the_process_quietly(child):
    run = child()
    run.wait_for(lambda e: e[0] == "hello")
    run._request.shutdown(socket.SHUT_WR)
    assert run.process.wait(10) == 0
    assert [e[0] for e in run.events] == ["hello"]


FAKE_ENGINE = """
import types
fake = types.ModuleType("orvs_app.core.runtime")
fake.__file__ = %r
sys.modules["orvs_app.core.runtime"] = fake
with open(fake.__file__) as source:
    exec(compile(source.read(), fake.__file__, "exec"), fake.__dict__)
""" % os.path.join(os.environ.get("ORVS_FIXTURES_DIR", os.path.join(
    os.path.dirname(__file__), "..", "fixtures")), "fake_runtime_engine.py")


@pytest.mark.parametrize("name, end", [
    ("broken", ["end", "error", "сломано"]),
    ("bad_state", ["end", "error", "файл состояния недоступен"]),
])
def test_engine_failures_end_the_run_with_their_error(child, name, end):
    run = child(FAKE_ENGINE)
    run.start({"name": name, "nodes": [], "links": [], "meta": {}})
    assert run.wait_end() == end
    assert run.process.wait(20) == 0


def test_failed_injects_are_reported_and_the_run_goes_on(child):
    run = child(FAKE_ENGINE)
    run.start({"name": "runs", "nodes": [], "links": [], "meta": {}})
    run.request("inject", "x", "in_1", 5, False, 0.05)
    run.request("inject", "y", "in_1", None, True, 0.05)
    run.request("nonsense")
    run.wait_for(lambda e: e == ["inject_failed", "RuntimeError", 2])
    assert ["inject_failed", "'нет входа x'", 1] in run.events
    assert not any(e[0] == "end" for e in run.events)
    run.request("stop")
    assert run.wait_end() == ["end", "stopped", None]


def _read_all(sock, until):
    events = []
    buffer = b""
    while not any(until(e) for e in events):
        data = sock.recv(1 << 16)
        assert data
        buffer += data
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            events.extend(json.loads(line))
    return events


def test_the_stream_drops_log_lines_and_keeps_newest_values_beyond_its_window():
    reader, writer = socket.socketpair()
    writer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    stream = EventStream(writer.fileno(), window=100)
    stream.start()
    total = 20000
    # Nobody reads: the socket fills, the writer waits, the window fills, the rest is bounded.
    for i in range(total):
        stream.put(("log", "line %d" % i, "system"))
        stream.put(("link_wire", "l1", i), ("w", "l1"))
        stream.put(("node_started", "n%d" % i), ("node",))
    stream.put(("debug_keepalive",), KEEP)
    assert len(stream._queue) <= 101
    done = threading.Thread(target=stream.finish, args=(("end", "finished", None),))
    done.start()
    events = _read_all(reader, lambda e: e[0] == "end")
    done.join(5)
    logs = [int(e[1].split()[1]) for e in events if e[0] == "log"]
    dropped = sum(e[1] for e in events if e[0] == "dropped")
    assert dropped > 0 and len(logs) + dropped == total
    assert logs == sorted(set(logs)) and logs[:34] == list(range(34))  # the window: 100 events
    wires = [e[2] for e in events if e[0] == "link_wire"]
    assert wires[-1] == total - 1 and len(wires) < total
    assert [e for e in events if e[0] == "node_started"][-1] == ["node_started", "n%d" % (total - 1)]
    assert ["debug_keepalive"] in events
    assert events[-1] == ["end", "finished", None]
    reader.close()
    writer.close()
