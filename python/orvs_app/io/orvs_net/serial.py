"""Serial client on pyserial (imported when first needed); every port call runs in a worker thread."""
from __future__ import annotations

import asyncio
import errno
import os
import re
import traceback
from typing import Any, Optional, Union

from .base import (
    logger,
    _error_text,
    _pack_values,
    _sleep_unless,
    BaseConnection,
    best_effort,
)
from .optional import _LibraryMissing, _import_library
from .tcp import _reconnect_interval_value

_SERIAL_BUSY_ERRNOS = frozenset(
    getattr(errno, name) for name in ("EBUSY", "EACCES", "EPERM", "EAGAIN", "ENODEV")
    if hasattr(errno, name)
)
_SERIAL_OFFLINE_ERRNOS = frozenset(
    getattr(errno, name) for name in ("ENOENT", "ENODEV", "ENXIO", "EBADF") if hasattr(errno, name)
)


def _pyserial() -> Any:
    return _import_library("serial")


def resolve_linux_com_device(name: Any) -> str:
    text = str(name if name is not None else "").strip()
    if not text:
        return "/dev/com1"
    if text.startswith("/dev/"):
        return text
    compact = "".join(text.lower().split())
    if re.fullmatch(r"com[0-9]+", compact):
        return "/dev/" + compact
    return text


def _parse_serial_parity(name: Any) -> str:
    text = str(name if name is not None else "").strip().lower() or "n"
    table = {
        "n": "N", "none": "N", "no": "N", "0": "N",
        "e": "E", "even": "E",
        "o": "O", "odd": "O",
        "m": "M", "mark": "M",
        "s": "S", "space": "S",
    }
    return table.get(text, "N")


def _parse_serial_stop_bits(name: Any) -> Union[int, float]:
    text = str(name if name is not None else "").strip().lower() or "1"
    table = {
        "1": 1, "1.0": 1, "one": 1,
        "1.5": 1.5, "one_point_five": 1.5,
        "2": 2, "2.0": 2, "two": 2,
    }
    return table.get(text, 1)


def _parse_serial_data_bits(value: Any) -> int:
    try:
        bits = int(float(value))
    except (TypeError, ValueError, OverflowError):
        return 8
    return bits if bits in (5, 6, 7, 8) else 8


def _error_message(exc: BaseException) -> str:
    return str(exc).lower()


def _serial_error_is_port_busy(exc: BaseException) -> bool:
    if isinstance(exc, OSError):
        return exc.errno is not None and exc.errno in _SERIAL_BUSY_ERRNOS
    message = _error_message(exc)
    return any(
        word in message
        for word in ("busy", "permission denied", "could not open port", "access denied")
    )


def _serial_error_is_offline(exc: BaseException) -> bool:
    if isinstance(exc, OSError):
        return exc.errno is not None and exc.errno in _SERIAL_OFFLINE_ERRNOS
    message = _error_message(exc)
    return any(word in message for word in ("no such file", "device offline", "not found"))


class SerialClient(BaseConnection):
    READ_CHUNK = 4096
    READ_TIMEOUT_SEC = 0.05

    def __init__(
        self, device: Any, *, baud_rate: Any = 115200, data_bits: Any = 8, parity: Any = "N",
        stop_bits: Any = "1", interval: Optional[float] = None,
        reconnect_interval: Optional[float] = None,
    ) -> None:
        path = resolve_linux_com_device(device)
        super().__init__(path, 0, interval)
        self.device = path
        self.baud_rate = int(baud_rate) if baud_rate is not None else 115200
        self.data_bits = data_bits if data_bits is not None else 8
        self.parity = str(parity) if parity not in (None, "") else "N"
        self.stop_bits = str(stop_bits) if stop_bits not in (None, "") else "1"
        self._reconnect_interval = _reconnect_interval_value(reconnect_interval)
        self._serial: Any = None
        self.running = True
        self.last_error: Optional[str] = None
        self._health_check_sec = 1.0
        self._stop_event: Optional[asyncio.Event] = None

    @property
    def connection_alive(self) -> bool:
        return self.connected and self._port_session_alive()

    @property
    def can_send(self) -> bool:
        return bool(self.connected) and self._serial is not None

    def arm(self) -> None:
        self.running = True

    def _reconnect_delay(self) -> float:
        return self._reconnect_interval

    def _device_node_present(self, path: str) -> bool:
        return os.path.exists(path)

    def _port_session_alive(self) -> bool:
        port = self._serial
        return self._device_node_present(self.device) and port is not None and bool(port.is_open)

    async def _in_worker(self, fn: Any, *args: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(None, fn, *args)

    # Blocking steps, each run in a worker thread.

    def _open_serial_port(self) -> None:
        lib = _pyserial()
        if not self._device_node_present(self.device):
            raise lib.SerialException("device offline: " + self.device + " not found")
        try:
            # Exclusive: a second user of the device gets "port busy" instead of interleaved bytes.
            self._serial = lib.Serial(
                port=self.device, baudrate=self.baud_rate,
                bytesize=_parse_serial_data_bits(self.data_bits),
                parity=_parse_serial_parity(self.parity),
                stopbits=_parse_serial_stop_bits(self.stop_bits),
                timeout=self.READ_TIMEOUT_SEC, exclusive=True,
            )
        except Exception as exc:
            if _serial_error_is_port_busy(exc):
                raise lib.SerialException("port busy: %s — %s" % (self.device, exc)) from exc
            if _serial_error_is_offline(exc):
                raise lib.SerialException("device offline: %s — %s" % (self.device, exc)) from exc
            raise

    def _close_serial_port(self) -> None:
        port, self._serial = self._serial, None
        if port is None:
            return
        with best_effort("closing a serial port"):
            if port.is_open:
                port.close()

    def _blocking_read(self) -> Optional[bytes]:
        port = self._serial
        if port is None or not port.is_open:
            raise OSError("serial port closed")
        if not self._device_node_present(self.device):
            raise OSError("device offline: " + self.device)
        waiting = port.in_waiting
        if waiting:
            return port.read(min(waiting, self.READ_CHUNK))
        data = port.read(1)
        return data or None

    def _blocking_send(self, data: bytes) -> None:
        port = self._serial
        if port is None or not port.is_open:
            raise OSError("serial port is not open")
        port.write(data)
        port.flush()

    # Loops on the event loop.

    async def connect(self) -> None:
        self.running = True
        stop = self._stop_event = asyncio.Event()
        pause = self._reconnect_delay()
        while self.running and not stop.is_set():
            self.last_error = None
            logger.info(
                "COM: открытие %s (baud=%s, data=%s, parity=%s, stop=%s) …",
                self.device, self.baud_rate, self.data_bits, self.parity, self.stop_bits,
            )
            try:
                await self._in_worker(self._open_serial_port)
                if not stop.is_set():
                    self.connected = True
                    logger.info("COM: порт открыт %s", self.device)
                    await self._handle_connection(stop)
            except asyncio.CancelledError:
                raise
            except _LibraryMissing as exc:
                self.last_error = _error_text(exc)
            except Exception as exc:
                self._log_open_failure(exc, pause)
            finally:
                if self._stop_event is stop:
                    self.connected = False
                await self._in_worker(self._close_serial_port)
            if not self.running or stop.is_set():
                return
            await _sleep_unless(stop, pause)

    def _log_open_failure(self, exc: BaseException, pause: float) -> None:
        self.last_error = _error_text(exc)
        lib = _pyserial()
        if not isinstance(exc, lib.SerialException):
            logger.error("COM: ошибка %s — %s", self.device, exc)
            logger.debug("%s", traceback.format_exc())
        elif _serial_error_is_port_busy(exc) or "port busy" in str(exc):
            logger.warning("COM: порт занят %s — повтор через %s с", self.device, pause)
        elif _serial_error_is_offline(exc) or "device offline" in str(exc):
            logger.warning("COM: устройство offline %s — повтор через %s с", self.device, pause)
        else:
            logger.error("COM: ошибка %s — %s", self.device, self.last_error)

    async def _handle_connection(self, stop: asyncio.Event) -> None:
        loop = asyncio.get_running_loop()
        last_check = loop.time()
        serial_error = _pyserial().SerialException
        try:
            while self.connected and self.running and not stop.is_set():
                if loop.time() - last_check >= self._health_check_sec:
                    alive = await self._in_worker(self._port_session_alive)
                    last_check = loop.time()
                    if not alive:
                        self._report_device_gone()
                        break
                try:
                    data = await self._in_worker(self._blocking_read)
                    if not data:
                        await asyncio.sleep(0.01)
                        continue
                    await self.process_message(data)
                    if self.interval:
                        await asyncio.sleep(self.interval)
                except asyncio.CancelledError:
                    raise
                except Exception as exc:
                    if not self.running or stop.is_set():
                        break  # the port was closed under the read by disconnect
                    if isinstance(exc, serial_error):
                        self.last_error = _error_text(exc)
                        logger.warning(
                            "COM: сброс %s — %s, переподключение", self.device, self.last_error
                        )
                    elif isinstance(exc, OSError):
                        self.last_error = _error_text(exc)
                        logger.warning(
                            "COM: offline/сброс %s — %s, переподключение",
                            self.device, self.last_error,
                        )
                    else:
                        self.last_error = _error_text(exc)
                        logger.error("COM: ошибка чтения %s — %s", self.device, self.last_error)
                    break
        finally:
            if self._stop_event is stop:
                self.connected = False
            logger.info(
                "COM: сессия %s завершена, повтор открытия через %s с",
                self.device, self._reconnect_delay(),
            )

    def _report_device_gone(self) -> None:
        self.last_error = "device offline or port closed: " + self.device
        logger.warning("COM: %s — переподключение", self.last_error)

    async def send(self, *values: Any) -> bool:
        """Writes the values; true when the line took them."""
        if not self.connected or self._serial is None:
            logger.error("COM: порт не открыт, отправка отменена")
            return False
        data = _pack_values(values)
        try:
            await self._in_worker(self._blocking_send, data)
            logger.info("COM: отправлено %s байт", len(data))
            return True
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            self.last_error = _error_text(exc)
            logger.warning(
                "COM: ошибка отправки %s — %s, переподключение", self.device, self.last_error
            )
            self.connected = False
            return False

    async def disconnect(self) -> None:
        self.running = False
        self.connected = False
        if self._stop_event is not None:
            self._stop_event.set()
        await self._in_worker(self._close_serial_port)
