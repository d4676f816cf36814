"""Odd values on every input of every shipped block with code: none, empty text, bytes, numbers
as text, huge numbers, NaN, lists and maps. No block code raises, in its run or in its timers."""
import logging
import socket

import pytest

from block_library_support import TEMPLATES, Bench, Case

ODD_VALUES = [None, "", b"\x00\xff\xfe", "12", "-3.5", 10 ** 30, float("inf"), float("nan"),
              [1, "a"], {"k": [1]}, True]
# Short timers, so that they fire while the odd values are in.
FAST = {
    "debounce": {"time": "20"}, "one_pulse": {"time_pulse_ms": "20"},
    "repeat": {"time_pukse": "20", "repeat_time": "40"},
    "sequence_pulse": {"time_pulse": "20", "delay_1": "20", "delay_2": "20"},
    "press_hold": {"time_hold_ms": "60", "time_out_pulse_ms": "20"},
    "dsp_stepper": {"delay_before_1_sec": "0.02", "delay_before_2_sec": "0.02",
                    "delay_step_sec": "0.02"},
    "inc_dec_lev": {"hold_time": "50"}, "audio_CVG_lev_v1": {"gap_ms": "0"},
    "dsp_level_v1": {"subscribe_gap_ms": "0"},
}
RUN_WITH_CODE = sorted(name for name, (_, template) in TEMPLATES.items()
                       if template["code"] and name != "VORV_WS_Server")


@pytest.mark.parametrize("name", RUN_WITH_CODE)
def test_odd_values_on_every_input_raise_nothing(name, tmp_path, caplog, closed_port):
    params = dict(FAST.get(name, {}))
    if name == "HTTP_client":
        params.update({"port": str(closed_port), "timeout": "0.5"})
    inputs = TEMPLATES[name][1]["inputs"]
    feed = [(0, "b", {port: value}) for port in inputs for value in ODD_VALUES]
    bench = Bench(Case(name, feed, [], params=params, tail=0.15), tmp_path)
    bench.go()
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []


@pytest.fixture
def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
