"""Shared base of the transports: handler registry, watch options, stream helpers."""
from __future__ import annotations

import asyncio
import errno
import json
import logging
import socket
import sys
import time
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Dict, Iterable, Optional, Set, Tuple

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
# How long a write may wait for its peer; a server client also gets this long to bring its
# pending output back under the limit.
_WRITE_TIMEOUT_SEC = 5.0
_PENDING_OUTPUT_LIMIT = 4 * 1024 * 1024
# Clients one listening server takes at the most.
_MAX_SERVER_CLIENTS = 256
# The clients of all servers of the process together hold at most this share of its descriptor
# limit, so that block code, the state file and the log can always open files.
_CLIENT_DESCRIPTOR_SHARE = 0.25
# A full server closes a client that has sent nothing for this long to take a new one. A live
# panel answers the server's pings (every 5 s by default), so it never stays silent this long.
_SILENT_CLIENT_SEC = 10.0


def _running_loop_or_none() -> Optional[asyncio.AbstractEventLoop]:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def _error_text(exc: BaseException) -> str:
    return "%s: %s" % (type(exc).__name__, exc)


_best_effort_logger = logging.getLogger("orvs.best_effort")


class _BestEffort:
    __slots__ = ("what",)
    _reported: Set[Tuple[str, type]] = set()

    def __init__(self, what: str) -> None:
        self.what = what

    def __enter__(self) -> "_BestEffort":
        return self

    def __exit__(self, kind: Any, error: Any, trace: Any) -> bool:
        if kind is None or not issubclass(kind, Exception):
            return False
        key = (self.what, kind)
        if key not in _BestEffort._reported:
            _BestEffort._reported.add(key)
            try:
                _best_effort_logger.warning(
                    "%s failed and was left (%s: %s); later failures of the kind are not logged",
                    self.what, kind.__name__, error)
            except Exception:
                # the log itself may be what is gone (a closed standard error)
                return True
        return True


def best_effort(what: str) -> _BestEffort:
    """``with best_effort("closing the socket"):`` runs work whose failure changes nothing for
    the caller: an ``Exception`` it raises is dropped, and the first of each kind (what, type of
    error) is logged once, to the logger "orvs.best_effort". Cancellation and the other errors
    outside ``Exception`` pass."""
    return _BestEffort(what)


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
            with best_effort("setting the TCP keepalive option " + name):
                sock.setsockopt(socket.IPPROTO_TCP, getattr(socket, name), value)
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
        with best_effort("aborting a connection that did not close"):
            writer.transport.abort()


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


class _RateLimitedLog:
    """One kind of line that can come in floods (unexpected senders, refused or dropped clients).

    ``log(fmt, *args)`` writes the first line at once and then at most one per ``interval``
    seconds; the others are counted, and the next line that is written says how many were held
    back. ``flush`` writes the last held-back line with the count (call it when the source
    closes). Make one per kind of line and source, at the level the line has. With a ``sink``
    the lines go to it as finished texts instead of to the layer's logger.
    """

    def __init__(
        self, level: int, interval: float = 1.0, clock: Callable[[], float] = time.monotonic,
        sink: Optional[Callable[[str], Any]] = None,
    ) -> None:
        self._level = level
        self._interval = interval
        self._clock = clock
        self._sink = sink
        self._next_at = float("-inf")
        self._held = 0
        self._last_held: Optional[Tuple[str, Tuple[Any, ...]]] = None

    def log(self, fmt: str, *args: Any) -> None:
        if self._sink is None and not logger.isEnabledFor(self._level):
            return
        now = self._clock()
        if now < self._next_at:
            self._held += 1
            self._last_held = (fmt, args)
            return
        self._next_at = now + self._interval
        self._write(fmt, args)

    def flush(self) -> None:
        if self._held and self._last_held is not None:
            self._held -= 1  # the line written is one of those held back
            self._write(*self._last_held)

    def _write(self, fmt: str, args: Tuple[Any, ...]) -> None:
        held, self._held, self._last_held = self._held, 0, None
        if held:
            fmt, args = fmt + " (подобных строк пропущено: %s)", args + (held,)
        if self._sink is not None:
            self._sink(fmt % args)
        else:
            logger.log(self._level, fmt, *args)


def _descriptor_limit() -> Optional[int]:
    """The process's soft limit of open descriptors; None where there is none to read."""
    try:
        import resource
    except ImportError:
        return None
    try:
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (OSError, ValueError):
        return None
    return None if soft == resource.RLIM_INFINITY else int(soft)


def raise_descriptor_limit() -> Optional[int]:
    """Raises the soft limit of open descriptors to the hard one; the soft limit after it."""
    try:
        import resource
    except ImportError:
        return None
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (OSError, ValueError):
        pass
    return _descriptor_limit()


class _ServerClientCount:
    """Clients held by all servers of the process."""

    held = 0


class _ClientSlots:
    """The clients one listening server holds: at most ``limit``, and with the clients of every
    other server of the process at most a share of the process's descriptor limit.

    ``admit`` a connection as it is accepted, before anything is read from it; ``touch`` it
    whenever it sends; ``release`` it when it is gone. A newcomer of a full server takes the
    place of the client that has sent nothing for the longest time, when that is at least
    ``silent_sec`` seconds (its close callback is called); without such a client it is refused,
    with one warning line at most a second, and the caller closes it.
    """

    def __init__(
        self, name: str, limit: int = _MAX_SERVER_CLIENTS, silent_sec: float = _SILENT_CLIENT_SEC,
        sink: Optional[Callable[[str], Any]] = None,
    ) -> None:
        self.name = name
        self.limit = max(1, int(limit))
        self.silent_sec = silent_sec
        self._last_rx: Dict[Any, float] = {}
        self._close: Dict[Any, Callable[[], Any]] = {}
        self._refused_log = _RateLimitedLog(logging.WARNING, sink=sink)
        self._made_room_log = _RateLimitedLog(logging.INFO, sink=sink)

    def __len__(self) -> int:
        return len(self._last_rx)

    def effective_limit(self) -> int:
        """``limit``, lowered to the share of the descriptor limit that is left to this server."""
        descriptors = _descriptor_limit()
        if descriptors is None:
            return self.limit
        share = int(descriptors * _CLIENT_DESCRIPTOR_SHARE)
        others = _ServerClientCount.held - len(self._last_rx)
        return max(0, min(self.limit, share - others))

    def admit(self, key: Any, close: Callable[[], Any], remote: Any) -> bool:
        now = time.monotonic()
        limit = self.effective_limit()
        while len(self._last_rx) >= limit:
            silent = self._most_silent(now)
            if silent is None:
                self._refused_log.log(
                    "%s: клиент отклонён — уже %s клиентов (предел %s) remote=%s",
                    self.name, len(self._last_rx), limit, remote,
                )
                return False
            quiet_for = now - self._last_rx[silent]
            evict = self._close.get(silent)
            self.release(silent)
            self._made_room_log.log(
                "%s: клиент молчал %.0f с — отключён, чтобы принять remote=%s",
                self.name, quiet_for, remote,
            )
            if evict is not None:
                try:
                    evict()
                except Exception:
                    pass
        self._last_rx[key] = now
        self._close[key] = close
        _ServerClientCount.held += 1
        return True

    def _most_silent(self, now: float) -> Any:
        if self.silent_sec < 0 or not self._last_rx:
            return None
        key = min(self._last_rx, key=self._last_rx.__getitem__)
        return key if now - self._last_rx[key] >= self.silent_sec else None

    def touch(self, key: Any) -> None:
        if key in self._last_rx:
            self._last_rx[key] = time.monotonic()

    def release(self, key: Any) -> None:
        if self._last_rx.pop(key, None) is not None:
            self._close.pop(key, None)
            _ServerClientCount.held -= 1

    def release_all(self) -> None:
        for key in list(self._last_rx):
            self.release(key)
        self._refused_log.flush()
        self._made_room_log.flush()


class _PendingOutputWatch:
    """Drops a client whose pending output stays over ``limit`` bytes longer than ``timeout``.

    One watch per client connection of a server. ``pending`` returns the bytes waiting to be sent
    to the client (for an asyncio transport: ``transport.get_write_buffer_size``). Call
    ``check(len(data))`` right before every write to the client and skip the write when it
    returns true, and ``check()`` right after it. While the pending output is over the limit a
    clock runs; when it is still over ``timeout`` seconds after it went over, however much the
    client read meanwhile, ``on_drop`` is called once. A check that finds the output at the limit
    or below stops the clock. A client whose output would pass ``hard_limit`` (twice the limit
    unless given) is dropped at once, so that a slow client's backlog cannot grow with the
    sending rate of the others. ``close`` when the client is gone. The watch never waits: other
    clients are not held by it.
    """

    def __init__(
        self, pending: Callable[[], int], on_drop: Callable[[], Any],
        limit: int = _PENDING_OUTPUT_LIMIT, timeout: float = _WRITE_TIMEOUT_SEC,
        hard_limit: Optional[int] = None,
    ) -> None:
        self._pending = pending
        self._on_drop = on_drop
        self.limit = limit
        self.hard_limit = hard_limit if hard_limit is not None else 2 * limit
        self.timeout = timeout
        self.dropped = False
        self._timer: Optional[asyncio.TimerHandle] = None

    def over_limit(self) -> bool:
        return self._pending() > self.limit

    def check(self, adding: int = 0) -> bool:
        """Samples the pending output before ``adding`` more bytes; true once dropped."""
        if self.dropped:
            return True
        pending = self._pending()
        if pending + adding > self.hard_limit:
            self._drop()
            return True
        if pending <= self.limit:
            self._stop_clock()
        elif self._timer is None:
            self._timer = asyncio.get_running_loop().call_later(self.timeout, self._expire)
        return False

    def close(self) -> None:
        self._stop_clock()

    def _stop_clock(self) -> None:
        timer, self._timer = self._timer, None
        if timer is not None:
            timer.cancel()

    def _expire(self) -> None:
        self._timer = None
        if not self.dropped and self.over_limit():
            self._drop()

    def _drop(self) -> None:
        self._stop_clock()
        self.dropped = True
        self._on_drop()


async def _wait_for_first(aws: Iterable[Awaitable[Any]], timeout: float) -> None:
    """Waits until one of ``aws`` is done or ``timeout`` passes; cancels the rest."""
    tasks = {asyncio.ensure_future(aw) for aw in aws}
    if not tasks:
        return
    try:
        await asyncio.wait(tasks, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in tasks:
            if not task.done():
                task.cancel()
        await asyncio.wait(tasks)
        for task in tasks:
            if not task.cancelled():
                task.exception()  # retrieved, so that the loop does not report it


async def _await_or_abort(
    aw: Awaitable[Any], transport: Any, timeout: float,
    on_expire: Optional[Callable[[], Any]] = None,
) -> bool:
    """Awaits ``aw``, a write waiting for its peer; past ``timeout`` aborts ``transport`` instead.

    False when the deadline passed: ``on_expire`` was called, then the connection closed. Errors
    of the connection pass to the caller. A timer rather than ``wait_for``: this runs per send
    and needs no task.
    """
    expired = []

    def expire() -> None:
        expired.append(True)
        if on_expire is not None:
            on_expire()
        transport.abort()

    timer = asyncio.get_running_loop().call_later(timeout, expire)
    try:
        await aw
    except Exception:
        if expired:
            return False
        raise
    finally:
        timer.cancel()
    return not expired


def _write_buffer_has_room(transport: Any, adding: int = 0) -> bool:
    """Whether ``adding`` more bytes keep ``transport`` at its high-water mark or below, so that
    a write of them followed by a drain cannot wait."""
    try:
        return transport.get_write_buffer_size() + adding <= transport.get_write_buffer_limits()[1]
    except Exception:
        return False


async def _drain_or_abort(
    writer: asyncio.StreamWriter, timeout: float, on_expire: Optional[Callable[[], Any]] = None
) -> bool:
    """Waits until ``writer`` has taken its data; past ``timeout`` aborts its transport instead
    (see ``_await_or_abort``)."""
    if _write_buffer_has_room(writer.transport):
        await writer.drain()  # cannot wait, but reports a connection that is gone
        return True
    return await _await_or_abort(writer.drain(), writer.transport, timeout, on_expire)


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
    parts = []
    for value in values:
        packed = _pack_value(value)
        if packed is None:
            raise TypeError("Неподдерживаемый тип: " + str(type(value)))
        parts.append(packed)
    return b"".join(parts)  # one byte string alone goes out as it is, without a copy


def _pack_values_lenient(values: Iterable[Any]) -> bytes:
    """Like ``_pack_values``; lists and maps go as JSON, anything else as its printed form."""
    parts = []
    for value in values:
        packed = _pack_value(value)
        if packed is not None:
            parts.append(packed)
        elif isinstance(value, bytearray):
            parts.append(bytes(value))
        elif isinstance(value, (list, dict)):
            try:
                text = json.dumps(value, ensure_ascii=False)
            except (TypeError, ValueError):
                text = str(value)
            parts.append(text.encode("utf-8"))
        else:
            parts.append(str(value).encode("utf-8"))
    return b"".join(parts)


class BaseConnection:
    """The base of every transport and the contract the engine drives them by.

    Every kind fills ``connect`` (long-running: it holds the session until ``disconnect``),
    ``disconnect`` and ``send``; received data goes through ``process_message``. The engine reads
    nothing else of a transport than the members of this class: ``arm`` before it connects a
    transport again, ``link_alive`` and ``status_up`` for what a block shows, ``can_send`` before
    it sends, ``client_count``,
    ``failure_details`` and ``status_details`` for its log lines, and ``serves_panel`` with
    ``set_panel_hooks`` and ``panel_link_ids`` for the virtual-panel server.
    """

    # A transport that takes panel rows into the graph (the virtual-panel server).
    serves_panel = False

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

    # ----- what the engine reads and calls --------------------------------------------------

    def arm(self) -> None:
        """Makes a transport that was disconnected ready for its next ``connect``: clears its
        stop flag (the kinds that have one override this)."""

    @property
    def connection_alive(self) -> bool:
        """Whether the open link still carries data; kinds that can tell more than
        ``connected`` override this."""
        return bool(self.connected)

    @property
    def link_alive(self) -> bool:
        """Whether the link is really usable."""
        return self.connection_alive

    @property
    def status_up(self) -> bool:
        """The status a connection block shows for this transport."""
        return self.link_alive

    @property
    def can_send(self) -> bool:
        """Whether a ``send`` now would go out; false when it would drop the value because the
        link is not up (servers send to the clients they have, UDP opens its socket itself)."""
        return True

    @property
    def client_count(self) -> int:
        """The open client connections of a server; 0 for a client."""
        return 0

    def failure_details(self) -> str:
        """What a line about a failed ``connect`` adds: the SSH phase and the last failure, when
        the transport has either."""
        phase = getattr(self, "ssh_phase", None)
        error = getattr(self, "last_error", None)
        if phase is None and error is None:
            return ""
        return " ssh_phase=%r last_error=%r" % (phase, error)

    def status_details(self) -> str:
        """What a line about a changed status adds (the SSH and WebSocket kinds say more)."""
        return ""

    def set_panel_hooks(self, on_row: Any, incoming_log: Any) -> None:
        """A panel server's hooks: ``on_row(link_id, payload)`` for each row a panel sends,
        ``incoming_log(text)`` for each frame; other transports take no rows."""
        raise TypeError("%s takes no panel rows" % type(self).__name__)

    def _touch_rx(self) -> None:
        self.last_rx_time = time.monotonic()

    def _idle_expired(self) -> bool:
        idle = self.transport_watch.idle_timeout_sec
        if idle <= 0 or self.last_rx_time <= 0:
            return False
        return time.monotonic() - self.last_rx_time > idle
