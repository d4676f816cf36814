"""Transports of connection blocks: the shared base, TCP client and server, UDP with shared ports.

Standard library only; the device player carries this file as the module ``orvs_net``, so it imports
nothing from the application package.
"""
from __future__ import annotations

import asyncio
import errno
import ipaddress
import json
import logging
import socket
import sys
import time
import traceback
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Dict, Iterable, List, Optional, Set, Tuple

logger = logging.getLogger("orvs.net")

_DEFAULT_KEEPALIVE_SEC = 5.0
_DEFAULT_READ_TIMEOUT_SEC = 5.0
_SSH_TRANSIENT_CONNECT_ERRNOS = frozenset(
    getattr(errno, name)
    for name in (
        "ECONNREFUSED", "ETIMEDOUT", "EHOSTUNREACH", "ENETUNREACH", "ENETDOWN", "EHOSTDOWN",
        "ENETRESET", "EPIPE", "ECONNRESET", "EAGAIN", "EWOULDBLOCK",
    )
    if hasattr(errno, name)
)

_READ_CHUNK = 4096
_TCP_CONNECT_TIMEOUT_SEC = 10.0
# Closing a stream waits for its buffered data; a peer that reads nothing would hold it for ever.
_CLOSE_WAIT_SEC = 2.0


def _running_loop_or_none() -> Optional[asyncio.AbstractEventLoop]:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def _error_text(exc: BaseException) -> str:
    return "%s: %s" % (type(exc).__name__, exc)


# --- handler registry ---------------------------------------------------------------------------

class _HandlerRegistry(dict):
    """Transport id -> handler; remembers the event loop each entry was registered on."""

    def __init__(self) -> None:
        super().__init__()
        self._owners: Dict[Any, Optional[asyncio.AbstractEventLoop]] = {}

    def __setitem__(self, key: Any, value: Any) -> None:
        super().__setitem__(key, value)
        self._owners[key] = _running_loop_or_none()

    def __delitem__(self, key: Any) -> None:
        super().__delitem__(key)
        self._owners.pop(key, None)

    def pop(self, key: Any, *default: Any) -> Any:
        self._owners.pop(key, None)
        return super().pop(key, *default)

    def setdefault(self, key: Any, default: Any = None) -> Any:
        if key not in self:
            self[key] = default
        return self[key]

    def update(self, *args: Any, **kwargs: Any) -> None:
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def clear(self) -> None:
        super().clear()
        self._owners.clear()

    def _drop_loop(self, loop: Optional[asyncio.AbstractEventLoop]) -> int:
        """Drops the entries of ``loop`` and of every loop that is already closed."""
        doomed = [
            key for key, owner in self._owners.items()
            if owner is loop or (owner is not None and owner.is_closed())
        ]
        for key in doomed:
            self.pop(key, None)
        return len(doomed)


handlers: Dict[Any, Callable[[str], Awaitable[Any]]] = _HandlerRegistry()


def handle_event(connection: "BaseConnection") -> Callable:
    def decorator(fn: Callable[[str], Awaitable[Any]]) -> Callable[[str], Awaitable[Any]]:
        handlers[connection.id] = fn
        return fn
    return decorator


def clear_run_registrations(loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
    """Drops what a run left in the process-wide registries.

    Removes the handlers registered while ``loop`` ran (default: the running loop) and closes and
    unregisters its UDP port hubs; entries of loops that are already closed go as well. The runtime
    host calls this at the end of every run, before or after closing the run's loop.
    """
    if loop is None:
        loop = _running_loop_or_none()
    dropped = handlers._drop_loop(loop)  # type: ignore[attr-defined]
    closed = UDPPortHub._close_hubs_of(loop)
    logger.debug("orvs_net: очистка запуска — обработчиков %s, UDP hub %s", dropped, closed)


# --- watch options ------------------------------------------------------------------------------

@dataclass(frozen=True)
class TransportWatchOptions:
    keepalive_sec: float = _DEFAULT_KEEPALIVE_SEC
    read_timeout_sec: float = _DEFAULT_READ_TIMEOUT_SEC
    idle_timeout_sec: float = 0.0

    @classmethod
    def from_values(
        cls, keepalive: Any, read_timeout: Any, idle_timeout: Any
    ) -> "TransportWatchOptions":
        return cls(
            max(0.0, float(keepalive)), max(0.0, float(read_timeout)), max(0.0, float(idle_timeout))
        )

    @property
    def tcp_keepalive_enabled(self) -> bool:
        return self.keepalive_sec > 0

    @property
    def ws_ping_interval(self) -> Optional[float]:
        return self.keepalive_sec if self.keepalive_sec > 0 else None

    @property
    def ws_ping_timeout(self) -> Optional[float]:
        if self.keepalive_sec <= 0:
            return None
        return max(1.0, 0.6 * self.keepalive_sec)

    @property
    def ssh_keepalive_interval(self) -> Optional[int]:
        if self.keepalive_sec <= 0:
            return None
        return max(1, int(round(self.keepalive_sec)))


# --- socket routines ----------------------------------------------------------------------------

def _tcp_keepalive_idle_sec(watch: TransportWatchOptions) -> Optional[int]:
    """Whole seconds of keepalive idle time; none for a period that is no finite number."""
    try:
        return max(1, int(round(watch.keepalive_sec)))
    except (OverflowError, ValueError):
        return None


def _configure_tcp_keepalive(sock: Any, watch: TransportWatchOptions) -> None:
    if not watch.tcp_keepalive_enabled:
        return
    idle = _tcp_keepalive_idle_sec(watch)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    except (OSError, ValueError, AttributeError) as exc:
        logger.debug("TCP keepalive SOL_SOCKET: %s", exc)
        return
    names = ("TCP_KEEPIDLE", "TCP_KEEPINTVL", "TCP_KEEPCNT")
    if all(hasattr(socket, name) for name in names):
        for name, value in zip(names, (idle, 1, 3)):
            # A value the system refuses (too large, not a number) leaves that option as it was.
            try:
                sock.setsockopt(socket.IPPROTO_TCP, getattr(socket, name), value)
            except Exception:
                pass
        return
    if sys.platform == "win32" and hasattr(socket, "SIO_KEEPALIVE_VALS"):
        try:
            sock.ioctl(socket.SIO_KEEPALIVE_VALS, (1, idle * 1000, 1000))  # type: ignore[operator]
        except Exception as exc:
            logger.debug("TCP keepalive ioctl: %s", exc)


def _socket_usable(sock: Any) -> bool:
    if sock is None:
        return False
    try:
        return sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
    except Exception:
        return False


def _socket_from_stream_writer(writer: Any) -> Any:
    if writer is None:
        return None
    try:
        sock = writer.get_extra_info("socket")
    except Exception:
        return None
    return sock if sock is not None and hasattr(sock, "getsockopt") else None


async def _stream_read_with_timeout(
    reader: asyncio.StreamReader, limit: int, timeout_sec: float, pending: Optional[asyncio.Future]
) -> Tuple[Optional[bytes], Optional[asyncio.Future]]:
    """One read that may time out; a read that timed out keeps running and is handed back."""
    if timeout_sec <= 0:
        if pending is not None:
            return await pending, None
        return await reader.read(limit), None
    if pending is None:
        if getattr(reader, "_buffer", None) or reader.at_eof():
            # Data is already buffered: the read cannot wait, so no task and no timer are needed.
            return await reader.read(limit), None
        pending = asyncio.ensure_future(reader.read(limit))
    done, _ = await asyncio.wait({pending}, timeout=timeout_sec)
    if not done:
        return None, pending
    return pending.result(), None


def _peer_closed_after_empty_read(reader: asyncio.StreamReader) -> bool:
    return reader.at_eof()


async def _cancel_pending_read(task: Optional[asyncio.Future]) -> None:
    if task is None:
        return
    if not task.done():
        task.cancel()
        await asyncio.wait({task})
    if not task.cancelled():
        task.exception()  # retrieved, so that the loop does not report it


async def _close_writer(writer: Any) -> None:
    try:
        writer.close()
    except Exception:
        return
    try:
        await asyncio.wait_for(writer.wait_closed(), _CLOSE_WAIT_SEC)
    except asyncio.CancelledError:
        raise
    except Exception:
        try:
            writer.transport.abort()
        except Exception:
            pass


async def _sleep_unless(event: Optional[asyncio.Event], seconds: float) -> None:
    """Sleeps ``seconds`` or until ``event`` is set."""
    if event is None:
        await asyncio.sleep(seconds)
        return
    if event.is_set():
        return
    waiter = asyncio.ensure_future(event.wait())
    try:
        await asyncio.wait({waiter}, timeout=seconds)
    finally:
        if not waiter.done():
            waiter.cancel()


def _pack_value(value: Any) -> Optional[bytes]:
    """Text as UTF-8, a whole number as one byte, bytes unchanged; None for any other value."""
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, int):
        return bytes((int(value) % 256,))
    if isinstance(value, bytes):
        return value
    return None


def _pack_values(values: Iterable[Any]) -> bytes:
    """The values packed one after the other; anything ``_pack_value`` cannot take is refused."""
    out = bytearray()
    for value in values:
        packed = _pack_value(value)
        if packed is None:
            raise TypeError("Неподдерживаемый тип: " + str(type(value)))
        out += packed
    return bytes(out)


def _pack_values_lenient(values: Iterable[Any]) -> bytes:
    """Like ``_pack_values``; lists and maps go as JSON, anything else as its printed form."""
    out = bytearray()
    for value in values:
        packed = _pack_value(value)
        if packed is not None:
            out += packed
        elif isinstance(value, bytearray):
            out += value
        elif isinstance(value, (list, dict)):
            try:
                text = json.dumps(value, ensure_ascii=False)
            except (TypeError, ValueError):
                text = str(value)
            out += text.encode("utf-8")
        else:
            out += str(value).encode("utf-8")
    return bytes(out)


# --- base ---------------------------------------------------------------------------------------

class BaseConnection:
    def __init__(
        self, host: Any, port: Any, interval: Optional[float] = None, *,
        transport_watch: Optional[TransportWatchOptions] = None,
    ) -> None:
        self.host = host
        self.port = int(port) if port is not None else 0
        self.interval = float(interval) if interval is not None else 0.0
        self.transport_watch = (
            transport_watch if transport_watch is not None else TransportWatchOptions()
        )
        self.connected = False
        self.id = uuid.uuid4()
        self.last_rx_time = 0.0

    async def connect(self) -> None:
        raise NotImplementedError

    async def disconnect(self) -> None:
        raise NotImplementedError

    async def restart(self) -> None:
        logger.debug("%s: restart -> connect", type(self).__name__)
        await self.connect()

    async def reconnect(self) -> None:
        await self.restart()

    async def process_message(self, message: Any) -> None:
        self._touch_rx()
        if isinstance(message, (bytes, bytearray, memoryview)):
            raw = bytes(message)
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                text = raw.decode("latin-1")
        else:
            text = message
        handler = handlers.get(self.id)
        if handler is None:
            logger.info(
                "%s: нет обработчика для сообщения: %s", type(self).__name__, str(text)[:200]
            )
            return
        await handler(text)

    def _touch_rx(self) -> None:
        self.last_rx_time = time.monotonic()

    def _idle_expired(self) -> bool:
        idle = self.transport_watch.idle_timeout_sec
        if idle <= 0 or self.last_rx_time <= 0:
            return False
        return time.monotonic() - self.last_rx_time > idle


# --- TCP ----------------------------------------------------------------------------------------

def _reconnect_interval_value(value: Optional[float]) -> float:
    return max(0.2, float(value) if value is not None else 5.0)


class TCPClient(BaseConnection):
    def __init__(
        self, host: Any, port: Any, interval: Optional[float] = None, *,
        transport_watch: Optional[TransportWatchOptions] = None,
        reconnect_interval: Optional[float] = None,
    ) -> None:
        super().__init__(host, port, interval, transport_watch=transport_watch)
        self._reconnect_interval = _reconnect_interval_value(reconnect_interval)
        self.reader: Optional[asyncio.StreamReader] = None
        self.writer: Optional[asyncio.StreamWriter] = None
        self.running = True
        self._stop_event: Optional[asyncio.Event] = None

    @property
    def connection_alive(self) -> bool:
        return (
            self.connected
            and not self._idle_expired()
            and _socket_usable(_socket_from_stream_writer(self.writer))
        )

    @property
    def session_connected(self) -> bool:
        return self.connected and self.writer is not None

    async def connect(self) -> None:
        self.running = True
        self._stop_event = asyncio.Event()
        pause = self._reconnect_interval
        while self.running:
            logger.debug("TCP: подключение к %s:%s …", self.host, self.port)
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(self.host, self.port), _TCP_CONNECT_TIMEOUT_SEC
                )
                if not self.running:
                    await _close_writer(writer)
                    return
                self.reader, self.writer = reader, writer
                sock = _socket_from_stream_writer(writer)
                if sock is not None:
                    _configure_tcp_keepalive(sock, self.transport_watch)
                self.connected = True
                self._touch_rx()
                logger.info("TCP: подключено к %s:%s", self.host, self.port)
                await self._handle_connection()
            except asyncio.CancelledError:
                raise
            except asyncio.TimeoutError:
                logger.debug("TCP: таймаут %s:%s, повтор через %s с", self.host, self.port, pause)
            except OSError as exc:
                logger.debug("TCP: ошибка %s:%s — %s", self.host, self.port, exc)
            except Exception as exc:
                logger.debug("TCP: ошибка — %s", exc)
                logger.debug("%s", traceback.format_exc())
            if not self.running:
                return
            await _sleep_unless(self._stop_event, pause)

    async def _handle_connection(self) -> None:
        read_timeout = self.transport_watch.read_timeout_sec
        reader = self.reader
        pending: Optional[asyncio.Future] = None
        try:
            while self.connected and self.running and reader is not None:
                try:
                    if read_timeout > 0:
                        data, pending = await _stream_read_with_timeout(
                            reader, _READ_CHUNK, read_timeout, pending
                        )
                        if data is None:
                            if self._idle_expired():
                                logger.debug(
                                    "TCP: idle timeout — разрыв %s:%s", self.host, self.port
                                )
                                break
                            sock = _socket_from_stream_writer(self.writer)
                            if sock is not None and not _socket_usable(sock):
                                logger.debug(
                                    "TCP: таймаут/keepalive — разрыв %s:%s", self.host, self.port
                                )
                                break
                            continue
                    else:
                        data = await reader.read(_READ_CHUNK)
                    if not data:
                        if _peer_closed_after_empty_read(reader):
                            logger.debug("TCP: сервер закрыл %s:%s", self.host, self.port)
                            break
                        continue
                    await self.process_message(data)
                    if self.interval:
                        await asyncio.sleep(self.interval)
                except asyncio.CancelledError:
                    raise
                except (ConnectionResetError, BrokenPipeError) as exc:
                    logger.debug("TCP: сброс %s:%s — %s", self.host, self.port, exc)
                    break
                except Exception as exc:
                    logger.debug("TCP: ошибка чтения %s:%s — %s", self.host, self.port, exc)
                    break
        finally:
            self.connected = False
            await _cancel_pending_read(pending)
            writer = self.writer
            if writer is not None:
                await _close_writer(writer)
            self.reader = None
            self.writer = None
            logger.debug(
                "TCP: сессия %s:%s завершена, внешний цикл повторит подключение",
                self.host, self.port,
            )

    async def send(self, *values: Any) -> None:
        writer = self.writer
        if not self.connected or writer is None:
            logger.debug("TCP: нет соединения, отправка отменена")
            return
        data = _pack_values(values)
        try:
            writer.write(data)
            await writer.drain()
            logger.info("TCP: отправлено %s байт", len(data))
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.debug("TCP: ошибка отправки — %s", exc)
            self.connected = False

    async def disconnect(self) -> None:
        self.running = False
        self.connected = False
        if self._stop_event is not None:
            self._stop_event.set()
        writer = self.writer
        if writer is not None:
            await _close_writer(writer)


class TCPServer(BaseConnection):
    # A client whose socket takes no data for this long is dropped, so that it cannot hold the
    # send for every other client.
    send_timeout_sec = 5.0

    def __init__(
        self, host: Any, port: Any, interval: Optional[float] = None, *,
        transport_watch: Optional[TransportWatchOptions] = None,
        reconnect_interval: Optional[float] = None,
    ) -> None:
        super().__init__(host, port, interval, transport_watch=transport_watch)
        self._reconnect_interval = _reconnect_interval_value(reconnect_interval)
        self._clients: Set[asyncio.StreamWriter] = set()
        self._stopped = False
        self._server: Optional[asyncio.AbstractServer] = None
        self.last_error: Optional[str] = None
        self._stop_event: Optional[asyncio.Event] = None

    @property
    def session_connected(self) -> bool:
        return self.connected and self._server is not None

    def _reconnect_delay(self) -> float:
        if self.interval:
            return max(2.0, self.interval)
        return max(2.0, self._reconnect_interval)

    def _bind_host_candidates(self) -> List[Optional[str]]:
        # Never wider than asked: a specific address is tried alone, loopback stays loopback.
        host = str(self.host if self.host is not None else "").strip()
        if host in ("0.0.0.0", "", "*"):
            return ["0.0.0.0", None, "127.0.0.1"]
        if host in ("127.0.0.1", "localhost"):
            return ["127.0.0.1"]
        return [host]

    async def connect(self) -> None:
        self._stopped = False
        self._stop_event = asyncio.Event()
        stop_event = self._stop_event
        pause = self._reconnect_delay()
        candidates = self._bind_host_candidates()
        while not self._stopped:
            self.last_error = None
            try:
                last_exc: Optional[BaseException] = None
                served = False
                for candidate in candidates:
                    try:
                        server = await asyncio.start_server(
                            self._client_handler, host=candidate, port=self.port, reuse_address=True
                        )
                    except OSError as exc:
                        last_exc = exc
                        continue
                    self._server = server
                    self.connected = True
                    served = True
                    logger.info(
                        "TCPServer: слушаем tcp://%s:%s (requested=%r bind=%r)",
                        candidate if candidate is not None else "0.0.0.0", self.port, self.host,
                        candidate,
                    )
                    if self._stopped:
                        break
                    await stop_event.wait()
                    return
                if not served:
                    if last_exc is None:
                        last_exc = OSError("no bind address")
                    self.last_error = _error_text(last_exc)
                    logger.warning(
                        "TCPServer: не удалось открыть порт %s:%s — %s (bind=%s)",
                        self.host, self.port, last_exc, candidates,
                    )
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                self.last_error = _error_text(exc)
                logger.exception("TCPServer: ошибка serve")
            finally:
                self._end_pass()
            if self._stopped:
                break
            await _sleep_unless(stop_event, pause)
        logger.info("TCPServer: connect() выход (_stopped=%s)", self._stopped)

    def _end_pass(self) -> None:
        self.connected = False
        server, self._server = self._server, None
        if server is not None:
            server.close()
        for writer in list(self._clients):
            try:
                writer.close()
            except Exception:
                pass
        self._clients.clear()

    async def _client_handler(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
    ) -> None:
        remote = writer.get_extra_info("peername")
        logger.info("TCPServer: клиент подключён remote=%s", remote)
        self._clients.add(writer)
        read_timeout = self.transport_watch.read_timeout_sec
        pending: Optional[asyncio.Future] = None
        try:
            while not self._stopped:
                try:
                    if read_timeout > 0:
                        data, pending = await _stream_read_with_timeout(
                            reader, _READ_CHUNK, read_timeout, pending
                        )
                        if data is None:
                            continue
                    else:
                        data = await reader.read(_READ_CHUNK)
                    if not data:
                        if _peer_closed_after_empty_read(reader):
                            logger.info("TCPServer: клиент закрыл соединение remote=%s", remote)
                            break
                        continue
                    await self.process_message(data)
                except asyncio.CancelledError:
                    raise
                except (ConnectionResetError, BrokenPipeError, asyncio.IncompleteReadError):
                    logger.info("TCPServer: клиент отключён remote=%s", remote)
                    break
                except Exception as exc:
                    logger.info("TCPServer: сессия remote=%s — %s", remote, exc)
                    break
        finally:
            await _cancel_pending_read(pending)
            self._clients.discard(writer)
            await _close_writer(writer)
            logger.info("TCPServer: handler завершён remote=%s", remote)

    async def send(self, *values: Any) -> None:
        clients = list(self._clients)
        if not clients:
            logger.info("TCPServer: отправка пропущена — нет подключённых клиентов")
            return
        data = _pack_values_lenient(values)
        failed: List[asyncio.StreamWriter] = []

        async def send_one(writer: asyncio.StreamWriter) -> None:
            try:
                writer.write(data)
                await asyncio.wait_for(writer.drain(), self.send_timeout_sec)
                logger.info("TCPServer: отправлено %s байт клиенту", len(data))
            except asyncio.CancelledError:
                raise
            except asyncio.TimeoutError:
                logger.warning(
                    "TCPServer: клиент не принимает данные %s с — отключён remote=%s",
                    self.send_timeout_sec, writer.get_extra_info("peername"),
                )
                failed.append(writer)
                try:
                    writer.transport.abort()
                except Exception:
                    pass
            except Exception as exc:
                logger.info("TCPServer: ошибка send клиенту — %s", exc)
                failed.append(writer)

        # Every client drains on its own, so one slow client costs the others nothing.
        await asyncio.gather(*(send_one(writer) for writer in clients))
        for writer in failed:
            self._clients.discard(writer)

    async def disconnect(self) -> None:
        self._stopped = True
        if self._stop_event is not None:
            self._stop_event.set()
        server = self._server
        self._end_pass()
        if server is not None:
            try:
                await asyncio.wait_for(server.wait_closed(), _CLOSE_WAIT_SEC)
            except asyncio.CancelledError:
                raise
            except Exception:
                pass
        logger.info("TCPServer: disconnect()")


# --- UDP ----------------------------------------------------------------------------------------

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
    loop = asyncio.get_running_loop()
    recvfrom = getattr(loop, "sock_recvfrom", None)
    if recvfrom is not None:
        return await recvfrom(sock, size)
    while True:
        try:
            return sock.recvfrom(size)
        except (BlockingIOError, InterruptedError):
            pass
        fd = sock.fileno()
        fut = loop.create_future()
        loop.add_reader(fd, _set_future_result, fut)
        try:
            await fut
        finally:
            loop.remove_reader(fd)


async def _async_udp_sendto(sock: socket.socket, data: bytes, address: Any) -> None:
    while True:
        try:
            sock.sendto(data, address)
            return
        except (BlockingIOError, InterruptedError):
            await asyncio.sleep(0)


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
        await hub.attach(self)
        self.connected = True
        self.running = True
        logger.info(
            "UDP: hub local_port=%s, peer=%s:%s (отправка -> peer, приём по IP %s)",
            self.local_port, self.host, self.port, self.host,
        )
        await release.wait()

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
                logger.debug(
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

    def _unregister_routes(self, client: UDPClient) -> None:
        for ids in self._routes.values():
            ids.discard(client.id)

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
            try:
                loop.remove_reader(sock.fileno())
            except Exception:
                pass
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

    async def _listen_loop(self) -> None:
        try:
            while self.running and self.sock is not None:
                try:
                    data, addr = await _async_udp_recvfrom(self.sock, _READ_CHUNK)
                except OSError as exc:
                    logger.warning("UDP hub %s: ошибка recv — %s", self.local_port, exc)
                    break
                sender_ip = addr[0] if addr else ""
                ids = self._routes.get(sender_ip)
                if not ids:
                    logger.debug(
                        "UDP hub %s: пакет от %s:%s без подписчика (%s байт)", self.local_port,
                        sender_ip, addr[1] if addr and len(addr) > 1 else "?", len(data),
                    )
                    continue
                for client_id in list(ids):
                    client = self._clients.get(client_id)
                    if client is not None:
                        await client.process_message(data)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.warning("UDP hub %s: ошибка обработчика — %s", self.local_port, _error_text(exc))
        finally:
            self.running = False
            for client in list(self._clients.values()):
                client.connected = False
                client.running = False
                if client._hub_release is not None:
                    client._hub_release.set()
