"""UDP clients and the shared port hub, with senders on distinct loopback addresses."""
import asyncio
import errno
import logging
import socket

import pytest

from _net_support import free_port, recv_datagram, run, udp_peer, until
from orvs_app.io import orvs_net
from orvs_app.io.orvs_net import UDPClient, UDPPortHub


def messages(caplog, fragment):
    return [r.getMessage() for r in caplog.records if fragment in r.getMessage()]


class Collector:
    def __init__(self, connection, fail_on=None):
        self.items = []
        self.fail_on = fail_on
        orvs_net.handle_event(connection)(self.on_text)

    async def on_text(self, text):
        self.items.append(text)
        if text == self.fail_on:
            raise RuntimeError("handler failed")


async def start(client):
    task = asyncio.ensure_future(client.connect())
    await until(lambda: client.connected or task.done())
    return task


async def stop(client, task):
    await client.disconnect()
    await asyncio.wait_for(task, 10)


def hubs_on(port):
    return [hub for key, hub in UDPPortHub._instances.items() if key[1] == port]


LOOP_KINDS = pytest.mark.parametrize("without_sock_recvfrom", [False, True], ids=["native", "py39"])


@LOOP_KINDS
def test_shared_port_routes_datagrams_by_sender_address(caplog, without_sock_recvfrom):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        senders = {ip: udp_peer(ip) for ip in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4")}
        peer_port = {ip: s.getsockname()[1] for ip, s in senders.items()}
        a = UDPClient("127.0.0.2", peer_port["127.0.0.2"], local_port=port)
        a_twin = UDPClient(" 127.0.0.2 ", 9, local_port=port)  # same peer, blanks trimmed
        b = UDPClient("127.0.0.3", peer_port["127.0.0.3"], local_port=port)
        by_name = UDPClient("localhost", 9, local_port=port)  # the name resolves to 127.0.0.1
        clients = [a, a_twin, b, by_name]
        got = {c.id: Collector(c) for c in clients}
        tasks = [await start(c) for c in clients]
        try:
            assert all(c.connected and c.running for c in clients)
            (hub,) = hubs_on(port)
            assert len(hub._clients) == 4 and all(c._hub is hub for c in clients)
            for ip, sock in senders.items():
                sock.sendto(("from " + ip).encode(), ("127.0.0.1", port))
            await until(lambda: got[by_name.id].items and got[b.id].items and got[a.id].items)
            await until(lambda: messages(caplog, "без подписчика"))
            assert got[a.id].items == ["from 127.0.0.2"]
            assert got[a_twin.id].items == ["from 127.0.0.2"]
            assert got[b.id].items == ["from 127.0.0.3"]
            assert got[by_name.id].items == ["from 127.0.0.1"]
            assert messages(caplog, "без подписчика") == [
                "UDP hub %d: пакет от 127.0.0.4:%d без подписчика (14 байт)"
                % (port, peer_port["127.0.0.4"])
            ]
            # replies leave from the shared socket: the peer sees the hub's port
            await a.send("to a")
            await b.send("to b", addr=("127.0.0.4", peer_port["127.0.0.4"]))
            data, source = await recv_datagram(senders["127.0.0.2"])
            assert (data, source[1]) == (b"to a", port)
            data, source = await recv_datagram(senders["127.0.0.4"])
            assert (data, source[1]) == (b"to b", port)
        finally:
            for client, task in zip(clients, tasks):
                await stop(client, task)
            for sock in senders.values():
                sock.close()
        assert hubs_on(port) == []

    run(scenario, without_sock_recvfrom=without_sock_recvfrom)


def test_detaching_keeps_the_hub_until_the_last_client_leaves(caplog):
    caplog.set_level(logging.INFO, logger="orvs.net")
    port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        first = UDPClient("127.0.0.2", 9, local_port=port)
        second = UDPClient("127.0.0.3", 9, local_port=port)
        t1, t2 = await start(first), await start(second)
        (hub,) = hubs_on(port)
        sock = hub.sock
        await stop(first, t1)
        assert hubs_on(port) == [hub] and hub.sock is sock and sock.fileno() >= 0
        assert not first.connected and first._hub is None
        await stop(second, t2)
        assert hubs_on(port) == [] and hub.sock is None and sock.fileno() == -1
        assert messages(caplog, "закрыт (нет подписчиков)") == [
            "UDP hub: local_port=%d закрыт (нет подписчиков)" % port
        ]
        third = UDPClient("127.0.0.2", 9, local_port=port)
        t3 = await start(third)
        try:
            assert hubs_on(port) and hubs_on(port)[0] is not hub
        finally:
            await stop(third, t3)

    run(scenario)


def test_receive_error_releases_every_client_and_next_connect_listens_again(
    caplog, monkeypatch
):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    port = free_port(socket.SOCK_DGRAM)
    real_recvfrom = orvs_net._async_udp_recvfrom

    async def recvfrom_failing_on_boom(sock, size=4096):
        data, addr = await real_recvfrom(sock, size)
        if data == b"boom":
            raise OSError(errno.EIO, "injected")
        return data, addr

    monkeypatch.setattr(orvs_net.udp, "_async_udp_recvfrom", recvfrom_failing_on_boom)

    async def scenario():
        sender = udp_peer("127.0.0.2")
        failing = UDPClient("127.0.0.2", 9, local_port=port)
        other = UDPClient("127.0.0.3", 9, local_port=port)
        got = Collector(failing)
        t1, t2 = await start(failing), await start(other)
        (hub,) = hubs_on(port)
        try:
            sender.sendto(b"boom", ("127.0.0.1", port))
            await asyncio.wait_for(asyncio.gather(t1, t2), 10)  # both connects return
            assert not failing.connected and not other.connected and not hub.running
            assert hubs_on(port) == [hub] and hub.sock is not None  # still attached
            t1 = await start(failing)
            assert hub.running
            sender.sendto(b"again", ("127.0.0.1", port))
            await until(lambda: got.items[-1:] == ["again"])
            t2 = await start(other)
        finally:
            await stop(failing, t1)
            await stop(other, t2)
            sender.close()
        assert hubs_on(port) == []
        assert got.items == ["again"]
        assert messages(caplog, "ошибка recv") == [
            "UDP hub %d: ошибка recv — [Errno %d] injected" % (port, errno.EIO)
        ]

    run(scenario)


def test_handler_error_releases_only_its_subscriber_and_delivery_goes_on(caplog):
    caplog.set_level(logging.DEBUG, logger="orvs.net")
    port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        senders = {ip: udp_peer(ip) for ip in ("127.0.0.2", "127.0.0.3")}
        failing = UDPClient("127.0.0.2", 9, local_port=port)
        twin = UDPClient("127.0.0.2", 10, local_port=port)  # same peer as the failing one
        other = UDPClient("127.0.0.3", 11, local_port=port)
        got = {c.id: Collector(c, fail_on="boom" if c is failing else None)
               for c in (failing, twin, other)}
        tasks = [await start(c) for c in (failing, twin, other)]
        (hub,) = hubs_on(port)
        try:
            senders["127.0.0.2"].sendto(b"boom", ("127.0.0.1", port))
            with pytest.raises(RuntimeError, match="handler failed"):
                await asyncio.wait_for(tasks[0], 10)  # the failing one's connect ends with it
            await until(lambda: got[twin.id].items == ["boom"])
            assert not failing.connected and twin.connected and other.connected and hub.running
            assert messages(caplog, "ошибка обработчика") == [
                "UDP hub %d: ошибка обработчика подписчика 127.0.0.2:9 — RuntimeError: handler"
                " failed" % port
            ]
            senders["127.0.0.2"].sendto(b"released", ("127.0.0.1", port))
            senders["127.0.0.3"].sendto(b"to other", ("127.0.0.1", port))
            await until(lambda: got[twin.id].items == ["boom", "released"])
            await until(lambda: got[other.id].items == ["to other"])
            assert got[failing.id].items == ["boom"]  # nothing while released
            tasks[0] = await start(failing)  # its owner connects it again
            senders["127.0.0.2"].sendto(b"back", ("127.0.0.1", port))
            await until(lambda: got[failing.id].items == ["boom", "back"])
            await until(lambda: got[twin.id].items == ["boom", "released", "back"])
        finally:
            for client, task in zip((failing, twin, other), tasks):
                await stop(client, task)
            for sock in senders.values():
                sock.close()
        assert hubs_on(port) == []

    run(scenario)


@LOOP_KINDS
def test_own_socket_client_accepts_its_peer_only(caplog, without_sock_recvfrom):
    caplog.set_level(logging.DEBUG, logger="orvs.net")

    async def scenario():
        peer, stranger = udp_peer("127.0.0.2"), udp_peer("127.0.0.3")
        client = UDPClient("127.0.0.2", peer.getsockname()[1])
        got = Collector(client)
        task = await start(client)
        try:
            assert client._hub is None and hubs_on(0) == []
            await client.send("hello")
            data, source = await recv_datagram(peer)
            assert data == b"hello" and source[1] == client.sock.getsockname()[1] != 0
            stranger.sendto(b"not for you", source)
            peer.sendto(b"reply", source)
            await until(lambda: got.items == ["reply"])
            await until(lambda: messages(caplog, "не для peer"))
            assert messages(caplog, "не для peer") == [
                "UDP: пакет от 127.0.0.3 не для peer 127.0.0.2 (11 байт)"
            ]
        finally:
            await stop(client, task)
            peer.close()
            stranger.close()
        assert client.sock is None and not client.running

    run(scenario, without_sock_recvfrom=without_sock_recvfrom)


@pytest.mark.parametrize("local_port", [0, "shared"])
def test_send_packs_values_and_refuses_unsupported_before_sending(local_port):
    port = free_port(socket.SOCK_DGRAM) if local_port == "shared" else 0

    async def scenario():
        peer = udp_peer("127.0.0.2")
        client = UDPClient("127.0.0.2", peer.getsockname()[1], local_port=port)
        try:
            for bad in (1.5, [1, 2], bytearray(b"x"), None):
                with pytest.raises(TypeError) as info:
                    await client.send("x", bad)
                assert str(info.value) == "Неподдерживаемый тип: " + str(type(bad))
            await client.send("A", 322, True, b"\x00")
            await client.send()
            data, source = await recv_datagram(peer)
            assert data == b"AB\x01\x00"
            assert (await recv_datagram(peer))[0] == b""
            if port:
                # sent before any connect: from the hub's port, not from a second socket on it
                assert source[1] == port
                assert [hub.sock is not None for hub in hubs_on(port)] == [True]
        finally:
            await client.disconnect()
            peer.close()

    run(scenario)


def test_reply_to_a_datagram_sent_before_connect_reaches_the_client():
    port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        peer = udp_peer("127.0.0.2")
        client = UDPClient("127.0.0.2", peer.getsockname()[1], local_port=port)
        got = Collector(client)
        await client.send("request")
        data, source = await recv_datagram(peer)
        peer.sendto(b"answer", source)
        task = await start(client)
        try:
            await until(lambda: got.items == ["answer"])
        finally:
            await stop(client, task)
            peer.close()

    run(scenario)


def test_port_taken_fails_connect_and_a_later_connect_binds_again():
    port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no address reuse
        squatter.bind(("0.0.0.0", port))
        client = UDPClient("127.0.0.2", 9, local_port=port)
        got = Collector(client)
        try:
            with pytest.raises(OSError):
                await client.connect()
            (hub,) = hubs_on(port)
            assert client.id in hub._clients and hub.sock is None and not client.connected
        finally:
            squatter.close()
        sender = udp_peer("127.0.0.2")
        task = await start(client)
        try:
            sender.sendto(b"bound", ("127.0.0.1", port))
            await until(lambda: got.items == ["bound"])
        finally:
            await stop(client, task)
            sender.close()

    run(scenario)


def test_client_that_attaches_while_the_last_one_detaches_gets_the_live_hub():
    """A connect that meets a hub being closed by its last client's detach moves to a new hub."""
    port = free_port(socket.SOCK_DGRAM)

    async def scenario():
        sender = udp_peer("127.0.0.2")
        leaving = UDPClient("127.0.0.3", 9, local_port=port)
        late = UDPClient("127.0.0.2", sender.getsockname()[1], local_port=port)
        third = UDPClient("127.0.0.4", 9, local_port=port)
        got = Collector(late)
        t_leaving = await start(leaving)
        (old_hub,) = hubs_on(port)
        detaching = asyncio.ensure_future(leaving.disconnect())
        await asyncio.sleep(0)  # the detach now waits for the listener to end, holding the lock
        t_late = asyncio.ensure_future(late.connect())
        await detaching
        await asyncio.wait_for(t_leaving, 10)
        await until(lambda: late.connected or t_late.done())
        t_third = await start(third)
        try:
            assert late.connected and third.connected
            (hub,) = hubs_on(port)
            assert hub is not old_hub and late._hub is hub and third._hub is hub
            assert set(hub._clients) == {late.id, third.id}
            sender.sendto(b"still heard", ("127.0.0.1", port))
            await until(lambda: got.items == ["still heard"])
        finally:
            await stop(late, t_late)
            await stop(third, t_third)
            sender.close()
        assert hubs_on(port) == []

    run(scenario)
