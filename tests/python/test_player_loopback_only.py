"""The debug stream listens on the device's loopback address only: from the far end of a network
link the port is refused, on the device itself it answers. The device is a network namespace the
test makes, joined to a second one by a veth pair (needs root)."""
import os
import shutil
import subprocess
import uuid

import pytest

from player_support import (SYSTEM_PYTHON, TEST_TOKEN, Interpreter, Player, clean_env,
                            write_script)
from stream_support import quiet_project

DEVICE_ADDRESS = "10.231.77.1"
PEER_ADDRESS = "10.231.77.2"

CONNECT = """
import socket, sys
try:
    sock = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
except ConnectionRefusedError:
    print("refused")
    sys.exit(0)
sock.sendall(b'{"v":1,"kind":"auth","token":"%s"}\\n{"v":1,"kind":"ping"}\\n'
             % sys.argv[3].encode())
print(sock.makefile("rb").readline().decode().strip())
"""

LISTEN = """
import socket
server = socket.socket()
server.bind(("0.0.0.0", 9800))
server.listen(1)
print("listening", flush=True)
server.settimeout(10)
conn, _ = server.accept()
conn.sendall(b"reachable\\n")
conn.close()
"""


class NamespaceInterpreter(Interpreter):
    def __init__(self, namespace):
        self.namespace = namespace

    def command(self, script):
        return ["ip", "netns", "exec", self.namespace, SYSTEM_PYTHON, str(script)]


def ip(*args):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=20)


@pytest.fixture
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("the ip tool (iproute2) is not installed")
    tag = uuid.uuid4().hex[:6]
    device, peer = "orvs-dev-" + tag, "orvs-lan-" + tag
    made = []
    try:
        for args in (["netns", "add", device], ["netns", "add", peer]):
            result = ip(*args)
            if result.returncode != 0:
                pytest.skip("cannot make a network namespace here: " + result.stderr.strip())
            made.append(args[2])
        steps = [
            ["link", "add", "veth-d" + tag, "netns", device, "type", "veth",
             "peer", "name", "veth-l" + tag, "netns", peer],
            ["-n", device, "addr", "add", DEVICE_ADDRESS + "/24", "dev", "veth-d" + tag],
            ["-n", peer, "addr", "add", PEER_ADDRESS + "/24", "dev", "veth-l" + tag],
            ["-n", device, "link", "set", "veth-d" + tag, "up"],
            ["-n", peer, "link", "set", "veth-l" + tag, "up"],
            ["-n", device, "link", "set", "lo", "up"],
            ["-n", peer, "link", "set", "lo", "up"],
        ]
        for args in steps:
            result = ip(*args)
            if result.returncode != 0:
                pytest.skip("cannot wire the namespaces here: " + result.stderr.strip())
        yield device, peer
    finally:
        for name in made:
            ip("netns", "del", name)


def connect_from(namespace, address, port):
    result = subprocess.run(["ip", "netns", "exec", namespace, SYSTEM_PYTHON, "-c", CONNECT,
                             address, str(port), TEST_TOKEN], capture_output=True, text=True,
                            timeout=20)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_refused_across_the_link_answered_on_loopback(namespaces, tmp_path):
    device, peer = namespaces
    # the far end does reach a port of the device that listens on every address
    listener = subprocess.Popen(["ip", "netns", "exec", device, SYSTEM_PYTHON, "-c", LISTEN],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline().strip() == "listening"
        assert connect_from(peer, DEVICE_ADDRESS, 9800) == "reachable"
    finally:
        listener.kill()
        listener.wait(10)
    script = write_script(tmp_path, quiet_project())
    port = 9799
    with Player(script, clean_env(ORVS_PLAYER_DEBUG_PORT=port),
                NamespaceInterpreter(device)) as player:
        player.wait_for_line(r"^ORVS TCP-debug: listen 127\.0\.0\.1:9799$")
        assert connect_from(peer, DEVICE_ADDRESS, port) == "refused"
        assert connect_from(device, DEVICE_ADDRESS, port) == "refused"
        assert connect_from(device, "127.0.0.1", port) == '{"v": 1, "kind": "pong"}'
