"""Transports under load: a datagram flood, a storm of connection attempts."""
import asyncio
import json
import logging
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

from _net_support import free_port, run, until
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import TCPServer, UDPClient

FLOOD_SEC = 10.0

# Sends small datagrams from its own address as fast as it can, in turn to every target given,
# for the given number of seconds; prints how many it sent.
FLOOD_SENDER = r"""
import socket, sys, time
source, seconds = sys.argv[1], float(sys.argv[2])
targets = [("127.0.0.1", int(port)) for port in sys.argv[3:]]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((source, 0))
payload = b"f" * 32
sent = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for _ in range(256):
        for target in targets:
            try:
                sock.sendto(payload, target)
                sent += 1
            except OSError:
                pass
print(sent)
"""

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
    elif time.monotonic() - quiet_since > 1.0:
        break
print(json.dumps({"open": len(open_socks), "closed": closed, "failed": failed}), flush=True)
sys.stdin.readline()
"""


def orvs_lines(caplog, fragment=""):
    return [r.getMessage() for r in caplog.records
            if r.name == "orvs.net" and fragment in r.getMessage()]


def held_back(line):
    found = re.search(r"\(подобных строк пропущено: (\d+)\)$", line)
    return int(found.group(1)) if found else 0


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_datagram_flood_from_a_stranger_never_freezes_the_loop_nor_floods_the_log(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    hub_port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        shared = UDPClient("127.0.0.2", 9, local_port=hub_port)
        own = UDPClient("127.0.0.2", 9)
        echo = TCPServer("127.0.0.1", 0)

        @orvs_net.handle_event(echo)
        async def answer(text):
            await echo.send(text)

        tasks = [asyncio.ensure_future(t.connect()) for t in (shared, own, echo)]
        await until(lambda: shared.connected and own.connected and echo.session_connected)
        control_reader, control_writer = await asyncio.open_connection(
            "127.0.0.1", echo._server.sockets[0].getsockname()[1]
        )
        lags, answers = [], []

        async def ticker():
            while True:
                before = time.monotonic()
                await asyncio.sleep(0.01)
                lags.append(time.monotonic() - before - 0.01)

        async def control():
            while True:
                await asyncio.sleep(0.5)
                before = time.monotonic()
                control_writer.write(b"?")
                assert await control_reader.readexactly(1) == b"?"
                answers.append(time.monotonic() - before)

        sender = await asyncio.create_subprocess_exec(
            sys.executable, "-c", FLOOD_SENDER, "127.0.0.9", str(FLOOD_SEC), str(hub_port),
            str(own.sock.getsockname()[1]), stdout=subprocess.PIPE,
        )
        probes = [asyncio.ensure_future(ticker()), asyncio.ensure_future(control())]
        try:
            await asyncio.sleep(2.0)
            memory_early = rss_bytes()
            sent = int((await asyncio.wait_for(sender.communicate(), FLOOD_SEC + 20))[0])
            memory_late = rss_bytes()
        finally:
            if sender.returncode is None:
                sender.kill()
                await sender.wait()
            for probe in probes:
                probe.cancel()
            await asyncio.gather(*probes, return_exceptions=True)
            control_writer.close()
            for transport, task in zip((shared, own, echo), tasks):
                await transport.disconnect()
                await asyncio.wait_for(task, 10)
        return sent, sorted(lags), answers, memory_late - memory_early

    sent, lags, answers, growth = run(scenario, timeout=FLOOD_SEC + 40)
    strangers = orvs_lines(caplog, "без подписчика") + orvs_lines(caplog, "не для peer")
    seen = sum(1 + held_back(line) for line in strangers)
    assert sent > 100000 and seen > 50000  # a real flood reached both receive paths
    assert orvs_lines(caplog, "без подписчика") and orvs_lines(caplog, "не для peer")
    assert lags[int(len(lags) * 0.99)] < 0.05 and len(lags) > 300
    assert len(answers) >= 15 and max(answers) < 0.1
    assert growth < 16 * 1024 * 1024
    assert len(orvs_lines(caplog)) < 100


def test_connection_storm_serves_the_limit_closes_the_rest_and_leaves_descriptors(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The usual limit, so that a server without a client limit would run out of descriptors.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 1024), hard))

    async def scenario():
        server = TCPServer("127.0.0.1", 0)
        task = asyncio.ensure_future(server.connect())
        await until(lambda: server.session_connected)
        port = server._server.sockets[0].getsockname()[1]
        started = time.monotonic()
        storm = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CONNECTION_STORM, str(port), "1100",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )
        try:
            counts = json.loads(await asyncio.wait_for(storm.stdout.readline(), 60))
            took = time.monotonic() - started
            served = len(server._clients)
            # the process can still open files (a player writing its state file, say)
            files = [open(os.path.join(folder, "f%d" % i), "w") for i in range(200)]
            for handle in files:
                handle.close()
            storm.stdin.close()
            await asyncio.wait_for(storm.wait(), 30)
        finally:
            if storm.returncode is None:
                storm.kill()
                await storm.wait()
            await server.disconnect()
            await asyncio.wait_for(task, 10)
        return counts, served, took

    try:
        with tempfile.TemporaryDirectory() as folder:
            counts, served, took = run(scenario, timeout=120)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert counts == {"open": 256, "closed": 844, "failed": 0} and served == 256
    refused = orvs_lines(caplog, "TCPServer: клиент отклонён")
    assert sum(1 + held_back(line) for line in refused) == 844
    assert len(refused) <= took + 2  # one a second, and the count of the rest at the end
