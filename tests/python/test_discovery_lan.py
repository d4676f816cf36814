"""LAN discovery and the reachability probe against simulated devices in network namespaces:
the workers run inside the workstation namespace, so the broadcast and every connect stay in
namespaces this test made."""
import json
import os

import pytest

from _lan_support import SUBNET, Lan, skip_unless_namespaces
from waits import LIMIT_ROOM

TOOL = os.environ.get("ORVS_DISCOVERY_TOOL", "")
# The workers' limits (io/discovery.hpp): LISTEN_SECONDS and _TCP_CONNECT_TIMEOUT_SEC.
WINDOW_S = 2.0
PROBE_TIMEOUT_S = 0.45
# How long the flooding host goes on answering: longer than the window.
FLOOD_S = 5.0


@pytest.fixture(autouse=True)
def _namespaces():
    skip_unless_namespaces()
    if not os.path.exists(TOOL):
        pytest.skip("discovery_tool is not built (ORVS_DISCOVERY_TOOL)")


def tool(lan, *args, address_space=None):
    """Runs the tool in the workstation namespace (with at most ``address_space`` bytes of
    address space when given): its log lines and its last line."""
    limit = ["prlimit", "--as=%d" % address_space, "--"] if address_space else []
    done = lan.run([*limit, TOOL, *args], timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    return [line["log"] for line in lines if "log" in line], lines[-1]


def mac(i):
    return "02:00:00:00:00:%02x" % i


def test_replies_are_parsed_keyed_and_replaced_in_place():
    with Lan() as lan:
        first = {"mac": mac(1).upper().replace(":", "-"), "ip": SUBNET + ".11",
                 "device_name": "first"}
        second = {"mac_address": mac(1), "ip": SUBNET + ".11", "device_name": "second"}
        script = {"replies": [
            {"delay": 0.0, "json": first},
            {"delay": 0.05, "json": {"MAC": "AA-BB-CC-DD-EE-FF", "IP": " 10.0.0.7 "}},
            {"delay": 0.10, "json": {"mac_address": "  ", "mac": mac(3)}},
            {"delay": 0.15, "json": [mac(4), "array"]},
            {"delay": 0.15, "text": "42"},
            {"delay": 0.15, "hex": "7b226d6163223a22ff227d"},
            {"delay": 0.15, "text": "{\"mac\": \"" + mac(5) + "\"\u0000}"},
            {"delay": 0.15, "text": "not json"},
            {"delay": 0.15, "json": {"device_name": "neither mac nor ip"}},
            {"delay": 0.15, "json": {"mac": None, "ip": None}},
            {"delay": 0.15, "deep": 600},
            {"delay": 0.20, "json": {"ip": " " + SUBNET + ".16 ", "device_name": "<b>ip only</b>"}},
            {"delay": 0.25, "big": 65507},
            {"delay": 0.30, "json": second},
            {"delay": 2.6, "json": {"mac": mac(9), "ip": SUBNET + ".19"}},
        ]}
        address, record = lan.add_device(11, script)
        other = {"mac": mac(2), "ip": SUBNET + ".12", "device_name": "<img src=x>"}
        lan.add_device(12, {"replies": [{"delay": 0.1, "json": other}]})

        lines, last = tool(lan, "discover", "en")

        replies = last["finished"]
        own = [r for r in replies if r is not other and r != other]
        assert [r.get("device_name") for r in own] == [
            "second", None, None, "<b>ip only</b>", "nul\u0000inside"]
        assert own[0] == second
        assert own[1] == {"MAC": "AA-BB-CC-DD-EE-FF", "IP": " 10.0.0.7 "}
        assert list(own[1]) == ["MAC", "IP"]
        assert own[2] == {"mac_address": "  ", "mac": mac(3)}
        big = own[4]
        assert big["ip"] == 167772167 and big["nested"] == {"list": [1, 2, {"x": None}]}
        assert other in replies and len(replies) == 6
        assert lines[0].startswith("UDP broadcast to 255.255.255.255:7888 (15 bytes), local UDP "
                                   "port ") and lines[0].endswith(": WHO ARE YOU ORV")
        assert lines[-1] == "UDP discovery: listen finished, devices recognized: 6"

        with open(record, encoding="utf-8") as handle:
            received = [json.loads(line) for line in handle]
        assert [r["hex"] for r in received] == [b"WHO ARE YOU ORV".hex()]
        local_port = int(lines[0].split("local UDP port ")[1].split(":")[0])
        assert received[0]["from"] == [SUBNET + ".1", local_port]
        assert address == SUBNET + ".11"


def test_five_hundred_replies_in_one_window_are_all_kept():
    with Lan() as lan:
        lan.add_device(11, {"replies": [{"delay": 0.0, "many": 500, "spacing": 0.002}]})
        lines, last = tool(lan, "discover")
        replies = last["finished"]
        assert len(replies) == 500
        assert replies[0] == {"mac": "02:00:00:00:00:00", "ip": "10.9.0.0"}
        assert replies[-1] == {"mac": "02:00:01:f3:00:00", "ip": "10.9.1.243"}
        assert lines[-1] == "UDP-обнаружение: приём завершён, распознано устройств: 500"


def test_an_empty_network_finishes_with_no_replies_after_the_listen_window():
    with Lan() as lan:
        _, record = lan.add_device(11, {"replies": []})
        lines, last = tool(lan, "discover")
        assert last["finished"] == []
        # The window is two seconds of a monotonic clock: not shorter, and not much longer.
        assert WINDOW_S <= last["elapsed"] < WINDOW_S + LIMIT_ROOM
        assert lines[-1] == "UDP-обнаружение: приём завершён, распознано устройств: 0"
        with open(record, encoding="utf-8") as handle:
            assert [json.loads(line)["hex"] for line in handle] == [b"WHO ARE YOU ORV".hex()]


def test_broadcast_without_a_route_fails_with_the_socket_text():
    with Lan(default_route=False) as lan:
        for language, prefix in (("ru", "UDP-обнаружение: ошибка широковещательной отправки: "),
                                 ("en", "UDP discovery: broadcast send failed: ")):
            lines, last = tool(lan, "discover", language)
            assert "failed" in last and last["failed"]
            assert "unreachable" in last["failed"].lower()
            assert lines == [prefix + last["failed"]]
            assert last["elapsed"] < WINDOW_S  # the failure does not wait for the window


def test_probe_tells_listener_refusal_and_silence_apart():
    with Lan() as lan:
        listening, _ = lan.add_device(21, tcp=True)
        refusing, _ = lan.add_device(22, {"replies": []}, tcp=False)
        absent = SUBNET + ".99"
        lines, last = tool(lan, "probe", "7889", "en", "--", " " + listening, listening, "",
                           refusing, absent, "0" + listening, "fe80::1", "controller-1",
                           "256.1.1.1", "1.2.3", "1.2.3.4.5")
        assert last["finished"] == {listening: True, refusing: False, absent: False}
        assert lines == ["TCP: connecting to 3 address(es) on port 7889…",
                         "TCP: 1 of 3 responded."]
        # The silent address holds the run for one time-out.
        assert PROBE_TIMEOUT_S <= last["elapsed"] < PROBE_TIMEOUT_S + LIMIT_ROOM

        _, refused = tool(lan, "probe", "7889", "--", refusing)
        assert refused["finished"] == {refusing: False}
        # A refusal does not wait for the time-out.
        assert refused["elapsed"] < PROBE_TIMEOUT_S


def test_probe_pool_runs_at_most_twenty_four_connects_at_once():
    with Lan() as lan:
        one = [SUBNET + ".100"]
        twenty_four = ["%s.%d" % (SUBNET, 100 + i) for i in range(24)]
        hundred = ["%s.%d" % (SUBNET, 100 + i) for i in range(100)]

        _, single = tool(lan, "probe", "7889", "--", *one)
        assert single["finished"] == {one[0]: False}
        assert PROBE_TIMEOUT_S <= single["elapsed"] < PROBE_TIMEOUT_S + LIMIT_ROOM

        _, batch = tool(lan, "probe", "7889", "--", *twenty_four)
        assert batch["finished"] == {host: False for host in twenty_four}
        assert PROBE_TIMEOUT_S <= batch["elapsed"] < PROBE_TIMEOUT_S + LIMIT_ROOM

        # 100 silent hosts on 24 threads need five rounds of the time-out.
        _, rounds = tool(lan, "probe", "7889", "--", *hundred)
        assert rounds["finished"] == {host: False for host in hundred}
        assert 5 * PROBE_TIMEOUT_S <= rounds["elapsed"] < 5 * PROBE_TIMEOUT_S + LIMIT_ROOM


def test_a_flood_ends_on_time_in_bounded_memory_and_hides_no_other_device():
    with Lan() as lan:
        # One host answers without a pause for longer than the window, half of its replies
        # too large to keep, half for ever new devices; a real device answers in the middle.
        lan.add_device(11, {"replies": [{"delay": 0.0, "flood": FLOOD_S, "size": 16000}]})
        real = {"mac": mac(12), "ip": SUBNET + ".12", "device_name": "real"}
        lan.add_device(12, {"replies": [{"delay": 0.5, "json": real}]})
        # Without a bound the collection would take the machine's memory: the tool gets 1.5 GiB
        # of address space, and fails where it needs more.
        lines, last = tool(lan, "discover", "en", address_space=1536 << 20)
        assert "finished" in last, last
        assert last["elapsed"] < FLOOD_S  # the window ended it, not the flood
        assert last["max_rss_kib"] < 200 * 1024
        replies = last["finished"]
        assert real in replies
        assert len(replies) == 1024
        assert len({r["mac"] for r in replies}) == 1024
        assert all(isinstance(r["pad"], str) for r in replies if r is not real and r != real)
        dropped = lines[-2]
        assert dropped.startswith("UDP discovery: ") and dropped.endswith(
            " replies of further devices dropped (one scan keeps at most 1024 devices)")
        assert int(dropped.split()[2]) > 0
        assert lines[-1] == "UDP discovery: listen finished, devices recognized: 1024"
