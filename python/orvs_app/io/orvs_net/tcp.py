"""TCP client and server."""
from __future__ import annotations

import asyncio
import traceback
from typing import Any, List, Optional, Set

from .base import (
    logger,
    _READ_CHUNK,
    _TCP_CONNECT_TIMEOUT_SEC,
    _CLOSE_WAIT_SEC,
    _error_text,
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
)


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
