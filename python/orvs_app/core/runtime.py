"""The graph engine: runs an expanded project on one asyncio event loop."""
from __future__ import annotations

import asyncio
import builtins
import importlib
import json
import logging
import os
import sys
import tempfile
import time

from orvs_app.blocks.enable import (
    LOGIC_ENABLE_PORT,
    ensure_logic_enable_input,
    logic_data_inputs,
    logic_enable_on,
    logic_input_output_port_pairs,
    logic_port_is_one,
    module_boundary_port_pairs,
    uses_logic_enable_gate,
)
from orvs_app.blocks.gate_bridge import GATE_ROLE, GATE_ROLE_OUT, gate_role
from orvs_app.blocks.module_boundary import (
    MODULE_ROLE_INPUTS,
    MODULE_ROLE_OUTPUTS,
    is_module_boundary_node,
    is_module_instance_node,
    module_role,
    resolve_module_runtime_node_id,
)
from orvs_app.blocks.orv_v_bridge import is_orv_v_gate_node
from orvs_app.blocks.types import normalize_block_type
from orvs_app.branding import APP_DISPLAY_NAME
from orvs_app.core.block_user_code import (
    _compile_wrapped_block_code,
    format_runtime_code_exception,
)
from orvs_app.core.entry_nodes import find_entry_node_ids
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_log_i18n import STATE_STORE_NAME, log_text

_RUNTIME_DB_FILE = "orvs_runtime_db.json"
_RUNTIME_STDERR_PREFIX = "[ORVS-runtime] "
_RUNTIME_DB_STDERR_PREFIX = "[ORVS-runtime-db] "
_STOPPED_MESSAGE = "Выполнение остановлено пользователем"
_MAX_STEPS_MESSAGE = "Превышен лимит шагов исполнения. Возможен бесконечный цикл."
_NODE_TIME_LIMIT_HINT = (
    " — сработал лимит времени узла: для долгих блоков вызовите repeat( в коде "
    "или задайте node_timeout_sec=0 в параметрах блока"
)
_VORV_SERVER_CALL = "run_vorv_websocket_server_block"
_SLEEP_SLICE_SEC = 0.05
_HOLD_POLL_SEC = 0.2
# How long chains may take to notice a stop by themselves before the run cancels them.
_STOP_GRACE_SEC = 1.0
# Shutdown cancels tasks in rounds; code that swallows every cancellation is left after that.
_SHUTDOWN_ROUND_SEC = 0.5
_SHUTDOWN_ROUNDS = 20
_TIME_LIMIT_GRACE_SEC = 1.0
_ENTRY_LABEL_LIMIT = 24
_NODE_TIMEOUT_MAX_SEC = 86400.0

_OUTPUT_ALIAS_PAIRS = {"rx": "out_1", "out_1": "rx", "status": "out_2", "out_2": "status"}
_TRUE_TEXTS = ("1", "on", "yes", "true")
_NO_FALLBACK_PEEK_PORTS = ("out_2", "status", "clients")
_MISSING = object()


class RuntimeStopped(RuntimeError):
    """The user stopped the run."""


def _write_stderr_line(prefix, message, end):
    try:
        stream = sys.stderr
        if stream is None:
            return
        stream.write(prefix + str(message) + end)
        stream.flush()
    except Exception:
        pass


def _runtime_stderr_line(message):
    _write_stderr_line(_RUNTIME_STDERR_PREFIX, message, "\n")


def _runtime_db_stderr_line(message):
    _write_stderr_line(_RUNTIME_DB_STDERR_PREFIX, message, "\n\n")


def _link_payload_dispatchable(value):
    if value is None:
        return False
    if isinstance(value, (bytes, bytearray, memoryview)) and len(value) == 0:
        return False
    return True


def _as_byte_string(value):
    # bytes(n) of an integer would make n zero bytes, not a byte form of the value
    if isinstance(value, int):
        raise TypeError("an integer is not a byte sequence")
    return bytes(value)


def _link_wire_values_equal(left, right):
    if left is right:
        return True
    byte_kinds = (bytes, bytearray, memoryview)
    if isinstance(left, byte_kinds) or isinstance(right, byte_kinds):
        try:
            return _as_byte_string(left) == _as_byte_string(right)
        except Exception:
            return False
    try:
        return bool(left == right)
    except Exception:
        return False


def _port_log_literal(value):
    """The value as a literal in a port log line; the interface reads it back, so byte
    arrays and memory views are written as the byte strings they hold."""
    if isinstance(value, (bytearray, memoryview)):
        try:
            return repr(bytes(value))
        except Exception:
            pass
    return repr(value)


def _coerce_number(value, default=0.0):
    if value is None:
        return default
    try:
        if isinstance(value, (bool, int, float)):
            return float(value)
        return float(str(value).strip())
    except (TypeError, ValueError, OverflowError):
        return default


def _coerce_bool(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return value.strip().lower() in _TRUE_TEXTS
    return bool(value)


def _first_param(params, fallback):
    for value in (params or {}).values():
        return value
    return fallback


def _block_code_module(name):
    """A module that block code sees under its own name, or None when it is not available."""
    module = globals().get(name)
    if module is not None:
        return module
    module = sys.modules.get(name)
    if module is not None:
        return module
    try:
        return importlib.import_module("orvs_app.io." + name)
    except ImportError:
        return None


_ATOMIC_JSON_STORAGE_CLASS = None


def _atomic_json_storage_class():
    """The document store's storage for the state file: writes a temporary file and renames it
    over the target, and only when the content changed."""
    global _ATOMIC_JSON_STORAGE_CLASS
    if _ATOMIC_JSON_STORAGE_CLASS is not None:
        return _ATOMIC_JSON_STORAGE_CLASS
    from tinydb.storages import Storage

    class AtomicJSONStorage(Storage):
        def __init__(self, path, **kwargs):
            super().__init__()
            self._path = path
            with open(path, "r", encoding="utf-8") as handle:
                self._text = handle.read()

        def read(self):
            if not self._text.strip():
                return None
            return json.loads(self._text)

        def write(self, data):
            # NaN and infinities are not JSON; such a value is not stored
            text = json.dumps(data, allow_nan=False)
            if text == self._text:
                return
            folder = os.path.dirname(os.path.abspath(self._path))
            fd, tmp_path = tempfile.mkstemp(
                prefix="." + os.path.basename(self._path) + ".", suffix=".tmp", dir=folder)
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as handle:
                    handle.write(text)
                    handle.flush()
                    os.fsync(handle.fileno())
                os.replace(tmp_path, self._path)
            except BaseException:
                try:
                    os.unlink(tmp_path)
                except OSError:
                    pass
                raise
            self._text = text

        def close(self):
            pass

    _ATOMIC_JSON_STORAGE_CLASS = AtomicJSONStorage
    return AtomicJSONStorage


class _TrackedOutputs(dict):
    """Output map that records which names block code wrote."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._touched = {}
        self._session_touched = {}

    def _record(self, key):
        self._touched[key] = None
        self._session_touched[key] = None

    def _prefill(self, key, value):
        dict.__setitem__(self, key, value)

    def __setitem__(self, key, value):
        dict.__setitem__(self, key, value)
        self._record(key)

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def __ior__(self, other):
        self.update(other)
        return self

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def drain_touched(self):
        names = list(self._touched)
        self._touched = {}
        return names

    def session_touches(self):
        return list(self._session_touched)


class RuntimeNodeContext:
    """What block code sees as `ctx` during one execution of its block."""

    def __init__(self, node, inputs, outputs, variables, state, logger, test_mode=False,
                 step=0, chain_steps=0, _runtime=None, chain_stack=None):
        self.node = node
        self.inputs = inputs
        self.outputs = outputs
        self.variables = variables
        self.state = state
        self.logger = logger
        self.test_mode = test_mode
        self.step = step
        self.chain_steps = chain_steps
        self._runtime = _runtime
        self.chain_stack = list(chain_stack or [])

    def log(self, message, category=None):
        # block code names a category by its text as often as by its member
        category = LogCategory.BLOCK_CODE if category is None else LogCategory.from_value(category)
        self.logger("[%s] %s" % (self.node.title, message), category)

    async def push_outputs(self):
        if self._runtime is None:
            return
        await self._runtime._flush_outputs_downstream(self)

    def peek_output_touches(self):
        if isinstance(self.outputs, _TrackedOutputs):
            return self.outputs.session_touches()
        return list(self.outputs)


class GraphRuntime:
    """Executes one expanded project; one instance serves one run."""

    # Seams for the block kinds that live beside the core. Each table maps a key to the name of
    # an engine method; a kind whose key is known but has no entry fails its chain with a clear
    # error instead of silently doing something else.
    # `_builtin` parameter -> async method(ctx)
    _BUILTIN_BLOCK_HANDLERS = {}
    _BUILTIN_BLOCK_IDS = ("ORV_SWT", "relay_orvic", "ir_orvic", "orv_v_gate")
    # connection type (parameter `connection_type`, trimmed, lower case) -> async method(ctx)
    _CONNECTION_BLOCK_HANDLERS = {}
    # gate role -> method(node, merged_inputs, test_mode, stack, chain_steps): forward bridge
    _GATE_BRIDGE_HANDLERS = {}
    # gate role -> method(ctx): filter of a gate's own outputs before they are stored
    _GATE_OUTPUT_FILTERS = {}
    # async methods() awaited once before the entry nodes start (device bootstrap)
    _RUN_START_HOOKS = ()
    # async methods() awaited when the run shuts down (transports)
    _SHUTDOWN_HOOKS = ()

    def __init__(self, project, logger, on_node_started=None, on_node_finished=None,
                 on_link_wire_updated=None, on_port_output_updated=None, should_stop=None,
                 max_steps=50000, node_timeout_sec=60.0, debug_keep_alive_on_finish=False,
                 on_play_keepalive_started=None, variables=None, state_db_path=None,
                 log_language="ru", _node_state=None):
        self.project = project
        self.logger = logger
        self.on_node_started = on_node_started
        self.on_node_finished = on_node_finished
        self.on_link_wire_updated = on_link_wire_updated
        self.on_port_output_updated = on_port_output_updated
        self.should_stop = should_stop
        self.max_steps = max_steps
        self.node_timeout_sec = node_timeout_sec
        self.debug_keep_alive_on_finish = debug_keep_alive_on_finish
        self.on_play_keepalive_started = on_play_keepalive_started
        self.variables = variables if variables is not None else {}
        self.state_db_path = state_db_path
        self.log_language = log_language
        self._node_state = _node_state if _node_state is not None else {}

        project.nodes[:] = [ensure_logic_enable_input(node) for node in project.nodes]
        self._nodes = {node.id: node for node in project.nodes}

        self._incoming_by_target = {}
        self._outgoing_by_source = {}
        self._incoming_count = {node.id: 0 for node in project.nodes}
        self._connection_tasks = {}
        self._vorv_keepalive_tasks = set()
        self._fanout_tasks = set()
        self._link_wire_cache = {}
        self._link_wire_emit_seq = {}
        self._link_wire_history = {}
        self._links_by_id = {}
        self._node_execution_locks = {}
        # Every task the engine starts, until it ends; the shutdown cancels and awaits them.
        self._tasks = set()
        self._shutting_down = False

        self._db = None
        self._db_query = None
        self._db_open_error = None
        self._db_log_once = False
        self._init_state_db()

        for link in project.links:
            self._links_by_id[link.id] = link
            if link.commented:
                continue
            self._incoming_by_target.setdefault(
                (link.target_node_id, link.target_port), []).append(link)
            self._outgoing_by_source.setdefault(
                (link.source_node_id, link.source_port), []).append(link)
            self._incoming_count[link.target_node_id] = (
                self._incoming_count.get(link.target_node_id, 0) + 1)

        self._prime_last_inputs_from_store_db()

    # ----- small helpers -------------------------------------------------------------------

    _runtime_stderr_line = staticmethod(_runtime_stderr_line)

    def _state(self, node_id):
        state = self._node_state.get(node_id)
        if state is None:
            state = {}
            self._node_state[node_id] = state
        return state

    def _ensure_not_stopped(self):
        if self.should_stop is not None and self.should_stop():
            raise RuntimeStopped(_STOPPED_MESSAGE)

    def _resolve_runtime_node_id(self, node_id, as_output=False):
        if not isinstance(node_id, str):
            return node_id
        return resolve_module_runtime_node_id(node_id, self.project.meta, as_output=as_output)

    def _log_i18n(self, key, category=LogCategory.SYSTEM, **values):
        self.logger(log_text(self.log_language, key, **values), category)

    def _block_name_for(self, node_id):
        node = self._nodes.get(node_id)
        if node is not None and node.title:
            return node.title
        return node_id

    def _is_connection_node(self, node):
        return normalize_block_type(node.block_type) == "connection"

    def _has_enable_gate(self, node):
        return uses_logic_enable_gate(node.block_type) and LOGIC_ENABLE_PORT in node.inputs

    def _spawn(self, coro, name):
        task = asyncio.get_running_loop().create_task(coro, name=name)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    # ----- run -----------------------------------------------------------------------------

    async def run(self, test_mode=False):
        try:
            await self._run_graph(test_mode)
        finally:
            await self._shutdown_connections()

    async def _run_graph(self, test_mode):
        self._ensure_not_stopped()
        if not self.project.nodes:
            self._log_i18n("rt_project_empty")
            _runtime_stderr_line("Проект пуст — выполнять нечего.")
            return
        for hook in self._RUN_START_HOOKS:
            await getattr(self, hook)()

        entry_ids, _fallback = find_entry_node_ids(self.project, self._incoming_count)
        if not entry_ids:
            self._log_i18n("rt_no_start_nodes")
            _runtime_stderr_line("Нет стартовых узлов (init / узел без входящих связей).")
            return

        labels = []
        for entry_id in entry_ids[:_ENTRY_LABEL_LIMIT]:
            node = self._nodes.get(entry_id)
            labels.append(node.title if node is not None else str(entry_id)[:8])
        labels_text = ", ".join(labels) + (" …" if len(entry_ids) > _ENTRY_LABEL_LIMIT else "")
        self._log_i18n("rt_run_start", count=len(entry_ids))
        self._log_i18n("rt_entry_nodes", labels=labels_text)
        _runtime_stderr_line(
            "Старт: %d входных узлов: %s. Строки [VORV_WS] в консоли только если реально "
            "запускается код VORV; остальные сообщения — в панели логов %s (SYSTEM / CONNECTION)."
            % (len(entry_ids), labels_text, APP_DISPLAY_NAME))

        for entry_id in entry_ids:
            resolved = self._resolve_runtime_node_id(entry_id)
            if resolved not in self._nodes:
                self._log_i18n("rt_start_node_skipped", block_name=self._block_name_for(entry_id))
                continue
            self._ensure_not_stopped()
            self._schedule_chain(resolved, {}, test_mode, [], 0)

        _runtime_stderr_line(
            "Ожидание цепочек узлов (долгие блоки, например VORV, удерживают выполнение здесь).")
        await self._drain_fanout_tasks()
        self._ensure_not_stopped()

        if self._connection_tasks or self._vorv_keepalive_tasks:
            self._log_i18n("rt_run_active_bg")
            _runtime_stderr_line(
                "Play удерживается: connection и/или VORV WebSocket в фоне. Остановка — кнопка "
                "Stop в %s." % APP_DISPLAY_NAME)
            while True:
                self._ensure_not_stopped()
                if not self._connection_tasks and not self._vorv_keepalive_tasks:
                    break
                await asyncio.sleep(_HOLD_POLL_SEC)
            # chains started by the background work finish before the run does
            await self._drain_fanout_tasks()
            self._ensure_not_stopped()

        if self.debug_keep_alive_on_finish:
            self._log_i18n("rt_debug_keepalive")
            _runtime_stderr_line(
                "Отладка: Play удерживается до Stop — можно смотреть значения на связях и "
                "отправлять inject.")
            if self.on_play_keepalive_started is not None:
                try:
                    self.on_play_keepalive_started()
                except Exception:
                    pass
            while True:
                self._ensure_not_stopped()
                await asyncio.sleep(_HOLD_POLL_SEC)

        self._log_i18n("rt_run_finished")
        _runtime_stderr_line(
            "Все цепочки завершились. Если [VORV_WS] не было — узел VORV не выполнялся "
            "(не входной / не по цепочке / enable выкл / нет run_vorv_websocket_server_block "
            "в коде).")
        self._stderr_vorv_downstream_hints()

    def _stderr_vorv_downstream_hints(self):
        for node in self.project.nodes:
            count = self._incoming_count.get(node.id, 0)
            if _VORV_SERVER_CALL in (node.code or "") and count > 0:
                _runtime_stderr_line(
                    "Подсказка: «%s» (VORV) — не стартовый узел (%d входящих связей). Он "
                    "запустится только после цепочки от другого входного блока; пока «верх» "
                    "не отработал — [VORV_WS] не появится." % (node.title, count))

    def _schedule_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        if self._shutting_down:
            return None
        node_id = self._resolve_runtime_node_id(node_id)
        node = self._nodes.get(node_id)
        if node is None:
            self._log_i18n("rt_chain_not_started", block_name=self._block_name_for(node_id))
            return None
        if node.commented:
            return None
        task = self._spawn(
            self._execute_chain(node_id, inputs, test_mode, list(stack), chain_steps),
            "orvs-chain-" + str(node_id))
        self._fanout_tasks.add(task)
        task.add_done_callback(lambda done, nid=node_id: self._on_chain_done(nid, done))
        return task

    def _schedule_reactive_chain(self, node_id, inputs, test_mode, stack):
        self._state(self._resolve_runtime_node_id(node_id)).pop("_last_dispatched_outputs", None)
        return self._schedule_chain(node_id, inputs, test_mode, stack, 0)

    def _on_chain_done(self, node_id, task):
        self._fanout_tasks.discard(task)
        if task.cancelled():
            return
        error = task.exception()
        if error is None or isinstance(error, RuntimeStopped):
            return
        node = self._nodes.get(node_id)
        code = node.code if node is not None else ""
        hint = ""
        if isinstance(error, (asyncio.TimeoutError, TimeoutError)):
            hint = _NODE_TIME_LIMIT_HINT
        try:
            self._log_i18n(
                "rt_fanout_chain_error",
                block_name=self._block_name_for(node_id),
                exc=format_runtime_code_exception(code, error, self.log_language == "en"),
                hint=hint)
        except Exception as exc:
            _runtime_stderr_line("logger failed: %r" % (exc,))

    async def _drain_fanout_tasks(self):
        stop_deadline = None
        while self._fanout_tasks:
            pending = [task for task in self._fanout_tasks if not task.done()]
            if not pending:
                await asyncio.sleep(0)
                continue
            await asyncio.wait(pending, timeout=_HOLD_POLL_SEC)
            # Chains notice a stop at their own checks; one that does not is cancelled by the
            # shutdown after a grace period.
            if self.should_stop is not None and self.should_stop():
                now = time.monotonic()
                if stop_deadline is None:
                    stop_deadline = now + _STOP_GRACE_SEC
                elif now >= stop_deadline:
                    self._ensure_not_stopped()

    async def _shutdown_connections(self):
        self._shutting_down = True
        try:
            for node_id in list(self._node_state):
                self._cancel_user_code_task(node_id)
            for task in list(self._connection_tasks.values()):
                if not task.done():
                    task.cancel()
            for hook in self._SHUTDOWN_HOOKS:
                try:
                    await getattr(self, hook)()
                except Exception as exc:
                    _runtime_stderr_line("shutdown %s: %r" % (hook, exc))
            await self._cancel_and_await_tasks()
        finally:
            self._close_state_db()

    async def _cancel_and_await_tasks(self):
        current = asyncio.current_task()
        for _ in range(_SHUTDOWN_ROUNDS):
            tasks = [task for task in self._tasks if task is not current]
            if not tasks:
                return
            for task in tasks:
                task.cancel()
            await asyncio.wait(tasks, timeout=_SHUTDOWN_ROUND_SEC)
            for task in tasks:
                # mark failures seen: their chains already logged what matters
                if task.done() and not task.cancelled():
                    task.exception()
            await asyncio.sleep(0)
        left = sorted(task.get_name() for task in self._tasks if task is not current)
        if left:
            _runtime_stderr_line("tasks ignore cancellation: " + ", ".join(left))

    # ----- chain step ----------------------------------------------------------------------

    def _node_run_lock(self, node_id):
        lock = self._node_execution_locks.get(node_id)
        if lock is None:
            lock = asyncio.Lock()
            self._node_execution_locks[node_id] = lock
        return lock

    async def _execute_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        self._ensure_not_stopped()
        node = self._nodes.get(node_id)
        if node is None or node.commented:
            return
        chain_steps += 1
        if chain_steps > self.max_steps:
            raise RuntimeError(_MAX_STEPS_MESSAGE)
        inputs = dict(inputs or {})
        state = self._state(node_id)
        async with self._node_run_lock(node_id):
            try:
                if self.on_node_started is not None:
                    self.on_node_started(node_id)
                merged = self._merge_inputs(node, inputs)
                state["_direct_input_ports"] = set(inputs)
                self._cache_incoming_wires_for_target(node_id, inputs, merged)
                outputs = self._try_finish_disabled_logic_node(node_id, node, merged)
                if outputs is None:
                    outputs = await self._execute_node_with_time_limit(
                        node, merged, test_mode, stack, chain_steps)
            finally:
                if self.on_node_finished is not None:
                    self.on_node_finished(node_id)

        self._log_i18n("rt_node_finished", title=node.title)
        if self._is_connection_node(node):
            self._log_selected_ports_inputs_only(node, merged)
            return
        self._log_selected_ports(node, merged, outputs)

        if node_id not in stack:
            handler = self._GATE_BRIDGE_HANDLERS.get(gate_role(node))
            if handler is not None:
                getattr(self, handler)(node, merged, test_mode, stack, chain_steps)

        self._dispatch_touched_outputs(node, outputs, test_mode, stack + [node_id], chain_steps)

    def _execute_node_timeout_sec(self, node):
        params = node.params or {}
        for key in ("node_timeout_sec", "node_timeout"):
            if key not in params:
                continue
            raw = params[key]
            if isinstance(raw, bool):
                continue
            text = str(raw).strip()
            if not text:
                continue
            try:
                value = float(text)
            except ValueError:
                continue
            if value != value:
                continue
            if value <= 0:
                return 0.0
            return min(max(value, 1.0), _NODE_TIMEOUT_MAX_SEC)
        code = node.code or ""
        if "repeat(" in code or _VORV_SERVER_CALL in code:
            return 0.0
        default = _coerce_number(self.node_timeout_sec, 0.0)
        return default if default > 0 else 0.0

    async def _execute_node_with_time_limit(self, node, inputs, test_mode, stack, chain_steps):
        limit = self._execute_node_timeout_sec(node)
        if limit <= 0:
            return await self._execute_node(node, inputs, test_mode, stack, chain_steps)
        # An explicit timer: the execution absorbs the cancellation that reaches its block code
        # and returns normally, so the flag, not the kind of ending, tells a time-out. Code that
        # swallows the cancellation and goes on is left behind after a grace period.
        loop = asyncio.get_running_loop()
        task = self._spawn(self._execute_node(node, inputs, test_mode, stack, chain_steps),
                           "orvs-node-" + str(node.id))
        timed_out = []
        grace_over = loop.create_future()
        handles = []

        def end_grace():
            if not grace_over.done():
                grace_over.set_result(None)

        def on_time_limit():
            if not task.done():
                timed_out.append(True)
                task.cancel()
                handles.append(loop.call_later(_TIME_LIMIT_GRACE_SEC, end_grace))

        handles.append(loop.call_later(limit, on_time_limit))
        try:
            await asyncio.wait({task, grace_over}, return_when=asyncio.FIRST_COMPLETED)
        except asyncio.CancelledError:
            task.cancel()
            raise
        finally:
            for handle in handles:
                handle.cancel()
        if not timed_out:
            return task.result()
        if task.done() and not task.cancelled():
            task.exception()
        raise asyncio.TimeoutError("node time limit %g s" % limit)

    def _is_buffer_block(self, node):
        return "enabled" in node.outputs

    def _try_finish_disabled_logic_node(self, node_id, node, merged_inputs):
        if not self._has_enable_gate(node):
            return None
        if logic_enable_on(merged_inputs.get(LOGIC_ENABLE_PORT)):
            return None
        state = self._state(node_id)
        state["_logic_enable_on"] = False
        if self._is_buffer_block(node) and LOGIC_ENABLE_PORT in state.get(
                "_direct_input_ports", ()):
            return None
        self._commit_last_inputs(node, merged_inputs)
        return self._logic_disabled_outputs_snapshot(node_id, merged_inputs)

    def _logic_disabled_outputs_snapshot(self, node_id, merged_inputs):
        node = self._nodes[node_id]
        state = self._state(node_id)
        stored = state.get("outputs") or {}
        snapshot = {name: stored.get(name) for name in node.outputs}
        state["outputs"] = dict(snapshot)
        state["_exec_enable"] = False
        state["_outputs_touched_this_run"] = set()
        return snapshot

    def _logic_enable_rising_passthrough_applies(self, node):
        if not self._has_enable_gate(node) or not node.outputs:
            return False
        if gate_role(node) is not None:
            return False
        if module_role(node) in (MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS):
            return False
        if is_orv_v_gate_node(node) or self._is_buffer_block(node):
            return False
        return normalize_block_type(node.block_type) != "custom"

    def _apply_logic_enable_rising_passthrough(self, node, inputs, outputs):
        for input_name, output_name in logic_input_output_port_pairs(node.inputs, node.outputs):
            value = inputs.get(input_name)
            if not logic_port_is_one(value):
                continue
            outputs[output_name] = value
            if (node.log_outputs or {}).get(output_name):
                self.logger("[%s] enable↑ OUT %s = %s ← %s"
                            % (node.title, output_name, _port_log_literal(value), input_name),
                            LogCategory.USER_PORTS)

    def _cancel_user_code_task(self, node_id):
        state = self._node_state.get(node_id)
        if not state:
            return
        task = state.pop("_user_code_task", None)
        if task is not None and not task.done():
            task.cancel()

    def _attach_vorv_keepalive(self, node_id, task):
        self._vorv_keepalive_tasks.add(task)

        def on_done(done):
            self._vorv_keepalive_tasks.discard(done)
            state = self._node_state.get(node_id)
            if state is not None and state.get("_user_code_task") is done:
                state["_user_code_task"] = None
            if done.cancelled():
                return
            error = done.exception()
            if error is None or isinstance(error, RuntimeStopped):
                return
            node = self._nodes.get(node_id)
            title = node.title if node is not None else str(node_id)[:8]
            self._log_i18n("rt_vorv_task_error", title=title, exc=repr(error))

        task.add_done_callback(on_done)

    async def _execute_node(self, node, inputs, test_mode, chain_stack, chain_steps):
        self._ensure_not_stopped()
        state = self._state(node.id)
        state.pop("_last_dispatched_outputs", None)
        code = node.code or ""

        rising = False
        if self._has_enable_gate(node):
            previous = bool(state.get("_logic_enable_on", False))
            current = logic_enable_on(inputs.get(LOGIC_ENABLE_PORT))
            rising = current and not previous
            state["_logic_enable_on"] = current
            state["_exec_enable"] = current
            if current and _VORV_SERVER_CALL not in code:
                self._cancel_user_code_task(node.id)

        outputs = _TrackedOutputs()
        stored = state.get("outputs") or {}
        for name in node.outputs:
            outputs._prefill(name, stored.get(name))

        if rising and self._logic_enable_rising_passthrough_applies(node):
            self._apply_logic_enable_rising_passthrough(node, inputs, outputs)

        ctx = RuntimeNodeContext(node, inputs, outputs, self.variables, state, self.logger,
                                 test_mode, chain_steps, chain_steps, self, list(chain_stack))
        await self._execute_builtin(ctx)
        try:
            self._ensure_not_stopped()
        except RuntimeStopped:
            self._commit_last_inputs(node, ctx.inputs)
            raise

        title_upper = (node.title or "").upper()
        if (any(mark in title_upper for mark in ("VORV", "ORV_V", "ORV-V"))
                and _VORV_SERVER_CALL not in code
                and normalize_block_type(node.block_type) == "custom"):
            self.logger("[%s] В коде нет вызова vorv_ws_server.run_vorv_websocket_server_block "
                        "— WebSocket-сервер не запустится. Перетащите блок заново из Include "
                        "или откройте ORV_V.oblib." % node.title, LogCategory.SYSTEM)

        if _VORV_SERVER_CALL in code:
            running = state.get("_user_code_task")
            if running is not None and not running.done():
                self.logger("[%s] VORV WebSocket: повторный вход — узел уже в фоновой задаче, "
                            "пропуск." % node.title, LogCategory.SYSTEM)
            else:
                self._log_i18n("rt_vorv_user_code_start", title=node.title)
                task = self._spawn(self._execute_user_code(ctx), "orvs-vorv-" + str(node.id))
                state["_user_code_task"] = task
                self._attach_vorv_keepalive(node.id, task)
            self._commit_last_inputs(node, ctx.inputs)
            state["_outputs_touched_this_run"] = set()
            stored = state.get("outputs") or {}
            return {name: stored.get(name) for name in node.outputs}

        code_task = self._spawn(self._execute_user_code(ctx), "orvs-code-" + str(node.id))
        state["_user_code_task"] = code_task
        code_cancelled = False
        try:
            await code_task
        except asyncio.CancelledError:
            code_cancelled = True
        finally:
            if state.get("_user_code_task") is code_task:
                state["_user_code_task"] = None

        skip_commit = False
        if code_cancelled and LOGIC_ENABLE_PORT in node.inputs:
            last = state.get("last_inputs") or {}
            if LOGIC_ENABLE_PORT in last and not logic_enable_on(last[LOGIC_ENABLE_PORT]):
                skip_commit = True
        if not skip_commit:
            self._commit_last_inputs(node, ctx.inputs)

        output_filter = self._GATE_OUTPUT_FILTERS.get(gate_role(node))
        if output_filter is not None:
            getattr(self, output_filter)(ctx)

        # block code may have put a map of its own in place of the tracked one
        written = ctx.peek_output_touches()
        stored = state.get("outputs") or {}
        final = {}
        for name in node.outputs:
            final[name] = ctx.outputs.get(name) if name in written else stored.get(name)
        state["outputs"] = dict(final)
        state["_outputs_touched_this_run"] = set(written)
        self._ensure_not_stopped()
        return final

    # ----- built-in dispatch and block code ------------------------------------------------

    async def _execute_builtin(self, ctx):
        self._ensure_not_stopped()
        node = ctx.node
        if is_module_boundary_node(node):
            if module_role(node) in (MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS):
                self._apply_module_boundary_passthrough(ctx)
            return
        if self._is_connection_node(node):
            await self._execute_connection_block(ctx)
            return
        builtin_id = str((node.params or {}).get("_builtin", "")).strip()
        if builtin_id in self._BUILTIN_BLOCK_IDS:
            handler = self._BUILTIN_BLOCK_HANDLERS.get(builtin_id)
            if handler is None:
                raise RuntimeError("встроенный блок %s недоступен в этом движке" % builtin_id)
            await getattr(self, handler)(ctx)
            return

        title = node.title or ""
        lowered = title.lower()
        params = node.params or {}
        data_inputs = logic_data_inputs(node.inputs)
        if "delay" in lowered:
            if "seconds" in params:
                seconds = _coerce_number(params.get("seconds"), 0.2)
            else:
                seconds = _coerce_number(_first_param(params, 0.2), 0.2)
            self._log_i18n("rt_delay", title=title, delay=seconds)
            await self._sleep_interruptible(max(seconds, 0.0))
        if "log" in lowered:
            self.logger("[%s] LOG %s" % (title, dict(ctx.inputs)), LogCategory.SYSTEM)
        if "set variable" in lowered or "set_variable" in lowered:
            name = str(params.get("name", "var"))
            value = ctx.inputs.get(data_inputs[0]) if data_inputs else None
            ctx.variables[name] = value
            self._log_i18n("rt_var_set", title=title, name=name)
            if node.outputs:
                ctx.outputs[node.outputs[0]] = value
        if "get variable" in lowered or "get_variable" in lowered:
            name = str(params.get("name", "var"))
            value = ctx.variables.get(name)
            self._log_i18n("rt_var_read", title=title, name=name)
            if node.outputs:
                ctx.outputs[node.outputs[0]] = value
        if "compare" in lowered:
            left = ctx.inputs.get(data_inputs[0]) if len(data_inputs) > 0 else None
            right = ctx.inputs.get(data_inputs[1]) if len(data_inputs) > 1 else None
            op = str(params.get("op", "==")).strip()
            result = self._compare(left, right, op)
            if node.outputs:
                ctx.outputs[node.outputs[0]] = result
            self.logger("[%s] Compare: %s %s %s -> %s" % (title, left, op, right, result),
                        LogCategory.SYSTEM)
        if "if/else" in lowered or "if_else" in lowered:
            condition = _coerce_bool(ctx.inputs.get(data_inputs[0])) if data_inputs else False
            if node.outputs:
                ctx.outputs[node.outputs[0]] = condition
            if len(node.outputs) > 1:
                ctx.outputs[node.outputs[1]] = not condition
            self.logger("[%s] If/Else condition -> %s" % (title, condition), LogCategory.SYSTEM)
        if normalize_block_type(node.block_type) == "init":
            for name in node.outputs:
                ctx.outputs[name] = 1

    async def _execute_connection_block(self, ctx):
        kind = str((ctx.node.params or {}).get("connection_type", "")).strip().lower()
        handler = self._CONNECTION_BLOCK_HANDLERS.get(kind)
        if handler is None:
            raise RuntimeError("блок соединения типа %r недоступен в этом движке" % kind)
        await getattr(self, handler)(ctx)

    @staticmethod
    def _compare(left, right, op):
        if op == "==":
            return left == right
        if op == "!=":
            return left != right
        if op in (">", "<", ">=", "<="):
            a, b = _coerce_number(left, 0.0), _coerce_number(right, 0.0)
            if op == ">":
                return a > b
            if op == "<":
                return a < b
            if op == ">=":
                return a >= b
            return a <= b
        return left == right

    def _apply_module_boundary_passthrough(self, ctx):
        node = ctx.node
        direct = ctx.state.get("_direct_input_ports") or set()
        for input_name, output_name in module_boundary_port_pairs(node):
            if input_name not in direct:
                continue
            value = ctx.inputs.get(input_name)
            if not _link_payload_dispatchable(value):
                continue
            ctx.outputs[output_name] = value
            if (node.log_outputs or {}).get(output_name):
                self.logger("[%s] OUT %s = %s ← %s"
                            % (node.title, output_name, _port_log_literal(value), input_name),
                            LogCategory.USER_PORTS)

    async def _sleep_interruptible(self, seconds):
        remaining = float(seconds)
        if not remaining > 0:
            return
        while remaining > 0:
            self._ensure_not_stopped()
            await asyncio.sleep(min(_SLEEP_SLICE_SEC, remaining))
            remaining -= _SLEEP_SLICE_SEC

    def _block_code_globals(self, ctx):
        runtime = self

        async def wait(seconds=0):
            await ctx.push_outputs()
            await runtime._sleep_interruptible(max(float(seconds), 0.0))

        async def repeat(interval_seconds, body):
            if not callable(body):
                raise TypeError("repeat: второй аргумент должен быть async-функцией без параметров")
            pause = max(float(interval_seconds), 0.0)
            gated = runtime._has_enable_gate(ctx.node)
            while True:
                runtime._ensure_not_stopped()
                if gated and not logic_enable_on(ctx.state.get("_exec_enable")):
                    break
                await body()
                await ctx.push_outputs()
                if pause > 0:
                    await runtime._sleep_interruptible(pause)
                else:
                    # a zero pause still lets the rest of the loop run
                    await asyncio.sleep(0)

        namespace = {
            "__builtins__": builtins,
            "wait": wait,
            "repeat": repeat,
            "asyncio": asyncio,
            "time": time,
            "logging": logging,
        }
        for name in ("orvs_net", "vorv_ws_server"):
            module = _block_code_module(name)
            if module is not None:
                namespace[name] = module
        return namespace

    async def _execute_user_code(self, ctx):
        self._ensure_not_stopped()
        node = ctx.node
        if self._is_connection_node(node):
            return
        code = node.code or ""
        if not code.strip():
            self._default_block_behaviour(ctx)
            return
        # The code runs as written, so that reported lines match the editor's check.
        compiled = _compile_wrapped_block_code(code)
        namespace = self._block_code_globals(ctx)
        exec(compiled, namespace)
        try:
            await namespace["_user_block"](ctx)
        except SystemExit as exc:
            # exit() in block code ends its chain, not the whole run and its host
            raise RuntimeError(repr(exc)) from None
        self._ensure_not_stopped()

    def _default_block_behaviour(self, ctx):
        node = ctx.node
        block_type = normalize_block_type(node.block_type)
        if block_type == "init":
            for name in node.outputs:
                ctx.outputs[name] = 1
            return
        if is_module_instance_node(node) or block_type == "custom":
            return
        if not node.inputs or not node.outputs:
            return
        if gate_role(node) in (GATE_ROLE, GATE_ROLE_OUT) or is_module_boundary_node(node):
            return
        if is_orv_v_gate_node(node):
            return
        data_inputs = logic_data_inputs(node.inputs)
        source = data_inputs[0] if data_inputs else node.inputs[0]
        ctx.outputs[node.outputs[0]] = ctx.inputs.get(source)

    # ----- input merging and output dispatch -----------------------------------------------

    def _merge_inputs(self, node, direct_inputs):
        state = self._state(node.id)
        last = state.get("last_inputs")
        stored_names = node.store_in_db or []
        merged = {}
        for name in node.inputs:
            if name in direct_inputs and direct_inputs[name] is not None:
                merged[name] = direct_inputs[name]
                continue
            if name in direct_inputs and name in stored_names:
                found, value = self._db_get_stored_input(node.id, name)
                if found:
                    merged[name] = value
                    continue
            if last is not None and name in last:
                merged[name] = last[name]
                continue
            if name in stored_names:
                found, value = self._db_get_stored_input(node.id, name)
                if found:
                    merged[name] = value
                    continue
            links = self._incoming_by_target.get((node.id, name))
            if links:
                link = links[0]
                source_outputs = self._state(link.source_node_id).get("outputs") or {}
                merged[name] = source_outputs.get(link.source_port)
                continue
            if name == LOGIC_ENABLE_PORT and uses_logic_enable_gate(node.block_type):
                merged[name] = 1
                continue
            merged[name] = None
        return merged

    def _dispatch_alias_output_names(self, node_id, output_name):
        names = {output_name}
        node = self._nodes.get(node_id)
        partner = _OUTPUT_ALIAS_PAIRS.get(output_name)
        if node is not None and partner is not None:
            if output_name in node.outputs and partner in node.outputs:
                names.add(partner)
        return names

    @staticmethod
    def _connection_data_output_name(node):
        outputs = list(node.outputs)
        if "rx" in outputs:
            return "rx"
        if "out_1" in outputs:
            return "out_1"
        for name in outputs:
            if name not in ("out_2", "status", "clients"):
                return name
        return ""

    def _iter_downstream_schedules(self, source, outputs, output_names=None):
        groups = {}
        for output_name in source.outputs:
            if output_names is not None and output_name not in output_names:
                continue
            value = outputs.get(output_name)
            for link in self._outgoing_by_source.get((source.id, output_name), ()):
                groups.setdefault((link.target_node_id, link.target_port), []).append(value)

        target_order = {}
        base = {}
        splits = []
        for (target, port), values in groups.items():
            target_order.setdefault(target, None)
            incoming = len(self._incoming_by_target.get((target, port), ()))
            values = [value for value in values if _link_payload_dispatchable(value)]
            if incoming > 1 and len(values) > 1:
                if all(_link_wire_values_equal(value, values[0]) for value in values):
                    base.setdefault(target, {})[port] = values[-1]
                else:
                    splits.append((target, port, values))
                continue
            if not values:
                continue
            base.setdefault(target, {})[port] = values[-1]

        schedules = []
        split_targets = set()
        for target, port, values in splits:
            split_targets.add(target)
            for value in values:
                payload = dict(base.get(target, {}))
                payload[port] = value
                schedules.append((target, payload))
        for target in target_order:
            if target in base and target not in split_targets:
                schedules.append((target, base[target]))
        return schedules

    def _dispatch_touched_outputs(self, node, outputs, test_mode, stack, chain_steps):
        """End-of-run dispatch; `stack` already ends with the node's id."""
        state = self._state(node.id)
        written = state.get("_outputs_touched_this_run") or set()
        if not written:
            state["_last_dispatched_outputs"] = dict(outputs)
            return
        last = state.get("_last_dispatched_outputs")
        ordered = [name for name in node.outputs if name in written]
        ordered += sorted(name for name in written if name not in node.outputs)
        to_dispatch = []
        for name in ordered:
            if last is None or name not in last or not _link_wire_values_equal(
                    last[name], outputs.get(name)):
                to_dispatch.append(name)
        if to_dispatch:
            for name in to_dispatch:
                self._remember_link_wire_values(node.id, name, outputs.get(name))
            for target, payload in self._iter_downstream_schedules(
                    node, outputs, set(to_dispatch)):
                self._ensure_not_stopped()
                self._schedule_chain(target, payload, test_mode, stack, chain_steps)
        state["_last_dispatched_outputs"] = dict(outputs)

    async def _flush_outputs_downstream(self, ctx):
        self._ensure_not_stopped()
        node = ctx.node
        if self._is_connection_node(node):
            return
        if isinstance(ctx.outputs, _TrackedOutputs):
            pushed = ctx.outputs.drain_touched()
        else:
            pushed = list(ctx.outputs)
        if not pushed:
            return
        state = self._state(node.id)
        stored = dict(state.get("outputs") or {})
        for name in pushed:
            stored[name] = ctx.outputs.get(name)
        state["outputs"] = stored
        state["_last_dispatched_outputs"] = dict(stored)
        for name in pushed:
            self._remember_link_wire_values(node.id, name, stored.get(name))
        stack = list(ctx.chain_stack) + [node.id]
        for target, payload in self._iter_downstream_schedules(node, stored, set(pushed)):
            self._ensure_not_stopped()
            self._schedule_chain(target, payload, ctx.test_mode, stack, ctx.chain_steps)

    def _orv_swt_dispatch_output_ports(self, node, merged_outputs, touched, test_mode, stack,
                                       chain_steps=0):
        state = self._state(node.id)
        state["outputs"] = dict(merged_outputs)
        touched = [name for name in node.outputs if name in touched] + sorted(
            name for name in touched if name not in node.outputs)
        for name in touched:
            if (node.log_outputs or {}).get(name):
                self.logger("[%s] OUT %s = %s"
                            % (node.title, name, _port_log_literal(merged_outputs.get(name))),
                            LogCategory.USER_PORTS)
        for name in touched:
            self._remember_link_wire_values(node.id, name, merged_outputs.get(name))
        next_stack = list(stack or []) + [node.id]
        for target, payload in self._iter_downstream_schedules(
                node, merged_outputs, set(touched)):
            self._schedule_chain(target, payload, test_mode, next_stack, chain_steps or 0)
        state["_last_dispatched_outputs"] = dict(merged_outputs)

    # ----- wire cache, peeks and injects ---------------------------------------------------

    def _remember_link_wire_values(self, source_node_id, output_name, value, force_emit=True):
        if not _link_payload_dispatchable(value):
            return
        names = [output_name] + sorted(
            self._dispatch_alias_output_names(source_node_id, output_name) - {output_name})
        seen = set()
        for name in names:
            for link in self._outgoing_by_source.get((source_node_id, name), ()):
                if link.id in seen:
                    continue
                seen.add(link.id)
                previous = self._link_wire_cache.get(link.id, _MISSING)
                self._link_wire_cache[link.id] = value
                if (not force_emit and previous is not _MISSING
                        and _link_wire_values_equal(previous, value)):
                    continue
                self._emit_link_wire_updated(link.id, value)

    def _emit_link_wire_for_target_inputs(self, target_node_id, inputs):
        for port, value in inputs.items():
            if value is None:
                continue
            for link in self._incoming_by_target.get((target_node_id, port), ()):
                self._link_wire_cache[link.id] = value
                self._emit_link_wire_updated(link.id, value)

    def _cache_incoming_wires_for_target(self, target_node_id, direct_inputs, merged_inputs):
        names = list(direct_inputs) if direct_inputs else list(merged_inputs)
        for name in names:
            value = merged_inputs.get(name)
            if value is None:
                continue
            for link in self._incoming_by_target.get((target_node_id, name), ()):
                self._link_wire_cache[link.id] = value

    def _emit_link_wire_updated(self, link_id, value):
        if not _link_payload_dispatchable(value):
            return
        self._link_wire_emit_seq[link_id] = self._link_wire_emit_seq.get(link_id, 0) + 1
        self._link_wire_history.setdefault(link_id, []).append(value)
        if self.on_link_wire_updated is not None:
            try:
                self.on_link_wire_updated(link_id, value)
            except Exception as exc:
                _runtime_stderr_line("on_link_wire_updated(%s): %r" % (link_id, exc))

    def peek_link_wire_emit_seq(self, link_id):
        return self._link_wire_emit_seq.get(link_id, 0)

    def peek_link_wire_history(self, link_id):
        return list(self._link_wire_history.get(link_id, ()))

    def peek_link_wire_value(self, link_id):
        value = self._link_wire_cache.get(link_id)
        if _link_payload_dispatchable(value):
            return value
        link = self._links_by_id.get(link_id)
        if link is None:
            return None
        return self.peek_link_source_value(link.source_node_id, link.source_port,
                                           link.target_node_id, link.target_port)

    def peek_output_port(self, node_id, port):
        node_id = self._resolve_runtime_node_id(node_id, as_output=True)
        state = self._node_state.get(node_id)
        if not state:
            return None
        node = self._nodes.get(node_id)
        aliases = self._peek_alias_output_names(node, port)
        stored = state.get("outputs")
        if stored:
            value = stored.get(port)
            if value is not None:
                return value
            for alias in sorted(aliases - {port}):
                value = stored.get(alias)
                if value is not None:
                    return value
        if node is not None and self._is_connection_node(node):
            data_output = self._connection_data_output_name(node)
            if data_output and data_output in aliases:
                value = state.get("last_rx")
                if value is not None:
                    return value
        # A port without a value of its own shows the block's first data value; status and
        # client-count ports never do, since their readers take the result as their own.
        if stored and port not in _NO_FALLBACK_PEEK_PORTS and node is not None:
            for name in node.outputs:
                if name in _NO_FALLBACK_PEEK_PORTS:
                    continue
                value = stored.get(name)
                if value is not None:
                    return value
        return None

    def _peek_alias_output_names(self, node, port):
        """The output aliases of `port`; a port the block does not have (such as "out_1" of
        a block with "rx" and "status") also stands for its partner that the block has."""
        names = self._dispatch_alias_output_names(node.id if node is not None else None, port)
        partner = _OUTPUT_ALIAS_PAIRS.get(port)
        if (node is not None and partner is not None and port not in node.outputs
                and partner in node.outputs):
            names.add(partner)
        return names

    def peek_link_source_value(self, source_node_id, source_port, target_node_id=None,
                               target_port=None):
        value = self.peek_output_port(source_node_id, source_port)
        if value is not None:
            return value
        if target_node_id is None or target_port is None:
            return None
        target = self._resolve_runtime_node_id(target_node_id)
        last = (self._node_state.get(target) or {}).get("last_inputs") or {}
        return last.get(target_port)

    async def inject_manual_dispatch(self, node_id, inputs, test_mode=False):
        node_id = self._resolve_runtime_node_id(node_id)
        payload = dict(inputs or {})
        self._emit_link_wire_for_target_inputs(node_id, payload)
        self._schedule_chain(node_id, payload, test_mode, [], 0)

    async def inject_pulse_dispatch(self, node_id, port, test_mode=False, hi=1, lo=0,
                                    gap_sec=0.05):
        await self.inject_manual_dispatch(node_id, {port: hi}, test_mode)
        await asyncio.sleep(max(_coerce_number(gap_sec, 0.0), 0.0))
        await self.inject_manual_dispatch(node_id, {port: lo}, test_mode)

    # ----- stored inputs and port logs -----------------------------------------------------

    def _state_db_file_path(self):
        path = self.state_db_path
        if isinstance(path, str) and path.strip():
            return os.path.abspath(os.path.expanduser(path.strip()))
        return os.path.abspath(_RUNTIME_DB_FILE)

    def _init_state_db(self):
        try:
            tinydb = importlib.import_module("tinydb")
            storage_class = _atomic_json_storage_class()
        except Exception:
            self._db_open_error = "%s не установлен" % STATE_STORE_NAME
            _runtime_db_stderr_line(
                "загрузка %s не удалась: установите пакет tinydb в окружение, где запускается "
                "плеер" % STATE_STORE_NAME)
            self.logger("Store-in-DB: пакет %s не найден в окружении Python устройства — "
                        "сохранённые входы в этом запуске не используются." % STATE_STORE_NAME,
                        LogCategory.SYSTEM)
            return
        path = ""
        try:
            path = self._state_db_file_path()
            try:
                folder = os.path.dirname(path)
                if folder:
                    os.makedirs(folder, exist_ok=True)
                if not os.path.exists(path):
                    with open(path, "x", encoding="utf-8") as handle:
                        handle.write("{}")
            except OSError as exc:
                raise OSError("не удалось создать каталог/файл БД: %s" % (exc,)) from None
            _runtime_db_stderr_line("%s open path=%s" % (STATE_STORE_NAME, path))
            self._db = tinydb.TinyDB(path, storage=storage_class)
            self._db_query = tinydb.Query()
        except Exception as exc:
            self._db = None
            self._db_query = None
            self._db_open_error = "%s (path=%s)" % (exc, path)
            _runtime_db_stderr_line("FAILED " + self._db_open_error)
            self._log_i18n("rt_state_db_open_fail", err=self._db_open_error)
            return
        self._log_i18n("rt_state_db_path", path=path)

    def _close_state_db(self):
        db = self._db
        self._db = None
        self._db_query = None
        if db is not None:
            try:
                db.close()
            except Exception:
                pass

    def _db_log_unavailable_once(self):
        if self._db_log_once:
            return
        self._db_log_once = True
        details = " (%s)" % self._db_open_error if self._db_open_error else ""
        self._log_i18n("rt_store_in_db_unavailable", details=details)

    @staticmethod
    def _db_key(node_id, input_name):
        return "%s:%s" % (node_id, input_name)

    def _db_get_stored_input(self, node_id, input_name):
        if self._db is None:
            self._db_log_unavailable_once()
            return False, None
        try:
            document = self._db.get(self._db_query.key == self._db_key(node_id, input_name))
        except Exception:
            return False, None
        if document is None:
            return False, None
        return True, document.get("value")

    def _db_set_input(self, node_id, input_name, value):
        if self._db is None:
            self._db_log_unavailable_once()
            return
        key = self._db_key(node_id, input_name)
        try:
            self._db.upsert({"key": key, "value": value}, self._db_query.key == key)
        except Exception:
            pass

    def _save_inputs_to_db(self, node, inputs):
        for name in list(node.store_in_db or []):
            if name in inputs:
                self._db_set_input(node.id, name, inputs[name])

    def _prime_last_inputs_from_store_db(self):
        if self._db is None:
            return
        for node in self.project.nodes:
            if not node.store_in_db:
                continue
            primed = dict(self._state(node.id).get("last_inputs") or {})
            found_any = False
            for name in node.store_in_db:
                if name not in node.inputs:
                    continue
                found, value = self._db_get_stored_input(node.id, name)
                if found:
                    primed[name] = value
                    found_any = True
            if found_any:
                self._state(node.id)["last_inputs"] = primed

    def _commit_last_inputs(self, node, inputs):
        state = self._state(node.id)
        direct = state.get("_direct_input_ports") or set()
        previous_inputs = state.get("last_inputs") or {}
        stored_names = node.store_in_db or []
        committed = {}
        for name in node.inputs:
            new = inputs.get(name)
            previous = previous_inputs.get(name)
            if name in direct:
                if new is None and previous is not None and name not in stored_names:
                    committed[name] = previous
                else:
                    committed[name] = new
            else:
                committed[name] = new if new is not None else previous
        state["last_inputs"] = committed
        self._save_inputs_to_db(node, committed)

    def _log_selected_ports_inputs_only(self, node, inputs):
        flags = node.log_inputs or {}
        last = self._state(node.id).get("last_inputs")
        source = last if last else inputs
        for name in node.inputs:
            if flags.get(name):
                self.logger("[%s] IN %s = %s"
                            % (node.title, name, _port_log_literal(source.get(name))),
                            LogCategory.USER_PORTS)

    def _log_selected_ports(self, node, inputs, outputs):
        self._log_selected_ports_inputs_only(node, inputs)
        flags = node.log_outputs or {}
        state = self._state(node.id)
        touched = state.get("_outputs_touched_this_run") or set()
        stored = state.get("outputs")
        source = stored if stored else outputs
        for name in node.outputs:
            if flags.get(name) and name in touched:
                self.logger("[%s] OUT %s = %s"
                            % (node.title, name, _port_log_literal(source.get(name))),
                            LogCategory.USER_PORTS)

    def update_port_log_flags(self, node_id, log_inputs, log_outputs):
        node = self._nodes.get(self._resolve_runtime_node_id(node_id))
        if node is None:
            return
        log_inputs = log_inputs or {}
        log_outputs = log_outputs or {}
        node.log_inputs = {name: bool(log_inputs.get(name, False)) for name in node.inputs}
        node.log_outputs = {name: bool(log_outputs.get(name, False)) for name in node.outputs}

    def update_store_in_db_flags(self, node_id, store_in_db):
        node = self._nodes.get(self._resolve_runtime_node_id(node_id))
        if node is None:
            return
        node.store_in_db = list(store_in_db or [])
