"""UDP client and the shared local-port hub."""
from __future__ import annotations

import asyncio
import ipaddress
import logging
import socket
import time
from typing import Any, Dict, Optional, Set, Tuple

from .base import (
    logger,
    _READ_CHUNK,
    _running_loop_or_none,
    _error_text,
    _RateLimitedLog,
    _pack_values,
    BaseConnection,
    best_effort,
)


def _make_udp_socket(local_port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("0.0.0.0", int(local_port)))
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def _ipv4_literal(host: str) -> bool:
    try:
        return isinstance(ipaddress.ip_address(host), ipaddress.IPv4Address)
    except ValueError:
        return False


def _udp_peer_route_keys(host: Any) -> Set[str]:
    text = str(host if host is not None else "").strip()
    if not text:
        return set()
    keys = {text}
    if _ipv4_literal(text):
        return keys
    try:
        keys.add(socket.gethostbyname(text))
    except (OSError, UnicodeError):
        pass
    return keys


async def _udp_peer_route_keys_async(host: Any) -> Set[str]:
    """``_udp_peer_route_keys`` with the name look-up off the event loop."""
    text = str(host if host is not None else "").strip()
    if not text:
        return set()
    keys = {text}
    if _ipv4_literal(text):
        return keys
    loop = asyncio.get_running_loop()
    try:
        infos = await loop.getaddrinfo(text, None, family=socket.AF_INET, type=socket.SOCK_DGRAM)
    except (OSError, UnicodeError):
        return keys
    if infos:
        keys.add(infos[0][4][0])
    return keys


def _set_future_result(fut: asyncio.Future) -> None:
    if not fut.done():
        fut.set_result(None)


async def _async_udp_recvfrom(sock: socket.socket, size: int = _READ_CHUNK) -> Tuple[bytes, Any]:
    try:
        return sock.recvfrom(size)  # a datagram that is there needs no trip through the loop
    except (BlockingIOError, InterruptedError):
        pass
    loop = asyncio.get_running_loop()
    recvfrom = getattr(loop, "sock_recvfrom", None)
    if recvfrom is not None:
        return await recvfrom(sock, size)
    fd = sock.fileno()
    while True:
        fut = loop.create_future()
        loop.add_reader(fd, _set_future_result, fut)
        try:
            await fut
        finally:
            loop.remove_reader(fd)
        try:
            return sock.recvfrom(size)
        except (BlockingIOError, InterruptedError):
            pass


async def _async_udp_sendto(sock: socket.socket, data: bytes, address: Any) -> None:
    while True:
        try:
            sock.sendto(data, address)
            return
        except (BlockingIOError, InterruptedError):
            await asyncio.sleep(0)


class _LoopShare:
    """Tells a receive loop when to give the event loop a turn: after ``count`` items or
    ``seconds`` of work, whichever comes first.

    A receive from a socket that holds data returns without a turn of the loop, so a flood would
    hold every other task; the loop calls ``due`` after each datagram and, when it is true,
    awaits ``asyncio.sleep(0)``.
    """

    __slots__ = ("_count", "_seconds", "_left", "_until")

    def __init__(self, count: int = 64, seconds: float = 0.002) -> None:
        self._count = count
        self._seconds = seconds
        self._left = count
        self._until = time.monotonic() + seconds

    def due(self) -> bool:
        self._left -= 1
        if self._left > 0 and time.monotonic() < self._until:
            return False
        self._left = self._count
        self._until = time.monotonic() + self._seconds
        return True


class UDPClient(BaseConnection):
    def __init__(
        self, host: Any, port: Any, interval: Optional[float] = None, *, local_port: Any = 0
    ) -> None:
        super().__init__(host, port, interval)
        self.sock: Optional[socket.socket] = None
        self.running = False
        self.local_port = int(local_port) if local_port else 0
        self._hub: Optional[UDPPortHub] = None
        # Made on the loop that uses it (an event made elsewhere may belong to another loop).
        self._hub_release: Optional[asyncio.Event] = None
        self._recv_task: Optional[asyncio.Future] = None
        # Set by the hub when this client's handler failed: the error its connect ends with.
        self._handler_error: Optional[BaseException] = None
        self._stranger_log = _RateLimitedLog(logging.DEBUG)

    def arm(self) -> None:
        self.running = True

    def _uses_shared_hub(self) -> bool:
        return self.local_port > 0

    def _ensure_socket(self) -> socket.socket:
        if self.sock is None:
            self.sock = _make_udp_socket(self.local_port)
        return self.sock

    def _active_socket(self) -> socket.socket:
        hub = self._hub
        if hub is not None and hub.sock is not None:
            return hub.sock
        if self._uses_shared_hub():
            # A second socket on the hub's port would take datagrams meant for the hub.
            return UDPPortHub.get_or_create(self.local_port)._ensure_socket()
        return self._ensure_socket()

    async def connect(self) -> None:
        if self._uses_shared_hub():
            await self._connect_shared()
        else:
            await self._connect_own()

    async def _connect_shared(self) -> None:
        hub = UDPPortHub.get_or_create(self.local_port)
        self._hub = hub
        release = asyncio.Event()
        self._hub_release = release
        self._handler_error = None
        await hub.attach(self)
        self.connected = True
        self.running = True
        logger.info(
            "UDP: hub local_port=%s, peer=%s:%s (отправка -> peer, приём по IP %s)",
            self.local_port, self.host, self.port, self.host,
        )
        await release.wait()
        error, self._handler_error = self._handler_error, None
        if error is not None:
            raise error

    async def _connect_own(self) -> None:
        self._ensure_socket()
        self.connected = True
        self.running = True
        logger.info(
            "UDP: сокет готов для %s:%s (local_port=%s)", self.host, self.port, self.local_port
        )
        while self.running and self.sock is not None:
            # A task of its own, so that disconnect can stop it before closing the socket.
            self._recv_task = asyncio.ensure_future(_async_udp_recvfrom(self.sock, _READ_CHUNK))
            try:
                data, addr = await self._recv_task
            except asyncio.CancelledError:
                if not self.running:
                    return
                raise
            except OSError:
                return
            finally:
                self._recv_task = None
            sender = addr[0] if addr else ""
            if sender and sender not in await _udp_peer_route_keys_async(self.host):
                self._stranger_log.log(
                    "UDP: пакет от %s не для peer %s (%s байт)", sender, self.host, len(data)
                )
                continue
            await self.process_message(data)
            if self.interval:
                await asyncio.sleep(self.interval)

    async def send(self, *values: Any, addr: Any = None) -> None:
        data = _pack_values(values)
        target = tuple(addr) if addr is not None else (self.host, self.port)
        sock = self._active_socket()
        await _async_udp_sendto(sock, data, target)
        logger.info("UDP: отправлено %s байт -> %s", len(data), target)

    async def disconnect(self) -> None:
        self.running = False
        self.connected = False
        hub = self._hub
        if hub is not None:
            self._hub = None
            if self._hub_release is not None:
                self._hub_release.set()
            await hub.detach(self)
            logger.info(
                "UDP: отключено от hub local_port=%s (%s:%s)", self.local_port, self.host, self.port
            )
            return
        task = self._recv_task
        if task is not None and not task.done():
            task.cancel()
            await asyncio.wait({task})
        self._stranger_log.flush()
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None
        logger.info("UDP: отключено")


class UDPPortHub:
    # (event loop, local port) -> hub. A hub's lock, socket and listener belong to one loop, so a
    # new loop gets hubs of its own and never meets those of a loop that has ended.
    _instances: Dict[Tuple[Optional[asyncio.AbstractEventLoop], int], "UDPPortHub"] = {}

    def __init__(self, local_port: int, loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        self.local_port = int(local_port)
        self.sock: Optional[socket.socket] = None
        self.running = False
        self._loop = loop
        self._lock: Optional[asyncio.Lock] = None
        self._clients: Dict[Any, UDPClient] = {}
        self._routes: Dict[str, Set[Any]] = {}
        self._listen_task: Optional[asyncio.Future] = None
        # Ids of clients released after a handler error; delivery resumes at their next attach.
        self._released: Set[Any] = set()
        # Sender IP -> the clients a datagram from it goes to; rebuilt after every change.
        self._targets: Optional[Dict[str, Tuple[UDPClient, ...]]] = None
        self._stranger_log = _RateLimitedLog(logging.DEBUG)

    @classmethod
    def get_or_create(cls, local_port: int) -> "UDPPortHub":
        loop = _running_loop_or_none()
        cls._close_dead_hubs()
        key = (loop, int(local_port))
        hub = cls._instances.get(key)
        if hub is None:
            hub = cls(local_port, loop)
            cls._instances[key] = hub
        return hub

    @classmethod
    def _close_dead_hubs(cls) -> int:
        dead = [key for key in cls._instances if key[0] is not None and key[0].is_closed()]
        for key in dead:
            cls._instances.pop(key)._close_now()
        return len(dead)

    @classmethod
    def _close_hubs_of(cls, loop: Optional[asyncio.AbstractEventLoop]) -> int:
        doomed = [key for key in cls._instances if key[0] is loop]
        for key in doomed:
            cls._instances.pop(key)._close_now()
        return len(doomed) + cls._close_dead_hubs()

    def _get_lock(self) -> asyncio.Lock:
        if self._lock is None:
            self._lock = asyncio.Lock()
        return self._lock

    def _ensure_socket(self) -> socket.socket:
        if self.sock is None:
            self.sock = _make_udp_socket(self.local_port)
        return self.sock

    def _register_routes(self, client: UDPClient, keys: Optional[Set[str]] = None) -> None:
        if keys is None:
            keys = _udp_peer_route_keys(client.host)
        for key in keys:
            self._routes.setdefault(key, set()).add(client.id)
        self._targets = None

    def _unregister_routes(self, client: UDPClient) -> None:
        for ids in self._routes.values():
            ids.discard(client.id)
        self._targets = None

    def _delivery_targets(self) -> Dict[str, Tuple[UDPClient, ...]]:
        targets = {}
        for key, ids in self._routes.items():
            clients = tuple(
                self._clients[i] for i in ids if i in self._clients and i not in self._released
            )
            if clients:
                targets[key] = clients
        return targets

    def _delivers_to(self, client: UDPClient) -> bool:
        return client.id in self._clients and client.id not in self._released

    def _listener_running(self) -> bool:
        return self._listen_task is not None and not self._listen_task.done()

    async def attach(self, client: UDPClient) -> None:
        async with self._get_lock():
            # No longer registered: closed by its last detach while this attach waited.
            retired = self._instances.get((self._loop, self.local_port)) is not self
            if not retired:
                await self._attach_locked(client)
        if retired:
            # A second socket on the port would take the datagrams of the live hub's clients.
            hub = UDPPortHub.get_or_create(self.local_port)
            if client._hub is self:
                client._hub = hub
            await hub.attach(client)

    async def _attach_locked(self, client: UDPClient) -> None:
        new = client.id not in self._clients
        if client.id in self._released:
            self._released.discard(client.id)
            self._targets = None
        if new:
            self._clients[client.id] = client
            self._register_routes(client, await _udp_peer_route_keys_async(client.host))
        if not self._listener_running():
            self._ensure_socket()
            self.running = True
            self._listen_task = asyncio.ensure_future(self._listen_loop())
            logger.info(
                "UDP hub: local_port=%s, подписчиков=%s, address=%s",
                self.local_port, len(self._clients),
                sorted({str(c.host) for c in self._clients.values()}),
            )
        elif new:
            logger.info(
                "UDP hub: local_port=%s, +подписчик %s:%s (всего %s)",
                self.local_port, client.host, client.port, len(self._clients),
            )

    async def detach(self, client: UDPClient) -> None:
        async with self._get_lock():
            if client.id not in self._clients:
                return
            del self._clients[client.id]
            self._released.discard(client.id)
            self._unregister_routes(client)
            if self._clients:
                return
            self.running = False
            task, self._listen_task = self._listen_task, None
            if task is not None:
                if not task.done() and task is not asyncio.current_task():
                    task.cancel()
                    await asyncio.wait({task})
                if task.done() and not task.cancelled():
                    task.exception()
            self._close_socket()
            self._stranger_log.flush()
            key = (self._loop, self.local_port)
            if self._instances.get(key) is self:
                del self._instances[key]
            logger.info("UDP hub: local_port=%s закрыт (нет подписчиков)", self.local_port)

    def _close_socket(self) -> None:
        sock, self.sock = self.sock, None
        if sock is None:
            return
        loop = self._loop
        if loop is not None and not loop.is_closed():
            with best_effort("removing a UDP socket's reader"):
                loop.remove_reader(sock.fileno())
        sock.close()

    def _close_now(self) -> None:
        """Closes the hub without awaiting anything (its loop may be gone)."""
        self.running = False
        task, self._listen_task = self._listen_task, None
        if task is not None and not task.done():
            try:
                task.cancel()
            except RuntimeError:
                pass
        self._close_socket()
        for client in list(self._clients.values()):
            client.connected = False
            client.running = False
            if client._hub is self:
                client._hub = None
            if client._hub_release is not None:
                try:
                    client._hub_release.set()
                except RuntimeError:
                    pass
        self._clients.clear()
        self._routes.clear()
        self._targets = None

    async def _listen_loop(self) -> None:
        share = _LoopShare()
        try:
            while self.running and self.sock is not None:
                try:
                    data, addr = await _async_udp_recvfrom(self.sock, _READ_CHUNK)
                except OSError as exc:
                    logger.warning("UDP hub %s: ошибка recv — %s", self.local_port, exc)
                    break
                sender_ip = addr[0] if addr else ""
                targets = self._targets
                if targets is None:
                    targets = self._targets = self._delivery_targets()
                clients = targets.get(sender_ip)
                if clients is None:
                    self._stranger_log.log(
                        "UDP hub %s: пакет от %s:%s без подписчика (%s байт)", self.local_port,
                        sender_ip, addr[1] if addr and len(addr) > 1 else "?", len(data),
                    )
                else:
                    for client in clients:
                        # A handler may have detached or released a later client meanwhile.
                        if targets is not self._targets and not self._delivers_to(client):
                            continue
                        try:
                            await client.process_message(data)
                        except Exception as exc:
                            self._release_failed(client, exc)
                if share.due():
                    await asyncio.sleep(0)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.warning("UDP hub %s: ошибка приёма — %s", self.local_port, _error_text(exc))
        finally:
            self.running = False
            for client in list(self._clients.values()):
                client.connected = False
                client.running = False
                if client._hub_release is not None:
                    client._hub_release.set()

    def _release_failed(self, client: UDPClient, exc: Exception) -> None:
        """A handler error is the subscriber's fault, not the port's: only that one is released."""
        logger.warning(
            "UDP hub %s: ошибка обработчика подписчика %s:%s — %s",
            self.local_port, client.host, client.port, _error_text(exc),
        )
        self._released.add(client.id)
        self._targets = None
        client.connected = False
        client.running = False
        client._handler_error = exc
        if client._hub_release is not None:
            client._hub_release.set()
