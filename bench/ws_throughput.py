#!/usr/bin/env python3
"""WebSocket messages per second on loopback: WebSocketConnection.send -> WebSocketServer ->
handler, beside a bare websockets client and server doing the same work in the same run.

Both pairs run in this process on one loop; each is measured best of three, taking turns.
Prints one figure per line as "name: value".
"""
import asyncio
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import websockets  # noqa: E402

from orvs_app.io import orvs_net  # noqa: E402
from orvs_app.io.orvs_net import WebSocketConnection, WebSocketServer  # noqa: E402

COUNT = 20000
MESSAGE = "m" * 64
REPEATS = 3


async def wait_until(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("benchmark stalled")
        await asyncio.sleep(0.001)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


async def transport_pair():
    port = free_port()
    server = WebSocketServer("127.0.0.1", port)
    received = [0]

    @orvs_net.handle_event(server)
    async def on_text(text):
        received[0] += 1

    server_task = asyncio.ensure_future(server.connect())
    await wait_until(lambda: server.connected)
    client = WebSocketConnection("ws://127.0.0.1:%d/" % port)
    client_task = asyncio.ensure_future(client.connect())
    await wait_until(lambda: client.connection_alive and server.clients)
    started = time.perf_counter()
    for _ in range(COUNT):
        await client.send(MESSAGE)
    await wait_until(lambda: received[0] >= COUNT)
    elapsed = time.perf_counter() - started
    await client.disconnect()
    await client_task
    await server.disconnect()
    await server_task
    return COUNT / elapsed


async def bare_pair():
    received = [0]

    async def handler(connection, path=None):
        async for _ in connection:
            received[0] += 1

    server = await websockets.serve(handler, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    client = await websockets.connect("ws://127.0.0.1:%d/" % port)
    started = time.perf_counter()
    for _ in range(COUNT):
        await client.send(MESSAGE)
    await wait_until(lambda: received[0] >= COUNT)
    elapsed = time.perf_counter() - started
    await client.close()
    server.close()
    await server.wait_closed()
    return COUNT / elapsed


async def main():
    ours, bare = [], []
    for _ in range(REPEATS):
        ours.append(await transport_pair())
        bare.append(await bare_pair())
    print("ws_orvs_net_msgs_per_s: %.0f" % max(ours))
    print("ws_bare_websockets_msgs_per_s: %.0f" % max(bare))
    print("ws_ratio: %.2f" % (max(ours) / max(bare)))
    print("ws_message_bytes: %d" % len(MESSAGE))
    print("ws_messages_per_run: %d" % COUNT)


if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
        orvs_net.clear_run_registrations(loop)
