"""Each library-backed kind fails alone when its library is missing; the layer and the other kinds
keep working. Every case runs in a fresh interpreter that hides libraries before the import."""
import json
import logging
import os
import subprocess
import sys

import pytest

PROBE = r'''
import asyncio, json, logging, os, sys, time

hidden = [name for name in sys.argv[1].split(",") if name]
for name in hidden:
    sys.modules[name] = None  # import of it now fails as if it were not installed

lines = []


class Keep(logging.Handler):
    def emit(self, record):
        lines.append((record.levelno, record.getMessage(), bool(record.exc_info)))


net_logger = logging.getLogger("orvs.net")
net_logger.addHandler(Keep())
net_logger.setLevel(logging.DEBUG)

from orvs_app.io import orvs_net  # noqa: E402

loaded = [m for m in ("websockets", "serial", "asyncssh") if sys.modules.get(m) is not None]


async def until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        await asyncio.sleep(0.01)


def receiver(transport):
    got = []

    @orvs_net.handle_event(transport)
    async def on_text(text):
        got.append(text)

    return got


async def stopped(transport, task):
    await transport.disconnect()
    await asyncio.wait_for(task, 5)


async def tcp_kind():
    server = orvs_net.TCPServer("127.0.0.1", 0)
    got = receiver(server)
    server_task = asyncio.ensure_future(server.connect())
    await until(lambda: server.session_connected)
    port = server._server.sockets[0].getsockname()[1]
    client = orvs_net.TCPClient("127.0.0.1", port, reconnect_interval=0.2)
    client_task = asyncio.ensure_future(client.connect())
    await until(lambda: client.session_connected)
    await client.send("tcp")
    await until(lambda: got)
    await stopped(client, client_task)
    await stopped(server, server_task)
    return got[0]


async def websocket_kind():
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    server = orvs_net.WebSocketServer("127.0.0.1", port)
    client = orvs_net.WebSocketConnection("ws://127.0.0.1:%d/" % port)
    got = receiver(server)
    if "websockets" in hidden:
        errors = []
        for _ in range(2):
            for transport, field in ((server, "last_error"), (client, "last_connect_error")):
                setattr(transport, field, None)
                task = asyncio.ensure_future(transport.connect())
                await until(lambda: getattr(transport, field))
                errors.append(getattr(transport, field))
                await stopped(transport, task)
        return errors
    server_task = asyncio.ensure_future(server.connect())
    await until(lambda: server.connected)
    client_task = asyncio.ensure_future(client.connect())
    await until(lambda: client.connection_alive)
    await client.send("ws")
    await until(lambda: got)
    await stopped(client, client_task)
    await stopped(server, server_task)
    return got[0]


async def serial_kind():
    master, slave = os.openpty()
    client = orvs_net.SerialClient(os.ttyname(slave), reconnect_interval=0.1)
    got = receiver(client)
    task = asyncio.ensure_future(client.connect())
    try:
        if "serial" in hidden:
            await until(lambda: client.last_error
                        and sum("COM: открытие" in line for _, line, _ in lines) >= 2)
            return [client.last_error]
        await until(lambda: client.connection_alive)
        os.write(master, b"com")
        await until(lambda: "".join(got) == "com")
        return "".join(got)
    finally:
        await stopped(client, task)
        os.close(master)
        os.close(slave)


async def ssh_kind():
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    client = orvs_net.SSHClient("127.0.0.1", port, username="u", password="p")
    errors = []
    for _ in range(2):
        try:
            await asyncio.wait_for(client.connect(), 15)
        except RuntimeError as exc:
            errors.append(str(exc))
    if "asyncssh" in hidden:
        return errors
    return client.last_error.split(":")[0]


async def main():
    kinds = {}
    for name, probe in (("tcp", tcp_kind), ("websockets", websocket_kind),
                        ("serial", serial_kind), ("asyncssh", ssh_kind)):
        kinds[name] = await probe()
    return kinds


kinds = asyncio.run(main())
print(json.dumps({"loaded_at_import": loaded, "kinds": kinds, "lines": lines}))
'''

WORKING = {"tcp": "tcp", "websockets": "ws", "serial": "com", "asyncssh": "ConnectionRefusedError"}
PACKAGES = {"websockets": "python3-websockets", "serial": "python3-serial",
            "asyncssh": "python3-asyncssh"}


def probe(hidden):
    done = subprocess.run(
        [sys.executable, "-c", PROBE, ",".join(hidden)], capture_output=True, text=True,
        timeout=120, env=dict(os.environ),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("hidden", [[], ["websockets"], ["serial"], ["asyncssh"],
                                    ["websockets", "serial", "asyncssh"]])
def test_a_missing_library_fails_only_its_kind_with_one_line(hidden):
    found = probe(hidden)
    assert found["loaded_at_import"] == []
    for kind, working in WORKING.items():
        outcome = found["kinds"][kind]
        if kind not in hidden:
            assert outcome == working
            continue
        assert outcome and all(PACKAGES[kind] in text for text in outcome)
        named = [text for level, text, _ in found["lines"]
                 if level >= logging.WARNING and PACKAGES[kind] in text]
        assert len(named) == 1  # one line, however many attempts
    assert not any(traced for _, _, traced in found["lines"])
