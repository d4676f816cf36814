"""Connection blocks in a running graph: the block's transport (built from its kind's row of the
connection-kind table, rebuilt when the settings change, kept connected by a supervision task
while the block is on), what it sends, and the received data, link status and client count that
it dispatches into the graph as soon as they change.

Nothing here depends on a kind's name: what differs between kinds is their row
(connection_kinds), and a transport is driven through the contract of `orvs_net.BaseConnection`.
Every task started here is one of the engine's (`spawn`), so that it stays referenced until it
ends and the shutdown cancels and awaits what is left. The shutdown hook disconnects every
transport the engine built, side by side and each within a bounded time, then drops the run's
handler entries and UDP port hubs.
"""
from __future__ import annotations

import asyncio
import collections

from orvs_app.blocks.types import BLOCK_TYPE_CONNECTION, normalize_block_type
from orvs_app.core.connection_kinds import (
    ConnectionSettings,
    connection_kind_for_node,
    connection_status_output_name,
)
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_extensions import (
    CONNECTION_KIND_ANY,
    RuntimeStopped,
    register_connection_kind,
    register_shutdown_hook,
)
from orvs_app.core.runtime_panel_bridge import (
    fanout_panel_row_to_gates,
    sync_panel_link_ids,
)
from orvs_app.core.runtime_values import (
    _coerce_bool,
    _link_wire_values_equal,
    _port_log_literal,
    _runtime_stderr_line,
)
from orvs_app.core.runtime_wire_cache import _connection_data_output, _dispatch_alias_names
from orvs_app.io import orvs_net

_CLIENTS_POLL_SEC = 0.25
# A disconnect, or a cancelled task, that takes longer is left behind so that a run still ends
# promptly when a peer hangs.
_CONNECTION_CLOSE_BOUND_SEC = 2.0
_LINK_ID_SAMPLE = 40


def _connection_switch_input(node):
    inputs = node.inputs
    for name in ("connect", "enable", "in_2"):
        if name in inputs:
            return name
    return inputs[1] if len(inputs) > 1 else None


def _panel_link_id_order(link_id):
    text = str(link_id)
    if text.isascii() and text.isdigit():
        return (int(text), "")
    return (1000000000, text)


# Values a block could not send while its link was down: one line at once, then at most one a
# second with the count of those since.
_UNSENT_LINE_SEC = 1.0
_UNSENT_KEY = "_unsent_values"


class _UnsentValues:
    """The lines of one block about values not sent because its link was not up."""

    def __init__(self, title, logger):
        self._title = title
        self._logger = logger
        self._count = 0
        self._handle = None

    def _log(self, message):
        self._logger("[%s] not connected: %s" % (self._title, message), LogCategory.CONNECTION)

    def dropped(self):
        if self._handle is None:
            self._log("value not sent")
            self._handle = asyncio.get_running_loop().call_later(_UNSENT_LINE_SEC,
                                                                 self._second_over)
        else:
            self._count += 1

    def _flush(self):
        count, self._count = self._count, 0
        if count:
            self._log("%d more value%s not sent" % (count, "" if count == 1 else "s"))
        return count

    def _second_over(self):
        self._handle = None
        if self._flush():
            self._handle = asyncio.get_running_loop().call_later(_UNSENT_LINE_SEC,
                                                                 self._second_over)

    def close(self):
        """The count still waiting for its line is written now."""
        if self._handle is not None:
            self._handle.cancel()
            self._handle = None
        self._flush()


def _value_not_sent(ctx, state):
    unsent = state.get(_UNSENT_KEY)
    if unsent is None:
        unsent = state[_UNSENT_KEY] = _UnsentValues(ctx.node.title, ctx.logger)
    unsent.dropped()


def _conn_cut(text, limit, tail):
    return text if len(text) <= limit else text[:limit] + tail


def mirror_connection_outputs(ctx, primary, value, is_data):
    """Writes `value` to `primary` and to its partner (rx/out_1, status/out_2) when the block
    has both."""
    ctx.outputs[primary] = value
    pairs = ({"rx": "out_1", "out_1": "rx"} if is_data
             else {"status": "out_2", "out_2": "status"})
    partner = pairs.get(primary)
    outputs = ctx.node.outputs
    if partner is not None and primary in outputs and partner in outputs:
        ctx.outputs[partner] = value


# ----- dispatch of what the transport delivers ---------------------------------------------

def _spawn_quiet(parts, coro, name):
    """An engine task whose stop error and cancellation end it quietly; any other failure goes
    to standard error."""
    async def body():
        try:
            await coro
        except RuntimeStopped:
            pass
        except Exception as exc:
            _runtime_stderr_line("%s: %r" % (name, exc))

    if parts.scheduler.shutting_down:
        coro.close()
        return None
    return parts.scheduler.spawn(body(), name)


def _spawn_dispatch(parts, node_id, output, value):
    return _spawn_quiet(parts, dispatch_connection_output(parts, node_id, output, value),
                        "orvs-conn-out-" + str(node_id))


async def dispatch_connection_output(parts, source_id, output, value):
    parts.scheduler.ensure_not_stopped()
    node = parts.graph.node(source_id)
    if node is None:
        return
    state = parts.graph.node_state(source_id)
    aliases = _dispatch_alias_names(node, output)
    stored = dict(state.get("outputs") or {})
    changed = []
    for name in sorted(aliases):
        if name not in stored or not _link_wire_values_equal(stored[name], value):
            changed.append(name)
        stored[name] = value
    state["outputs"] = stored
    data_output = _connection_data_output(node)
    if data_output and data_output in aliases:
        state["last_rx"] = value
    parts.router.remember_link_wire_values(source_id, output, value)
    flags = node.log_outputs or {}
    for name in changed:
        if flags.get(name):
            parts.graph.logger("[%s] OUT %s = %s" % (node.title, name, _port_log_literal(value)),
                           LogCategory.USER_PORTS)
    for target, payload in parts.router.downstream_schedules(node, stored, aliases):
        try:
            parts.scheduler.schedule_reactive_chain(target, payload, False, [source_id])
        except Exception as exc:
            parts.graph.logger("[%s] dispatch error: %s" % (source_id, exc), LogCategory.CONNECTION)
    emit_connection_status_port_gui(parts, source_id, output, value)


def emit_connection_status_port_gui(parts, source_id, output, value):
    router = parts.router
    if not router.reports_port_outputs:
        return
    node = parts.graph.node(source_id)
    if node is None or normalize_block_type(node.block_type) != BLOCK_TYPE_CONNECTION:
        return
    status = connection_status_output_name(node, connection_kind_for_node(node).name)
    if not status or status not in _dispatch_alias_names(node, output):
        return
    router.report_port_output(source_id, status, value)


# ----- the transport of a block -----------------------------------------------------------

async def _disconnect_bounded(parts, clients):
    """Disconnects the transports side by side, each within the bound; failures are ignored,
    and a disconnect still running then is cancelled and left to the engine's shutdown."""
    tasks = [parts.scheduler.spawn(client.disconnect(), "orvs-disconnect") for client in clients]
    if not tasks:
        return
    done, pending = await asyncio.wait(tasks, timeout=_CONNECTION_CLOSE_BOUND_SEC)
    for task in done:
        if not task.cancelled():
            task.exception()
    for task in pending:
        task.cancel()


async def _cancel_task_bounded(task):
    if task is None or task.done():
        return
    task.cancel()
    await asyncio.wait({task}, timeout=_CONNECTION_CLOSE_BOUND_SEC)


async def reset_connection_state(parts, state):
    """Drops the block's transport: its supervision, its session and its handler."""
    task = state.pop("connection_task", None)
    await _cancel_task_bounded(task)
    client = state.pop("connection_client", None)
    if client is not None:
        await _disconnect_bounded(parts, [client])
        orvs_net.handlers.pop(client.id, None)
    for key in ("rx_queue", "last_rx", "_vorv_graph_in_snaps"):
        state.pop(key, None)


def bind_connection_handler(parts, ctx, kind, client, queue):
    node = ctx.node
    node_id, title, logger = node.id, node.title, ctx.logger
    data_port = _connection_data_output(node) or "rx"
    label, limit = kind.rx_label, kind.rx_cut

    def log(message):
        logger("[%s] %s" % (title, message), LogCategory.CONNECTION)

    if client.serves_panel:
        def incoming_log(text):
            shown = text if len(text) <= 8000 else "%s… (%d символов)" % (text[:8000], len(text))
            log("%s ← WS: %s" % (title, shown))

        async def on_row(link_id, payload):
            link = str(link_id if link_id is not None else "").strip()
            link = link or client.default_link_id or "1"
            fanout_panel_row_to_gates(parts, node_id, link, payload, False)
            shown = _conn_cut(str(payload), 4000, "…")
            output = "out_" + link
            if output in node.outputs:
                log("VORV → out_%s: %s" % (link, shown))
                _spawn_dispatch(parts, node_id, output, payload)
            else:
                log("VORV → link %s (→ gate): %s" % (link, shown))

        client.set_panel_hooks(on_row, incoming_log)

    async def on_text(text):
        queue.append(text)
        log("%s → %s: %s" % (label, data_port, _conn_cut(text, limit, "…")))
        _spawn_dispatch(parts, node_id, data_port, text)

    orvs_net.handle_event(client)(on_text)


async def connection_ensure_loop(parts, node_id, title, kind, client, reconnect_interval,
                                 status_output_name):
    """Keeps the transport connected while the block is on: a new `connect` only after the
    last one ended; status and client count polled and dispatched when they change."""
    quiet = kind.logs_own_failures
    node = parts.graph.node(node_id)
    state = parts.graph.node_state(node_id)
    has_clients = node is not None and "clients" in node.outputs
    pause = reconnect_interval
    if has_clients:
        pause = min(pause, _CLIENTS_POLL_SEC)
    elif kind.status_poll_sec is not None and status_output_name:
        pause = min(pause, kind.status_poll_sec)

    def log(message):
        parts.graph.logger("[%s] %s" % (title, message), LogCategory.CONNECTION)

    async def dispatch_status(value):
        if state.get("last_status") != value:
            state["last_status"] = value
            await dispatch_connection_output(parts, node_id, status_output_name, value)

    previous = None
    connect_task = None
    try:
        while True:
            try:
                parts.scheduler.ensure_not_stopped()
                if connect_task is None or connect_task.done():
                    if connect_task is not None and not connect_task.cancelled():
                        # retrieved in every case, logged unless the transport logs it
                        error = connect_task.exception()
                        if error is not None and not quiet:
                            log("фоновый connect() завершился с ошибкой: %s: %s%s"
                                % (type(error).__name__, error, client.failure_details()))
                    connect_task = parts.scheduler.spawn(client.connect(),
                                                 "orvs-connect-" + str(node_id))
                status = kind.status(client, node)
                if status != previous:
                    log("[conn status] connected %r -> %r (task_done=%s)%s"
                        % (previous, status, connect_task.done(), client.status_details()))
                    previous = status
                    if status_output_name:
                        await dispatch_status(1 if status else 0)
                if has_clients:
                    count = client.client_count
                    if count != state.get("_last_clients_count_out"):
                        state["_last_clients_count_out"] = count
                        await dispatch_connection_output(parts, node_id, "clients", count)
                await asyncio.sleep(pause)
            except (RuntimeStopped, asyncio.CancelledError):
                raise
            except Exception as exc:
                if not quiet:
                    log("reconnect error: %s" % (exc,))
                if previous is not False and status_output_name:
                    previous = False
                    await dispatch_status(0)
                await asyncio.sleep(reconnect_interval)
    finally:
        if connect_task is not None and not connect_task.done():
            connect_task.cancel()
            try:
                await asyncio.wait({connect_task}, timeout=_CONNECTION_CLOSE_BOUND_SEC)
            except asyncio.CancelledError:
                pass
        if connect_task is not None and connect_task.done() and not connect_task.cancelled():
            connect_task.exception()


# ----- the block step ---------------------------------------------------------------------

def _log_first_step(ctx, settings):
    kind, title = settings.kind, ctx.node.title

    def log(message):
        ctx.logger("[%s] %s" % (title, message), LogCategory.CONNECTION)

    if settings.raw_kind and settings.raw_kind != kind.name:
        log("warning: connection_type '%s' overridden to '%s' by node title"
            % (settings.raw_kind, kind.name))
    log(kind.settings_line(settings))


def _log_panel_link_ids_once(ctx, state, server):
    if state.get("_vorv_link_ids_logged"):
        return
    state["_vorv_link_ids_logged"] = True
    known = sorted(server.panel_link_ids, key=_panel_link_id_order)
    sample = ", ".join(str(link_id) for link_id in known[:_LINK_ID_SAMPLE])
    tail = " … (+%d)" % (len(known) - _LINK_ID_SAMPLE) if len(known) > _LINK_ID_SAMPLE else ""
    ctx.logger("[%s] VORV LinkID из проекта (%d): %s%s" % (ctx.node.title, len(known), sample,
                                                           tail), LogCategory.CONNECTION)


async def _switch_off(parts, ctx, state, client, status_name):
    node = ctx.node
    task = state.pop("connection_task", None)
    parts.scheduler.release_connection(node.id)
    await _cancel_task_bounded(task)
    if client.connected:
        await _disconnect_bounded(parts, [client])
    state.pop("_vorv_graph_in_snaps", None)
    if status_name:
        state["last_status"] = 0
        _spawn_dispatch(parts, node.id, status_name, 0)
    if "clients" in node.outputs:
        state["_last_clients_count_out"] = 0
        _spawn_dispatch(parts, node.id, "clients", 0)


def _transport_of(parts, ctx, state, settings, queue):
    client = state.get("connection_client")
    if client is None:
        kind = settings.kind
        client = state["connection_client"] = kind.opens(settings)
        bind_connection_handler(parts, ctx, kind, client, queue)
        line = kind.creation_line(settings, client) if kind.creation_line else None
        if line is not None:
            ctx.logger("[%s] %s" % (ctx.node.title, line), LogCategory.CONNECTION)
    return client


async def execute_connection_block(parts, ctx):
    node, state = ctx.node, ctx.state
    kind = connection_kind_for_node(node)
    settings = ConnectionSettings(node, kind)
    if not state.get("_connection_log_once"):
        state["_connection_log_once"] = True
        _log_first_step(ctx, settings)

    signature = kind.signature(settings)
    if state.get("connection_signature") != signature:
        await reset_connection_state(parts, state)
        state["connection_signature"] = signature
    queue = state.get("rx_queue")
    if queue is None:
        # only the newest waits for the step: the step keeps no more
        queue = state["rx_queue"] = collections.deque(maxlen=1)
    client = _transport_of(parts, ctx, state, settings, queue)
    if client.serves_panel:
        sync_panel_link_ids(parts, node, client)
        _log_panel_link_ids_once(ctx, state, client)

    status_name = connection_status_output_name(node, kind.name)
    switch = _connection_switch_input(node)
    switch_value = ctx.inputs.get(switch) if switch is not None else None
    on = switch_value is None or _coerce_bool(switch_value)
    if on:
        task = state.get("connection_task")
        if task is None or task.done():
            client.arm()
            task = _spawn_quiet(parts, connection_ensure_loop(
                parts, node.id, node.title, kind, client, settings.interval, status_name),
                "orvs-conn-" + str(node.id))
            state["connection_task"] = task
            if task is not None:
                parts.scheduler.hold_connection(node.id, task)
        if await kind.sends(ctx, state, client) is False:
            _value_not_sent(ctx, state)
    else:
        await _switch_off(parts, ctx, state, client, status_name)

    data_output = _connection_data_output(node)
    if data_output:
        if queue:
            newest = queue.pop()
            queue.clear()
            state["last_rx"] = newest
        mirror_connection_outputs(ctx, data_output, state.get("last_rx"), True)
    if "clients" in node.outputs:
        count = client.client_count
        ctx.outputs["clients"] = count
        if count != state.get("_last_clients_count_out"):
            state["_last_clients_count_out"] = count
            _spawn_dispatch(parts, node.id, "clients", count)
    if status_name:
        status = 1 if kind.status(client, node) else 0
        mirror_connection_outputs(ctx, status_name, status, False)
        if kind.step_line is not None:
            task = state.get("connection_task")
            ctx.logger("[%s] %s" % (node.title, kind.step_line(
                node, client, status, on, task is not None and not task.done())),
                LogCategory.CONNECTION)
        if state.get("last_status") != status:
            state["last_status"] = status
            _spawn_dispatch(parts, node.id, status_name, status)

    _store_connection_outputs(parts, ctx, state, data_output, status_name)


def _store_connection_outputs(parts, ctx, state, data_output, status_name):
    node = ctx.node
    stored = dict(state.get("outputs") or {})
    # outputs the step did not write keep what a dispatch may have stored meanwhile
    for name in ctx.peek_output_touches():
        stored[name] = ctx.outputs.get(name)
    last_rx = state.get("last_rx")
    if data_output and last_rx is not None:
        for name in _dispatch_alias_names(node, data_output):
            stored[name] = last_rx
            ctx.outputs[name] = last_rx
    state["outputs"] = stored
    if data_output:
        value = stored.get(data_output)
        parts.router.remember_link_wire_values(node.id, data_output,
                                          value if value is not None else last_rx, False)
    if status_name:
        parts.router.remember_link_wire_values(node.id, status_name, stored.get(status_name), False)


# ----- shutdown ---------------------------------------------------------------------------

async def shutdown_connections(parts):
    """Disconnects every transport the engine built (block transports and infrared lines, with
    their tasks), side by side and each bounded, then drops the run's handler entries and UDP
    port hubs."""
    clients, tasks = [], []
    for state in list(parts.graph.node_states.values()):
        unsent = state.pop(_UNSENT_KEY, None)
        if unsent is not None:
            unsent.close()
        client = state.get("connection_client")
        if client is None:
            client = state.get("ir_orvic_client")
        if client is not None:
            clients.append(client)
        for key in ("connection_task", "ir_orvic_connect_task"):
            task = state.get(key)
            if task is not None and not task.done():
                task.cancel()
                tasks.append(task)
    tasks.extend(task for task in list(parts.scheduler.connection_tasks.values())
                 if not task.done())
    await _disconnect_bounded(parts, clients)
    if tasks:
        await asyncio.wait(set(tasks), timeout=_CONNECTION_CLOSE_BOUND_SEC)
    for client in clients:
        orvs_net.handlers.pop(client.id, None)
    orvs_net.clear_run_registrations(asyncio.get_running_loop())


register_connection_kind(CONNECTION_KIND_ANY, execute_connection_block)
register_shutdown_hook(shutdown_connections)
