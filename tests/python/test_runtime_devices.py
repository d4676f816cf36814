"""The wall switch, the relay board and the infrared board run by the engine, built from their
shipped templates and driven through the chain step: switch timers, LED messages, relay value
files in a temporary folder, infrared codes read at the far end of a socat pty pair."""
import asyncio
import json
import os
import time

import pytest

from _net_support import PtyPair, until
from block_library_support import node_from_template
from runtime_harness import Run, link, node, settle, started

SINK = ('for _name in sorted(ctx.state["_direct_input_ports"]):\n'
        '    ctx.variables["got"].append((_name, ctx.inputs[_name], time.monotonic()))')


def bench(device, tmp_path, entry=False, **options):
    """The device block "d", a sink on each of its outputs, and (unless the block is to start
    the graph) a feed wired to its first input."""
    outputs = [port for port in device["outputs"] if port.strip()]
    nodes = [device, node("sink", "Sink", outputs, [], SINK, block_type="custom")]
    links = [link("o:" + port, "d", port, "sink", port) for port in outputs]
    if not entry:
        nodes.append(node("feed", "Feed", [], ["x"], block_type="custom"))
        links.append(link("feed", "feed", "x", "d", device["inputs"][0]))
    options.setdefault("debug_keep_alive_on_finish", True)
    return Run(nodes, links, state_db_path=tmp_path / "s.json", variables={"got": []},
               **options)


def got(run):
    return [(port, value) for port, value, _ in run.runtime.variables["got"]]


def timed(run, since):
    return [(port, value, round(at - since, 3)) for port, value, at in
            run.runtime.variables["got"] if at >= since]


async def inject(run, inputs, test_mode=False):
    await run.runtime.inject_manual_dispatch("d", inputs, test_mode)
    await settle(run)


def chain_errors(run):
    return [line for line in run.lines("system") if line.startswith("Фоновая цепочка")]


# ----- wall switch -----------------------------------------------------------------------

def buttons(*pressed):
    return json.dumps({"type": "statusButton", "status": [1 if i in pressed else 0
                                                          for i in range(1, 7)]})


# upper slack for timer outputs on a busy machine; the lower bound is kept tight
SLACK = 0.35
TIMERS = [
    # (seconds after the first step, buttons held) -> (port, value, seconds after the first step)
    ("short press", [(0, (1,)), (0.3, ())], [("btn_1", 1, 0.3), ("btn_1", 0, 0.4)]),
    ("long press", [(0, (2,)), (1.0, ())], [("long_2", 1, 0.8), ("long_2", 0, 1.0)]),
    ("a press during the pulse", [(0, (1,)), (0.1, ()), (0.15, (1,)), (0.25, ())],
     [("btn_1", 1, 0.1), ("btn_1", 0, 0.15), ("btn_1", 1, 0.25), ("btn_1", 0, 0.35)]),
    ("two buttons", [(0, (1, 3)), (0.2, (3,)), (1.0, ())],
     [("btn_1", 1, 0.2), ("btn_1", 0, 0.3), ("long_3", 1, 0.8), ("long_3", 0, 1.0)]),
]


@pytest.mark.parametrize("name, presses, expected", TIMERS, ids=[row[0] for row in TIMERS])
def test_wall_switch_buttons(name, presses, expected, tmp_path):
    run = bench(node_from_template("ORV_SWT", "d"), tmp_path)
    times = {}

    async def during(run):
        await started(run)
        times["start"] = time.monotonic()
        for at, held in presses:
            await asyncio.sleep(max(0.0, times["start"] + at - time.monotonic()))
            await inject(run, {"rx_json": buttons(*held)})
        await until(lambda: len(timed(run, times["start"])) >= len(expected))
        await asyncio.sleep(0.2)  # room for a change that must not come
        run.stop_requested = True

    assert run.run(during) == "stopped"
    seen = timed(run, times["start"])
    assert [(port, value) for port, value, _ in seen] == [row[:2] for row in expected]
    for (_, _, at), (_, _, want) in zip(seen, expected):
        assert want - 0.02 <= at <= want + SLACK, (seen, expected)


def test_wall_switch_messages_and_leds(tmp_path):
    run = bench(node_from_template("ORV_SWT", "d"), tmp_path)
    levels = []
    steps = [
        {"rx_json": "not json"}, {"rx_json": '{"type": "statusButton", "status": [1, 1, 1, 1, 1]}'},
        {"rx_json": '{"type": "other", "status": [1, 1, 1, 1, 1, 1]}'},
        {"rx_json": "[1, 1, 1, 1, 1, 1]"},
        {"rx_json": b'{"type": "statusButton", "status": [true, "x", 2.7, "0", 0, " 1e0 ", 1]}'},
        {"led_1": 1}, {"led_1": 1}, {"led_1": "2"}, {"led_1": 2.0},
        {"led_2": True, "led_3": "on", "led_4": 3, "led_5": None},
        {"led_7": "0.9"}, {"enable": 0, "led_6": 1}, {"enable": 1},
    ]

    async def during(run):
        await started(run)
        for inputs in steps:
            await inject(run, inputs)
            levels.append(run.runtime._node_state["d"].get("swt_btn_levels"))
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert levels[:4] == [[0] * 6] * 4
    assert levels[4] == [1, 0, 1, 0, 0, 1]
    messages = [json.loads(value)["status"] for port, value in got(run) if port == "tx_json"]
    assert messages == [[1, 5, 5, 5, 5, 5, 5], [2, 5, 5, 5, 5, 5, 5], [2, 5, 5, 5, 5, 5, 0],
                        [2, 5, 5, 5, 5, 1, 0]]
    assert chain_errors(run) == []


def test_wall_switch_with_every_led_left_alone_sends_nothing(tmp_path):
    run = bench(node_from_template("ORV_SWT", "d"), tmp_path)

    async def during(run):
        await started(run)
        for value in (5, "5", "abc", None, False):
            await inject(run, {"led_1": value, "led_7": value})
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert got(run) == []


# ----- relay board -----------------------------------------------------------------------

def relay(tmp_path, first="relay1", second="relay2"):
    return node_from_template("relay_orvic", "d", params={
        "relay1_set_path": " %s " % (tmp_path / first), "relay2_set_path": str(tmp_path / second)})


def test_relay_start_up_runs_before_the_entry_chains(tmp_path):
    (tmp_path / "relay1").write_text("1\n")
    device = relay(tmp_path)
    run = Run([device, node("start", "Start", [], ["out_1"], block_type="init"),
               node("sink", "Sink", ["relay1_fb", "relay2_fb", "start"], [], SINK,
                    block_type="custom")],
              [link("a", "d", "relay1_fb", "sink", "relay1_fb"),
               link("b", "d", "relay2_fb", "sink", "relay2_fb"),
               link("c", "start", "out_1", "sink", "start")],
              state_db_path=tmp_path / "s.json", variables={"got": []})
    assert run.run() == "finished"
    assert got(run)[:2] == [("relay1_fb", 1), ("relay2_fb", 0)]
    assert ("start", 1) in got(run)[2:]
    assert run.lines("system")[0] == (
        "[relay_orvic] relay_orvic: начальное состояние relay1_fb=1, relay2_fb=0 ← %s, %s"
        % (tmp_path / "relay1", tmp_path / "relay2"))
    assert not (tmp_path / "relay2").exists()


RELAY_STEPS = [
    # inputs -> relay 1 file afterwards ("x": not written), both feedback bits sent
    ({"relay1_set": "on"}, "1", (1, 0)),
    ({"relay1_set": "on"}, "x", (1, 0)),
    ({"relay1_set": " OFF "}, "0", (0, 0)),
    ({"relay1_set": "null"}, "x", (0, 0)),
    ({"relay1_set": 2.5}, "1", (1, 0)),
    ({"relay1_set": True}, "x", (1, 0)),
    ({"relay2_set": "no"}, "x", (1, 0)),
    ({"relay1_set": [0]}, "x", (1, 0)),
    ({"relay1_set": 0, "enable": 0}, "x", (1, 0)),
    ({"relay1_set": 0, "enable": 1}, "0", (0, 0)),
    ({"relay1_set": "anything"}, "1", (1, 0)),
]


@pytest.mark.parametrize("test_mode", [False, True], ids=["live", "test mode"])
def test_relay_writes_once_per_change_and_sends_its_feedback_every_run(test_mode, tmp_path):
    (tmp_path / "relay2").write_text("0")
    device = relay(tmp_path)
    device["log_inputs"]["relay1_set"] = True
    run = bench(device, tmp_path)
    files = []

    async def during(run):
        await started(run)
        for inputs, _, _ in RELAY_STEPS:
            (tmp_path / "relay1").write_text("x")
            await inject(run, inputs, test_mode)
            files.append((tmp_path / "relay1").read_text())
        run.stop_requested = True

    assert run.run(during, test_mode=test_mode) == "stopped"
    fb = [(state["relay1_fb"], state["relay2_fb"]) for state in _pairs(got(run))]
    # the first pair is the start-up feedback: the missing file read 0
    assert fb == [(0, 0)] + [row[2] for row in RELAY_STEPS]
    writes = [row[1] for row in RELAY_STEPS]
    if test_mode:
        assert files == ["x"] * len(RELAY_STEPS)
        assert [line for line in run.lines("system") if "test:" in line] == [
            "[relay_orvic] test: relay1_set=%s → %s" % (bit, tmp_path / "relay1")
            for bit in [int(w) for w in writes if w != "x"]]
        assert "начальное состояние (test)" in run.lines("system")[0]
    else:
        assert files == writes
        assert (tmp_path / "relay2").read_text() == "0"
        assert [line for line in run.lines("user_ports") if "→" in line] == [
            "[relay_orvic] IN relay1_set = %s → %s" % (w, tmp_path / "relay1")
            for w in writes if w != "x"]
    assert chain_errors(run) == []


def _pairs(values):
    """Consecutive relay1_fb, relay2_fb values as one map per run of the block."""
    pairs = []
    for port, value in values:
        if port == "relay1_fb":
            pairs.append({port: value})
        else:
            pairs[-1][port] = value
    return pairs


def test_relay_value_files_that_are_odd(tmp_path):
    (tmp_path / "garbled").write_bytes(b"\x00\xff1garbage")
    (tmp_path / "spaced").write_text("  1  \n")
    with open(tmp_path / "huge", "wb") as handle:
        handle.write(b"1" + b"0" * (16 << 20))
    os.mkfifo(tmp_path / "pipe")
    rows = [("garbled", 0), ("spaced", 1), ("huge", 0), ("pipe", 0), ("missing", 0)]
    nodes = []
    for name, _ in rows:
        device = relay(tmp_path, name, "no/such/folder/relay2" if name == "garbled" else
                       "absent_value")
        device.update(id=name, title=name)
        nodes.append(device)
    run = Run(nodes, [], state_db_path=tmp_path / "s.json", debug_keep_alive_on_finish=True)

    async def during(run):
        await started(run)
        for _ in range(2):  # an unwritable file is tried once per command
            await run.runtime.inject_manual_dispatch("garbled", {"relay2_set": 1})
            await settle(run)
        # a value file that is not there (a mistyped path) is never made
        await run.runtime.inject_manual_dispatch("missing", {"relay2_set": 1})
        await settle(run)
        run.stop_requested = True

    assert run.run(during) == "stopped"
    for name, bit in rows:
        assert run.runtime._node_state[name]["relay_orvic_fb"][0] == bit, name
    unwritable = tmp_path / "no/such/folder/relay2"
    assert [line for line in run.lines("system") if "GPIO" in line] == [
        "[garbled] GPIO write failed: %s" % unwritable,
        "[missing] GPIO write failed: %s" % (tmp_path / "absent_value")]
    assert not (tmp_path / "absent_value").exists()
    assert run.runtime._node_state["garbled"]["outputs"]["relay2_fb"] == 1


# ----- infrared board --------------------------------------------------------------------

@pytest.fixture
def pty_pair(tmp_path):
    pytest.importorskip("serial", reason="Debian package python3-serial")
    pair = PtyPair(str(tmp_path)).start()
    yield pair
    pair.stop()


async def far_line(port, timeout=3.0):
    """One line read at the far end, or the bytes that came before the time ran out."""
    loop = asyncio.get_running_loop()
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\r\n") and time.monotonic() < deadline:
        data += await loop.run_in_executor(None, port.read, 256)
    return data


def open_by_us(path):
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == target:
                found.append(fd)
        except OSError:
            pass
    return found


def test_ir_codes_reach_the_line_with_single_blanks_the_first_included(pty_pair, tmp_path):
    device = node_from_template("ir_orvic", "d", params={"com_port": pty_pair.device,
                                                         "ir_channel": "12", "interval": "0.2"})
    run = bench(device, tmp_path)
    lines = []
    state = {}

    async def during(run):
        far = pty_pair.far_end(57600)
        await started(run)
        for inputs in ({"rx": "0000  006D\t0022\n0002 "}, {"pulse": 7}, {"rx": "A"},
                       {"pulse": 0}, {"rx": b"\xffB"}, {"pulse": "x"}, {"rx": "C"},
                       {"rx": "  "}):
            await inject(run, inputs)
            if "rx" in inputs:
                lines.append(await far_line(far, 3.0 if inputs["rx"].strip() else 0.3))
        await inject(run, {"enable": 0})
        state["closed"] = (run.runtime._node_state["d"].get("ir_orvic_client"),
                           open_by_us(pty_pair.device))
        await inject(run, {"enable": 1, "rx": "D"})
        lines.append(await far_line(far))
        state["before"] = run.runtime._node_state["d"]["ir_orvic_client"]
        # new line settings reopen the line at the next code
        run.runtime._nodes["d"].params["interval"] = "0.3"
        await inject(run, {"rx": "E"})
        lines.append(await far_line(far))
        state["reopened"] = run.runtime._node_state["d"]["ir_orvic_client"] is not state["before"]

        def fails(data):
            raise OSError(5, "Input/output error")

        # a write the line does not take is not reported as sent
        run.runtime._node_state["d"]["ir_orvic_client"]._blocking_send = fails
        await inject(run, {"rx": "F"})
        far.close()
        run.stop_requested = True

    assert run.run(during) == "stopped"
    assert lines == [b"sir29 0000 006D 0022 0002\r\n", b"sir49 A\r\n",
                     "sir19 \ufffdB\r\n".encode("utf-8"), b"sir19 C\r\n", b"", b"sir19 D\r\n",
                     b"sir19 E\r\n"]
    assert state["closed"] == (None, []) and state["reopened"] is True
    assert run.lines("connection")[1:3] == [
        "[ir_orvic] IR: отправлено 'sir29 0000 006D 0022 0002\\r\\n'",
        "[ir_orvic] IR: отправлено 'sir49 A\\r\\n'"]
    assert run.lines("connection")[0] == "[ir_orvic] ir_orvic: COM %r, 57600 8N1, reconnect=0.2s" \
        % pty_pair.device
    assert run.lines("connection")[-1] == "[ir_orvic] IR: COM не готов, команда пропущена: " \
        "sir19 F\r\n"
    assert not any("sir19 F" in line for line in run.lines("connection") if "отправлено" in line)
    assert chain_errors(run) == []


def test_ir_codes_in_test_mode_are_only_logged_and_a_closed_line_drops_them(tmp_path):
    device = node_from_template("ir_orvic", "d", params={"com_port": str(tmp_path / "none")})
    run = bench(device, tmp_path)

    sent = []

    async def during(run):
        await started(run)
        sent.append(time.monotonic())
        await inject(run, {"rx": "1 2"}, test_mode=True)
        await inject(run, {"rx": "3 4"})
        run.stop_requested = True

    assert run.run(during) == "stopped"
    # The command is dropped at once, not held for the line's next attempt 5 s on.
    assert time.monotonic() - sent[0] < 5.0
    assert run.lines("connection") == [
        "[ir_orvic] test: IR → 'sir21 1 2\\r\\n'",
        "[ir_orvic] ir_orvic: COM %r, 57600 8N1, reconnect=5.0s" % str(tmp_path / "none"),
        "[ir_orvic] IR: COM не готов, команда пропущена: sir21 3 4\r\n"]
