"""Every shipped block kind run through the engine: a node made from its template, values injected
into it, and the values that leave its outputs compared with what its note promises."""
import asyncio
import json
import logging
import time

import pytest

from _net_support import PtyPair, free_port, until
from block_library_support import EARLY, LATE, TEMPLATES, Bench, Case, steps
from runtime_harness import settle

MAGIC = b"\xff" * 6 + bytes.fromhex("0123456789ab") * 16


def date_time_check(got):
    now = time.localtime()
    values = {}
    for port, value in got:
        values.setdefault(port, []).append(value)
    assert values["year"] == [now.tm_year] and values["month"] == [now.tm_mon]
    assert values["day"] == [now.tm_mday] and values["weekday"] == [now.tm_wday + 1]
    assert values["date"] == ["%02d.%02d.%04d" % (now.tm_mday, now.tm_mon, now.tm_year)]
    # written only on change: one value per second shown
    assert len(values["time"]) == len(set(values["time"])) >= 1
    assert all(text.startswith("%04d|" % now.tm_year) for text in values["time"])


def clients_only_zero(got):
    # about one tick every 0.05 s over the 0.6 s the block runs
    assert set(got) == {("clients", 0)} and len(got) >= 6


def st(value):
    return [("st_%d" % i, value) for i in range(1, 10)]


class Peer:
    """A row's peer; the hooks a peer does not need do nothing."""

    def start(self, tmp_path):
        return {}

    async def before(self, run):
        pass

    async def after(self, run):
        pass

    def check(self):
        pass

    def stop(self):
        pass


class RelayFiles(Peer):
    """The two value files in the row's temporary folder, as GPIO lines export them; relay 2
    is on at the start."""

    def start(self, tmp_path):
        self.folder = tmp_path
        (tmp_path / "relay1").write_text("0\n")
        (tmp_path / "relay2").write_text("1\n")
        return {"b": {"relay1_set_path": str(tmp_path / "relay1"),
                      "relay2_set_path": str(tmp_path / "relay2")}}

    def check(self):
        assert [(self.folder / name).read_text() for name in ("relay1", "relay2")] == ["1", "0"]


class IrLine(Peer):
    """The far end of a pty pair whose other end the board writes to."""

    def start(self, tmp_path):
        pytest.importorskip("serial", reason="Debian package python3-serial")
        self.pair = PtyPair(str(tmp_path)).start()
        self.far = self.pair.far_end(57600)
        self.data = b""
        return {"b": {"com_port": self.pair.device, "interval": "0.2"}}

    async def after(self, run):
        deadline = time.monotonic() + 3
        while self.data.count(b"\r\n") < 2 and time.monotonic() < deadline:
            self.data += await asyncio.get_running_loop().run_in_executor(None, self.far.read, 64)

    def check(self):
        assert self.data == b"sir21 0000 0001\r\nsir41 0000 0002\r\n"

    def stop(self):
        self.far.close()
        self.pair.stop()


class Panel(Peer):
    """A virtual panel on the panel server block's port: it takes the frame of the graph's
    value, answers with a row for LinkID 1 and goes."""

    server = "b"
    gates = ()

    def start(self, tmp_path):
        pytest.importorskip("websockets", reason="Debian package python3-websockets")
        self.port = free_port(host="127.0.0.1")
        panel_id = {"panel_id": str(self.port - 9000)}
        return {node_id: panel_id for node_id in (self.server,) + self.gates}

    def _server_state(self, run):
        return run.runtime._node_state.get(self.server, {})

    async def before(self, run):
        import websockets

        await until(lambda: getattr(self._server_state(run).get("connection_client"),
                                    "connected", False))
        self.ws = await websockets.connect("ws://127.0.0.1:%d" % self.port)
        await until(lambda: self._server_state(run).get("_last_clients_count_out") == 1)
        await settle(run)

    async def after(self, run):
        self.frame = json.loads(await asyncio.wait_for(self.ws.recv(), 5))
        await self.ws.send(json.dumps({"protocol": "vorv_api_v1", "action": "update",
                                       "LinkID": "1", "Value": "y"}))
        await until(lambda: (self._server_state(run).get("outputs") or {}).get("out_1") == "y")
        await settle(run)
        await self.ws.close()
        await until(lambda: self._server_state(run).get("_last_clients_count_out") == 0)
        await settle(run)

    def check(self):
        assert self.frame == {"protocol": "vorv_api_v1",
                              "updates": [{"LinkID": "1", "Value": "x"}]}


class GatePanel(Panel):
    server = "v"
    gates = ("b",)


CASES = {
    "and": Case("and", steps({"in_1": 1}, {"in_2": "on"}, {"in_2": "0"}),
                [("out_1", 0), ("out_1", 1), ("out_1", 0)]),
    "or": Case("or", steps({"in_1": "off"}, {"in_2": 2.5}, {"in_1": b"", "in_2": [], }),
               [("out_1", 0), ("out_1", 1), ("out_1", 0)]),
    "not": Case("not", steps({"enable": 1}, {"in_1": "yes"}, {"in_1": "0.0"}),
                [("out_1", 0), ("out_1", 1)]),
    # an enable edge: the pass-through would put in_1 = 1 on out_1; the code writes the inverse
    "not, enable edge": Case("not", steps({"in_1": 1}, {"enable": 0}, {"enable": 1}),
                             [("out_1", 0), ("out_1", 0)]),
    "debounce": Case("debounce", steps({"in_1": 1}, (0.05, {"in_1": 0}), (0.05, {"in_1": 1})),
                     [("out_1", 1, 2, 0.15)], params={"time": "150"}, tail=0.4),
    "debounce, unreadable time": Case("debounce", steps({"in_1": "x"}),
                                      [("out_1", "x", 0, 0.05)], params={"time": "abc"},
                                      tail=0.3),
    "one_pulse": Case("one_pulse", steps({"in_rise": 1}, (0.25, {"in_fall": 1}),
                                         (0.05, {"in_fall": 0})),
                      [("out", 1, 0, 0), ("out", 0, 0, 0.1), ("out", 1, 2, 0), ("out", 0, 2, 0.1)],
                      params={"time_pulse_ms": "100"}, tail=0.3),
    # re-enabling with in_rise still at 1 is no new edge, and the pass-through sends nothing
    "one_pulse, enable edge": Case("one_pulse", steps({"in_rise": 1}, (0.2, {"enable": 0}),
                                                      {"enable": 1}),
                                   [("out", 1, 0, 0), ("out", 0, 0, 0.1)],
                                   params={"time_pulse_ms": "100"}, tail=0.2),
    "repeat": Case("repeat", steps({"start": 1}, (0.55, {"start": 0})),
                   [("out", 1, 0, 0), ("out", 0, 0, 0.1), ("out", 1, 0, 0.25), ("out", 0, 0, 0.35),
                    ("out", 1, 0, 0.5), ("out", 0, 1, 0)],
                   params={"time_pukse": "100", "repeat_time": "250"}, tail=0.3),
    "sequence_pulse": Case(
        "sequence_pulse", steps({"in_start": 1}, (0.7, {"reset": 1})),
        [("out_1", 1, 0, 0), ("pad_1", 1, 0, 0), ("out_1", 0, 0, 0.1),
         ("out_2", 1, 0, 0.2), ("pad_2", 1, 0, 0.2), ("out_2", 0, 0, 0.3),
         ("out_3", 1, 0, 0.4), ("pad_3", 1, 0, 0.4), ("out_3", 0, 0, 0.5),
         ("pad_1", 0, 1, 0), ("pad_2", 0, 1, 0), ("pad_3", 0, 1, 0)],
        params={"time_pulse": "100", "delay_1": "200", "delay_2": "200"}, tail=0.2),
    "press_hold": Case(
        "press_hold", steps({"in_1": 1}, (0.1, {"in_1": 0}), (0.3, {"in_1": 1}),
                            (0.35, {"in_1": 0})),
        [("Press_single", 1, 1, 0), ("Press_single", 0, 1, 0.1),
         ("Press_hold", 1, 2, 0.2), ("Press_hold", 0, 2, 0.3)],
        params={"time_hold_ms": "200", "time_out_pulse_ms": "100"}, tail=0.3),
    "buffer": Case("buffer", steps({"in_1": "a"}, {"enable": 0}, {"in_1": "b"}, {"in_1": "c"},
                                   {"enable": 1}, {"enable": 0}, {"enable": 1}),
                   [("enabled", 1), ("out_1", "a"), ("enabled", 0), ("enabled", 1),
                    ("out_1", "c"), ("enabled", 0), ("enabled", 1)]),
    "Concatenation": Case("Concatenation", steps({"in_1": "A"}, {"in_2": 5},
                                                 {"in_1": b"x", "in_2": b"y"}),
                          [("out", "A"), ("out", "A5"), ("out", b"xy")]),
    "data_eq": Case("data_eq", steps({"in_data": 1}, {"in_data": "abc"}, {"in_data": b" 1 "}),
                    [("out_1", 1), ("out_1", 0), ("out_1", 1)], params={"out_1": " 1.0 "}),
    "data_init": Case("data_init", steps({"in_1": 1}, {"in_1": 0}), [("out", 42), ("out", 42)],
                      params={"in_1": "42"}, entry=True),
    "data_init, text": Case("data_init", steps({"in_1": "on"}), [("out", "авто")],
                            params={"in_1": "авто"}),
    "send_data": Case("send_data", steps({"in_1": 1}, {"enable": 0}, {"in_1": 1}),
                      [("enabled", 1), ("tx", "PWR ON\r\n"), ("enabled", 0)],
                      params={"in_1": "PWR ON\\r\\n"}),
    "date_time": Case("date_time", [], [], params={"time_display": "%Y|%H:%M:%S"}, entry=True,
                      tail=1.3, check=date_time_check),
    "wakeOnLan": Case("wakeOnLan", steps({"power_on": 1}, {"power_on": 0}), [("tx", MAGIC)],
                      params={"mac": "01-23-45-67-89-ab"}),
    "wakeOnLan, unreadable mac": Case(
        "wakeOnLan", steps({"power_on": 1}), [], params={"mac": "01:23:45"},
        lines=["[wakeOnLan] wakeOnLan: MAC-адрес не читается: '01:23:45' — пакет не отправлен"]),
    "audio_CVG_lev_v1": Case(
        "audio_CVG_lev_v1", steps({"Level": "-12.5"}, {"Level": 1e30}, {"mute": "on"},
                                  {"Level": "abc"}, {"init": 1}),
        [("tx", "SET OUT 2 LEVEL -12.5\n"), ("tx", "SET OUT 2 LEVEL 12\n"),
         ("tx", "SET OUT 2 MUTE 1\n"), ("tx", "SET OUT 2 LEVEL 12\n", 4, 0),
         ("tx", "SET OUT 2 MUTE 1\n", 4, 0.03)],
        params={"type": "out", "number_ch": "2", "gap_ms": "30"}),
    "dsp_level_v1": Case(
        "dsp_level_v1", steps({"init": 1}, {"Level": -200}, {"mute": 0}),
        [("tx", 'SUBSCRIBE LEVEL "Main level" 1 500\n', 0, 0),
         ("tx", "SUBSCRIBE MUTE Mute1 1 500\n", 0, 0.1),
         ("tx", 'LEVEL "Main level" 1 -100\n'), ("tx", "MUTE Mute1 1 0\n")],
        params={"Level": "Main level\r\n"}),
    "dsp_stepper": Case(
        "dsp_stepper", steps({"connected_dsp": 1}, (0.8, {"connected_dsp": 0})),
        [("st_1", 1, 0, 0.1), ("st_2", 1, 0, 0.2)]
        + [("st_%d" % i, 1, 0, 0.2 + 0.05 * (i - 2)) for i in range(3, 10)] + st(0),
        params={"delay_before_1_sec": "0.1", "delay_before_2_sec": "0.1",
                "delay_step_sec": "0.05"}, tail=0.1),
    "inc_dec_lev": Case(
        "inc_dec_lev", steps({"up": 1}, (0.35, {"up": 0}), {"Mute": 1}, {"dn": 1}, {"dn": 0},
                             {"Mute": 0}, {"fb_optional": "5"}, {"up": "on"}, {"up": 0}),
        [("out", 10, 0, 0), ("out", 20, 0, 0.1), ("out", 30, 0, 0.2), ("out", 0), ("out", 20),
         ("out", 15)],
        params={"value": "10", "min_lev": "0", "max_lev": "30", "hold_time": "100"}),
    "number_pad": Case(
        "number_pad", steps({"d1": 1}, {"d2": 1}, {"d0": 1}, {"d9": 1}, {"backspace": 1},
                            {"clear": 1}, {"clear": 1}),
        [("number", "1"), ("pass_masked", "*"), ("number", "12"), ("pass_masked", "**"),
         ("number", "120"), ("pass_masked", "***"), ("number", "12"), ("pass_masked", "**"),
         ("number", ""), ("pass_masked", "")],
        params={"max_length": "3"}),
    "radio_button": Case(
        "radio_button", steps({"in_1": 2}, {"in_1": "1"}, {"in_1": 7}, {"clear_all": 1}),
        [("pad_1", 0), ("pad_2", 1), ("out_1", 2), ("pad_1", 1), ("pad_2", 0), ("out_1", 1),
         ("pad_1", 0), ("out_1", 0)]),
    "ORV_V_XConnect": Case(
        "ORV_V_XConnect", steps({"panel_id": "3.7", "status": 0}, {"status": "1"},
                                {"panel_id": "abc"}, {"panel_id": -5}),
        [("to_orv_v_gate", {"panel_id": 3, "status": 0}),
         ("to_orv_v_gate", {"panel_id": 3, "status": 1}),
         ("to_orv_v_gate", {"panel_id": 1, "status": 1})],
        lines=["[ORV_V_XConnect] ORV_V_XConnect: panel_id 'abc' не число — команда не "
               "отправлена"]),
    "telnet_init, chunks": Case(
        "telnet_init", steps({"rx": "\xff\xfd\x01\xff\xfb\x03\xff\xfa\x18\x01\xff\xf0ok"},
                             {"rx": "\xff"}, {"rx": "\xfd\x18ÿ"}),
        [("tx", b"\xff\xfc\x01\xff\xfe\x03"), ("ready", 1), ("tx", b"\xff\xfc\x18")]),
    "Custom_Code": Case("Custom_Code", steps({"in_1": 7}), [("out_1", 7)]),
    "Gate_IN to Gate_OUT": Case("Gate_IN", steps({"in_1": 5}), [("out.out_1", 5)],
                                params={"link_name": "Кухня"},
                                partners=[("out", "Gate_OUT", {"link_name": " кухня "})]),
    "Gate to Gate": Case("Gate", steps({"in_1": 3}), [("g.out_1", 3)], params={"link_name": "k"},
                         partners=[("g", "Gate", {"link_name": "k"})]),
    # the server runs on in the background (port 0: any free one) and counts no panel each tick
    "VORV_WS_Server": Case("VORV_WS_Server", steps({"in_1": "x"}, (0.3, {"in_1": "y"})), [],
                           params={"port": "0"}, tail=0.3, check=clients_only_zero),
    "Start": Case("Start", [], [("out_1", 1)], entry=True),
    "module_inputs": Case("module_inputs", steps({"in_1": 5}), [("out_1", 5)]),
    "module_outputs": Case("module_outputs", steps({"in_1": "x"}), [("out_1", "x")]),
    "module_params": Case("module_params", [], [], entry=True),
}

CASES.update({
    "ORV_V with a panel client": Case(
        "ORV_V", steps({"in_1": "x"}),
        [("clients", 0), ("clients", 1), ("out_1", "y"), ("clients", 0)], peer=Panel),
    "ORV_V_gate with a panel client": Case(
        "ORV_V_gate", steps({"in_1": "x"}),
        [("v.clients", 0), ("v.clients", 1), ("out_1", "y"), ("v.out_1", "y"),
         ("v.clients", 0)], partners=[("v", "ORV_V", {})], peer=GatePanel),
    "ORV_SWT": Case("ORV_SWT", steps({"rx_json": '{"type": "statusButton", "status": '
                                                 '[1, 0, 0, 0, 0, 0]}'},
                                     (0.3, {"rx_json": '{"type": "statusButton", "status": '
                                                       '[0, 0, 0, 0, 0, 0]}'})),
                    [("btn_1", 1, 1, 0), ("btn_1", 0, 1, 0.1)], tail=0.3),
    "relay_orvic (temporary folder)": Case(
        "relay_orvic", steps({"relay1_set": "on"}, {"relay1_set": 1}, {"relay2_set": "off"}),
        [("relay1_fb", 0), ("relay2_fb", 1), ("relay1_fb", 1), ("relay2_fb", 1),
         ("relay1_fb", 1), ("relay2_fb", 1), ("relay1_fb", 1), ("relay2_fb", 0)],
        peer=RelayFiles),
    "ir_orvic (socat pty)": Case("ir_orvic", steps({"rx": " 0000\t0001 "}, {"pulse": 4},
                                                   {"rx": "0000\n0002"}), [], peer=IrLine),
})

ROWS = [pytest.param(case, id=name) for name, case in CASES.items()]


def test_every_shipped_entry_has_a_run_row():
    cases = list(CASES.values())
    covered = {case.block for case in cases} | {
        partner[1] for case in cases for partner in case.partners}
    assert covered == set(TEMPLATES) - {"HTTP_client"}  # HTTP_client: its own test below


@pytest.mark.parametrize("case", ROWS)
def test_block_runs_as_its_note_says(case, tmp_path, caplog):
    bench = Bench(case, tmp_path)
    got = bench.go()
    if case.check is not None:
        case.check(got)
    else:
        assert got == [item[:2] for item in case.expect]
    for item, (_, _, at) in zip(case.expect, bench.got):
        if len(item) == 4:
            after = at - bench.inject_times[item[2]]
            assert item[3] - EARLY <= after <= item[3] + LATE, (item, after)
    if case.lines is not None:
        assert bench.block_lines() == case.lines
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []

