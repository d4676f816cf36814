"""TCP client and server."""
from __future__ import annotations

import asyncio
import collections
import logging
import traceback
from typing import Any, Callable, Deque, Dict, List, Optional, Set

from .base import (
    logger,
    _READ_CHUNK,
    _TCP_CONNECT_TIMEOUT_SEC,
    _CLOSE_WAIT_SEC,
    _WRITE_TIMEOUT_SEC,
    _PENDING_OUTPUT_LIMIT,
    _MAX_SERVER_CLIENTS,
    _SILENT_CLIENT_SEC,
    _error_text,
    _ClientSlots,
    _RateLimitedLog,
    _PendingOutputWatch,
    _wait_for_first,
    _drain_or_abort,
    TransportWatchOptions,
    _configure_tcp_keepalive,
    _socket_usable,
    _socket_from_stream_writer,
    _stream_read_with_timeout,
    _peer_closed_after_empty_read,
    _cancel_pending_read,
    _close_writer,
    _sleep_unless,
    _pack_values,
    _pack_values_lenient,
    BaseConnection,
    best_effort,
)


# What a server client's transport may hold before later sends queue for it; enough to keep a
# fast client's socket busy while the feeder catches up.
_TRANSPORT_BUFFER_LIMIT = 1 << 20


def _reconnect_interval_value(value: Optional[float]) -> float:
    return max(0.2, float(value) if value is not None else 5.0)


class _ClientOutput:
    """The output of one server client: its transport's buffer and a queue of shared chunks.

    Every client of a send gets the same bytes object. A client whose transport is still busy
    keeps a reference to it in its queue rather than a copy in the transport's buffer, so a slow
    client costs a send almost nothing; a feeder task moves the queue on as the client takes
    data. The watch measures both and drops the client by the rule of ``_PendingOutputWatch``.
    """

    def __init__(
        self, writer: asyncio.StreamWriter, limit: int, timeout: float, on_drop: Callable[[], Any]
    ) -> None:
        self.writer = writer
        self.transport = writer.transport
        # Never above the limit: output over the limit then always waits in the transport.
        self.transport.set_write_buffer_limits(high=min(_TRANSPORT_BUFFER_LIMIT, limit))
        self._queue: Deque[bytes] = collections.deque()
        self._queued = 0
        self._feeder: Optional[asyncio.Future] = None
        self._waiters: List[asyncio.Future] = []
        self._closed = False
        self.watch = _PendingOutputWatch(self.pending, on_drop, limit, timeout)

    def pending(self) -> int:
        return self.transport.get_write_buffer_size() + self._queued

    def put(self, data: bytes) -> bool:
        """Hands ``data`` on; false when the client was dropped instead."""
        if self.watch.check(len(data)):
            return False
        if not self._queue and not self._transport_full():
            self.writer.write(data)
        else:
            self._queue.append(data)
            self._queued += len(data)
            self._start_feeder()
        self.watch.check()
        return True

    async def until_caught_up(self) -> None:
        """Returns when the pending output is at the limit or below, or the client is gone."""
        while not self._closed and self.watch.over_limit():
            waiter = asyncio.get_running_loop().create_future()
            self._waiters.append(waiter)
            self._start_feeder()
            await waiter

    def close(self) -> None:
        self._closed = True
        self.watch.close()
        self._queue.clear()
        self._queued = 0
        self._wake()
        feeder, self._feeder = self._feeder, None
        if feeder is not None and feeder is not asyncio.current_task():
            feeder.cancel()

    def _transport_full(self) -> bool:
        return self.transport.get_write_buffer_size() > self.transport.get_write_buffer_limits()[1]

    def _start_feeder(self) -> None:
        if self._feeder is None and not self._closed:
            self._feeder = asyncio.ensure_future(self._feed())

    def _wake(self) -> None:
        waiters, self._waiters = self._waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    async def _feed(self) -> None:
        try:
            while True:
                await self.writer.drain()
                while self._queue and not self._transport_full():
                    data = self._queue.popleft()
                    self._queued -= len(data)
                    self.writer.write(data)
                self.watch.check()
                if not self.watch.over_limit():
                    self._wake()
                if not self._queue and not self._waiters:
                    return
        except asyncio.CancelledError:
            raise
        except Exception:
            self.close()  # the connection is gone; its handler loop says so
        finally:
            if self._feeder is asyncio.current_task():
                self._feeder = None


class TCPClient(BaseConnection):
    # A send whose data the peer does not take within this time ends the session.
    write_timeout_sec = _WRITE_TIMEOUT_SEC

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

    @property
    def can_send(self) -> bool:
        return self.session_connected

    def arm(self) -> None:
        self.running = True

    @property
    def status_up(self) -> bool:
        return self.session_connected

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
                        if not self.connected:
                            break  # a failed send closed the connection and said so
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
            taken = await _drain_or_abort(writer, self.write_timeout_sec, self._send_expired)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.debug("TCP: ошибка отправки — %s", exc)
            self.connected = False
            return
        if taken:
            logger.info("TCP: отправлено %s байт", len(data))
            return
        logger.debug(
            "TCP: ошибка отправки — данные не приняты за %s с, разрыв %s:%s",
            self.write_timeout_sec, self.host, self.port,
        )

    def _send_expired(self) -> None:
        # The connection is closed next: the session loop ends at once, the connect loop goes on.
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
    # A client whose pending output stays over the limit longer than the write time-out is
    # dropped; below the limit a send does not wait for it.
    write_timeout_sec = _WRITE_TIMEOUT_SEC
    pending_output_limit = _PENDING_OUTPUT_LIMIT

    def __init__(
        self, host: Any, port: Any, interval: Optional[float] = None, *,
        transport_watch: Optional[TransportWatchOptions] = None,
        reconnect_interval: Optional[float] = None, max_clients: int = _MAX_SERVER_CLIENTS,
    ) -> None:
        super().__init__(host, port, interval, transport_watch=transport_watch)
        self._reconnect_interval = _reconnect_interval_value(reconnect_interval)
        self.max_clients = max(1, int(max_clients))
        self._clients: Set[asyncio.StreamWriter] = set()
        self._outputs: Dict[asyncio.StreamWriter, _ClientOutput] = {}
        # A client silent past the idle time-out, where one is set, makes room for a new one.
        idle = self.transport_watch.idle_timeout_sec
        self._slots = _ClientSlots(
            "TCPServer", self.max_clients, idle if idle > 0 else _SILENT_CLIENT_SEC
        )
        self._dropped_log = _RateLimitedLog(logging.WARNING)
        self._stopped = False
        self._server: Optional[asyncio.AbstractServer] = None
        self.last_error: Optional[str] = None
        self._stop_event: Optional[asyncio.Event] = None

    @property
    def session_connected(self) -> bool:
        return self.connected and self._server is not None

    def arm(self) -> None:
        self._stopped = False

    @property
    def status_up(self) -> bool:
        return self.session_connected

    @property
    def client_count(self) -> int:
        return len(self._clients)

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
                            self._client_handler, host=candidate, port=self.port,
                            reuse_address=True, backlog=max(100, self.max_clients),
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
            with best_effort("closing a TCP server's client"):
                writer.close()
        self._clients.clear()
        for output in self._outputs.values():
            output.close()
        self._outputs.clear()
        self._slots.release_all()
        self._dropped_log.flush()

    def _forget_client(self, writer: asyncio.StreamWriter) -> None:
        self._slots.release(writer)
        self._clients.discard(writer)
        output = self._outputs.pop(writer, None)
        if output is not None:
            output.close()

    def _add_client(self, writer: asyncio.StreamWriter, remote: Any) -> _ClientOutput:
        def drop() -> None:
            self._dropped_log.log(
                "TCPServer: клиент не принимает данные (в очереди %s байт) — отключён remote=%s",
                output.pending(), remote,
            )
            self._forget_client(writer)
            writer.transport.abort()

        output = _ClientOutput(writer, self.pending_output_limit, self.write_timeout_sec, drop)
        self._clients.add(writer)
        self._outputs[writer] = output
        return output

    async def _client_handler(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
    ) -> None:
        remote = writer.get_extra_info("peername")
        if self._stopped or not self._slots.admit(writer, writer.transport.abort, remote):
            writer.transport.abort()
            return
        logger.info("TCPServer: клиент подключён remote=%s", remote)
        watch = self._add_client(writer, remote).watch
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
                        if watch.dropped or writer.transport.is_closing():
                            break
                        if _peer_closed_after_empty_read(reader):
                            logger.info("TCPServer: клиент закрыл соединение remote=%s", remote)
                            break
                        continue
                    self._slots.touch(writer)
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
            self._forget_client(writer)
            await _close_writer(writer)
            logger.info("TCPServer: handler завершён remote=%s", remote)

    async def send(self, *values: Any) -> None:
        clients = list(self._clients)
        if not clients:
            logger.info("TCPServer: отправка пропущена — нет подключённых клиентов")
            return
        data = _pack_values_lenient(values)
        outputs = []
        for writer in clients:
            output = self._outputs.get(writer)
            try:
                if output is None or writer.transport.is_closing():
                    raise ConnectionResetError("соединение закрыто")
                if output.put(data):
                    outputs.append(output)
                    logger.info("TCPServer: отправлено %s байт клиенту", len(data))
            except Exception as exc:
                logger.info("TCPServer: ошибка send клиенту — %s", exc)
                self._forget_client(writer)
        # The pace is that of the client that keeps up best: a send waits only while every
        # client has more than the limit pending, until the first of them catches up (or is
        # dropped by its watch).
        if outputs and all(output.watch.over_limit() for output in outputs):
            await _wait_for_first(
                (output.until_caught_up() for output in outputs), self.write_timeout_sec
            )

    async def disconnect(self) -> None:
        self._stopped = True
        if self._stop_event is not None:
            self._stop_event.set()
        server = self._server
        self._end_pass()
        if server is not None:
            with best_effort("waiting for a TCP server to close"):
                await asyncio.wait_for(server.wait_closed(), _CLOSE_WAIT_SEC)
        logger.info("TCPServer: disconnect()")
