"""A test LAN in network namespaces: a workstation namespace with a bridge, device namespaces
joined to it by veth pairs, each holding a simulated device. Everything the tests send stays in
these namespaces; they are removed again however the test ends."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from waits import until

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATED_DEVICE = os.path.join(HERE, "simulated_device.py")
SUBNET = "10.213.0"
WORKSTATION_IP = SUBNET + ".1"


def skip_unless_namespaces():
    """Skips the test, with the reason, where network namespaces cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("the ip command (iproute2) is missing")


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


class Lan:
    """The workstation namespace and its devices. ``default_route`` False leaves the
    workstation without one, so that a broadcast has no way out."""

    _count = 0

    def __init__(self, default_route=True):
        Lan._count += 1
        self.tag = "%x%x" % (os.getpid() % 0xFFFFF, Lan._count)
        self.workstation = "orvs-ws-" + self.tag
        self.devices = []
        self.namespaces = []
        self.processes = []
        self.folder = tempfile.mkdtemp(prefix="orvs-lan-")
        try:
            _ip("netns", "add", self.workstation)
            self.namespaces.append(self.workstation)
            self._in_ws("ip", "link", "set", "lo", "up")
            self._in_ws("ip", "link", "add", "br0", "type", "bridge")
            self._in_ws("ip", "addr", "add", WORKSTATION_IP + "/24", "dev", "br0")
            self._in_ws("ip", "link", "set", "br0", "up")
            if default_route:
                self._in_ws("ip", "route", "add", "default", "dev", "br0")
        except BaseException:
            self.close()
            raise

    def _in_ws(self, *command):
        subprocess.run(["ip", "netns", "exec", self.workstation, *command], check=True,
                       capture_output=True, timeout=30)

    def add_device(self, host, script=None, tcp=False):
        """A device namespace at SUBNET.host; with a script, a simulated device answers in it.
        Returns the device's address and the file recording what it received."""
        name = "orvs-dev-%s-%d" % (self.tag, host)
        _ip("netns", "add", name)
        self.namespaces.append(name)
        port = "vd%s%d" % (self.tag[-6:], host)
        _ip("-n", self.workstation, "link", "add", port, "type", "veth", "peer", "name", "eth0",
            "netns", name)
        _ip("-n", self.workstation, "link", "set", port, "master", "br0", "up")
        address = "%s.%d" % (SUBNET, host)
        _ip("-n", name, "link", "set", "lo", "up")
        _ip("-n", name, "addr", "add", address + "/24", "dev", "eth0")
        _ip("-n", name, "link", "set", "eth0", "up")
        record = os.path.join(self.folder, "received-%d.jsonl" % host)
        if script is not None or tcp:
            script = dict(script or {}, tcp=tcp)
            script_path = os.path.join(self.folder, "script-%d.json" % host)
            with open(script_path, "w", encoding="utf-8") as handle:
                json.dump(script, handle)
            process = subprocess.Popen(
                ["ip", "netns", "exec", name, sys.executable, SIMULATED_DEVICE, "--script",
                 script_path, "--record", record, "--lifetime", "120"],
                stdout=subprocess.PIPE, text=True)
            self.processes.append(process)
            if process.stdout.readline().strip() != "ready":
                raise RuntimeError("the simulated device at %s did not start" % address)
        self.devices.append(address)
        return address, record

    def run(self, command, timeout=60):
        """Runs a command inside the workstation namespace; its completed process."""
        return subprocess.run(["ip", "netns", "exec", self.workstation, *command],
                              capture_output=True, text=True, timeout=timeout)

    def close(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout:
                process.stdout.close()
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_for(predicate, timeout=10.0):
    return bool(until(predicate, timeout, interval=0.05))
