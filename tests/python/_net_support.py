"""Helpers for the transport tests: bounded runs on a fresh loop, free loopback ports, polling."""
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

import waits

from orvs_app.io import orvs_net

# For tests that fill a reading client's backlog: a ping waits behind it, and with the readers in
# this process beside the server a busy machine can make a reading client miss its pong's
# deadline. A client dropped under these options was dropped by the write time-out alone.
NO_PINGS = orvs_net.TransportWatchOptions(keepalive_sec=0)


# Opens connections one after the other, closing those the server closes; once nothing has
# changed for a second, prints the counts and holds the open ones until its input ends.
CONNECTION_STORM = r"""
import json, resource, selectors, socket, sys, time
port, attempts = int(sys.argv[1]), int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
selector = selectors.DefaultSelector()
open_socks, closed, failed = set(), 0, 0

def reap(timeout):
    global closed
    for key, _ in selector.select(timeout):
        sock = key.fileobj
        try:
            data = sock.recv(1)
        except OSError:
            data = b""
        if not data:
            selector.unregister(sock)
            open_socks.discard(sock)
            sock.close()
            closed += 1

for _ in range(attempts):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(5)
    try:
        sock.connect(("127.0.0.1", port))
    except OSError:
        failed += 1
        sock.close()
        continue
    sock.setblocking(False)
    open_socks.add(sock)
    selector.register(sock, selectors.EVENT_READ)
    reap(0)
quiet_since, last, deadline = time.monotonic(), None, time.monotonic() + 30
while time.monotonic() < deadline:
    reap(0.1)
    state = (len(open_socks), closed)
    if state != last:
        last, quiet_since = state, time.monotonic()
    # Quiet for longer than the second a server's loop pauses its accepts after running out of
    # descriptors, so that connections still waiting in its backlog are not counted as served.
    elif time.monotonic() - quiet_since > 2.5:
        break
print(json.dumps({"open": len(open_socks), "closed": closed, "failed": failed}), flush=True)
sys.stdin.readline()
"""


class ConnectionStorm:
    """``async with ConnectionStorm(port, attempts) as counts``: the storm in a process of its
    own, holding the connections that stayed open until the block ends."""

    def __init__(self, port, attempts):
        self.args = (str(port), str(attempts))
        self.proc = None

    async def __aenter__(self):
        self.proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CONNECTION_STORM, *self.args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            return json.loads(await asyncio.wait_for(self.proc.stdout.readline(), 60))
        except BaseException:
            await self.__aexit__(None, None, None)
            raise

    async def __aexit__(self, *_exc):
        try:
            self.proc.stdin.close()
            await asyncio.wait_for(self.proc.wait(), 30)
        finally:
            if self.proc.returncode is None:
                self.proc.kill()
                await self.proc.wait()


def open_files(folder, count=200):
    """Opens and closes ``count`` files in ``folder`` at once: fails when descriptors run out."""
    files = [open(os.path.join(str(folder), "f%d" % i), "w") for i in range(count)]
    for handle in files:
        handle.close()


def held_back(line):
    found = re.search(r"\(подобных строк пропущено: (\d+)\)$", line)
    return int(found.group(1)) if found else 0


def run(coro_fn, timeout=30.0, without_sock_recvfrom=False):
    """Runs ``coro_fn()`` on a new loop within ``timeout`` seconds, then drops its registrations.

    ``without_sock_recvfrom`` hides the loop's datagram receive, as on Python 3.9.
    """
    loop = asyncio.new_event_loop()
    if without_sock_recvfrom:
        loop.sock_recvfrom = None
    try:
        return loop.run_until_complete(asyncio.wait_for(coro_fn(), timeout))
    finally:
        try:
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
            orvs_net.clear_run_registrations(loop)


def messages(caplog, fragment):
    """The captured log lines that contain ``fragment``."""
    return [r.getMessage() for r in caplog.records if fragment in r.getMessage()]


class Collector:
    """Registers itself as the handler of ``connection`` and keeps every text it receives."""

    def __init__(self, connection):
        self.items = []
        orvs_net.handle_event(connection)(self.on_text)

    async def on_text(self, text):
        self.items.append(text)


def free_port(kind=socket.SOCK_STREAM, host="0.0.0.0"):
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


async def until(predicate, timeout=10.0, step=0.01):
    """Waits until ``predicate()`` is true; fails the test when it does not become true in time."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached within %.1f s" % timeout)
        await asyncio.sleep(step)


def udp_peer(host):
    """A datagram socket bound to ``host`` on a free port (a sender with its own address)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, 0))
    sock.setblocking(False)
    return sock


async def recv_datagram(sock, timeout=10.0):
    """Polls the non-blocking ``sock`` for one datagram (independent of the loop's own receive)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return sock.recvfrom(65536)
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise AssertionError("no datagram within %.1f s" % timeout)
            await asyncio.sleep(0.002)


def raw_handshake(port, rcvbuf=None):
    """A raw socket that completes the opening handshake; the caller decides whether it reads."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError("no handshake answer")
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 101")
    return sock


class PtyPair:
    """Two linked pseudo-terminals made by socat: the device under test and its far end."""

    def __init__(self, folder):
        self.device = os.path.join(folder, "ttyDEV")
        self.far = os.path.join(folder, "ttyFAR")
        self.proc = None

    def start(self):
        if shutil.which("socat") is None:
            pytest.skip("socat is needed for the pseudo-terminal pair")
        self.proc = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.device, "pty,raw,echo=0,link=" + self.far],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        if not waits.until(lambda: os.path.exists(self.device) and os.path.exists(self.far)):
            raise AssertionError("socat made no pty pair")
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def far_end(self, baud_rate=115200):
        import serial
        return serial.Serial(self.far, baud_rate, timeout=0.05)
