#!/usr/bin/env python3
"""Loopback throughput of the transports beside bare asyncio sockets doing the same work.

TCP: TCPClient.send -> TCPServer -> handler, against open_connection -> start_server reading
4096-byte chunks. UDP: datagrams from 127.0.0.2 through the shared port hub to a handler, against a
plain socket read with sock_recvfrom. Both sides of each pair run in this process on one loop.
Runs a few seconds; prints MB/s and datagrams/s and the ratio transport/bare, one figure a line.
Each round measures the transport and the bare form back to back, so that a busy machine weighs
on both alike; the figures are medians over the rounds, the ratios the medians of the rounds'
ratios (loopback TCP on a shared machine switches now and then to several times its speed for a
while, which makes a best round meaningless).
"""
import asyncio
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from orvs_app.io import orvs_net  # noqa: E402
from orvs_app.io.orvs_net import (  # noqa: E402
    TCPClient, TCPServer, TransportWatchOptions, UDPClient,
)

TCP_TOTAL = 64 * 1024 * 1024
TCP_BLOCK = 64 * 1024
UDP_COUNT = 20000
UDP_SIZE = 64
UDP_WINDOW = 128
ROUNDS = 5


async def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("benchmark stalled")
        await asyncio.sleep(0)


async def tcp_transport():
    server = TCPServer("127.0.0.1", 0, transport_watch=TransportWatchOptions.from_values(5, 5, 0))
    received = [0]

    @orvs_net.handle_event(server)
    async def on_text(text):
        received[0] += len(text)

    server_task = asyncio.ensure_future(server.connect())
    await wait_until(lambda: server.session_connected)
    port = server._server.sockets[0].getsockname()[1]
    client = TCPClient("127.0.0.1", port, reconnect_interval=0.2)
    client_task = asyncio.ensure_future(client.connect())
    await wait_until(lambda: client.session_connected and server._clients)
    block = b"x" * TCP_BLOCK
    started = time.perf_counter()
    for _ in range(TCP_TOTAL // TCP_BLOCK):
        await client.send(block)
    await wait_until(lambda: received[0] >= TCP_TOTAL)
    elapsed = time.perf_counter() - started
    await client.disconnect()
    await client_task
    await server.disconnect()
    await server_task
    return TCP_TOTAL / elapsed / 1e6


async def tcp_bare():
    received = [0]

    async def on_client(reader, writer):
        while True:
            data = await reader.read(4096)
            if not data:
                break
            received[0] += len(data)
        writer.close()

    server = await asyncio.start_server(on_client, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    _, writer = await asyncio.open_connection("127.0.0.1", port)
    block = b"x" * TCP_BLOCK
    started = time.perf_counter()
    for _ in range(TCP_TOTAL // TCP_BLOCK):
        writer.write(block)
        await writer.drain()
    await wait_until(lambda: received[0] >= TCP_TOTAL)
    elapsed = time.perf_counter() - started
    writer.close()
    await writer.wait_closed()
    server.close()
    await server.wait_closed()
    return TCP_TOTAL / elapsed / 1e6


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        return sock.getsockname()[1]


async def blast(sender, port, received):
    """Sends UDP_COUNT datagrams in windows, so that neither side's buffers overflow."""
    payload = b"d" * UDP_SIZE
    started = time.perf_counter()
    sent = 0
    while sent < UDP_COUNT:
        for _ in range(min(UDP_WINDOW, UDP_COUNT - sent)):
            sender.sendto(payload, ("127.0.0.1", port))
            sent += 1
        await wait_until(lambda: received[0] >= sent)
    return UDP_COUNT / (time.perf_counter() - started)


async def udp_transport():
    port = free_udp_port()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.2", 0))
    client = UDPClient("127.0.0.2", sender.getsockname()[1], local_port=port)
    received = [0]

    @orvs_net.handle_event(client)
    async def on_text(text):
        received[0] += 1

    task = asyncio.ensure_future(client.connect())
    await wait_until(lambda: client.connected)
    try:
        return await blast(sender, port, received)
    finally:
        await client.disconnect()
        await task
        sender.close()


async def udp_bare():
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    sock.setblocking(False)
    port = sock.getsockname()[1]
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.2", 0))
    received = [0]

    async def listen():
        while True:
            await loop.sock_recvfrom(sock, 4096)
            received[0] += 1

    listener = asyncio.ensure_future(listen())
    try:
        return await blast(sender, port, received)
    finally:
        listener.cancel()
        await asyncio.gather(listener, return_exceptions=True)
        sock.close()
        sender.close()


async def median_of_rounds(ours, bare):
    """Medians of our figure, the bare one and their ratio over the rounds."""
    rounds = [(await ours(), await bare()) for _ in range(ROUNDS)]
    return (
        statistics.median(o for o, b in rounds),
        statistics.median(b for o, b in rounds),
        statistics.median(o / b for o, b in rounds),
    )


async def main():
    tcp_ours, tcp_bare_figure, tcp_ratio = await median_of_rounds(tcp_transport, tcp_bare)
    udp_ours, udp_bare_figure, udp_ratio = await median_of_rounds(udp_transport, udp_bare)
    figures = [
        ("tcp_orvs_net_mb_per_s", "%.1f" % tcp_ours),
        ("tcp_bare_asyncio_mb_per_s", "%.1f" % tcp_bare_figure),
        ("tcp_ratio", "%.2f" % tcp_ratio),
        ("udp_orvs_net_dgram_per_s", "%.0f" % udp_ours),
        ("udp_bare_asyncio_dgram_per_s", "%.0f" % udp_bare_figure),
        ("udp_ratio", "%.2f" % udp_ratio),
        ("rounds", ROUNDS),
        ("tcp_total_mib", TCP_TOTAL >> 20),
        ("tcp_send_kib", TCP_BLOCK >> 10),
        ("udp_datagrams", UDP_COUNT),
        ("udp_datagram_bytes", UDP_SIZE),
        ("udp_window", UDP_WINDOW),
    ]
    for name, value in figures:
        print("%s: %s" % (name, value))


if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
        orvs_net.clear_run_registrations(loop)
