"""The graph engine: runs an expanded project on one asyncio event loop.

`GraphRuntime` is the engine as its hosts see it (the desktop's engine process, the device
player): built from a project and its callbacks, it runs the project and answers peeks, injects
and flag updates. The work is done by its parts, each a module of one concept:

- run_graph: the nodes and links of the run, the per-node state records, the log lines;
- scheduler: chains and every task the engine starts, the node locks, the stop check, the node
  time limits, the shutdown of what is left;
- node_executor: one chain step, a node's execution from its merged inputs to the dispatch of
  what it wrote, with the node plans (runtime_plan), the built-in part (runtime_builtins) and
  block code (runtime_block_code);
- output_router: the fan-out of outputs into the next executions, the dispatches, the values
  seen on links with their history (runtime_wire_cache), peeks and injects;
- port_store: stored inputs and the state file, the commits of last inputs, port log lines.

The block kinds beside the core (connections, the panel and gate bridges, the device blocks)
plug in through the extension tables of runtime_extensions and work with the parts they need.
"""
from __future__ import annotations

import asyncio
import gc

from orvs_app.branding import APP_DISPLAY_NAME
from orvs_app.core.connection_kinds import connection_status_output_name
from orvs_app.core.entry_nodes import find_entry_node_ids
from orvs_app.core.node_executor import NodeExecutor
from orvs_app.core.output_router import OutputRouter
from orvs_app.core.port_store import PortStore
from orvs_app.core.run_graph import RunGraph
from orvs_app.core.runtime_extensions import (  # noqa: F401  (the stop errors for hosts)
    BUILTIN_BLOCK_HANDLERS,
    CONNECTION_BLOCK_HANDLERS,
    GATE_BRIDGE_HANDLERS,
    GATE_OUTPUT_FILTERS,
    RUN_START_HOOKS,
    SHUTDOWN_HOOKS,
    RunParts,
    RuntimeStopEscalation,
    RuntimeStopped,
)
from orvs_app.core.runtime_plan import VORV_SERVER_CALL, ExtensionEntries
from orvs_app.core.runtime_values import _runtime_stderr_line
from orvs_app.core.runtime_wire_cache import (
    LinkValues,
    _connection_data_output,
    _dispatch_alias_names,
)
from orvs_app.core.scheduler import ChainScheduler
from orvs_app.io.orvs_net.base import best_effort

_HOLD_POLL_SEC = 0.2
_ENTRY_LABEL_LIMIT = 24


def _stderr_vorv_downstream_hints(graph):
    for node in graph.project.nodes:
        count = graph.incoming_count.get(node.id, 0)
        if VORV_SERVER_CALL in (node.code or "") and count > 0:
            _runtime_stderr_line(
                "Подсказка: «%s» (VORV) — не стартовый узел (%d входящих связей). Он "
                "запустится только после цепочки от другого входного блока; пока «верх» "
                "не отработал — [VORV_WS] не появится." % (node.title, count))


class GraphRuntime:
    """Executes one expanded project; one instance serves one run.

    The parts are the public attributes `graph`, `scheduler`, `executor`, `router` and
    `ports`; the engine's fields that the run's records are kept in (`_nodes`, `_node_state`,
    `_fanout_tasks`, `_connection_tasks`, ...) are those of the parts. The class attributes
    below are the extension tables (runtime_extensions).
    """

    _BUILTIN_BLOCK_HANDLERS = BUILTIN_BLOCK_HANDLERS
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

        graph = self.graph = RunGraph(project, logger, log_language, self._node_state)
        # the state file opens before the links are indexed and primes the last inputs after
        ports = self.ports = PortStore(graph, state_db_path)
        graph.index_links()
        scheduler = self.scheduler = ChainScheduler(graph, should_stop)
        router = self.router = OutputRouter(graph, scheduler, on_link_wire_updated,
                                            on_port_output_updated)
        self._parts = RunParts(graph, scheduler, router, ports)
        self._extensions = ExtensionEntries(self, self._parts)
        executor = self.executor = NodeExecutor(
            self, graph, scheduler, router, ports, self._extensions, variables=self.variables,
            max_steps=max_steps, node_timeout_sec=node_timeout_sec,
            on_node_started=on_node_started, on_node_finished=on_node_finished)
        scheduler.attach(executor)
        router.attach(executor)
        ports.prime()

        self._nodes = graph.nodes
        self._links_by_id = graph.links_by_id
        self._incoming_by_target = graph.incoming
        self._outgoing_by_source = graph.outgoing
        self._incoming_count = graph.incoming_count
        self._fanout_tasks = scheduler.chain_tasks
        self._tasks = scheduler.tasks
        self._connection_tasks = scheduler.connection_tasks
        self._vorv_keepalive_tasks = scheduler.keepalive_tasks
        self._node_execution_locks = scheduler.locks
        self._link_wire_cache = LinkValues(router.wires)

    # ----- run -----------------------------------------------------------------------------

    async def run(self, test_mode=False):
        """The whole run; returns when it finished, raises `RuntimeStopped` when stopped."""
        graph, scheduler = self.graph, self.scheduler
        frozen = False
        try:
            scheduler.start(test_mode)
            scheduler.ensure_not_stopped()
            if not self.project.nodes:
                graph.log_i18n("rt_project_empty")
                _runtime_stderr_line("Проект пуст — выполнять нечего.")
                return
            for hook in tuple(self._extensions.run_start_hooks):
                await self._extensions.bound(hook)()

            entry_ids, _fallback = find_entry_node_ids(self.project, graph.incoming_count)
            if not entry_ids:
                graph.log_i18n("rt_no_start_nodes")
                _runtime_stderr_line("Нет стартовых узлов (init / узел без входящих связей).")
                return
            labels = []
            for entry_id in entry_ids[:_ENTRY_LABEL_LIMIT]:
                node = graph.node(entry_id)
                labels.append(node.title if node is not None else str(entry_id)[:8])
            labels_text = ", ".join(labels) + (
                " …" if len(entry_ids) > _ENTRY_LABEL_LIMIT else "")
            graph.log_i18n("rt_run_start", count=len(entry_ids))
            graph.log_i18n("rt_entry_nodes", labels=labels_text)
            _runtime_stderr_line(
                "Старт: %d входных узлов: %s. Строки [VORV_WS] в консоли только если реально "
                "запускается код VORV; остальные сообщения — в панели логов %s (SYSTEM / "
                "CONNECTION)." % (len(entry_ids), labels_text, APP_DISPLAY_NAME))
            for entry_id in entry_ids:
                resolved = graph.resolve(entry_id)
                if resolved not in graph.nodes:
                    graph.log_i18n("rt_start_node_skipped", block_name=graph.block_name(entry_id))
                    continue
                scheduler.ensure_not_stopped()
                scheduler.schedule_chain(resolved, {}, test_mode, [], 0)

            _runtime_stderr_line("Ожидание цепочек узлов (долгие блоки, например VORV, "
                                 "удерживают выполнение здесь).")
            await scheduler.drain()
            scheduler.ensure_not_stopped()
            # What the start-up built lives as long as the run: the collector's full passes
            # leave it alone from here on, so that they stay short (the loop waits for them).
            gc.freeze()
            frozen = True

            if scheduler.connection_tasks or scheduler.keepalive_tasks:
                graph.log_i18n("rt_run_active_bg")
                _runtime_stderr_line(
                    "Play удерживается: connection и/или VORV WebSocket в фоне. Остановка — "
                    "кнопка Stop в %s." % APP_DISPLAY_NAME)
                while True:
                    scheduler.ensure_not_stopped()
                    if not scheduler.connection_tasks and not scheduler.keepalive_tasks:
                        break
                    await asyncio.sleep(_HOLD_POLL_SEC)
                # chains started by the background work finish before the run does
                await scheduler.drain()
                scheduler.ensure_not_stopped()

            if self.debug_keep_alive_on_finish:
                graph.log_i18n("rt_debug_keepalive")
                _runtime_stderr_line(
                    "Отладка: Play удерживается до Stop — можно смотреть значения на связях и "
                    "отправлять inject.")
                if self.on_play_keepalive_started is not None:
                    with best_effort("the keep-alive callback of the host"):
                        self.on_play_keepalive_started()
                while True:
                    scheduler.ensure_not_stopped()
                    await asyncio.sleep(_HOLD_POLL_SEC)

            graph.log_i18n("rt_run_finished")
            _runtime_stderr_line(
                "Все цепочки завершились. Если [VORV_WS] не было — узел VORV не выполнялся "
                "(не входной / не по цепочке / enable выкл / нет run_vorv_websocket_server_block "
                "в коде).")
            _stderr_vorv_downstream_hints(graph)
        finally:
            try:
                await self._shutdown_connections()
            finally:
                if frozen:
                    gc.unfreeze()

    async def _shutdown_connections(self):
        """Cancels every code and connection task, runs the shutdown hooks (the transports'
        disconnects), cancels and awaits what is left, and closes the state file."""
        scheduler = self.scheduler
        scheduler.shutting_down = True
        try:
            for node_id in list(self._node_state):
                self.executor.cancel_user_code_task(node_id)
            for task in list(scheduler.connection_tasks.values()):
                if not task.done():
                    task.cancel()
            for hook in tuple(self._extensions.shutdown_hooks):
                try:
                    await self._extensions.bound(hook)()
                except Exception as exc:
                    _runtime_stderr_line(
                        "shutdown %s: %r" % (getattr(hook, "__name__", hook), exc))
            await scheduler.cancel_and_await()
        finally:
            scheduler.close()
            self.ports.close()

    # ----- peeks and injects ---------------------------------------------------------------

    def peek_link_wire_emit_seq(self, link_id):
        return self.router.wires.peek_emit_seq(link_id)

    def peek_link_wire_history(self, link_id):
        return self.router.wires.peek_history(link_id)

    def peek_link_wire_history_after(self, link_id, count):
        return self.router.wires.peek_history_after(link_id, count)

    def peek_link_wire_value(self, link_id):
        return self.router.wires.peek_value(link_id)

    def peek_output_port(self, node_id, port):
        return self.router.wires.peek_output_port(node_id, port)

    def peek_link_source_value(self, source_node_id, source_port, target_node_id=None,
                               target_port=None):
        return self.router.wires.peek_link_source_value(source_node_id, source_port,
                                                        target_node_id, target_port)

    async def inject_manual_dispatch(self, node_id, inputs, test_mode=False):
        await self.router.inject_manual_dispatch(node_id, inputs, test_mode)

    async def inject_pulse_dispatch(self, node_id, port, test_mode=False, hi=1, lo=0,
                                    gap_sec=0.05):
        await self.router.inject_pulse_dispatch(node_id, port, test_mode, hi, lo, gap_sec)

    # ----- live flag updates ---------------------------------------------------------------

    def update_port_log_flags(self, node_id, log_inputs, log_outputs):
        node = self.graph.node(self.graph.resolve(node_id))
        if node is not None:
            self.ports.update_port_log_flags(self.executor.plan_of(node), log_inputs,
                                             log_outputs)

    def update_store_in_db_flags(self, node_id, store_in_db):
        node = self.graph.node(self.graph.resolve(node_id))
        if node is not None:
            self.ports.update_store_in_db_flags(self.executor.plan_of(node), store_in_db)

    # ----- operations of the engine the Parts name, for block code and the hosts ----------

    @staticmethod
    def _connection_status_output_name(node, conn_type=None):
        """The status output of a connection block, "" when it has none; the window and the
        device player read it too."""
        return connection_status_output_name(node, conn_type)

    @staticmethod
    def _connection_data_output_name(node):
        return _connection_data_output(node)

    def _dispatch_alias_output_names(self, node_id, output_name):
        return _dispatch_alias_names(self.graph.node(node_id), output_name)

    def _schedule_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        return self.scheduler.schedule_chain(node_id, inputs, test_mode, stack, chain_steps)

    def _ensure_not_stopped(self):
        self.scheduler.ensure_not_stopped()

    def _node_run_lock(self, node_id):
        return self.scheduler.node_lock(node_id)

    def _execute_node_timeout_sec(self, node):
        return self.executor.time_limit_sec(node)

    def _cancel_user_code_task(self, node_id):
        self.executor.cancel_user_code_task(node_id)

    async def _flush_outputs_downstream(self, ctx):
        """The push dispatch behind `RuntimeNodeContext.push_outputs`."""
        self.router.flush_outputs(ctx)

    def _remember_link_wire_values(self, source_node_id, output_name, value, force_emit=True):
        self.router.remember_link_wire_values(source_node_id, output_name, value, force_emit)

    def _orv_swt_dispatch_output_ports(self, node, merged_outputs, touched, test_mode, stack,
                                       chain_steps=0):
        """The out-of-band dispatch of outputs set outside an execution of the node."""
        self.router.dispatch_output_ports(node, merged_outputs, touched, test_mode, stack,
                                          chain_steps)


# The gate bridges, connection blocks and device blocks register themselves in the extension
# tables when imported.
from orvs_app.core import runtime_connections  # noqa: E402,F401
from orvs_app.core import runtime_gate_bridges  # noqa: E402,F401
from orvs_app.core import runtime_devices  # noqa: E402,F401
