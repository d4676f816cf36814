"""Standalone panel server: older panel blocks run it from their own code.

Block code calls ``await vorv_ws_server.run_vorv_websocket_server_block(ctx)``; the call serves
panels on the block's ``port`` (8765 unless given) on every IPv4 interface until the run stops,
in the older dialect of "vorv_api_v1": graph values of ``in_<LinkID>`` go to every panel, panel
rows come out on ``out_<LinkID>``, ``clients`` counts the panels, ``enable`` off stops the
listener. One tick every 0.05 s handles what arrived and what changed.

The module needs ``LogCategory`` and the connection layer's client limit of the application;
the device player carries both. The WebSocket library is imported when the block first runs.
"""
from __future__ import annotations

import asyncio
import collections
import functools
import importlib
import inspect
import json
import socket
import sys
import time

from orvs_app.core.log_category import LogCategory
from orvs_app.io.orvs_net.base import _ClientSlots, best_effort
from orvs_app.io.orvs_net.vorv import vorv_state_rows
from orvs_app.io.orvs_net.websocket import _slotted_protocol

_VORV_TAG = "[VORV_WS] "
_VORV_PROTOCOL = "vorv_api_v1"
_VORV_DEFAULT_PORT = 8765
_VORV_TICK_SEC = 0.05
_VORV_STOP_WAIT_SEC = 5.0
_VORV_CLOSE_WAIT_SEC = 5.0
_VORV_HANDSHAKE_TIMEOUT_SEC = 60.0
# A panel that takes no frame for this long is dropped, so that it cannot hold the tick.
_VORV_WRITE_TIMEOUT_SEC = 5.0
# The lines of a listener that keeps failing (a taken port) are written at most this often.
_VORV_REPEAT_LINE_SEC = 1.0
_VORV_OFF_TEXTS = ("", "0", "no", "off", "false")
_VORV_NAN_FORMS = {"NaN": "nan", "Infinity": "inf", "-Infinity": "-inf"}
# What one tick reads of the received frames, so that a flood from one panel never stretches
# the tick for the others: frame text and JSON values (counted roughly, before parsing), at
# least one frame. A frame of more values than a tick reads is dropped unread: its parsing
# alone would hold the tick for longer than the tick itself.
_VORV_TICK_BYTES = 1 << 20
_VORV_TICK_VALUES = 20000
# A panel whose frames waiting for the tick pass this many bytes is not read until the tick has
# taken them; the WebSocket library then stops reading its socket too, keeping at most this
# many frames of it.
_VORV_PANEL_QUEUED_BYTES = 64 * 1024
_VORV_LIBRARY_QUEUE = 1
# Largest frame a panel may send (panels send presses and page requests of a few hundred
# bytes): the library unmasks a frame in one step, 25 to 60 ms a mebibyte, and several panels'
# frames may end in one tick, so larger ones would hold the loop longer than a tick may. A larger
# frame closes the connection with 1009.
_VORV_MAX_FRAME_BYTES = 64 * 1024
# What the panels' sockets deliver between two ticks, each panel and all together: reading and
# unmasking a frame costs the loop about as much as parsing it. A panel past it is not read again
# before the next tick.
_VORV_PANEL_READ_BYTES = 32 * 1024
_VORV_TICK_READ_BYTES = 128 * 1024
# Values panels set are kept for page states: for the block's own LinkIDs (its in_ and out_
# ports) always, for at most this many others, so that a panel cannot fill the memory with
# LinkIDs of its own making.
_VORV_PANEL_LINKS_LIMIT = 1024

_vorv_streams_switched = []


def _vorv_stderr(message):
    """One "[VORV_WS] " line on the standard error stream, then on the standard output."""
    streams = (sys.stderr, sys.stdout)
    if not _vorv_streams_switched:
        _vorv_streams_switched.append(True)
        for stream in streams:
            with best_effort("switching a console to UTF-8"):
                stream.reconfigure(encoding="utf-8", errors="replace")
    line = _VORV_TAG + str(message) + "\n"
    for stream in streams:
        with best_effort("writing a panel server line to a console"):
            stream.write(line)
            stream.flush()


def _vorv_conn_log(ctx, message, key=None):
    """A connection line on the consoles and in the run log. Lines with a ``key`` come at most
    once a second each: a listener that cannot open its port retries every tick."""
    if key is not None:
        times = ctx.state.setdefault("_vorv_line_times", {})
        now = time.monotonic()
        if now < times.get(key, float("-inf")):
            return
        times[key] = now + _VORV_REPEAT_LINE_SEC
    _vorv_stderr(message)
    with best_effort("a panel server line in the run log"):
        ctx.log(message, LogCategory.CONNECTION)


def _bool_en(value):
    """``enable`` read as the enable input: no value is on, a text of the off words is off."""
    if isinstance(value, str):
        return value.strip().lower() not in _VORV_OFF_TEXTS
    return value is None or bool(value)


async def _vorv_interruptible_sleep(ctx, seconds):
    """Sleeps in steps of a tick with the engine's stop check before each: that of
    ``push_outputs``, which has nothing to send between two ticks (a tick ends with a push)."""
    remaining = max(0.0, float(seconds))
    while remaining > 0:
        await ctx.push_outputs()
        step = min(_VORV_TICK_SEC, remaining)
        await asyncio.sleep(step)
        remaining -= step


def _vorv_text(value):
    """A text unchanged, lists and maps as JSON, any other value in its printed form."""
    if isinstance(value, str):
        return value
    if isinstance(value, (dict, list, tuple)):
        return _vorv_frame_text(value) or str(value)
    return str(value)


def _vorv_frame_text(obj):
    """JSON text with ", " and ": " and non-ASCII kept; values JSON cannot hold in their printed
    form (never a bare NaN); None when the object cannot be written at all."""
    try:
        return json.dumps(obj, ensure_ascii=False, allow_nan=False, default=str)
    except ValueError:
        pass
    except Exception:
        return None
    try:
        # Only numbers that are not finite are left: read them back as their printed forms.
        loose = json.dumps(obj, default=str)
        return json.dumps(json.loads(loose, parse_constant=_VORV_NAN_FORMS.get),
                          ensure_ascii=False)
    except Exception:
        return None


def _vorv_change_key(value):
    if isinstance(value, dict):
        try:
            return "d", json.dumps(value, sort_keys=True, ensure_ascii=False, default=repr)
        except Exception:
            return "d", repr(value)
    return "o", "%s.%s:%r" % (type(value).__module__, type(value).__qualname__, value)


def _vorv_member(value):
    return "" if value is None else str(value).strip()


def _vorv_frame_link_id(obj):
    value = obj.get("link_id")
    if value is None:
        value = obj.get("LinkID")
    return _vorv_member(value)


def _vorv_port_param(params):
    try:
        return int(float(str(params.get("port")).strip()))
    except (TypeError, ValueError, OverflowError):
        return _VORV_DEFAULT_PORT


def _vorv_websockets():
    try:
        return importlib.import_module("websockets")
    except ImportError:
        return None


def _vorv_serve_parameters(lib):
    try:
        return set(inspect.signature(lib.serve).parameters)
    except (TypeError, ValueError):
        return set()


def _vorv_frame_values(message):
    """A bound on the JSON values of a frame text, counted without parsing it."""
    if isinstance(message, str):
        return message.count(",") + message.count("{") + message.count("[") + 1
    data = bytes(message)
    return data.count(b",") + data.count(b"{") + data.count(b"[") + 1


def _vorv_close_frame(exc):
    for name in ("rcvd", "sent"):
        frame = getattr(exc, name, None)
        if frame is not None:
            return frame
    return None


class _VorvHandshakeRequest:
    """The request as the handshake hook sees it, for libraries that hand over its parts."""

    def __init__(self, path, headers):
        self.path = path
        self.headers = headers


class _LibraryReadingView:
    """A panel's transport as the WebSocket library uses it: the same transport, noting whether
    the library's reader has paused reading, so that the server's own pacing never resumes a
    socket the library wants held."""

    def __init__(self, transport):
        self.transport = transport
        self.paused = False

    def pause_reading(self):
        self.paused = True
        self.transport.pause_reading()

    def resume_reading(self):
        self.paused = False
        self.transport.resume_reading()

    def __getattr__(self, name):
        return getattr(self.transport, name)


def _vorv_panel_protocol(lib, server, with_hook, own_timeout):
    """The library's server protocol with the handshake hook, a place among the server's clients
    from the moment a panel is accepted and, when the library cannot bound the opening handshake
    itself, a time limit on it; None without such a protocol class."""
    base = getattr(lib, "WebSocketServerProtocol", None)
    if base is None:
        return None

    class _VorvPanelProtocol(_slotted_protocol(base)):
        _vorv_handshake_timer = None
        # the socket's transport, and the same as the library sees it
        vorv_transport = None
        vorv_library_view = None

        def connection_made(self, transport):
            self.vorv_transport = transport
            self.vorv_library_view = _LibraryReadingView(transport)
            super().connection_made(self.vorv_library_view)
            if isinstance(getattr(transport, "max_size", None), int):
                # reads of at most a panel's share, so that pausing it keeps to the share
                transport.max_size = min(transport.max_size, _VORV_PANEL_READ_BYTES)
            if own_timeout:
                self._vorv_handshake_timer = asyncio.get_running_loop().call_later(
                    _VORV_HANDSHAKE_TIMEOUT_SEC, transport.abort)

        def _vorv_end_handshake_timer(self):
            timer, self._vorv_handshake_timer = self._vorv_handshake_timer, None
            if timer is not None:
                timer.cancel()

        def connection_open(self):
            self._vorv_end_handshake_timer()
            super().connection_open()

        def connection_lost(self, exc):
            self._vorv_end_handshake_timer()
            server.paused.discard(self)
            super().connection_lost(exc)

        def data_received(self, data):
            super().data_received(data)
            server.count_read(self, len(data))

        async def process_request(self, path, request_headers):
            if with_hook:
                server.log_handshake(self, _VorvHandshakeRequest(path, request_headers))
            return await super().process_request(path, request_headers)

    return _VorvPanelProtocol


class _VorvBlockServer:
    """The server of one block run: the tick, the listener and the panel connections."""

    def __init__(self, ctx, lib):
        self.ctx = ctx
        self.lib = lib
        self.title = ctx.node.title
        state = ctx.state
        self.state = state
        self.port = _vorv_port_param(ctx.node.params or {})
        self.outputs = set(ctx.node.outputs)
        self.in_ports = [name for name in ctx.node.inputs if name.startswith("in_")]
        self.own_links = {name[len("in_"):] for name in self.in_ports}
        self.own_links.update(name[len("out_"):] for name in self.outputs
                              if name.startswith("out_"))
        if not isinstance(state.get("_vorv_rxq"), collections.deque):
            state["_vorv_rxq"] = collections.deque()
        for key in ("_vorv_clients",):
            if not isinstance(state.get(key), set):
                state[key] = set()
        for key in ("_vorv_link_vals", "_vorv_prev_in"):
            if not isinstance(state.get(key), dict):
                state[key] = {}
        for key in ("_vorv_prev_enable", "_vorv_srv_task", "_vorv_stop_evt"):
            state.setdefault(key, None)
        self.rxq = state["_vorv_rxq"]
        self.clients = state["_vorv_clients"]
        self.cache = state["_vorv_link_vals"]
        self.prev_in = state["_vorv_prev_in"]
        # Panels past the client limit are refused; a silent one makes room when the server is
        # full.
        self.slots = _ClientSlots("VORV WS", sink=self.log)
        # Bytes of each panel's frames in the receive queue, and the panels waiting for room.
        self.queued = {}
        self.room = {}
        # Bytes read from each panel's socket since the last tick, all of them, and the panels
        # whose reading waits for the next tick.
        self.read_by = {}
        self.read_total = 0
        self.paused = set()

    def log(self, message, key=None):
        _vorv_conn_log(self.ctx, message, key)

    def _set_output(self, name, value):
        if name in self.outputs:
            self.ctx.outputs[name] = value

    # ----- the tick ---------------------------------------------------------------------

    def count_read(self, protocol, size):
        read = self.read_by[protocol] = self.read_by.get(protocol, 0) + size
        self.read_total += size
        if read >= _VORV_PANEL_READ_BYTES or self.read_total >= _VORV_TICK_READ_BYTES:
            protocol.vorv_transport.pause_reading()
            self.paused.add(protocol)

    def _resume_reading(self):
        self.read_by.clear()
        self.read_total = 0
        paused, self.paused = self.paused, set()
        for protocol in paused:
            # a socket the library's own reader has paused stays so until the reader wants more
            if not protocol.vorv_library_view.paused:
                try:
                    protocol.vorv_transport.resume_reading()
                except Exception:
                    pass

    async def tick(self):
        self._resume_reading()
        state = self.state
        on = _bool_en(self.ctx.inputs.get("enable"))
        previous = state.get("_vorv_prev_enable")
        if previous is not None and previous != on:
            self.log("VORV WS [test]: enable сменился %s" % ("OFF→ON" if on else "ON→OFF"))
        state["_vorv_prev_enable"] = on
        if not on:
            await self.stop_server()
            self._set_output("clients", 0)
            await self.ctx.push_outputs()
            return
        task = state.get("_vorv_srv_task")
        if task is not None and task.done() and not task.cancelled() and task.exception():
            self.log("VORV WS [test]: предыдущий run_server завершился с ошибкой: %s"
                     % (task.exception(),), key="listener failed")
        if task is None or task.done():
            state["_vorv_stop_evt"] = asyncio.Event()
            task = asyncio.ensure_future(self.run_server())
            state["_vorv_srv_task"] = task
            self.log("VORV WS [test]: run_server запущен task=%s done=%s port=%s"
                     % (task.get_name(), task.done(), self.port), key="listener started")
        await self._take_frames()
        await self._send_graph_inputs()
        self._set_output("clients", len(self.clients))
        await self.ctx.push_outputs()

    async def _take_frames(self):
        taken_bytes = taken_values = 0
        while self.rxq and taken_bytes < _VORV_TICK_BYTES and taken_values < _VORV_TICK_VALUES:
            connection, message = self.rxq.popleft()
            self._dequeued(connection, len(message))
            values = _vorv_frame_values(message)
            taken_bytes += len(message)
            if values > _VORV_TICK_VALUES:
                self.log("VORV WS: кадр от %s — больше %s значений JSON, отброшен"
                         % (getattr(connection, "remote_address", None), _VORV_TICK_VALUES),
                         key="frame too large")
                continue
            taken_values += values
            try:
                await self._take_frame(connection, message)
            except Exception as exc:
                self.log("VORV WS [test]: кадр не обработан: %s: %s" % (type(exc).__name__, exc))

    def _dequeued(self, connection, size):
        left = self.queued.get(connection, 0) - size
        if left > 0:
            self.queued[connection] = left
        else:
            self.queued.pop(connection, None)
        room = self.room.get(connection)
        if room is not None and left <= _VORV_PANEL_QUEUED_BYTES:
            room.set()

    async def _take_frame(self, connection, message):
        if isinstance(message, (bytes, bytearray, memoryview)):
            try:
                message = bytes(message).decode("utf-8")
            except UnicodeDecodeError:
                return
        try:
            frame = json.loads(message)
        except (ValueError, RecursionError):
            return
        if not isinstance(frame, dict) or _vorv_member(frame.get("protocol")) != _VORV_PROTOCOL:
            return
        action = frame.get("action")
        if action == "request_page_states":
            await self._answer_page_states(connection, frame)
        elif action == "update":
            updates = frame.get("updates")
            if isinstance(updates, list):
                for element in updates:
                    if isinstance(element, dict):
                        self._panel_value(_vorv_frame_link_id(element), element)
            else:
                self._panel_value(_vorv_frame_link_id(frame), frame.get("value"))

    def _panel_value(self, link_id, value):
        if not link_id:
            return
        if link_id not in self.cache and link_id not in self.own_links:
            others = len(self.cache) - sum(name in self.cache for name in self.own_links)
            if others >= _VORV_PANEL_LINKS_LIMIT:
                self.log("VORV WS: значение LinkID %r от панели не сохранено — уже %s LinkID"
                         % (link_id[:64], others), key="panel links full")
                return
        self.cache[link_id] = value
        self._set_output("out_" + link_id, value)

    async def _answer_page_states(self, connection, frame):
        listed = frame.get("link_ids")

        def make_row(link_id):
            if not link_id or link_id not in self.cache:
                return None
            cached = self.cache[link_id]
            if isinstance(cached, dict):
                row = dict(cached)
                row.setdefault("link_id", link_id)
                return row
            return {"link_id": link_id, "Value": _vorv_text(cached)}

        rows = vorv_state_rows(
            (_vorv_member(item) for item in (listed if isinstance(listed, list) else ())),
            make_row, lambda row: _vorv_frame_text(row) or "")
        text = _vorv_frame_text({"protocol": _VORV_PROTOCOL, "action": "update", "updates": rows})
        if text is not None:
            await self._write(connection, text)

    async def _send_graph_inputs(self):
        inputs = self.ctx.inputs
        for port in self.in_ports:
            value = inputs.get(port)
            key = _vorv_change_key(value)
            if self.prev_in.get(port) == key:
                continue
            self.prev_in[port] = key
            if value is None:
                continue
            link_id = port[len("in_"):]
            self.cache[link_id] = value
            if isinstance(value, dict):
                row = dict(value)
                row.setdefault("link_id", link_id)
                frame = {"protocol": _VORV_PROTOCOL, "action": "update", "updates": [row]}
            else:
                frame = {"protocol": _VORV_PROTOCOL, "action": "update", "link_id": link_id,
                         "value": _vorv_text(value)}
            await self.broadcast_obj(frame)

    # ----- writes to panels -------------------------------------------------------------

    async def broadcast_obj(self, obj):
        text = _vorv_frame_text(obj)
        if text is None:
            self.log("VORV WS [test]: кадр не записать в JSON — не отправлен")
            return
        clients = list(self.clients)
        if len(clients) == 1:
            await self._write(clients[0], text)
        elif clients:
            # side by side: a panel that stops reading holds only its own write
            await asyncio.gather(*(self._write(connection, text) for connection in clients))

    async def _write(self, connection, text):
        """One frame to one panel within the write time-out; a panel that misses it is closed
        and dropped with one line. False when the frame did not go out."""
        if getattr(connection, "open", True) is False:
            # closing: the library would hold the write until the connection is closed
            self.clients.discard(connection)
            return False
        transport = getattr(connection, "transport", None)
        timer = None
        if transport is not None:
            timer = asyncio.get_running_loop().call_later(
                _VORV_WRITE_TIMEOUT_SEC, self._drop_stalled, connection, transport)
        try:
            await connection.send(text)
            return True
        except asyncio.CancelledError:
            raise
        except Exception:
            self.clients.discard(connection)
            return False
        finally:
            if timer is not None:
                timer.cancel()

    def _drop_stalled(self, connection, transport):
        self.clients.discard(connection)
        self.log("VORV WS: клиент %s не принимает данные %s с — отключён"
                 % (getattr(connection, "remote_address", None), _VORV_WRITE_TIMEOUT_SEC))
        transport.abort()

    # ----- the listener -----------------------------------------------------------------

    def _serve_attempts(self):
        """(description, host, options) in the order they are tried: all options the library
        takes, then without the handshake hook, then the host and the port alone."""
        lib = self.lib
        names = _vorv_serve_parameters(lib)
        options = {"family": socket.AF_INET}
        if "compression" in names:
            options["compression"] = None
        if "max_queue" in names:
            options["max_queue"] = _VORV_LIBRARY_QUEUE
        if "max_size" in names:
            options["max_size"] = _VORV_MAX_FRAME_BYTES
        own_timeout = "open_timeout" not in names
        if not own_timeout:
            options["open_timeout"] = _VORV_HANDSHAKE_TIMEOUT_SEC
        with_hook = dict(options)
        without_hook = dict(options)
        if "create_protocol" in names:
            for target, hooked in ((with_hook, True), (without_hook, False)):
                protocol = _vorv_panel_protocol(lib, self, hooked, own_timeout)
                if protocol is not None:
                    target["create_protocol"] = functools.partial(protocol, slots=self.slots)
        elif "process_request" in names:
            with_hook["process_request"] = self.log_handshake
        return [
            ("все адреса IPv4, сжатие выкл, рукопожатие до %g с, log_handshake"
             % _VORV_HANDSHAKE_TIMEOUT_SEC, None, with_hook),
            ("без log_handshake", None, without_hook),
            ("host 0.0.0.0 и порт", "0.0.0.0", {}),
        ]

    async def _open_server(self):
        attempts = self._serve_attempts()
        for index, (description, host, options) in enumerate(attempts):
            try:
                return await self.lib.serve(self.handle_ws, host, self.port, **options)
            except TypeError as exc:
                if index + 1 == len(attempts):
                    raise
                self.log("VORV WS: библиотека не принимает параметры (%s) — повтор: %s"
                         % (exc, attempts[index + 1][0]), key="serve fallback %d" % index)
        raise RuntimeError("no serve attempt")  # not reached

    async def run_server(self):
        stop = self.state.get("_vorv_stop_evt")
        server = None
        self.log("VORV WS: run_server %r port=%s, параметры: все адреса IPv4, сжатие выкл, "
                 "рукопожатие до %g с" % (self.title, self.port, _VORV_HANDSHAKE_TIMEOUT_SEC),
                 key="listener options")
        try:
            server = await self._open_server()
            addresses = []
            for sock in getattr(server, "sockets", None) or ():
                try:
                    addresses.append(str(sock.getsockname()))
                except Exception:
                    addresses.append("(?)")
            self.log("VORV WS: слушаем порт %s, сокеты: %s"
                     % (self.port, ", ".join(addresses) if addresses else "(нет)"))
            self.log("VORV WS: сервер запущен и ждёт клиентов, остановка — enable = 0; "
                     "подключение: ws://127.0.0.1:%s/ или ws://<адрес этой машины>:%s/"
                     % (self.port, self.port))
            if stop is not None:
                await stop.wait()
            self.log("VORV WS: run_server выходит (enable выкл)")
        except asyncio.CancelledError:
            raise
        except OSError as exc:
            self.log("VORV WS: не удалось открыть порт %s: %s" % (self.port, exc),
                     key="open failed")
            self.log("VORV WS: подробности: %s (errno=%s)" % (type(exc).__name__, exc.errno),
                     key="open failed detail")
        except Exception as exc:
            self.log("VORV WS [test]: неожиданная ошибка run_server: %s: %s"
                     % (type(exc).__name__, exc), key="listener unexpected")
        finally:
            self.clients.clear()
            self.slots.release_all()
            if server is not None:
                server.close()
                with best_effort("waiting for a panel server to close"):
                    await asyncio.wait_for(server.wait_closed(), _VORV_CLOSE_WAIT_SEC)
            self.log("VORV WS: run_server закрыт, порт %s" % self.port, key="listener closed")

    async def stop_server(self):
        state = self.state
        stop, task = state.get("_vorv_stop_evt"), state.get("_vorv_srv_task")
        live = ((stop is not None and not stop.is_set())
                or (task is not None and not task.done()) or bool(self.clients))
        if stop is not None:
            stop.set()
        if task is not None and not task.done():
            await asyncio.wait({task}, timeout=_VORV_STOP_WAIT_SEC)
            if not task.done():
                task.cancel()
                await asyncio.wait({task})
        state["_vorv_srv_task"] = None
        state["_vorv_stop_evt"] = None
        self.clients.clear()
        if live:
            self.log("VORV WS [test]: stop_server() завершён, задача и клиенты сброшены")

    def log_handshake(self, connection, request):
        try:
            remote = getattr(connection, "remote_address", None)
            path = getattr(request, "path", None) or "?"
            try:
                headers = request.headers
                origin = headers.get("Origin")
                if origin is None:
                    origin = headers.get("origin")
            except Exception:
                origin = "?"
            self.log("VORV WS: рукопожатие remote=%s path=%r Origin=%r" % (remote, path, origin))
        except Exception as exc:
            self.log("VORV WS [test]: log_handshake ошибка: %s: %s" % (type(exc).__name__, exc))
        return None

    async def handle_ws(self, connection, path=None):
        remote = getattr(connection, "remote_address", None)
        if getattr(connection, "_orvs_slots", None) is None:
            # a library without the protocol hook: the panel takes its place only now
            if not self.slots.admit(connection, connection.transport.abort, remote):
                connection.transport.abort()
                return
        self.clients.add(connection)
        self.log("VORV WS [test]: обработчик соединения старт remote=%s (handshake уже принят)"
                 % (remote,))
        self.log("VORV WS: подключён клиент %s" % (remote,))
        closed = getattr(getattr(self.lib, "exceptions", None), "ConnectionClosed", None)
        try:
            while True:
                message = await connection.recv()
                if getattr(connection, "_orvs_slots", None) is None:
                    self.slots.touch(connection)
                self.rxq.append((connection, message))
                queued = self.queued[connection] = self.queued.get(connection, 0) + len(message)
                if queued > _VORV_PANEL_QUEUED_BYTES:
                    room = self.room[connection] = asyncio.Event()
                    await room.wait()
                    self.room.pop(connection, None)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            if closed is not None and isinstance(exc, closed):
                frame = _vorv_close_frame(exc)
                self.log("VORV WS: клиент %s закрыл соединение code=%s reason=%r" % (
                    remote, getattr(frame, "code", None), getattr(frame, "reason", None)))
            else:
                self.log("VORV WS [test]: исключение в handle_ws remote=%s: %s: %s"
                         % (remote, type(exc).__name__, exc))
        finally:
            self.clients.discard(connection)
            self.slots.release(connection)
            self.room.pop(connection, None)
            self.log("VORV WS [test]: соединение закрыто, remote=%s, активных клиентов=%s"
                     % (remote, len(self.clients)))


async def run_vorv_websocket_server_block(ctx, _repeat=None):
    """Serves panels for the block of ``ctx`` until the run stops; the second argument is
    accepted and ignored (older block code passes the engine's ``repeat`` there)."""
    title = ctx.node.title
    _vorv_stderr("узел %r: вход в run_vorv_websocket_server_block" % (title,))
    ctx.log("VORV WebSocket Server стартовал (фильтры лога: Системные + Логи подключения; "
            "см. также stderr консоли)", LogCategory.SYSTEM)
    lib = _vorv_websockets()
    if lib is None:
        _vorv_conn_log(ctx, "VORV WS: нет библиотеки websockets — установите пакет "
                            "python3-websockets; сервер не запущен")
        return
    if not ctx.state.get("_vorv_logged_ws_ver"):
        ctx.state["_vorv_logged_ws_ver"] = True
        try:
            _vorv_conn_log(ctx, "VORV WS: websockets %s" % (lib.__version__,))
        except Exception as exc:
            _vorv_conn_log(ctx, "VORV WS: версия websockets не читается: %s" % (exc,))
    server = _VorvBlockServer(ctx, lib)
    _vorv_conn_log(ctx, "VORV WS: порт %s слушается на всех адресах IPv4 без входа и пароля — "
                        "панелью может управлять любой, кто достаёт до порта" % server.port)
    _vorv_conn_log(ctx, "VORV WS [test]: главный цикл блока (без repeat): пока не нажата "
                        "остановка проекта — узел активен")
    while True:
        await server.tick()
        await _vorv_interruptible_sleep(ctx, _VORV_TICK_SEC)
