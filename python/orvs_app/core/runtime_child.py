"""The engine process of one local run on the desktop.

The desktop starts a fresh interpreter for every run and talks to it over two inherited sockets:

- descriptor 3, the request channel: the desktop writes requests, one JSON array per line:
  ["start", project, options] first, then [kind, id, arguments...] of the kinds "stop",
  "peek", "inject", "port_log_flags" and "store_in_db_flags"; the process answers each peek on
  the same socket with [id, value], and reports a failed inject as the event
  ["inject_failed", error text, id];
- descriptor 4, the event stream: the process writes its reports, one JSON array of events per
  line, each event an array led by its kind ("log", "node_started", "link_wire", ...), the run's
  "end" last. A "link_wire" event carries the link's count of reported values after its value;
  a "record" event is a record of the "orvs" loggers: its level number, logger name and text.

Values cross as JSON with tagged forms for what JSON lacks: {"$b": Base64} for bytes,
{"$f": "nan" | "inf" | "-inf"} for floats that are not finite, {"$o": printed form} for anything
else (big integers, lists, maps, objects), so that a value shows exactly as its printed form did.

Standard output and standard error both go to the desktop's diagnostics log; standard input is
empty. A stop may be forced with SIGUSR1, which raises `RuntimeStopEscalation` in block code.
"""
from __future__ import annotations

import asyncio
import base64
import codecs
import collections
import json
import json.encoder
import logging
import math
import os
import select
import signal
import socket
import sys
import threading

from orvs_app.core.log_category import LogCategory
from orvs_app.io.orvs_net.base import best_effort

REQUEST_FD = 3
EVENT_FD = 4

# Events the desktop has not taken yet, beyond which log lines are counted and dropped and link
# and port values keep only their newest value.
EVENT_WINDOW = 20000
EVENT_WINDOW_BYTES = 32 * 1024 * 1024
_BATCH_EVENTS = 1024
_FLUSH_WAIT_SEC = 10.0
_WRITER_IDLE_SEC = 0.5

ESCALATION_SIGNAL = getattr(signal, "SIGUSR1", None)
_BLOCK_CODE_FILENAME = "<block_code>"

_PEEKS = ("peek_output_port", "peek_link_source_value", "peek_link_wire_value",
          "peek_link_wire_emit_seq", "peek_link_wire_history", "peek_link_wire_history_after")
_LIST_PEEKS = ("peek_link_wire_history", "peek_link_wire_history_after")
_CATEGORY_JSON = {member: '"%s"' % member.value for member in LogCategory}
_ANSWER_WAIT_SEC = 2.0
_KEEP = object()  # key of events that are never dropped
_NODE_MARK = ("node",)
_STDERR_PREFIX = "[ORVS-runtime] "
_BANNER = (
    "Граф запущен (Play). Логи узлов — в панели {name}; VORV WebSocket: строки [VORV_WS] в "
    "консоли; Play остаётся активным, пока сервер слушает порт (Stop в {name})."
)


def _stderr_line(message):
    with best_effort("writing to standard error"):
        sys.stderr.write(_STDERR_PREFIX + message + "\n")
        sys.stderr.flush()


def _printed(value):
    for form in (str, repr):
        try:
            return form(value)
        except Exception:
            continue
    return "<unprintable>"


def _error_text(exc):
    text = _printed(exc)
    return text if text else type(exc).__name__


def wire_value(value):
    """The JSON form of a value leaving the engine."""
    if value is None or value is True or value is False:
        return value
    if isinstance(value, str):
        return value if type(value) is str else str.__str__(value)
    if isinstance(value, int):
        if -(1 << 63) <= value < (1 << 63):
            return int(value)
        return {"$o": _printed(value)}
    if isinstance(value, float):
        if math.isfinite(value):
            return float(value)
        return {"$f": "nan" if value != value else ("inf" if value > 0 else "-inf")}
    if isinstance(value, (bytes, bytearray, memoryview)):
        with best_effort("the byte form of a value"):
            return {"$b": base64.b64encode(bytes(value)).decode("ascii")}
    return {"$o": _printed(value)}


def value_from_wire(value):
    """A value arriving from the desktop; a printed form stays its text."""
    if isinstance(value, dict):
        if "$b" in value:
            try:
                return base64.b64decode(value["$b"], validate=True)
            except Exception:
                return None
        if "$f" in value:
            return float(value["$f"])
        return value.get("$o")
    return value


def _escape_surrogates(error):
    # A lone surrogate cannot be UTF-8: inside a JSON text it goes as the backslash escape that
    # Python prints for it, the backslash itself escaped.
    text = "".join("\\\\u%04x" % ord(c) for c in error.object[error.start:error.end])
    return text, error.end


_SURROGATES = "orvs-json-surrogates"
codecs.register_error(_SURROGATES, _escape_surrogates)
_encode_text = json.encoder.encode_basestring


def encode_event(event):
    """The JSON text of one event (a tuple led by its kind)."""
    if event[0] == "log" and type(event[1]) is str and type(event[2]) is str:
        return '["log",' + _encode_text(event[1]) + "," + _encode_text(event[2]) + "]"
    return json.dumps(event, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def encode_line(payload):
    text = json.dumps(payload, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return (text + "\n").encode("utf-8", _SURROGATES)


def _write_all(fd, data):
    """Writes everything to a blocking descriptor."""
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


class EventStream:
    """The bounded, ordered stream of events; the loop thread puts, a writer thread writes.

    Below the window every event is kept in order. Once the desktop falls a window behind, log
    lines are counted instead, link and port values and node marks keep their newest value per
    link, port and node mark, until the writer has caught up: then the count goes out, followed
    by the kept values. Putting never blocks and never fails.
    """

    def __init__(self, fd, window=EVENT_WINDOW, window_bytes=EVENT_WINDOW_BYTES):
        self._fd = fd
        self._window = window
        self._window_bytes = window_bytes
        self._queue = collections.deque()
        self._queued_bytes = 0
        self._overflow = False
        self._lock = threading.Lock()
        self._dropped = 0
        self._latest = {}
        self._wake = threading.Event()
        self._end = None
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._write_loop, name="orvs-events", daemon=True)

    def start(self):
        self._thread.start()

    def put(self, event, key=None):
        """Queues an event; `key` None marks a droppable log line, `_KEEP` an event that is
        never dropped, any other key one whose newest value stands for the older ones."""
        # Encoded here, so that the writer holds the interpreter only briefly.
        self.put_text(encode_event(event), key)

    def put_text(self, text, key=None):
        """The same for an event already in its JSON text."""
        queue = self._queue
        if not self._overflow:
            if key is _KEEP or (len(queue) < self._window
                                and self._queued_bytes < self._window_bytes):
                self._queued_bytes += len(text)
                queue.append(text)
                if len(queue) == 1:
                    self._wake.set()
                return
            self._overflow = True
        if key is not _KEEP:
            with self._lock:
                if self._overflow:
                    if key is None:
                        self._dropped += 1
                    else:
                        self._latest[key] = text
                    return
        queue.append(text)
        self._wake.set()

    def finish(self, end_event, discard_backlog=False):
        """Writes what is queued (nothing of it when `discard_backlog`), then the end event.
        True when all of it was written in time."""
        if discard_backlog:
            self._queue.clear()
            with self._lock:
                self._latest.clear()
                self._dropped = 0
                self._overflow = False
        self._end = encode_event(end_event)
        self._wake.set()
        return self._done.wait(_FLUSH_WAIT_SEC)

    def _take_batch(self):
        queue = self._queue
        batch = []
        while queue and len(batch) < _BATCH_EVENTS:
            batch.append(queue.popleft())
        if batch:
            return batch
        with self._lock:
            if not self._overflow:
                return batch
            if self._dropped:
                batch.append('["dropped",%d]' % self._dropped)
            batch.extend(self._latest.values())
            self._dropped = 0
            self._latest = {}
            self._overflow = False
            self._queued_bytes = 0
        return batch

    def _write_loop(self):
        # A forced stop is meant for the loop thread.
        signal.pthread_sigmask(signal.SIG_BLOCK, {ESCALATION_SIGNAL})
        try:
            while True:
                self._wake.clear()
                batch = self._take_batch()
                if batch:
                    data = ("[" + ",".join(batch) + "]\n").encode("utf-8", _SURROGATES)
                    # Approximate: both threads update it; a full drain resets it.
                    self._queued_bytes = max(0, self._queued_bytes - len(data))
                    if not self._queue:
                        self._queued_bytes = 0
                    _write_all(self._fd, data)
                    continue
                if self._end is not None and not self._queue:
                    _write_all(self._fd, ("[" + self._end + "]\n").encode("utf-8", _SURROGATES))
                    self._done.set()
                    return
                self._wake.wait(_WRITER_IDLE_SEC)
        except OSError:
            # The desktop has gone: nobody is left to report to.
            os._exit(1)


class RecordForwarder(logging.Handler):
    """Sends every record of the "orvs" loggers (the connection layer's "orvs.net" among them)
    to the desktop as a "record" event with its level and logger name; the desktop writes it to
    its diagnostics log at that level. Records are dropped like log lines when the desktop
    falls behind."""

    def __init__(self, stream):
        super().__init__(logging.DEBUG)
        self._stream = stream
        self.setFormatter(logging.Formatter("%(message)s"))

    def emit(self, record):
        try:
            text = self.format(record)
        except Exception:
            text = _printed(getattr(record, "msg", ""))
        self._stream.put(("record", int(record.levelno), _text(record.name), text))


def forward_records(stream):
    """Routes the "orvs" loggers of this process to the desktop, and nowhere else."""
    logger = logging.getLogger("orvs")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
    logger.addHandler(RecordForwarder(stream))


class _RequestReader:
    """Cuts the request channel into lines; on the loop, never blocking."""

    def __init__(self, channel, on_line, on_closed, buffered=b""):
        self._channel = channel
        self._on_line = on_line
        self._on_closed = on_closed
        self._buffer = buffered

    def on_readable(self):
        try:
            data = self._channel.recv(1 << 16, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._on_closed()
            return
        self._buffer += data
        self.take_lines()

    def take_lines(self):
        while True:
            end = self._buffer.find(b"\n")
            if end < 0:
                return
            line, self._buffer = self._buffer[:end], self._buffer[end + 1:]
            if line.strip():
                self._on_line(line)


def read_start_request(channel):
    """Blocks until the first request line: (request or None when the channel closes first,
    the bytes that followed it)."""
    buffer = b""
    while b"\n" not in buffer:
        data = channel.recv(1 << 20)
        if not data:
            return None, b""
        buffer += data
    line, rest = buffer.split(b"\n", 1)
    return json.loads(line.decode("utf-8")), rest


class ChildHost:
    """One run in this process: the engine on the main thread's loop, requests and events."""

    def __init__(self, options, channel, buffered=b"", event_fd=EVENT_FD):
        self.stop_requested = False
        self._options = options
        self._channel = channel
        self._buffered = buffered
        self.stream = EventStream(event_fd)
        self.stream.start()
        forward_records(self.stream)
        self._engine = None
        self._loop = None
        self._run_task = None
        self._inject_tasks = set()
        self._escalation_armed = False
        self._escalation_error = None

    # ----- the run ---------------------------------------------------------------------------

    def run(self, project_data):
        """Runs the engine to its end and returns the end event."""
        from orvs_app.branding import APP_DISPLAY_NAME
        from orvs_app.core.runtime import (
            GraphRuntime,
            RuntimeStopEscalation,
            RuntimeStopped,
        )
        from orvs_app.models.project import Project

        self._escalation_error = RuntimeStopEscalation
        options = self._options
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        self._loop = loop
        self._test_mode = bool(options.get("test_mode", False))
        known_hosts_path = options.get("known_hosts_path")
        if known_hosts_path is not None:
            from orvs_app.io import orvs_net

            orvs_net.set_known_hosts_path(known_hosts_path)
        try:
            self._engine = GraphRuntime(
                project=Project.from_dict(project_data),
                logger=self._log,
                on_node_started=self._node_started,
                on_node_finished=self._node_finished,
                on_link_wire_updated=self._link_wire,
                on_port_output_updated=self._port_output,
                should_stop=self._should_stop,
                node_timeout_sec=options.get("node_timeout_sec", 60.0),
                state_db_path=options.get("state_db_path"),
                debug_keep_alive_on_finish=bool(options.get("debug_keep_alive_on_finish")),
                log_language=options.get("log_language", "ru"),
                on_play_keepalive_started=self._keepalive,
            )
        except Exception as exc:
            return ("end", "error", _error_text(exc))
        _stderr_line(_BANNER.format(name=APP_DISPLAY_NAME))
        reader = _RequestReader(self._channel, self._on_request_line, self._on_channel_closed,
                                self._buffered)
        loop.add_reader(self._channel.fileno(), reader.on_readable)
        self._run_task = loop.create_task(self._engine.run(self._test_mode), name="orvs-run")
        loop.call_soon(reader.take_lines)
        self._escalation_armed = True
        try:
            return self._drive(loop, RuntimeStopped, RuntimeStopEscalation)
        finally:
            self._escalation_armed = False

    def _drive(self, loop, stopped_error, escalation_error):
        task = self._run_task
        while True:
            try:
                loop.run_until_complete(task)
                return ("end", "finished", None)
            except stopped_error:
                return ("end", "stopped", None)
            except Exception as exc:
                return ("end", "error", _error_text(exc))
            except BaseException as exc:
                # Raised past the engine by code it does not own (a task or callback made by
                # block code): the run goes on unless it is over.
                if not isinstance(exc, escalation_error):
                    _stderr_line("run: %s escaped the engine" % type(exc).__name__)
                if task.done():
                    error = task.exception() if not task.cancelled() else None
                    if error is None or isinstance(error, (stopped_error, escalation_error)):
                        return ("end", "stopped" if self.stop_requested else "finished", None)
                    return ("end", "error", _error_text(error))

    def _should_stop(self):
        return self.stop_requested

    # ----- engine callbacks (loop thread) ----------------------------------------------------

    def _log(self, message, category=None):
        # The engine's busiest report: encoded by hand.
        if type(message) is not str:
            message = message if isinstance(message, str) else _printed(message)
        category_json = _CATEGORY_JSON.get(category)
        if category_json is None:
            category_json = _CATEGORY_JSON[LogCategory.from_value(category)]
        self.stream.put_text('["log",' + _encode_text(message) + "," + category_json + "]")

    def _node_started(self, node_id):
        self.stream.put(("node_started", _text(node_id)), _NODE_MARK)

    def _node_finished(self, node_id):
        self.stream.put(("node_finished", _text(node_id)), _NODE_MARK)

    def _link_wire(self, link_id, value):
        # The link's count goes along, so that the desktop sees the values a stream coalesced.
        seq = self._engine.peek_link_wire_emit_seq(link_id) if self._engine is not None else 0
        link_id = _text(link_id)
        self.stream.put(("link_wire", link_id, wire_value(value), seq), ("w", link_id))

    def _port_output(self, node_id, port, value):
        node_id, port = _text(node_id), _text(port)
        self.stream.put(("port_output", node_id, port, wire_value(value)), ("p", node_id, port))

    def _keepalive(self):
        self.stream.put(("debug_keepalive",), _KEEP)

    # ----- requests (loop thread) ------------------------------------------------------------

    def _on_request_line(self, line):
        try:
            request = json.loads(line.decode("utf-8"))
            kind = request[0]
        except Exception:
            _stderr_line("request: unreadable line dropped")
            return
        try:
            request_id, args = request[1], request[2:]
            if kind == "stop":
                self.stop_requested = True
            elif kind == "peek":
                self._peek(request_id, args[0], args[1])
            elif kind == "inject":
                self._inject(request_id, *args[:5])
            elif kind == "port_log_flags":
                self._engine.update_port_log_flags(args[0], args[1], args[2])
            elif kind == "store_in_db_flags":
                self._engine.update_store_in_db_flags(args[0], list(args[1]))
            else:
                _stderr_line("request: unknown kind %r" % (kind,))
        except Exception as exc:
            _stderr_line("request %s: %s" % (kind, _error_text(exc)))

    def _on_channel_closed(self):
        # The desktop closed the channel: the run stops, and nobody reads the answers.
        self._loop.remove_reader(self._channel.fileno())
        self.stop_requested = True

    def _peek(self, request_id, name, args):
        result = None
        if name in _PEEKS:
            try:
                result = getattr(self._engine, name)(*[value_from_wire(a) for a in args])
            except Exception:
                result = None
        if name in _LIST_PEEKS:
            answer = [wire_value(item) for item in result] if isinstance(result, list) else []
        else:
            answer = wire_value(result)
        self._answer(encode_line([request_id, answer]))

    def _answer(self, data):
        view = memoryview(data)
        waited = 0.0
        while view:
            try:
                view = view[self._channel.send(view, socket.MSG_DONTWAIT):]
            except (BlockingIOError, InterruptedError):
                if waited >= _ANSWER_WAIT_SEC:
                    return
                select.select([], [self._channel], [], 0.05)
                waited += 0.05
            except OSError:
                return

    def _inject(self, request_id, node_id, port, value, pulse, pulse_gap_sec):
        start_inject(self._engine, self._loop, self._inject_tasks, self._test_mode, node_id,
                     port, value_from_wire(value), pulse, pulse_gap_sec,
                     lambda text: self.stream.put(("inject_failed", text, request_id), _KEEP))

    # ----- forced stop (SIGUSR1, main thread) ------------------------------------------------

    def on_escalation_signal(self, signum, frame):
        self.stop_requested = True
        if not self._escalation_armed:
            return
        # Only code stuck in block code is interrupted; elsewhere the loop turns and the
        # engine's own stop is under way.
        while frame is not None:
            if frame.f_code.co_filename == _BLOCK_CODE_FILENAME:
                raise self._escalation_error("stop forced")
            frame = frame.f_back


def start_inject(engine, loop, tasks, test_mode, node_id, port, value, pulse, pulse_gap_sec,
                 on_failed):
    """Starts an inject on the loop: a pulse (the value unused) or one value into the port.
    `on_failed` gets the error text of an inject that fails."""
    if pulse:
        coro = engine.inject_pulse_dispatch(
            node_id, port, test_mode, gap_sec=max(float(pulse_gap_sec), 0.0))
    else:
        coro = engine.inject_manual_dispatch(node_id, {port: value}, test_mode)
    task = loop.create_task(coro, name="orvs-inject-" + str(node_id))
    tasks.add(task)

    def on_done(done):
        from orvs_app.core.runtime import RuntimeStopEscalation, RuntimeStopped

        tasks.discard(done)
        if done.cancelled():
            return
        exc = done.exception()
        if exc is None or isinstance(exc, (RuntimeStopped, RuntimeStopEscalation)):
            return
        on_failed(_error_text(exc))

    task.add_done_callback(on_done)


def _text(value):
    return value if type(value) is str else _printed(value)


def _switch_stream_to_utf8(stream):
    with best_effort("switching a standard stream to UTF-8"):
        stream.reconfigure(encoding="utf-8", errors="replace")


def main():
    _switch_stream_to_utf8(sys.stdout)
    _switch_stream_to_utf8(sys.stderr)
    with best_effort("line buffering of standard output"):
        # Printed lines reach the diagnostics log as they are printed.
        sys.stdout.reconfigure(line_buffering=True)
    channel = socket.socket(fileno=REQUEST_FD)
    try:
        # Imported while the desktop still prepares the project.
        import orvs_app.core.runtime  # noqa: F401
        import orvs_app.models.project  # noqa: F401
        from orvs_app.io.orvs_net import raise_descriptor_limit

        # Block code, the state file and the servers' clients share the descriptors.
        raise_descriptor_limit()
    except Exception as exc:
        _stderr_line("engine import: " + _error_text(exc))
    try:
        start, buffered = read_start_request(channel)
    except Exception as exc:
        _stderr_line("start request unreadable: " + _error_text(exc))
        os._exit(2)
    if not start or start[0] != "start":
        # The desktop did not start a run (the project was refused before it).
        os._exit(0)
    host = ChildHost(start[2], channel, buffered)
    signal.signal(ESCALATION_SIGNAL, host.on_escalation_signal)
    try:
        end = host.run(start[1])
    except BaseException as exc:
        end = ("end", "error", _error_text(exc))
    signal.signal(ESCALATION_SIGNAL, signal.SIG_IGN)
    host.stream.finish(end, discard_backlog=host.stop_requested and end[1] == "stopped")
    with best_effort("flushing the standard streams"):
        sys.stdout.flush()
        sys.stderr.flush()
    # Threads and handlers left by block code must not hold the process open.
    os._exit(0)
