"""WebSocket client and server on the websockets library (imported when first needed)."""
from __future__ import annotations

import asyncio
import functools
import json
import logging
import socket
from typing import Any, Dict, List, Optional, Set, Tuple

from .base import (
    logger,
    _CLOSE_WAIT_SEC,
    _WRITE_TIMEOUT_SEC,
    _error_text,
    _ClientSlots,
    _RateLimitedLog,
    _await_or_abort,
    _write_buffer_has_room,
    TransportWatchOptions,
    _socket_usable,
    _sleep_unless,
    BaseConnection,
    best_effort,
)
from .optional import _LibraryMissing, _import_library

_WS_RECONNECT_PAUSE_SEC = 5.0
_WS_OPEN_TIMEOUT_SEC = 10.0
_WS_MAX_MESSAGE_BYTES = 2 ** 20
_WS_CLOSE_TOO_BIG = 1009

_ws_protocol_classes: Dict[int, Any] = {}


class _ClientStalled(ConnectionError):
    """A server client did not take a frame within the write time-out and was dropped."""


def _websockets() -> Any:
    return _import_library("websockets")


def _ws_ping_kwargs(watch: TransportWatchOptions) -> Dict[str, Optional[float]]:
    # With keepalive off the library's own 20 s pings would still run: switch them off explicitly.
    if watch.keepalive_sec <= 0:
        return {"ping_interval": None, "ping_timeout": None}
    return {"ping_interval": watch.ws_ping_interval, "ping_timeout": watch.ws_ping_timeout}


def _socket_from_websocket(connection: Any) -> Any:
    try:
        sock = connection.transport.get_extra_info("socket")
    except Exception:
        return None
    return sock if sock is not None and hasattr(sock, "getsockopt") else None


def _ws_value_text(value: Any) -> str:
    """Text of one value for a text frame: bytes as UTF-8, lists and maps as JSON, else printed."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8", "replace")
    if isinstance(value, (list, dict)):
        try:
            return json.dumps(value, ensure_ascii=False)
        except (TypeError, ValueError):
            return str(value)
    return str(value)


def _ws_close_frame(exc: Any, order: Tuple[str, str] = ("rcvd", "sent")) -> Any:
    """The close frame of a closed connection: the first of ``order`` that it has, or None."""
    for name in order:
        frame = getattr(exc, name, None)
        if frame is not None:
            return frame
    return None


def _ws_close_code(exc: Any) -> Optional[int]:
    return getattr(_ws_close_frame(exc, ("sent", "rcvd")), "code", None)


def _log_message_too_big(exc: Any, where: str) -> None:
    if _ws_close_code(exc) == _WS_CLOSE_TOO_BIG:
        logger.warning(
            "%s: сообщение больше %s байт — соединение закрыто (1009)", where, _WS_MAX_MESSAGE_BYTES
        )


async def _close_websocket(connection: Any) -> None:
    """Closes with the closing handshake; a peer that does not answer in time is cut off."""
    try:
        await asyncio.wait_for(connection.close(), _CLOSE_WAIT_SEC + 1.0)
    except asyncio.CancelledError:
        raise
    except Exception:
        with best_effort("cutting off a WebSocket peer that did not close"):
            connection.transport.abort()


def _slotted_protocol(base: Any) -> Any:
    """``base``, a server protocol of the library, holding a place among the server's clients
    (``_ClientSlots``, the keyword ``slots``) from the moment it is accepted: a connection the
    server has no room for is closed at once, before it can hold a descriptor through its
    handshake. Every byte received counts as the client sending."""

    class _SlottedProtocol(base):  # type: ignore[misc, valid-type]
        def __init__(self, *args: Any, slots: Optional[_ClientSlots] = None,
                     **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self._orvs_slots = slots

        def connection_made(self, transport: Any) -> None:
            super().connection_made(transport)
            slots = self._orvs_slots
            if slots is not None and not slots.admit(
                self, transport.abort, transport.get_extra_info("peername")
            ):
                transport.abort()

        def data_received(self, data: bytes) -> None:
            if self._orvs_slots is not None:
                self._orvs_slots.touch(self)
            super().data_received(data)

        def connection_lost(self, exc: Optional[Exception]) -> None:
            if self._orvs_slots is not None:
                self._orvs_slots.release(self)
            super().connection_lost(exc)

    return _SlottedProtocol


def _ws_server_protocol(lib: Any) -> Any:
    """The library's server protocol with a time limit on the opening handshake and a place
    among the server's clients (see ``_slotted_protocol``)."""
    cls = _ws_protocol_classes.get(id(lib))
    if cls is not None:
        return cls

    class _HandshakeBoundedProtocol(_slotted_protocol(lib.WebSocketServerProtocol)):
        def __init__(self, *args: Any, handshake_timeout: float = _WS_OPEN_TIMEOUT_SEC,
                     **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self._orvs_handshake_timeout = handshake_timeout

        async def handshake(self, *args: Any, **kwargs: Any) -> Any:
            try:
                return await asyncio.wait_for(
                    super().handshake(*args, **kwargs), self._orvs_handshake_timeout
                )
            except asyncio.TimeoutError:
                # A connection error makes the library drop the socket without an HTTP answer.
                raise ConnectionAbortedError("opening handshake timed out") from None

    _ws_protocol_classes[id(lib)] = _HandshakeBoundedProtocol
    return _HandshakeBoundedProtocol


def _ws_status_details(transport: BaseConnection) -> str:
    return " last_error=%r last_connect_error=%r" % (
        getattr(transport, "last_error", None), getattr(transport, "last_connect_error", None))


class WebSocketConnection(BaseConnection):
    def __init__(
        self, uri: Any, interval: Optional[float] = None, *,
        transport_watch: Optional[TransportWatchOptions] = None,
    ) -> None:
        super().__init__(uri, 0, interval, transport_watch=transport_watch)
        self.uri = uri
        self.websocket: Any = None
        self._stopped = False
        self.last_connect_error: Optional[str] = None
        # One event per connect: disconnect ends that loop's pause, and a loop that outlived its
        # disconnect never runs beside the next connect.
        self._stop_event: Optional[asyncio.Event] = None

    def _ws_connect_kwargs(self) -> Dict[str, Optional[float]]:
        return _ws_ping_kwargs(self.transport_watch)

    def arm(self) -> None:
        self._stopped = False

    def status_details(self) -> str:
        return _ws_status_details(self)

    @property
    def can_send(self) -> bool:
        return bool(self.connected) and self.websocket is not None

    @property
    def connection_alive(self) -> bool:
        try:
            ws = self.websocket
            if not self.connected or self._idle_expired() or ws is None:
                return False
            if getattr(ws, "close_code", None) is not None:
                return False
            is_open = getattr(ws, "open", None)
            if is_open is not None and not is_open:
                return False
            state = getattr(getattr(ws, "state", None), "name", "")
            if str(state).upper() in ("CLOSED", "CLOSING"):
                return False
            return _socket_usable(_socket_from_websocket(ws))
        except Exception:
            return False

    async def connect(self) -> None:
        self._stopped = False
        stop = self._stop_event = asyncio.Event()
        while not stop.is_set():
            self.last_connect_error = None
            ws = None
            try:
                lib = _websockets()
                ws = await lib.connect(
                    self.uri, open_timeout=_WS_OPEN_TIMEOUT_SEC, close_timeout=_CLOSE_WAIT_SEC,
                    max_size=_WS_MAX_MESSAGE_BYTES, **self._ws_connect_kwargs()
                )
                if stop.is_set():
                    break
                self.websocket = ws
                self.connected = True
                self._touch_rx()
                logger.info("WebSocket: подключено к %s", self.uri)
                await self._listen_session(ws, stop)
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                self.last_connect_error = _error_text(exc)
                logger.debug("WebSocket: ошибка — %s", self.last_connect_error)
            finally:
                if self._stop_event is stop:
                    self.connected = False
                    if self.websocket is ws:
                        self.websocket = None
                if ws is not None:
                    await _close_websocket(ws)
            if stop.is_set():
                break
            await _sleep_unless(stop, _WS_RECONNECT_PAUSE_SEC)

    async def _listen_session(self, ws: Any, stop: asyncio.Event) -> None:
        closed = _websockets().exceptions.ConnectionClosed
        read_timeout = self.transport_watch.read_timeout_sec
        while self.connected and not stop.is_set():
            try:
                if read_timeout > 0:
                    message = await asyncio.wait_for(ws.recv(), read_timeout)
                else:
                    message = await ws.recv()
            except asyncio.TimeoutError:
                # The library abandons a cancelled receive without losing a message.
                if self._idle_expired():
                    logger.debug("WebSocket: idle timeout — разрыв %s", self.uri)
                    break
                if not _socket_usable(_socket_from_websocket(ws)):
                    logger.debug("WebSocket: таймаут/keepalive — разрыв %s", self.uri)
                    break
                continue
            except closed as exc:
                logger.debug("WebSocket: соединение закрыто")
                _log_message_too_big(exc, "WebSocket")
                break
            await self.process_message(message)
            if self.interval:
                await asyncio.sleep(self.interval)
        if self._stop_event is stop:
            self.connected = False

    async def send(self, *values: Any) -> None:
        """One value goes as one frame (bytes binary, else text); several as one text frame."""
        ws = self.websocket
        if not self.connected or ws is None or not values:
            return
        if len(values) == 1 and isinstance(values[0], (bytes, bytearray, memoryview)):
            message: Any = bytes(values[0])
        else:
            message = "".join(_ws_value_text(value) for value in values)
        await ws.send(message)
        logger.info("WebSocket: отправлено: %s", message)

    async def disconnect(self) -> None:
        self._stopped = True
        self.connected = False
        if self._stop_event is not None:
            self._stop_event.set()
        ws, self.websocket = self.websocket, None
        if ws is not None:
            await _close_websocket(ws)
        logger.info("WebSocket: отключено")


def _ws_bind_host_candidates(host: Any) -> List[Optional[str]]:
    text = str(host if host is not None else "").strip()
    if text in ("0.0.0.0", "", "*"):
        return ["0.0.0.0", None]
    return [text]


class WebSocketServer(BaseConnection):
    # A client that takes no frame for this long is dropped, so that it cannot hold the send for
    # the others; the library writes whole frames, so the others never see a torn one.
    write_timeout_sec = _WRITE_TIMEOUT_SEC
    handshake_timeout_sec = _WS_OPEN_TIMEOUT_SEC

    def __init__(
        self, host: Any, port: Any, interval: Optional[float] = None, *,
        transport_watch: Optional[TransportWatchOptions] = None,
    ) -> None:
        super().__init__(host, port, interval, transport_watch=transport_watch)
        self.clients: Set[Any] = set()
        self._stopped = False
        self._server: Any = None
        self.last_error: Optional[str] = None
        self._stop_event: Optional[asyncio.Event] = None
        self._dropped_log = _RateLimitedLog(logging.WARNING)
        self._slots = _ClientSlots(type(self).__name__)

    def _ws_serve_kwargs(self) -> Dict[str, Optional[float]]:
        return _ws_ping_kwargs(self.transport_watch)

    def arm(self) -> None:
        self._stopped = False

    @property
    def client_count(self) -> int:
        return len(self.clients)

    def status_details(self) -> str:
        return _ws_status_details(self)

    @property
    def _connection_closed_exc(self) -> Any:
        try:
            return _websockets().exceptions.ConnectionClosed
        except _LibraryMissing:
            return Exception

    def _retry_pause(self) -> float:
        return max(2.0, self.interval) if self.interval else 5.0

    async def connect(self) -> None:
        self._stopped = False
        stop = self._stop_event = asyncio.Event()
        pause = self._retry_pause()
        candidates = _ws_bind_host_candidates(self.host)
        while not stop.is_set():
            self.last_error = None
            try:
                await self._serve_pass(candidates, stop)
            except asyncio.CancelledError:
                raise
            except _LibraryMissing as exc:
                self.last_error = _error_text(exc)
            except OSError as exc:
                self.last_error = _error_text(exc)
                logger.warning(
                    "WebSocketServer: не удалось открыть порт %s:%s — %s", self.host, self.port, exc
                )
            except Exception as exc:
                self.last_error = _error_text(exc)
                logger.exception("WebSocketServer: ошибка serve")
            finally:
                if self._stop_event is stop:
                    await self._end_pass()
            if stop.is_set():
                break
            await _sleep_unless(stop, pause)
        logger.info("WebSocketServer: connect() выход (_stopped=%s)", self._stopped)

    async def _serve_pass(self, candidates: List[Optional[str]], stop: asyncio.Event) -> None:
        lib = _websockets()
        protocol = functools.partial(
            _ws_server_protocol(lib), handshake_timeout=self.handshake_timeout_sec,
            slots=self._slots,
        )
        last_exc: Optional[BaseException] = None
        for candidate in candidates:
            try:
                server = await lib.serve(
                    self._serve_client, candidate, self.port, family=socket.AF_INET,
                    create_protocol=protocol, max_size=_WS_MAX_MESSAGE_BYTES,
                    close_timeout=_CLOSE_WAIT_SEC, **self._ws_serve_kwargs()
                )
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                last_exc = exc
                continue
            if stop.is_set():
                server.close()
                return
            self._server = server
            self.connected = True
            logger.info(
                "WebSocketServer: слушаем ws://%s:%s/ (requested=%r bind=%r)",
                candidate if candidate is not None else "0.0.0.0", self.port, self.host, candidate,
            )
            await server.wait_closed()
            return
        if last_exc is not None:
            raise last_exc

    async def _end_pass(self) -> None:
        self.connected = False
        server, self._server = self._server, None
        if server is not None:
            server.close()
        clients = list(self.clients)
        self.clients.clear()
        self._slots.release_all()
        self._dropped_log.flush()
        if clients:
            await asyncio.gather(*(_close_websocket(c) for c in clients), return_exceptions=True)

    async def _serve_client(self, connection: Any, path: Any = None) -> None:
        # Older library releases pass the request path as well.
        await self._client_handler(connection)

    async def _client_handler(self, connection: Any) -> None:
        remote = getattr(connection, "remote_address", None)
        logger.info("WebSocketServer: клиент подключён remote=%s", remote)
        self.clients.add(connection)
        try:
            async for message in connection:
                if not isinstance(message, str):
                    message = bytes(message).decode("utf-8", "replace")
                await self.process_message(message)
        except asyncio.CancelledError:
            raise
        except self._connection_closed_exc as exc:
            logger.info("WebSocketServer: клиент отключён remote=%s", remote)
            _log_message_too_big(exc, "WebSocketServer")
        except Exception as exc:
            logger.info("WebSocketServer: сессия клиента remote=%s — %s", remote, exc)
        finally:
            self.clients.discard(connection)
            logger.info("WebSocketServer: handler завершён remote=%s", remote)

    async def send(self, *values: Any, **_ignored: Any) -> None:
        clients = list(self.clients)
        if not clients:
            return
        text = "".join(_ws_value_text(value) for value in values)
        for error in await self._write_to_clients(clients, text):
            logger.info("WebSocketServer: ошибка send клиенту — %s", error)

    async def _write_to_clients(self, clients: List[Any], text: str) -> List[BaseException]:
        """Writes ``text`` to each client; the writes do not wait for each other.

        A write that cannot wait is done in turn; the others run side by side, each bounded by
        the write time-out. Returns the errors of the writes that failed other than by the
        time-out; every failed client has left ``clients``.
        """
        room = 4 * len(text) + 16  # the frame's size in UTF-8 at the most
        waiting = []
        errors: List[Optional[BaseException]] = []
        for connection in clients:
            if _write_buffer_has_room(getattr(connection, "transport", None), room):
                errors.append(await self._write_client(connection, text, bounded=False))
            else:
                waiting.append(connection)
        if len(waiting) == 1:
            results = [await self._write_client(waiting[0], text)]
        elif waiting:
            results = await asyncio.gather(*(self._write_client(c, text) for c in waiting))
        else:
            results = []
        errors.extend(results)
        return [error for error in errors if error is not None and not isinstance(
            error, _ClientStalled)]

    async def _write_client(
        self, connection: Any, text: str, bounded: bool = True
    ) -> Optional[BaseException]:
        """One write bounded by the write time-out; a client that misses it is closed and
        dropped with one line (the error handed back is then a ``_ClientStalled``). The error of
        any other failure is handed back as well; every failed client has left ``clients``.
        ``bounded`` false: the caller knows that the write cannot wait, so it needs no timer."""
        try:
            if bounded:
                taken = await _await_or_abort(
                    connection.send(text), connection.transport, self.write_timeout_sec
                )
            else:
                await connection.send(text)
                taken = True
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            self.clients.discard(connection)
            return exc
        if taken:
            return None
        self.clients.discard(connection)
        self._dropped_log.log(
            "WebSocketServer: клиент не принимает данные %s с — отключён remote=%s",
            self.write_timeout_sec, getattr(connection, "remote_address", None),
        )
        return _ClientStalled("клиент не принял кадр за %s с" % self.write_timeout_sec)

    async def disconnect(self) -> None:
        self._stopped = True
        self.connected = False
        if self._stop_event is not None:
            self._stop_event.set()
        server, self._server = self._server, None
        if server is not None:
            with best_effort("closing a WebSocket server"):
                server.close()
                await asyncio.wait_for(server.wait_closed(), _CLOSE_WAIT_SEC + 2.0)
        await self._end_pass()
        logger.info("WebSocketServer: disconnect()")
