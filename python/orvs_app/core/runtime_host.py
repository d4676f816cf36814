"""Desktop host of one local run.

The C++ RuntimeWorker calls `RuntimeHost.run` in its worker thread with the expanded project as
`to_dict` JSON and a bridge object that carries every report into the C++ event queue. The run
gets a fresh event loop in that thread and is torn down like `asyncio.run` tears down, so that
nothing of it survives into the next run of the same process.
"""
from __future__ import annotations

import asyncio
import json
import socket
import sys
import threading

from orvs_app.branding import APP_DISPLAY_NAME
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_child import (
    _BANNER,
    _error_text,
    _stderr_line,
    _switch_stream_to_utf8,
    start_inject,
)

OUTCOME_FINISHED = "finished"
OUTCOME_STOPPED = "stopped"

_HEARTBEAT_SEC = 0.1
# Leftover tasks get this many rounds of cancellation, each waited for this long.
_CANCEL_ROUNDS = 3
_CANCEL_ROUND_SEC = 1.0
_EXECUTOR_SHUTDOWN_SEC = 5.0


def _new_event_loop():
    if sys.platform == "win32":
        return asyncio.SelectorEventLoop()
    return asyncio.new_event_loop()


class RuntimeHost:
    """One run: built in the worker thread, `run` called once in that thread."""

    def __init__(self, project_json, bridge, test_mode=False, node_timeout_sec=60.0,
                 state_db_path=None, debug_keep_alive_on_finish=False, log_language="ru",
                 known_hosts_path=None):
        self._project_json = project_json
        self._bridge = bridge
        self._test_mode = bool(test_mode)
        self._node_timeout_sec = node_timeout_sec
        self._state_db_path = state_db_path
        self._debug_keep_alive_on_finish = bool(debug_keep_alive_on_finish)
        self._log_language = log_language
        # The file the SSH connection blocks check host keys against during this run.
        self._known_hosts_path = known_hosts_path
        self._loop = None
        self._engine = None
        self._inject_tasks = set()
        self._heartbeat_handle = None

    # ----- the run ---------------------------------------------------------------------------

    def run(self):
        """Runs the engine to its end: OUTCOME_FINISHED, OUTCOME_STOPPED, or the engine's error."""
        from orvs_app.core.runtime import GraphRuntime, RuntimeStopped
        from orvs_app.io import orvs_net
        from orvs_app.models.project import Project

        project = Project.from_dict(json.loads(self._project_json))
        self._bridge.set_stop_exception(RuntimeStopped)
        loop = _new_event_loop()
        asyncio.set_event_loop(loop)
        self._loop = loop
        wake_reader, wake_writer = socket.socketpair()
        known_hosts_before = orvs_net.known_hosts_path()
        if self._known_hosts_path is not None:
            orvs_net.set_known_hosts_path(self._known_hosts_path)
        try:
            wake_reader.setblocking(False)
            wake_writer.setblocking(False)
            bridge = self._bridge
            self._engine = GraphRuntime(
                project=project,
                logger=self._log,
                on_node_started=bridge.post_node_started,
                on_node_finished=bridge.post_node_finished,
                on_link_wire_updated=self._link_wire,
                on_port_output_updated=bridge.post_port_output,
                should_stop=bridge.should_stop,
                node_timeout_sec=self._node_timeout_sec,
                state_db_path=self._state_db_path,
                debug_keep_alive_on_finish=self._debug_keep_alive_on_finish,
                log_language=self._log_language,
                on_play_keepalive_started=bridge.post_keepalive,
            )
            _switch_stream_to_utf8(sys.stdout)
            _switch_stream_to_utf8(sys.stderr)
            _stderr_line(_BANNER.format(name=APP_DISPLAY_NAME))
            loop.add_reader(wake_reader.fileno(), self._on_wake, wake_reader)
            loop.call_soon(bridge.attach_loop, wake_writer.fileno(), threading.get_ident())
            loop.call_soon(self._heartbeat)
            try:
                loop.run_until_complete(self._engine.run(self._test_mode))
                return OUTCOME_FINISHED
            except RuntimeStopped:
                return OUTCOME_STOPPED
            finally:
                bridge.engine_ended()
        finally:
            # From here on the interface finds no run: requests are refused, pending ones dropped.
            self._bridge.detach_loop()
            self._engine = None
            self._loop = None
            try:
                loop.remove_reader(wake_reader.fileno())
            except Exception:
                pass
            if self._heartbeat_handle is not None:
                self._heartbeat_handle.cancel()
                self._heartbeat_handle = None
            self._tear_down(loop)
            wake_reader.close()
            wake_writer.close()
            self._inject_tasks.clear()
            orvs_net.set_known_hosts_path(known_hosts_before)
            _forget_dummy_thread()

    def _log(self, message, category=None):
        # the engine's own lines carry a member; anything else is read as `from_value` reads it
        if type(category) is not LogCategory:
            category = LogCategory.from_value(category)
        self._bridge.post_log(message, category._value_)

    def _link_wire(self, link_id, value):
        engine = self._engine
        seq = engine.peek_link_wire_emit_seq(link_id) if engine is not None else 0
        self._bridge.post_link_wire(link_id, value, seq)

    def _heartbeat(self):
        self._bridge.heartbeat()
        self._heartbeat_handle = self._loop.call_later(_HEARTBEAT_SEC, self._heartbeat)

    def _on_wake(self, reader):
        try:
            while reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            pass
        self._bridge.process_requests(self)

    # ----- calls scheduled from the interface thread (run on the loop) -----------------------

    def peek(self, name, *args):
        engine = self._engine
        if engine is None:
            return None
        return getattr(engine, name)(*args)

    def update_port_log_flags(self, node_id, log_inputs_json, log_outputs_json):
        if self._engine is not None:
            self._engine.update_port_log_flags(
                node_id, json.loads(log_inputs_json), json.loads(log_outputs_json))

    def update_store_in_db_flags(self, node_id, store_in_db):
        if self._engine is not None:
            self._engine.update_store_in_db_flags(node_id, list(store_in_db))

    def inject(self, node_id, port, value, pulse, pulse_gap_sec):
        if self._engine is not None:
            start_inject(self._engine, self._loop, self._inject_tasks, self._test_mode, node_id,
                         port, value, pulse, pulse_gap_sec, self._bridge.inject_failed)

    # ----- tear-down -------------------------------------------------------------------------

    def _tear_down(self, loop):
        try:
            _cancel_leftover_tasks(loop)
            _clear_run_registrations(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(_shutdown_default_executor(loop))
        except BaseException as exc:  # the run's outcome stands; tear-down failures are traced
            _stderr_line("tear-down: " + _error_text(exc))
        finally:
            try:
                asyncio.set_event_loop(None)
            except Exception:
                pass
            try:
                loop.close()
            except Exception:
                pass


def _cancel_leftover_tasks(loop):
    for _ in range(_CANCEL_ROUNDS):
        pending = [task for task in asyncio.all_tasks(loop) if not task.done()]
        if not pending:
            break
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.wait(pending, timeout=_CANCEL_ROUND_SEC))
    left = [task for task in asyncio.all_tasks(loop) if not task.done()]
    if left:
        _stderr_line("tasks ignoring cancellation after the run: %d" % len(left))
    for task in asyncio.all_tasks(loop):
        if task.done() and not task.cancelled() and task.exception() is not None:
            loop.call_exception_handler({
                "message": "unhandled exception during run shutdown",
                "exception": task.exception(),
                "task": task,
            })


def _clear_run_registrations(loop):
    net = sys.modules.get("orvs_app.io.orvs_net")
    clear = getattr(net, "clear_run_registrations", None)
    if clear is not None:
        clear(loop)
        # Let the transports closed there finish closing while the loop still exists.
        loop.run_until_complete(asyncio.sleep(0))


async def _shutdown_default_executor(loop):
    try:
        await asyncio.wait_for(loop.shutdown_default_executor(), _EXECUTOR_SHUTDOWN_SEC)
    except asyncio.TimeoutError:
        _stderr_line("worker threads still busy after the run")


def _forget_dummy_thread():
    # The worker thread is not a Python thread; the threading module records it as a dummy
    # thread the first time it is asked about it and would keep that record forever.
    ident = threading.get_ident()
    active = getattr(threading, "_active", None)
    if isinstance(active, dict) and isinstance(active.get(ident), threading._DummyThread):
        with threading._active_limbo_lock:
            active.pop(ident, None)
