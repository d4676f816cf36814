"""The devices panel with its real discovery and probe workers against a simulated device in a
network namespace: the device appears as a green row and turns red at the next Refresh after it
stops. Every datagram and connect stays in the namespaces this test made."""
import json
import os
import subprocess

import pytest

from _lan_support import SUBNET, Lan, skip_unless_namespaces

TOOL = os.environ.get("ORVS_DEVICES_PANEL_TOOL", "")


@pytest.fixture(autouse=True)
def _namespaces():
    skip_unless_namespaces()
    if not os.path.exists(TOOL):
        pytest.skip("devices_panel_tool is not built (ORVS_DEVICES_PANEL_TOOL)")


def refresh(panel):
    panel.stdin.write("refresh\n")
    panel.stdin.flush()
    return json.loads(panel.stdout.readline())


def test_simulated_device_turns_green_then_red_after_it_stops():
    with Lan() as lan:
        reply = {"device_name": "Hall <b>1</b>", "ip": SUBNET + ".11",
                 "mac": "02-00-00-00-00-0B"}
        lan.add_device(11, {"replies": [{"delay": 0.05, "json": reply}]}, tcp=True)
        panel = subprocess.Popen(["ip", "netns", "exec", lan.workstation, TOOL],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            rows = refresh(panel)
            assert [(row["name"], row["ip"], row["mac"], row["online"]) for row in rows] == [
                ("Hall <b>1</b>", SUBNET + ".11", "02:00:00:00:00:0b", True)]
            assert "#22c55e" in rows[0]["dot"]

            device = lan.processes[0]
            device.terminate()
            device.wait(timeout=10)
            rows = refresh(panel)
            assert [(row["ip"], row["online"]) for row in rows] == [(SUBNET + ".11", False)]
            assert "#ef4444" in rows[0]["dot"]
            panel.stdin.write("quit\n")
            panel.stdin.flush()
            assert panel.wait(timeout=20) == 0
        finally:
            if panel.poll() is None:
                panel.kill()
                panel.wait()
