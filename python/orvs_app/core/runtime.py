"""The graph engine: runs an expanded project on one asyncio event loop.

`GraphRuntime` keeps the run, its chains, input merging and output dispatch. It delegates the
side concerns to modules of their own: the state file (runtime_state_store), the wire cache
with its peeks and injects (runtime_wire_cache), the built-in part of an execution
(runtime_builtins), block code (runtime_block_code), the node lock and time limit
(node_guards), the fixed facts of each node (runtime_plan) and the tables through which the
block kinds beside the core plug in (runtime_extensions), among them the gate bridges
(runtime_gate_bridges), the virtual-panel bridge (runtime_panel_bridge), the connection blocks
(runtime_connections) and the device blocks (runtime_devices).
"""
from __future__ import annotations

import asyncio
import collections
import time

from orvs_app.blocks.enable import (
    LOGIC_ENABLE_PORT,
    ensure_logic_enable_input,
    logic_enable_on,
    logic_port_is_one,
    uses_logic_enable_gate,
)
from orvs_app.blocks.module_boundary import resolve_module_runtime_node_id
from orvs_app.blocks.types import normalize_block_type
from orvs_app.branding import APP_DISPLAY_NAME
from orvs_app.core.block_user_code import format_runtime_code_exception
from orvs_app.core.entry_nodes import find_entry_node_ids
from orvs_app.core.log_category import LogCategory
from orvs_app.core.node_guards import NodeLock, NodeTimeLimits
from orvs_app.core.runtime_block_code import (  # noqa: F401  (RuntimeStopEscalation for hosts)
    BlockCodeRunner,
    RuntimeStopEscalation,
    _cancel_was_requested,
    _printed_error,
)
from orvs_app.core.runtime_builtins import apply_module_boundary_passthrough, compare_values
from orvs_app.core.runtime_context import ChainStack, RuntimeNodeContext, _TrackedOutputs
from orvs_app.core.runtime_extensions import (
    BUILTIN_BLOCK_HANDLERS,
    BUILTIN_BLOCK_IDS,
    CONNECTION_BLOCK_HANDLERS,
    GATE_BRIDGE_HANDLERS,
    GATE_OUTPUT_FILTERS,
    RUN_START_HOOKS,
    SHUTDOWN_HOOKS,
    RuntimeStopped,
    bind_extension,
    connection_kind_key,
)
from orvs_app.core.runtime_log_i18n import log_text
from orvs_app.core.runtime_panel_bridge import fanout_panel_row_to_gates, sync_panel_link_ids
from orvs_app.core.runtime_plan import (
    DEFAULT_INIT,
    DEFAULT_PASS,
    VORV_SERVER_CALL,
    build_node_plan,
    node_time_limit_sec,
    refresh_log_flags,
    refresh_stored_inputs,
)
from orvs_app.core.runtime_state_store import RuntimeStateStore, stored_input_key
from orvs_app.core.runtime_values import (
    _BYTE_KINDS,
    _coerce_number,
    _link_payload_dispatchable,
    _link_wire_values_equal,
    _port_log_literal,
    _runtime_stderr_line,
)
from orvs_app.core.runtime_wire_cache import (
    LinkWireCache,
    _connection_data_output,
    _dispatch_alias_names,
)
from orvs_app.io.orvs_net.base import best_effort

_STOPPED_MESSAGE = "Выполнение остановлено пользователем"
_MAX_STEPS_MESSAGE = "Превышен лимит шагов исполнения. Возможен бесконечный цикл."
_NODE_TIME_LIMIT_HINT = (
    " — сработал лимит времени узла: для долгих блоков вызовите repeat( в коде "
    "или задайте node_timeout_sec=0 в параметрах блока"
)
_SLEEP_SLICE_SEC = 0.05
_HOLD_POLL_SEC = 0.2
# How long chains may take to notice a stop by themselves before the run cancels them.
_STOP_GRACE_SEC = 1.0
# Shutdown cancels tasks in rounds; code that swallows every cancellation is left after that.
_SHUTDOWN_ROUND_SEC = 0.5
_SHUTDOWN_ROUNDS = 20
_ENTRY_LABEL_LIMIT = 24
_SYSTEM = LogCategory.SYSTEM
_Task = asyncio.Task
# A chain going on in its own task gives the loop a turn at least after this many steps.
_STEPS_WITHOUT_LOOP_TURN = 7
_TASKS_COUNT_CANCELS = hasattr(asyncio.Task, "cancelling")


_STOP_ERRORS = (RuntimeStopped, RuntimeStopEscalation)


class _LoopTurn:
    """Awaited, gives the loop one turn: the task goes on where a task made now would
    start."""

    __slots__ = ()

    def __await__(self):
        yield


_LOOP_TURN = _LoopTurn()


class _ChainStep:
    """One chain step under way: its node's plan and state record, what arrived with it, and,
    once its execution has to wait, the merged inputs and the rest of that execution, then
    that execution's outputs."""

    __slots__ = ("plan", "state", "inputs", "test_mode", "stack", "chain_steps", "merged",
                 "rest", "ended", "outputs")

    def __init__(self, plan, state, inputs, test_mode, stack, chain_steps):
        self.plan = plan
        self.state = state
        self.inputs = inputs
        self.test_mode = test_mode
        self.stack = stack
        self.chain_steps = chain_steps
        self.merged = None
        self.rest = None
        self.ended = False
        self.outputs = None


class GraphRuntime:
    """Executes one expanded project; one instance serves one run.

    The block kinds that live beside the core plug in through the tables of
    runtime_extensions, which the class attributes below are; see that module for how a module
    registers its handlers.
    """

    _BUILTIN_BLOCK_HANDLERS = BUILTIN_BLOCK_HANDLERS
    _BUILTIN_BLOCK_IDS = BUILTIN_BLOCK_IDS
    _CONNECTION_BLOCK_HANDLERS = CONNECTION_BLOCK_HANDLERS
    _GATE_BRIDGE_HANDLERS = GATE_BRIDGE_HANDLERS
    _GATE_OUTPUT_FILTERS = GATE_OUTPUT_FILTERS
    _RUN_START_HOOKS = RUN_START_HOOKS
    _SHUTDOWN_HOOKS = SHUTDOWN_HOOKS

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
        self._wires = LinkWireCache(self)
        self._link_wire_cache = self._wires.values
        self._link_wire_emit_seq = self._wires.emit_seq
        self._link_wire_history = self._wires.history
        self._links_by_id = {}
        self._node_execution_locks = {}
        # Every task the engine starts, until it ends; the shutdown cancels and awaits them.
        self._tasks = set()
        self._shutting_down = False
        self._loop = None
        self._run_test_mode = False
        # the run's loop while it has no task factory, once a chain was started on it
        self._task_loop = None
        # the callbacks ready to run on that loop, when it shows them
        self._loop_ready = None
        self._time_limits = NodeTimeLimits()
        self._block_code = BlockCodeRunner(self)

        self._state_store = RuntimeStateStore(state_db_path, logger, self._log_i18n)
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

        # the plan of each node, made when the run first needs it (runtime_plan)
        self._plans = {}
        self._prime_last_inputs_from_store_db()

    # ----- small helpers -------------------------------------------------------------------

    _runtime_stderr_line = staticmethod(_runtime_stderr_line)

    def _state(self, node_id):
        state = self._node_state.get(node_id)
        if state is None:
            state = {}
            self._node_state[node_id] = state
        return state

    def _plan_of(self, node):
        plan = self._plans.get(node.id)
        if plan is None or plan.node is not node:
            if self._nodes.get(node.id) is not node:
                # a block that is not the run's own: planned for this call only
                return build_node_plan(self, node)
            plan = self._plans[node.id] = build_node_plan(self, node)
        return plan

    def _plan_by_id(self, node_id):
        """The plan of the run's node with the id, None when the run has no such node."""
        plan = self._plans.get(node_id)
        if plan is None:
            node = self._nodes.get(node_id)
            if node is None:
                return None
            plan = self._plans[node_id] = build_node_plan(self, node)
        return plan

    def _ensure_not_stopped(self):
        should_stop = self.should_stop
        if should_stop is not None and should_stop():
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

    # ----- the operations the engine publishes to its helper modules ----------------------
    #
    # The modules beside the core (block kinds, bridges, block code, the plan, the wire cache)
    # work on a run only through these; none of them reads a member of the engine whose name
    # begins with an underscore.

    def node(self, node_id):
        """The run's node with the id, None when there is none."""
        return self._nodes.get(node_id)

    @property
    def node_states(self):
        """Every node's state record so far, by node id (read it; `node_state` makes one)."""
        return self._node_state

    node_state = _state

    def plan_of(self, node):
        return self._plan_of(node)

    def ensure_not_stopped(self):
        self._ensure_not_stopped()

    async def sleep_interruptible(self, seconds):
        await self._sleep_interruptible(seconds)

    def spawn(self, coro, name):
        """Runs `coro` as a task of the engine: referenced until it ends, cancelled and awaited
        by the shutdown."""
        return self._spawn(coro, name)

    def keep_task(self, task):
        """A task made by a helper that the shutdown is to cancel and await like its own."""
        self._tasks.add(task)

    def forget_task(self, task):
        self._tasks.discard(task)

    @property
    def loop(self):
        """The run's event loop once the run has started."""
        return self._loop

    @property
    def shutting_down(self):
        return self._shutting_down

    @property
    def run_test_mode(self):
        """The run's test flag once the run has started."""
        return self._run_test_mode

    @property
    def wires(self):
        """The wire cache of the run (runtime_wire_cache)."""
        return self._wires

    def log_i18n(self, key, category=LogCategory.SYSTEM, **values):
        self._log_i18n(key, category, **values)

    def block_name_for(self, node_id):
        return self._block_name_for(node_id)

    def resolve_runtime_node_id(self, node_id, as_output=False):
        return self._resolve_runtime_node_id(node_id, as_output)

    def link(self, link_id):
        """The link with the id (commented links too), None when there is none."""
        return self._links_by_id.get(link_id)

    def incoming_links(self, target_node_id, port):
        """The non-commented links into the port, in project order."""
        return self._incoming_by_target.get((target_node_id, port), ())

    def outgoing_links(self, source_node_id, port):
        """The non-commented links out of the port, in project order."""
        return self._outgoing_by_source.get((source_node_id, port), ())

    def schedule_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        return self._schedule_chain(node_id, inputs, test_mode, stack, chain_steps)

    def schedule_reactive_chain(self, node_id, inputs, test_mode, stack):
        return self._schedule_reactive_chain(node_id, inputs, test_mode, stack)

    async def execute_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        await self._execute_chain(node_id, inputs, test_mode, stack, chain_steps)

    def downstream_schedules(self, source, outputs, output_names=None):
        return self._iter_downstream_schedules(source, outputs, output_names)

    def dispatch_output_ports(self, node, merged_outputs, touched, test_mode, stack,
                              chain_steps=0):
        """The out-of-band dispatch of outputs set outside an execution of the node."""
        self._orv_swt_dispatch_output_ports(node, merged_outputs, touched, test_mode, stack,
                                            chain_steps)

    async def flush_outputs_downstream(self, ctx):
        await self._flush_outputs_downstream(ctx)

    def remember_link_wire_values(self, source_node_id, output_name, value, force_emit=True):
        self._wires.remember(source_node_id, output_name, value, force_emit)

    def stored_input(self, node_id, input_name):
        """(found, value) of the stored input's row in the state file."""
        return self._db_get_stored_input(node_id, input_name)

    def node_time_limit_sec(self, node):
        return self._execute_node_timeout_sec(node)

    def hold_connection(self, node_id, task):
        """The block's supervision task, which holds the run while the block is on."""
        self._connection_tasks[node_id] = task

    def release_connection(self, node_id):
        self._connection_tasks.pop(node_id, None)

    def connection_tasks(self):
        return list(self._connection_tasks.values())

    async def execute_connection_block(self, ctx):
        await self._execute_connection_block(ctx)

    def arm_time_limit(self, plan):
        self._arm_time_limit(plan)

    def finish_execution_quietly(self, ctx, plan, state, code_cancelled):
        self._finish_execution_quietly(ctx, plan, state, code_cancelled)

    # ----- run -----------------------------------------------------------------------------

    async def run(self, test_mode=False):
        try:
            await self._run_graph(test_mode)
        finally:
            await self._shutdown_connections()

    async def _run_graph(self, test_mode):
        self._loop = asyncio.get_running_loop()
        self._run_test_mode = bool(test_mode)
        self._ensure_not_stopped()
        if not self.project.nodes:
            self._log_i18n("rt_project_empty")
            _runtime_stderr_line("Проект пуст — выполнять нечего.")
            return
        for hook in tuple(self._RUN_START_HOOKS):
            await bind_extension(self, hook)()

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
                with best_effort("the keep-alive callback of the host"):
                    self.on_play_keepalive_started()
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
            if VORV_SERVER_CALL in (node.code or "") and count > 0:
                _runtime_stderr_line(
                    "Подсказка: «%s» (VORV) — не стартовый узел (%d входящих связей). Он "
                    "запустится только после цепочки от другого входного блока; пока «верх» "
                    "не отработал — [VORV_WS] не появится." % (node.title, count))

    def _schedule_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        if type(stack) is not ChainStack:
            stack = list(stack)
        return self._schedule_resolved_chain(self._resolve_runtime_node_id(node_id),
                                             dict(inputs or {}), test_mode, stack, chain_steps)

    def _schedule_resolved_chain(self, node_id, inputs, test_mode, stack, chain_steps):
        """`_schedule_chain` for a resolved id, with inputs and a stack that no one changes
        afterwards."""
        plan = self._chain_plan(node_id)
        if plan is None:
            return None
        return self._start_chains(
            collections.deque(((node_id, inputs, test_mode, stack, chain_steps),)))

    def _start_chains(self, queue):
        """The task that runs the chain steps of `queue`, each an entry (node id, inputs, test
        flag, stack, depth) of a node the run plans, with the steps they lead to; it takes
        itself out of `_fanout_tasks` when it ends."""
        name = self._plans[queue[0][0]].chain_task_name
        own = [None]
        coro = self._run_chains(queue, own)
        loop = self._task_loop
        if loop is not None:
            # a loop without a task factory: the task made directly spares the loop's steps
            task = own[0] = _Task(coro, loop=loop, name=name)
        else:
            task = own[0] = self._new_task(coro, name)
        self._fanout_tasks.add(task)
        return task

    def _chain_plan(self, node_id):
        """The plan of a node a chain is to start at, or none when no chain starts there."""
        if self._shutting_down:
            return None
        plan = self._plans.get(node_id) or self._plan_by_id(node_id)
        if plan is None:
            self._log_i18n("rt_chain_not_started", block_name=self._block_name_for(node_id))
            return None
        if plan.node.commented:
            return None
        return plan

    def _new_task(self, coro, name):
        loop = self._loop or asyncio.get_running_loop()
        if loop is self._loop and loop.get_task_factory() is None:
            self._task_loop = loop
            ready = getattr(loop, "_ready", None)
            if isinstance(ready, collections.deque):
                self._loop_ready = ready
        return loop.create_task(coro, name=name)

    def _schedule_reactive_chain(self, node_id, inputs, test_mode, stack):
        self._state(self._resolve_runtime_node_id(node_id)).pop("_last_dispatched_outputs", None)
        return self._schedule_chain(node_id, inputs, test_mode, stack, 0)

    def _on_chain_failed(self, node_id, error):
        """The end of a chain task that failed: the error is logged unless it is the stop."""
        if isinstance(error, _STOP_ERRORS):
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
                exc=_printed_error(code, error, self.log_language == "en"),
                hint=hint)
        except Exception as exc:
            _runtime_stderr_line("logger failed: %r" % (exc,))

    async def _drain_fanout_tasks(self):
        stop_deadline = None
        while self._fanout_tasks:
            pending = [task for task in self._fanout_tasks if not task.done()]
            if not pending:
                # a chain task cancelled before it ran never took itself out
                self._fanout_tasks.clear()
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
            for hook in tuple(self._SHUTDOWN_HOOKS):
                try:
                    await bind_extension(self, hook)()
                except Exception as exc:
                    _runtime_stderr_line(
                        "shutdown %s: %r" % (getattr(hook, "__name__", hook), exc))
            await self._cancel_and_await_tasks()
        finally:
            self._time_limits.close()
            self._close_state_db()

    async def _cancel_and_await_tasks(self):
        current = asyncio.current_task()
        for _ in range(_SHUTDOWN_ROUNDS):
            # a chain task cancelled before it ran never took itself out
            self._fanout_tasks.difference_update(
                [task for task in self._fanout_tasks if task.done()])
            tasks = [task for task in self._tasks | self._fanout_tasks if task is not current]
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
        left = sorted(task.get_name() for task in self._tasks | self._fanout_tasks
                      if task is not current and not task.done())
        if left:
            _runtime_stderr_line("tasks ignore cancellation: " + ", ".join(left))

    # ----- chain step ----------------------------------------------------------------------

    def _node_run_lock(self, node_id):
        lock = self._node_execution_locks.get(node_id)
        if lock is None:
            lock = NodeLock()
            self._node_execution_locks[node_id] = lock
        return lock

    async def _execute_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        """One chain step, awaited by its caller, whose errors it raises; the chains it starts
        go on in a task of their own."""
        if type(stack) is not ChainStack:
            stack = list(stack or ())
        following = collections.deque()
        waiting = self._chain_step((node_id, inputs, test_mode, stack, chain_steps), following)
        if waiting is not None:
            await self._finish_waiting_step(waiting, following)
        if following:
            self._start_chains(following)

    async def _run_chains(self, queue, own):
        """The body of a chain task. Fan-out needs no task per target: the steps of `queue` run
        one after another, in order, each appending the steps it leads to, and a step that does
        not wait never leaves the task. A step that must wait (for its node's lock, or for its
        block code) keeps the task while the rest of the queue goes on in a task of its own.
        Between two steps the loop gets a turn whenever anything else is ready to run, and
        at least every few steps, for timers and I/O. A failed step is logged and ends its
        own chain only."""
        unturned = 0
        chain_step = self._chain_step
        try:
            while queue:
                entry = queue.popleft()
                try:
                    waiting = chain_step(entry, queue)
                    if waiting is not None:
                        if queue:
                            self._start_chains(queue)
                            queue = collections.deque()
                        await self._finish_waiting_step(waiting, queue)
                        if _TASKS_COUNT_CANCELS and own[0].cancelling():
                            # a task that absorbed a cancellation leaves what follows to
                            # a task of its own
                            if queue:
                                self._start_chains(queue)
                            return
                except asyncio.CancelledError:
                    raise
                except RuntimeStopped:
                    return
                except BaseException as error:
                    self._on_chain_failed(entry[0], error)
                    if not isinstance(error, Exception):
                        raise
                    continue
                if queue:
                    ready = self._loop_ready
                    if ready is None or ready or unturned >= _STEPS_WITHOUT_LOOP_TURN:
                        unturned = 0
                        await _LOOP_TURN
                    else:
                        unturned += 1
        finally:
            self._fanout_tasks.discard(own[0])

    def _chain_step(self, entry, following, step=None):
        """A chain step as far as it goes without waiting: None when it has ended (the steps
        it leads to appended to `following`), else the step, for `_finish_waiting_step` to
        wait for its node's lock (its `rest` none) or for the rest of its execution. That
        hands the step back here, `entry` then unused, when it has the lock, and again when
        the execution has `ended`."""
        if step is None:
            node_id, inputs, test_mode, stack, chain_steps = entry
            should_stop = self.should_stop
            if should_stop is not None and should_stop():
                raise RuntimeStopped(_STOPPED_MESSAGE)
            plan = self._plans.get(node_id) or self._plan_by_id(node_id)
            if plan is None or plan.node.commented:
                return None
            chain_steps += 1
            if chain_steps > self.max_steps:
                raise RuntimeError(_MAX_STEPS_MESSAGE)
            if inputs is None:
                inputs = {}
            state = self._node_state.get(node_id)
            if state is None:
                state = self._state(node_id)
            lock = plan.lock
            if lock is None:
                lock = plan.lock = self._node_run_lock(node_id)
            if not lock.try_acquire():
                return _ChainStep(plan, state, inputs, test_mode, stack, chain_steps)
            ended = False
        else:
            plan, state, inputs = step.plan, step.state, step.inputs
            test_mode, stack, chain_steps = step.test_mode, step.stack, step.chain_steps
            node_id = plan.node_id
            ended = step.ended
            should_stop = self.should_stop
        if ended:
            merged, outputs = step.merged, step.outputs
        else:
            waits = False
            try:
                try:
                    if self.on_node_started is not None:
                        self.on_node_started(node_id)
                    merged = self._merge(plan, state, inputs, self._wires.values)
                    state["_direct_input_ports"] = set(inputs)
                    enabled = True
                    outputs = None
                    if plan.has_enable_gate:
                        enable = merged.get(LOGIC_ENABLE_PORT)
                        enabled = enable != 0 if type(enable) is int else logic_enable_on(enable)
                        if not enabled:
                            outputs = self._disabled_outputs(plan, state, merged, True)
                    if outputs is None:
                        if plan.plain:
                            outputs = self._execute_plain(plan, state, merged, enabled, True)
                        else:
                            limited = plan.time_limit > 0
                            if limited:
                                # The limit cancels the task that waits for the execution
                                # when it runs out; the execution absorbs the cancellation
                                # that reaches its block code and returns normally, and
                                # ending the limit then raises the time-out error all the
                                # same. It is watched from the execution's first wait on
                                # (`_arm_time_limit`): one that never waits cannot overrun.
                                plan.time_limit_started = self._time_limits.clock()
                            try:
                                outputs = self._begin_node(plan, state, merged, test_mode,
                                                           stack, chain_steps, enabled)
                            except BaseException as error:
                                if limited:
                                    self._end_time_limit(plan, error)
                                raise
                            if type(outputs) is not dict:
                                waits = True
                                if step is None:
                                    step = _ChainStep(plan, state, inputs, test_mode, stack,
                                                      chain_steps)
                                step.merged = merged
                                step.rest = outputs
                                return step
                            if limited:
                                plan.time_limit_started = None  # never watched
                finally:
                    if not waits and self.on_node_finished is not None:
                        self.on_node_finished(node_id)
            finally:
                if not waits:
                    plan.lock.release()

        # the execution is over: its finished line, port logs, gate bridges and the
        # end-of-run dispatch of its outputs into `following`
        self.logger(plan.finished_line, _SYSTEM)
        if plan.is_connection:
            # its outputs leave through its own reactive dispatch
            self._log_selected_ports_inputs_only(plan.node, merged)
            return None
        if plan.logs_ports:
            self._log_selected_ports(plan.node, merged, outputs)
        if plan.gate_bridge is not None and node_id not in stack:
            plan.gate_bridge(plan.node, merged, test_mode, list(stack), chain_steps)
        written = state.get("_outputs_touched_this_run")
        if (plan.unique_targets and written and len(written) == 1
                and state.get("_last_dispatched_outputs") is None):
            # `_dispatch_written_outputs` in its commonest case, done here: one output
            # written, whose links lead to blocks that each get one of them
            for name in written:
                links = plan.output_links.get(name)
            if links is not None:
                value = outputs.get(name)
                if value is not None and not (isinstance(value, _BYTE_KINDS) and not value):
                    if links:
                        self._wires.report(links, value, True)
                    targets = plan.downstream[name]
                    if targets:
                        if should_stop is not None and should_stop():
                            raise RuntimeStopped(_STOPPED_MESSAGE)
                        stack = ChainStack(stack, node_id)
                        plans = self._plans
                        for _raw_target, port, target in targets:
                            following_plan = plans.get(target)
                            if (following_plan is None or following_plan.node.commented
                                    or self._shutting_down):
                                # `_chain_plan` logs a target that has no plan
                                following_plan = self._chain_plan(target)
                            if following_plan is not None:
                                following.append((target, {port: value}, test_mode, stack,
                                                  chain_steps))
                state["_last_dispatched_outputs"] = dict(outputs)
                return None
        self._dispatch_written_outputs(plan, state, outputs, test_mode, stack, chain_steps, True,
                                       following)
        return None

    async def _finish_waiting_step(self, step, following):
        """The rest of a step that had to wait: for its node's lock, then for its execution."""
        plan = step.plan
        if step.rest is None:
            await plan.lock.acquire()
            if self._chain_step(None, following, step) is None:
                return
        try:
            try:
                if plan.time_limit > 0:
                    try:
                        outputs = await step.rest
                    except BaseException as error:
                        self._end_time_limit(plan, error)
                        raise
                    if plan.time_limit_scope is None:
                        plan.time_limit_started = None  # never watched
                    else:
                        self._end_time_limit(plan, None)
                else:
                    outputs = await step.rest
            finally:
                if self.on_node_finished is not None:
                    self.on_node_finished(plan.node_id)
        finally:
            plan.lock.release()
        step.outputs = outputs
        step.ended = True
        self._chain_step(None, following, step)

    def _arm_time_limit(self, plan):
        """Watches the time limit of the node's running execution, if it has one, for the
        task that runs now; called where the execution first may wait."""
        started = plan.time_limit_started
        if started is None:
            return
        scope = plan.time_limit_scope
        if scope is None:
            scope = plan.time_limit_scope = self._time_limits.entered_at(plan.time_limit,
                                                                         started)
        scope.arm()

    def _end_time_limit(self, plan, error):
        """Ends the time limit of the node's execution, which ends with `error` (none when it
        returned); raises the time-out error when the limit ran out."""
        plan.time_limit_started = None
        scope = plan.time_limit_scope
        if scope is not None:
            plan.time_limit_scope = None
            if error is None:
                scope.__exit__(None, None, None)
            else:
                scope.__exit__(type(error), error, error.__traceback__)

    def _execute_node_timeout_sec(self, node):
        return node_time_limit_sec(node, self.node_timeout_sec)

    def _is_buffer_block(self, node):
        return "enabled" in node.outputs

    def _try_finish_disabled_logic_node(self, node_id, node, merged_inputs):
        return self._disabled_exit(self._plan_of(node), self._state(node_id), merged_inputs)

    def _disabled_exit(self, plan, state, merged_inputs):
        if not plan.has_enable_gate:
            return None
        if logic_enable_on(merged_inputs.get(LOGIC_ENABLE_PORT)):
            return None
        return self._disabled_outputs(plan, state, merged_inputs)

    def _disabled_outputs(self, plan, state, merged_inputs, merged_now=False):
        """The disabled exit of a node whose enable is off; `merged_now` when the chain step
        has just merged the inputs."""
        state["_logic_enable_on"] = False
        if plan.is_buffer and LOGIC_ENABLE_PORT in state.get("_direct_input_ports", ()):
            return None
        if merged_now:
            self._commit_merged(plan, state, merged_inputs)
        else:
            self._commit(plan, state, merged_inputs)
        return self._logic_disabled_outputs_snapshot(plan.node_id, merged_inputs)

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
        return self._plan_of(node).rising_pairs is not None

    def _apply_logic_enable_rising_passthrough(self, node, inputs, outputs):
        """Writes each paired output whose input is one; gives the names written."""
        flags = node.log_outputs or {}
        written = []
        for input_name, output_name in self._plan_of(node).rising_pairs or ():
            value = inputs.get(input_name)
            if not logic_port_is_one(value):
                continue
            outputs[output_name] = value
            written.append(output_name)
            if flags.get(output_name):
                self.logger("[%s] enable↑ OUT %s = %s ← %s"
                            % (node.title, output_name, _port_log_literal(value), input_name),
                            LogCategory.USER_PORTS)
        return written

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
            if error is None or isinstance(error, _STOP_ERRORS):
                return
            node = self._nodes.get(node_id)
            title = node.title if node is not None else str(node_id)[:8]
            self._log_i18n("rt_vorv_task_error", title=title, exc=repr(error))

        task.add_done_callback(on_done)

    def _record_enable(self, plan, state, inputs, current=None):
        """Records the node's enable for this execution (`current`, read from the inputs when
        not given); true on a rising edge."""
        previous = bool(state.get("_logic_enable_on", False))
        if current is None:
            current = logic_enable_on(inputs.get(LOGIC_ENABLE_PORT))
        state["_logic_enable_on"] = current
        state["_exec_enable"] = current
        if current and not plan.is_vorv and state.get("_user_code_task") is not None:
            self._cancel_user_code_task(plan.node_id)
        return current and not previous

    async def _execute_node(self, node, inputs, test_mode, chain_stack, chain_steps):
        self._ensure_not_stopped()
        plan = self._plan_of(node)
        state = self._state(plan.node_id)
        if plan.plain:
            return dict(self._execute_plain(plan, state, inputs))
        return dict(await self._run_node(plan, state, inputs, test_mode, chain_stack,
                                         chain_steps))

    async def _run_node(self, plan, state, inputs, test_mode, chain_stack, chain_steps,
                        enabled=None):
        """`_execute_node` past its stop check, giving the stored outputs themselves."""
        outputs = self._begin_node(plan, state, inputs, test_mode, chain_stack, chain_steps,
                                   enabled)
        if type(outputs) is not dict:
            outputs = await outputs
        return outputs

    def _begin_node(self, plan, state, inputs, test_mode, chain_stack, chain_steps,
                    enabled=None):
        """`_run_node` as far as it goes without waiting: the stored outputs themselves when
        the execution has ended, else the coroutine of its rest. `enabled` is the enable of
        the inputs when the caller has read it already. A node without a built-in part has
        its first stop check together with the one that follows the built-in part."""
        node = plan.node
        state.pop("_last_dispatched_outputs", None)
        rising = plan.has_enable_gate and self._record_enable(plan, state, inputs, enabled)

        outputs = _TrackedOutputs.of_stored(plan.outputs, state.get("outputs"))
        if rising and plan.rising_pairs is not None:
            self._apply_logic_enable_rising_passthrough(node, inputs, outputs)

        ctx = RuntimeNodeContext(node, inputs, outputs, self.variables, state, self.logger,
                                 test_mode, chain_steps, chain_steps, self, chain_stack)
        if plan.builtins:
            return self._run_builtin_part(ctx, plan, state)
        return self._run_code_part(ctx, plan, state)

    async def _run_builtin_part(self, ctx, plan, state):
        self._arm_time_limit(plan)
        await self._execute_builtin(ctx)
        outputs = self._run_code_part(ctx, plan, state)
        if type(outputs) is not dict:
            outputs = await outputs
        return outputs

    def _run_code_part(self, ctx, plan, state):
        """The execution from the stop check after the built-in part on: the stored outputs
        when it has ended, else the coroutine that waits for its block code."""
        should_stop = self.should_stop
        if should_stop is not None and should_stop():
            self._commit(plan, state, ctx.inputs)
            raise RuntimeStopped(_STOPPED_MESSAGE)

        if plan.vorv_hint is not None:
            self.logger(plan.vorv_hint, _SYSTEM)
            self._ensure_not_stopped()
        if plan.is_vorv:
            return self._start_panel_server_code(ctx, plan, state)

        if plan.has_code:
            code_cancelled = self._block_code.start(ctx, plan, state)
            if code_cancelled is not True and code_cancelled is not False:
                # the code waits: it goes on in a task of its own
                return self._finish_waiting_code(ctx, plan, state, code_cancelled)
        else:
            # the default behaviour never waits, so it needs no task of its own
            if not plan.is_connection:
                self._default_block_behaviour(ctx)
            state["_user_code_task"] = None
            code_cancelled = False
        return self._finish_execution(ctx, plan, state, code_cancelled)

    async def _finish_waiting_code(self, ctx, plan, state, started):
        code_cancelled = await self._block_code.finish(ctx, plan, state, started)
        return self._finish_execution(ctx, plan, state, code_cancelled)

    def _execute_plain(self, plan, state, inputs, enabled=None, merged_now=False):
        """The execution of a node that has nothing but its default behaviour, the same steps
        without a context: its outputs are a plain map and the written names a list. It never
        waits, so its stop checks are one, at its end. It gives the stored outputs themselves;
        `merged_now` when the chain step has just merged the inputs."""
        state.pop("_last_dispatched_outputs", None)
        rising = plan.has_enable_gate and self._record_enable(plan, state, inputs, enabled)
        stored = state.get("outputs")
        if stored:
            outputs = {}
            for name in plan.outputs:
                outputs[name] = stored.get(name)
        else:
            outputs = dict.fromkeys(plan.outputs)
        written = ()
        if rising and plan.rising_pairs:
            written = self._apply_logic_enable_rising_passthrough(plan.node, inputs, outputs)
        behaviour = plan.default_behaviour
        if behaviour == DEFAULT_PASS:
            source, target = plan.default_pass
            outputs[target] = inputs.get(source)
            written = (target,) if not written else written + [target]
        elif behaviour == DEFAULT_INIT:
            for name in plan.outputs:
                outputs[name] = 1
            written = plan.outputs
        state["_user_code_task"] = None
        if merged_now and not plan.stored_keys:
            # the merged inputs become the last inputs as they are (`_commit_merged`)
            state["last_inputs"] = inputs if plan.gate_bridge is None else dict(inputs)
        else:
            self._commit(plan, state, inputs)
        state["outputs"] = outputs
        state["_outputs_touched_this_run"] = set(written)
        should_stop = self.should_stop
        if should_stop is not None and should_stop():
            raise RuntimeStopped(_STOPPED_MESSAGE)
        return outputs

    def _start_panel_server_code(self, ctx, plan, state):
        node = ctx.node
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

    def _finish_execution_quietly(self, ctx, plan, state, code_cancelled):
        """The bookkeeping of an execution whose step has gone on without it."""
        with best_effort("the bookkeeping of an execution its chain left behind"):
            self._finish_execution(ctx, plan, state, code_cancelled)

    def _finish_execution(self, ctx, plan, state, code_cancelled):
        skip_commit = False
        if code_cancelled and LOGIC_ENABLE_PORT in plan.inputs:
            last = state.get("last_inputs") or {}
            if LOGIC_ENABLE_PORT in last and not logic_enable_on(last[LOGIC_ENABLE_PORT]):
                skip_commit = True
        if not skip_commit:
            self._state_store.commit(state, ctx.inputs, plan.inputs, plan.stored_keys)

        if plan.gate_output_filter is not None:
            plan.gate_output_filter(ctx)

        # block code may have put a map of its own in place of the tracked one
        if type(ctx.outputs) is _TrackedOutputs:
            written = ctx.outputs._session_touched
        else:
            written = ctx.peek_output_touches()
        stored = state.get("outputs") or {}
        outputs = ctx.outputs
        final = {}
        for name in plan.outputs:
            final[name] = outputs.get(name) if name in written else stored.get(name)
        state["outputs"] = final
        state["_outputs_touched_this_run"] = set(written)
        should_stop = self.should_stop
        if should_stop is not None and should_stop():
            raise RuntimeStopped(_STOPPED_MESSAGE)
        return final

    # ----- built-in dispatch and block code ------------------------------------------------

    async def _execute_builtin(self, ctx):
        self._ensure_not_stopped()
        for handler in self._plan_of(ctx.node).builtins:
            await handler(self, ctx)

    async def _execute_connection_block(self, ctx):
        handler = self._plan_of(ctx.node).connection_handler
        if handler is None:
            kind = connection_kind_key((ctx.node.params or {}).get("connection_type", ""))
            raise RuntimeError("блок соединения типа %r недоступен в этом движке" % kind)
        await handler(ctx)

    _compare = staticmethod(compare_values)

    def _apply_module_boundary_passthrough(self, ctx):
        apply_module_boundary_passthrough(self, ctx)

    async def _sleep_interruptible(self, seconds):
        remaining = float(seconds)
        if not remaining > 0:
            return
        while remaining > 0:
            self._ensure_not_stopped()
            await asyncio.sleep(min(_SLEEP_SLICE_SEC, remaining))
            remaining -= _SLEEP_SLICE_SEC

    async def _execute_user_code(self, ctx):
        self._ensure_not_stopped()
        plan = self._plan_of(ctx.node)
        if plan.is_connection:
            return
        if not plan.has_code:
            self._default_block_behaviour(ctx)
            return
        # The code runs as written, so that reported lines match the editor's check.
        function = self._block_code.new_function(ctx, plan)
        try:
            await function(ctx)
        except asyncio.CancelledError as exc:
            if _cancel_was_requested(asyncio.current_task()):
                raise
            # raised by the code itself, not a cancellation of its execution
            raise RuntimeError(_printed_error(plan.code, exc, False)) from None
        except (Exception, RuntimeStopEscalation):
            raise
        except BaseException as exc:
            # exit(), KeyboardInterrupt and the like end the chain, not the run and its host
            raise RuntimeError(_printed_error(plan.code, exc, False)) from None
        self._ensure_not_stopped()

    def _default_block_behaviour(self, ctx):
        plan = self._plan_of(ctx.node)
        if plan.default_behaviour == DEFAULT_PASS:
            source, target = plan.default_pass
            ctx.outputs[target] = ctx.inputs.get(source)
        elif plan.default_behaviour == DEFAULT_INIT:
            for name in plan.outputs:
                ctx.outputs[name] = 1

    # ----- input merging and output dispatch -----------------------------------------------

    def _merge_inputs(self, node, direct_inputs):
        plan = self._plan_of(node)
        return self._merge(plan, self._state(plan.node_id), direct_inputs)

    def _merge(self, plan, state, direct_inputs, arrivals=None):
        """The merged inputs of the node. With `arrivals`, the wire cache's values by link
        id, each merged value that `_cache_incoming_wires_for_target` would record is placed
        on the links into its input as well."""
        node_id = plan.node_id
        last = state.get("last_inputs")
        stored_names = plan.stored_names
        merged = {}
        for name, first_link, enable_default, link_ids in plan.merge_rules:
            value = direct_inputs.get(name)
            if value is None:
                found = False
                if name in stored_names:
                    # a direct none of a stored input takes the row; so does the input
                    # without a last value
                    if name in direct_inputs:
                        found, value = self._db_get_stored_input(node_id, name)
                    if not found and (last is None or name not in last):
                        found, value = self._db_get_stored_input(node_id, name)
                if found:
                    pass
                elif last is not None and name in last:
                    value = last[name]
                elif first_link is not None:
                    source_outputs = self._state(first_link[0]).get("outputs") or {}
                    value = source_outputs.get(first_link[1])
                else:
                    value = 1 if enable_default else None
            merged[name] = value
            if (arrivals is not None and value is not None and link_ids
                    and (not direct_inputs or name in direct_inputs)):
                for link_id in link_ids:
                    arrivals[link_id] = value
        return merged

    def _dispatch_alias_output_names(self, node_id, output_name):
        return _dispatch_alias_names(self._nodes.get(node_id), output_name)

    _connection_data_output_name = staticmethod(_connection_data_output)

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

    def _send_downstream(self, plan, outputs, output_names, test_mode, stack, chain_steps,
                         check_stop, extend=False, record_wires=False, following=None):
        """Starts a chain for each entry of the fan-out grouping of the node's `outputs` on
        `output_names` (`_iter_downstream_schedules`), with a stop check before the first when
        `check_stop` (nothing between the starts could ask for a stop); with `extend` the
        node's id is appended to the stack once something is sent. A node whose links all lead
        to different blocks needs no grouping. With `record_wires` each output's value is
        placed on its links first, as the end-of-run dispatch does; `output_names` is then in
        the order to send. The chains are steps appended to `following`, the queue of the
        chain task that dispatches, or else the steps of one new chain task."""
        queue = following if following is not None else collections.deque()
        chain_plan = self._chain_plan
        if not plan.unique_targets:
            if record_wires:
                self._record_output_wires(plan, outputs, output_names)
            schedules = self._iter_downstream_schedules(plan.node, outputs, output_names)
            if schedules:
                if extend:
                    stack = ChainStack(stack, plan.node_id)
                if check_stop:
                    self._ensure_not_stopped()
            for target, payload in schedules:
                target = self._resolve_runtime_node_id(target)
                if chain_plan(target) is not None:
                    queue.append((target, payload, test_mode, stack, chain_steps))
        else:
            downstream = plan.downstream
            if not record_wires and len(output_names) > 1:
                output_names = [name for name in plan.outputs if name in output_names]
            output_links = plan.output_links
            for name in output_names:
                value = outputs.get(name)
                if value is None or (isinstance(value, _BYTE_KINDS) and not value):
                    continue  # not dispatchable
                if record_wires:
                    links = output_links.get(name)
                    if links is None:
                        self._wires.remember(plan.node_id, name, value)
                    elif links:
                        self._wires.remember_on_links(links, value)
                targets = downstream.get(name)
                if not targets:
                    continue
                if extend:
                    stack = ChainStack(stack, plan.node_id)
                    extend = False
                if check_stop:
                    should_stop = self.should_stop
                    if should_stop is not None and should_stop():
                        raise RuntimeStopped(_STOPPED_MESSAGE)
                    check_stop = False
                for _raw_target, port, target in targets:
                    if chain_plan(target) is not None:
                        queue.append((target, {port: value}, test_mode, stack, chain_steps))
        if following is None and queue:
            self._start_chains(queue)

    def _record_output_wires(self, plan, outputs, names):
        """Places the dispatchable values of the node's outputs `names` on their links."""
        wires = self._wires
        output_links = plan.output_links
        for name in names:
            value = outputs.get(name)
            links = output_links.get(name)
            if links is None:
                wires.remember(plan.node_id, name, value)
            elif links and value is not None and not (isinstance(value, _BYTE_KINDS)
                                                      and not value):
                wires.remember_on_links(links, value)

    def _dispatch_touched_outputs(self, node, outputs, test_mode, stack, chain_steps):
        """End-of-run dispatch; `stack` already ends with the node's id."""
        plan = self._plan_of(node)
        self._dispatch_written_outputs(plan, self._state(plan.node_id), outputs, test_mode,
                                       stack, chain_steps, False)

    def _dispatch_written_outputs(self, plan, state, outputs, test_mode, stack, chain_steps,
                                  extend, following=None):
        """The end-of-run dispatch; with `extend` the node's id is still to be appended to
        the stack, which is done only when something is sent. The chains it starts are steps
        appended to `following` when given."""
        written = state.get("_outputs_touched_this_run")
        if not written:
            state["_last_dispatched_outputs"] = dict(outputs)
            return
        if len(written) == 1:
            ordered = written
        else:
            ordered = [name for name in plan.outputs if name in written]
            if len(ordered) < len(written):
                ordered += sorted(name for name in written if name not in plan.outputs)
        last = state.get("_last_dispatched_outputs")
        if last is None:
            to_dispatch = ordered
        else:
            to_dispatch = [name for name in ordered if name not in last
                           or not _link_wire_values_equal(last[name], outputs.get(name))]
        if to_dispatch:
            self._send_downstream(plan, outputs, to_dispatch, test_mode, stack, chain_steps,
                                  True, extend, True, following)
        state["_last_dispatched_outputs"] = dict(outputs)

    async def _flush_outputs_downstream(self, ctx):
        self._ensure_not_stopped()
        node = ctx.node
        plan = self._plan_of(node)
        if plan.is_connection:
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
            self._wires.remember(node.id, name, stored.get(name))
        stack = ctx._pushed_stack()
        self._send_downstream(plan, stored, set(pushed), ctx.test_mode, stack, ctx.chain_steps,
                              True)

    def _orv_swt_dispatch_output_ports(self, node, merged_outputs, touched, test_mode, stack,
                                       chain_steps=0):
        plan = self._plan_of(node)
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
            self._wires.remember(node.id, name, merged_outputs.get(name))
        next_stack = ChainStack.extended(stack, node.id)
        self._send_downstream(plan, merged_outputs, set(touched), test_mode, next_stack,
                              chain_steps or 0, False)
        state["_last_dispatched_outputs"] = dict(merged_outputs)

    # ----- connection blocks (runtime_connections) -----------------------------------------

    @staticmethod
    def _connection_status_output_name(node, conn_type=None):
        """The status output of a connection block, "" when it has none; the window and the
        device player read it too."""
        return connection_status_output_name(node, conn_type)

    # ----- virtual-panel bridge (runtime_panel_bridge) -------------------------------------

    def _fanout_orv_v_link_to_gates(self, server_node_id, link_id, value, test_mode=False):
        """A panel's row onto the panel gates; the panel server block's row hook calls it."""
        return fanout_panel_row_to_gates(self, server_node_id, link_id, value, test_mode)

    def _orv_v_sync_virtual_link_ids(self, server_node, server):
        sync_panel_link_ids(self, server_node, server)

    # ----- wire cache, peeks and injects ---------------------------------------------------

    def _remember_link_wire_values(self, source_node_id, output_name, value, force_emit=True):
        self._wires.remember(source_node_id, output_name, value, force_emit)

    def _emit_link_wire_for_target_inputs(self, target_node_id, inputs):
        self._wires.record_injected(target_node_id, inputs)

    def _cache_incoming_wires_for_target(self, target_node_id, direct_inputs, merged_inputs):
        self._wires.cache_arrivals(target_node_id, direct_inputs, merged_inputs)

    def _emit_link_wire_updated(self, link_id, value):
        self._wires.emit(link_id, value)

    def peek_link_wire_emit_seq(self, link_id):
        return self._wires.peek_emit_seq(link_id)

    def peek_link_wire_history(self, link_id):
        return self._wires.peek_history(link_id)

    def peek_link_wire_history_after(self, link_id, count):
        return self._wires.peek_history_after(link_id, count)

    def peek_link_wire_value(self, link_id):
        return self._wires.peek_value(link_id)

    def peek_output_port(self, node_id, port):
        return self._wires.peek_output_port(node_id, port)

    def peek_link_source_value(self, source_node_id, source_port, target_node_id=None,
                               target_port=None):
        return self._wires.peek_link_source_value(source_node_id, source_port, target_node_id,
                                                  target_port)

    async def inject_manual_dispatch(self, node_id, inputs, test_mode=False):
        """Values put into a node's inputs from outside the graph: shown on the links into
        them, then a chain of their own."""
        node_id = self._resolve_runtime_node_id(node_id)
        payload = dict(inputs or {})
        self._wires.record_injected(node_id, payload)
        self._schedule_chain(node_id, payload, test_mode, [], 0)

    async def inject_pulse_dispatch(self, node_id, port, test_mode=False, hi=1, lo=0,
                                    gap_sec=0.05):
        await self.inject_manual_dispatch(node_id, {port: hi}, test_mode)
        gap = _coerce_number(gap_sec, 0.0)
        if gap > 0:
            await asyncio.sleep(gap)
        await self.inject_manual_dispatch(node_id, {port: lo}, test_mode)

    # ----- stored inputs and port logs -----------------------------------------------------

    @property
    def _db(self):
        return self._state_store.db

    @property
    def _db_query(self):
        return self._state_store.query

    @property
    def _db_open_error(self):
        return self._state_store.open_error

    @property
    def _db_log_once(self):
        return self._state_store.unavailable_logged

    def _init_state_db(self):
        self._state_store.open()

    def _close_state_db(self):
        self._state_store.close()

    def _db_log_unavailable_once(self):
        self._state_store.log_unavailable_once()

    _db_key = staticmethod(stored_input_key)

    def _db_get_stored_input(self, node_id, input_name):
        return self._state_store.get(self._db_key(node_id, input_name))

    def _db_set_input(self, node_id, input_name, value):
        self._state_store.set(self._db_key(node_id, input_name), value)

    def _save_inputs_to_db(self, node, inputs):
        self._state_store.save(inputs, self._plan_of(node).stored_keys)

    def _prime_last_inputs_from_store_db(self):
        self._state_store.prime(self.project.nodes, self._state)

    def _commit_last_inputs(self, node, inputs):
        plan = self._plan_of(node)
        self._commit(plan, self._state(plan.node_id), inputs)

    def _commit(self, plan, state, inputs):
        self._state_store.commit(state, inputs, plan.inputs, plan.stored_keys)

    def _commit_merged(self, plan, state, merged):
        """The commit of inputs that `_merge` has just made, with nothing run since: when the
        node stores no inputs, the commit rule gives back exactly the merged values, so the
        merged map itself becomes the last inputs (a copy when a gate bridge gets it)."""
        if plan.stored_keys:
            self._state_store.commit(state, merged, plan.inputs, plan.stored_keys)
        else:
            state["last_inputs"] = merged if plan.gate_bridge is None else dict(merged)

    def _log_selected_ports_inputs_only(self, node, inputs):
        names = self._plan_of(node).log_inputs
        if not names:
            return
        last = self._state(node.id).get("last_inputs")
        source = last if last else inputs
        for name in names:
            self.logger("[%s] IN %s = %s" % (node.title, name, _port_log_literal(source.get(name))),
                        LogCategory.USER_PORTS)

    def _log_selected_ports(self, node, inputs, outputs):
        self._log_selected_ports_inputs_only(node, inputs)
        plan = self._plan_of(node)
        if not plan.log_outputs:
            return
        state = self._state(node.id)
        touched = state.get("_outputs_touched_this_run") or set()
        stored = state.get("outputs")
        source = stored if stored else outputs
        for name in plan.outputs:
            if name in plan.log_outputs and name in touched:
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
        refresh_log_flags(self._plan_of(node))

    def update_store_in_db_flags(self, node_id, store_in_db):
        node = self._nodes.get(self._resolve_runtime_node_id(node_id))
        if node is None:
            return
        node.store_in_db = list(store_in_db or [])
        refresh_stored_inputs(self._plan_of(node))


# The gate bridges, connection blocks and device blocks register themselves in the extension
# tables when imported.
from orvs_app.core import runtime_connections  # noqa: E402,F401
from orvs_app.core import runtime_gate_bridges  # noqa: E402,F401
from orvs_app.core import runtime_devices  # noqa: E402,F401
from orvs_app.core.connection_kinds import connection_status_output_name  # noqa: E402
