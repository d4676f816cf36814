"""Connection blocks in a running graph: the block's kind and settings, its transport (built,
rebuilt when the settings change, kept connected by a supervision task while the block is on),
what it sends, and the received data, link status and client count that it dispatches into the
graph as soon as they change.

Every task started here is one of the engine's (`runtime._spawn`), so that it stays referenced
until it ends and the shutdown cancels and awaits what is left. The shutdown hook disconnects
every transport the engine built, side by side and each within a bounded time, then drops the
run's handler entries and UDP port hubs.
"""
from __future__ import annotations

import asyncio
import collections
import hashlib
import hmac
import math
import os

from orvs_app.blocks.orv_v_bridge import node_panel_id, orv_v_listen_port
from orvs_app.blocks.types import BLOCK_TYPE_CONNECTION, normalize_block_type
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_extensions import (
    CONNECTION_KIND_ANY,
    RuntimeStopped,
    connection_kind_key,
    register_connection_kind,
    register_shutdown_hook,
)
from orvs_app.core.runtime_values import (
    _coerce_bool,
    _coerce_number,
    _link_wire_values_equal,
    _port_log_literal,
    _runtime_stderr_line,
)
from orvs_app.core.runtime_wire_cache import _connection_data_output, _dispatch_alias_names
from orvs_app.io import orvs_net
from orvs_app.models.text import text_form

CONNECTION_KINDS = ("tcp", "tcp_server", "udp", "websocket", "websocket_server",
                    "vorv_websocket_server", "ssh", "com")
CONNECTION_SERVER_KINDS = ("tcp_server", "websocket_server", "vorv_websocket_server")
_RECONNECT_QUIET_CLIENT_TYPES = frozenset(("ssh", "tcp", "websocket"))
_PANEL_SERVER_KIND = "vorv_websocket_server"
_CONNECTION_DEFAULT_PORTS = {"ssh": 22, "websocket": 8765, "websocket_server": 8765,
                             _PANEL_SERVER_KIND: 8765}
_CONNECTION_MIN_INTERVAL_SEC = 0.2
_CLIENTS_POLL_SEC = 0.25
_TCP_STATUS_POLL_SEC = 0.5
# A disconnect, or a cancelled task, that takes longer is left behind so that a run still ends
# promptly when a peer hangs.
_CONNECTION_CLOSE_BOUND_SEC = 2.0
_LINK_ID_SAMPLE = 40
# The signature keeps a keyed digest of the SSH password, never the password itself.
_SIGNATURE_KEY = os.urandom(16)


def _connection_title_hint(title):
    text = (title or "").lower()
    if "vorv" in text and "websocket" in text:
        return _PANEL_SERVER_KIND
    if "websocket_server" in text or ("websocket" in text and "server" in text):
        return "websocket_server"
    if "tcp_server" in text.replace(" ", "_") or ("tcp" in text and "server" in text):
        return "tcp_server"
    if "websocket" in text or "ws" in text:
        return "websocket"
    for mark in ("ssh", "udp", "com", "tcp"):
        if mark in text:
            return mark
    return None


def connection_type_for_node(node):
    """The kind a connection block runs as: its `connection_type`, corrected by its title."""
    raw = connection_kind_key((node.params or {}).get("connection_type", ""))
    hint = _connection_title_hint(node.title)
    if raw in CONNECTION_KINDS:
        if hint is None or hint == raw:
            return raw
        if raw in CONNECTION_SERVER_KINDS and hint in ("tcp", "udp", "websocket"):
            return raw
        return hint
    return hint or "tcp"


def connection_status_output_name(node, conn_type=None):
    """The status output of a connection block, "" when it has none."""
    kind = conn_type
    if kind is None:
        kind = connection_kind_key((node.params or {}).get("connection_type", ""))
    outputs = node.outputs
    if kind == _PANEL_SERVER_KIND:
        return "status" if "status" in outputs else ""
    if "status" in outputs:
        return "status"
    if "out_2" in outputs:
        return "out_2"
    return ""


def _connection_switch_input(node):
    inputs = node.inputs
    for name in ("connect", "enable", "in_2"):
        if name in inputs:
            return name
    return inputs[1] if len(inputs) > 1 else None


def _connection_transmit_input(node):
    inputs = node.inputs
    for name in ("tx", "in_1"):
        if name in inputs:
            return name
    return inputs[0] if inputs else None


def _panel_in_port_order(name):
    rest = name[3:]
    if rest.isascii() and rest.isdigit():
        return (0, int(rest), name)
    return (1, 0, name)


def _panel_link_id_order(link_id):
    text = str(link_id)
    if text.isascii() and text.isdigit():
        return (int(text), "")
    return (1000000000, text)


def _conn_cut(text, limit, tail):
    return text if len(text) <= limit else text[:limit] + tail


# ----- settings ----------------------------------------------------------------------------

def _conn_param_text(params, key, default=""):
    value = params.get(key)
    text = "" if value is None else text_form(value).strip()
    return text if text else default


def _conn_param_number(params, key, default):
    value = _coerce_number(params.get(key), default)
    return value if math.isfinite(value) else default


def _conn_param_first(params, keys, default=""):
    """The text of the first of `keys` that the block has."""
    for key in keys:
        if key in params:
            return _conn_param_text(params, key, default)
    return default


class ConnectionSettings:
    """What one step of a connection block reads of its parameters."""

    __slots__ = ("kind", "raw_kind", "address", "port", "local_port", "login", "password",
                 "uri", "default_link_id", "com_port", "baud_rate", "data_bits", "parity",
                 "stop_bits", "interval", "watch", "panel_id")

    def __init__(self, node, kind):
        params = node.params or {}
        self.kind = kind
        self.raw_kind = connection_kind_key(params.get("connection_type", ""))
        self.address = _conn_param_text(params, "address", "127.0.0.1")
        if kind == _PANEL_SERVER_KIND:
            self.panel_id = node_panel_id(node)
            self.port = orv_v_listen_port(self.panel_id)
        else:
            self.panel_id = None
            default_port = _CONNECTION_DEFAULT_PORTS.get(kind, 502)
            self.port = int(_conn_param_number(params, "port", default_port))
        self.interval = max(_conn_param_number(params, "interval", 5.0),
                            _CONNECTION_MIN_INTERVAL_SEC)
        keepalive = _conn_param_number(params, "keepalive", 5.0)
        self.watch = orvs_net.TransportWatchOptions.from_values(
            keepalive, _conn_param_number(params, "read_timeout", keepalive),
            _conn_param_number(params, "idle_timeout", 0.0))
        self.local_port = int(_conn_param_number(params, "local_port",
                                            self.port if kind == "udp" else 0))
        self.login = _conn_param_first(params, ("login", "ssh_user"))
        self.password = _conn_param_first(params, ("password", "ssh_password"))
        self.uri = _conn_param_text(params, "uri")
        self.com_port = _conn_param_first(params, ("com_port", "port"), "com1") or "com1"
        self.baud_rate = int(_conn_param_number(params, "baud_rate", 115200))
        self.data_bits = int(_conn_param_number(params, "data_bits", 8))
        self.parity = _conn_param_text(params, "parity", "N")
        self.stop_bits = _conn_param_text(params, "stop_bits", "1")
        self.default_link_id = _conn_param_text(params, "default_link_id", "1")

    def signature(self):
        if self.kind == "com":
            return ("com", self.com_port, self.baud_rate, self.data_bits, self.parity,
                    self.stop_bits, self.interval)
        secret = ""
        if self.password:
            secret = hmac.new(_SIGNATURE_KEY, self.password.encode("utf-8"),
                              hashlib.sha256).hexdigest()
        signature = (self.kind, self.address, self.port, self.interval, self.local_port,
                     self.login, secret, self.uri, self.watch.keepalive_sec,
                     self.watch.read_timeout_sec, self.watch.idle_timeout_sec)
        if self.kind == _PANEL_SERVER_KIND:
            signature += (self.default_link_id,)
        return signature


def ssh_credentials_ok(node):
    params = node.params or {}
    return bool(_conn_param_first(params, ("login", "ssh_user"))
                and _conn_param_first(params, ("password", "ssh_password")))


def build_connection_client(kind, address, port, local_port, login, password, uri,
                            default_link_id, com_port, baud_rate, data_bits, parity, stop_bits,
                            reconnect_interval, watch):
    net = orvs_net
    if kind == "com":
        return net.SerialClient(com_port, baud_rate=baud_rate, data_bits=data_bits,
                                parity=parity, stop_bits=stop_bits,
                                reconnect_interval=reconnect_interval)
    if kind == "udp":
        return net.UDPClient(address, port, local_port=local_port)
    if kind == _PANEL_SERVER_KIND:
        return net.VorvWebSocketServer(address, port, default_link_id or "1",
                                       transport_watch=watch)
    if kind == "websocket_server":
        return net.WebSocketServer(address, port, transport_watch=watch)
    if kind == "tcp_server":
        return net.TCPServer(address, port, transport_watch=watch,
                             reconnect_interval=reconnect_interval)
    if kind == "websocket":
        return net.WebSocketConnection(uri or "ws://%s:%s" % (address, port),
                                       transport_watch=watch)
    if kind == "ssh":
        return net.SSHClient(address, port, username=login, password=password,
                             transport_watch=watch)
    return net.TCPClient(address, port, transport_watch=watch,
                         reconnect_interval=reconnect_interval)


# ----- what the engine reads of a transport ------------------------------------------------

def transport_connected(client):
    """`connection_alive` where the transport has it (its failure falls back), else
    `connected`."""
    try:
        return bool(client.connection_alive)
    except Exception:
        return bool(getattr(client, "connected", False))


def arm_connection_client(client):
    """Clears the stop flag of a transport before it is connected again."""
    if hasattr(client, "running"):
        client.running = True
    if getattr(client, "_stopped", False):
        client._stopped = False


def connection_clients_count(kind, client):
    if kind == "tcp_server":
        clients = getattr(client, "_clients", None)
    elif kind in ("websocket_server", _PANEL_SERVER_KIND):
        clients = getattr(client, "clients", None)
    else:
        return 0
    try:
        return len(clients) if clients is not None else 0
    except Exception:
        return 0


def connection_status_signal(kind, client, node=None):
    if kind == "ssh":
        if node is None or not ssh_credentials_ok(node):
            return False
        return _ssh_ready(client)
    if kind in ("tcp", "tcp_server"):
        try:
            return bool(client.session_connected)
        except Exception:
            return bool(getattr(client, "connected", False))
    return transport_connected(client)


async def send_connection_payload(client, kind, payload):
    if isinstance(payload, (list, tuple)):
        await client.send(*payload)
    else:
        await client.send(payload)


# ----- output values ----------------------------------------------------------------------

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


def _spawn_quiet(runtime, coro, name):
    """An engine task whose stop error and cancellation end it quietly; any other failure goes
    to standard error."""
    async def body():
        try:
            await coro
        except RuntimeStopped:
            pass
        except Exception as exc:
            _runtime_stderr_line("%s: %r" % (name, exc))

    if runtime._shutting_down:
        coro.close()
        return None
    return runtime._spawn(body(), name)


def _spawn_dispatch(runtime, node_id, output, value):
    return _spawn_quiet(runtime, dispatch_connection_output(runtime, node_id, output, value),
                        "orvs-conn-out-" + str(node_id))


async def dispatch_connection_output(runtime, source_id, output, value):
    runtime._ensure_not_stopped()
    node = runtime._nodes.get(source_id)
    if node is None:
        return
    state = runtime._state(source_id)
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
    runtime._remember_link_wire_values(source_id, output, value)
    flags = node.log_outputs or {}
    for name in changed:
        if flags.get(name):
            runtime.logger("[%s] OUT %s = %s" % (node.title, name, _port_log_literal(value)),
                           LogCategory.USER_PORTS)
    for target, payload in runtime._iter_downstream_schedules(node, stored, aliases):
        try:
            runtime._schedule_reactive_chain(target, payload, False, [source_id])
        except Exception as exc:
            runtime.logger("[%s] dispatch error: %s" % (source_id, exc), LogCategory.CONNECTION)
    emit_connection_status_port_gui(runtime, source_id, output, value)


def emit_connection_status_port_gui(runtime, source_id, output, value):
    callback = runtime.on_port_output_updated
    if callback is None:
        return
    node = runtime._nodes.get(source_id)
    if node is None or normalize_block_type(node.block_type) != BLOCK_TYPE_CONNECTION:
        return
    status = connection_status_output_name(node, connection_type_for_node(node))
    if not status or status not in _dispatch_alias_names(node, output):
        return
    try:
        callback(source_id, status, value)
    except Exception as exc:
        _runtime_stderr_line("on_port_output_updated(%r, %r): %r" % (source_id, status, exc))


# ----- the transport of a block -----------------------------------------------------------

async def _disconnect_bounded(runtime, clients):
    """Disconnects the transports side by side, each within the bound; failures are ignored,
    and a disconnect still running then is cancelled and left to the engine's shutdown."""
    tasks = [runtime._spawn(client.disconnect(), "orvs-disconnect") for client in clients]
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


async def reset_connection_state(runtime, state):
    """Drops the block's transport: its supervision, its session and its handler."""
    task = state.pop("connection_task", None)
    await _cancel_task_bounded(task)
    client = state.pop("connection_client", None)
    if client is not None:
        await _disconnect_bounded(runtime, [client])
        orvs_net.handlers.pop(client.id, None)
    for key in ("rx_queue", "last_rx", "_vorv_graph_in_snaps"):
        state.pop(key, None)


def bind_connection_handler(runtime, ctx, client, queue):
    node = ctx.node
    node_id, title, logger = node.id, node.title, ctx.logger
    data_port = _connection_data_output(node) or "rx"
    panel = isinstance(client, orvs_net.VorvWebSocketServer)
    label, limit = ("VORV", 4000) if panel else ("RX", 200)

    def log(message):
        logger("[%s] %s" % (title, message), LogCategory.CONNECTION)

    if panel:
        def incoming_log(text):
            shown = text if len(text) <= 8000 else "%s… (%d символов)" % (text[:8000], len(text))
            log("%s ← WS: %s" % (title, shown))

        async def on_row(link_id, payload):
            link = str(link_id if link_id is not None else "").strip()
            link = link or client.default_link_id or "1"
            runtime._fanout_orv_v_link_to_gates(node_id, link, payload, False)
            shown = _conn_cut(str(payload), 4000, "…")
            output = "out_" + link
            if output in node.outputs:
                log("VORV → out_%s: %s" % (link, shown))
                _spawn_dispatch(runtime, node_id, output, payload)
            else:
                log("VORV → link %s (→ gate): %s" % (link, shown))

        client._orvs_vorv_ws_incoming_log = incoming_log
        client._orvs_vorv_on_row = on_row

    async def on_text(text):
        queue.append(text)
        log("%s → %s: %s" % (label, data_port, _conn_cut(text, limit, "…")))
        _spawn_dispatch(runtime, node_id, data_port, text)

    orvs_net.handle_event(client)(on_text)


async def connection_ensure_loop(runtime, node_id, title, kind, client, reconnect_interval,
                                 status_output_name):
    """Keeps the transport connected while the block is on: a new `connect` only after the
    last one ended; status and client count polled and dispatched when they change."""
    quiet = kind in _RECONNECT_QUIET_CLIENT_TYPES
    node = runtime._nodes.get(node_id)
    state = runtime._state(node_id)
    has_clients = node is not None and "clients" in node.outputs
    pause = reconnect_interval
    if has_clients:
        pause = min(pause, _CLIENTS_POLL_SEC)
    elif kind in ("tcp", "tcp_server") and status_output_name:
        pause = min(pause, _TCP_STATUS_POLL_SEC)

    def log(message):
        runtime.logger("[%s] %s" % (title, message), LogCategory.CONNECTION)

    async def dispatch_status(value):
        if state.get("last_status") != value:
            state["last_status"] = value
            await dispatch_connection_output(runtime, node_id, status_output_name, value)

    previous = None
    connect_task = None
    try:
        while True:
            try:
                runtime._ensure_not_stopped()
                if connect_task is None or connect_task.done():
                    if connect_task is not None and not quiet and not connect_task.cancelled():
                        error = connect_task.exception()
                        if error is not None:
                            log("фоновый connect() завершился с ошибкой: %s: %s%s"
                                % (type(error).__name__, error, _ssh_extra(client)))
                    connect_task = runtime._spawn(client.connect(),
                                                  "orvs-connect-" + str(node_id))
                status = connection_status_signal(kind, client, node)
                if status != previous:
                    log("[conn status] connected %r -> %r (task_done=%s)%s%s"
                        % (previous, status, connect_task.done(), _ssh_extra(client, True),
                           _ws_extra(kind, client)))
                    previous = status
                    if status_output_name:
                        await dispatch_status(1 if status else 0)
                if has_clients:
                    count = connection_clients_count(kind, client)
                    if count != state.get("_last_clients_count_out"):
                        state["_last_clients_count_out"] = count
                        await dispatch_connection_output(runtime, node_id, "clients", count)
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


def _ssh_extra(client, phase_only=False):
    """" ssh_phase=… last_error=…" for a transport with an SSH phase (or, outside the status
    line, with a last error)."""
    phase = getattr(client, "ssh_phase", None)
    error = getattr(client, "last_error", None)
    if phase is None and (phase_only or error is None):
        return ""
    return " ssh_phase=%r last_error=%r" % (phase, error)


def _ws_extra(kind, client):
    if kind not in ("websocket", "websocket_server", _PANEL_SERVER_KIND):
        return ""
    return " last_error=%r last_connect_error=%r" % (
        getattr(client, "last_error", None), getattr(client, "last_connect_error", None))


# ----- the block step ---------------------------------------------------------------------

def _log_first_step(ctx, settings):
    kind, title = settings.kind, ctx.node.title

    def log(message):
        ctx.logger("[%s] %s" % (title, message), LogCategory.CONNECTION)

    if settings.raw_kind and settings.raw_kind != kind:
        log("warning: connection_type '%s' overridden to '%s' by node title"
            % (settings.raw_kind, kind))
    if kind == "com":
        log("connection_type=com, device=%r, baud_rate=%s, data_bits=%s, parity=%r, "
            "stop_bits=%r, reconnect=%ss"
            % (orvs_net.resolve_linux_com_device(settings.com_port), settings.baud_rate,
               settings.data_bits, settings.parity, settings.stop_bits, settings.interval))
    else:
        log("connection_type=%s, address=%s, port=%s, local_port=%s, reconnect=%ss, "
            "keepalive=%ss, read_timeout=%ss"
            % (kind, settings.address, settings.port, settings.local_port, settings.interval,
               settings.watch.keepalive_sec, settings.watch.read_timeout_sec))


def _log_creation(ctx, settings, client):
    kind, s = settings.kind, settings
    if kind == "com":
        line = "COM: %r (baud=%s, %s%s%s)" % (client.device, s.baud_rate, s.data_bits,
                                             s.parity, s.stop_bits)
    elif kind == "websocket":
        line = "WebSocket: клиент к %r (address=%r, port=%s)" % (client.uri, s.address, s.port)
    elif kind == "websocket_server":
        line = ("WebSocket Server: слушаем ws://%s:%s/ (tx → broadcast всем клиентам)"
                % (s.address, s.port))
    elif kind == "tcp_server":
        line = "TCP Server: слушаем %s:%s (tx → broadcast всем клиентам)" % (s.address, s.port)
    elif kind == _PANEL_SERVER_KIND:
        line = ("VORV WebSocket Server: ws://127.0.0.1:%s/ (panel_id=%r → порт %s; bind "
                "address=%r; vorv_api_v1, default_link_id=%r; enable/in_* → WS, входящие "
                "updates → out_<LinkID>, выход clients)"
                % (s.port, s.panel_id, s.port, s.address, s.default_link_id))
    else:
        return
    ctx.logger("[%s] %s" % (ctx.node.title, line), LogCategory.CONNECTION)


def _log_panel_link_ids_once(ctx, state, server):
    if state.get("_vorv_link_ids_logged"):
        return
    state["_vorv_link_ids_logged"] = True
    known = sorted(server._graph_in_link_ids, key=_panel_link_id_order)
    sample = ", ".join(str(link_id) for link_id in known[:_LINK_ID_SAMPLE])
    tail = " … (+%d)" % (len(known) - _LINK_ID_SAMPLE) if len(known) > _LINK_ID_SAMPLE else ""
    ctx.logger("[%s] VORV LinkID из проекта (%d): %s%s" % (ctx.node.title, len(known), sample,
                                                           tail), LogCategory.CONNECTION)


async def _switch_off(runtime, ctx, state, client, status_name):
    node = ctx.node
    task = state.pop("connection_task", None)
    runtime._connection_tasks.pop(node.id, None)
    await _cancel_task_bounded(task)
    if getattr(client, "connected", False):
        await _disconnect_bounded(runtime, [client])
    state.pop("_vorv_graph_in_snaps", None)
    if status_name:
        state["last_status"] = 0
        _spawn_dispatch(runtime, node.id, status_name, 0)
    if "clients" in node.outputs:
        state["_last_clients_count_out"] = 0
        _spawn_dispatch(runtime, node.id, "clients", 0)


async def _broadcast_panel_inputs(ctx, state, server):
    snaps = state.setdefault("_vorv_graph_in_snaps", {})
    ports = sorted((name for name in ctx.node.inputs if name.startswith("in_")),
                   key=_panel_in_port_order)
    for port in ports:
        value = ctx.inputs.get(port)
        if value is None:
            continue
        snap = server.snapshot_graph_input(value)
        if snaps.get(port) == snap:
            continue
        snaps[port] = snap
        await server.broadcast_graph_in_port(port, value)


async def execute_connection_block(runtime, ctx):
    node, state = ctx.node, ctx.state
    kind = connection_type_for_node(node)
    settings = ConnectionSettings(node, kind)
    if not state.get("_connection_log_once"):
        state["_connection_log_once"] = True
        _log_first_step(ctx, settings)

    signature = settings.signature()
    if state.get("connection_signature") != signature:
        await reset_connection_state(runtime, state)
        state["connection_signature"] = signature
    queue = state.get("rx_queue")
    if queue is None:
        # only the newest waits for the step: the step keeps no more
        queue = state["rx_queue"] = collections.deque(maxlen=1)
    client = state.get("connection_client")
    if client is None:
        client = build_connection_client(
            kind, settings.address, settings.port, settings.local_port, settings.login or None,
            settings.password or None, settings.uri, settings.default_link_id,
            settings.com_port, settings.baud_rate, settings.data_bits, settings.parity,
            settings.stop_bits, settings.interval, settings.watch)
        state["connection_client"] = client
        bind_connection_handler(runtime, ctx, client, queue)
        _log_creation(ctx, settings, client)
    panel = client if isinstance(client, orvs_net.VorvWebSocketServer) else None
    if panel is not None:
        runtime._orv_v_sync_virtual_link_ids(node, panel)
        _log_panel_link_ids_once(ctx, state, panel)

    status_name = connection_status_output_name(node, kind)
    switch = _connection_switch_input(node)
    switch_value = ctx.inputs.get(switch) if switch is not None else None
    on = switch_value is None or _coerce_bool(switch_value)
    if on:
        task = state.get("connection_task")
        if task is None or task.done():
            arm_connection_client(client)
            task = _spawn_quiet(runtime, connection_ensure_loop(
                runtime, node.id, node.title, kind, client, settings.interval, status_name),
                "orvs-conn-" + str(node.id))
            state["connection_task"] = task
            if task is not None:
                runtime._connection_tasks[node.id] = task
        if panel is not None:
            await _broadcast_panel_inputs(ctx, state, panel)
        else:
            tx = _connection_transmit_input(node)
            payload = ctx.inputs.get(tx) if tx is not None else None
            if payload is not None and tx in (state.get("_direct_input_ports") or ()):
                await send_connection_payload(client, kind, payload)
    else:
        await _switch_off(runtime, ctx, state, client, status_name)

    data_output = _connection_data_output(node)
    if data_output:
        if queue:
            newest = queue.pop()
            queue.clear()
            state["last_rx"] = newest
        mirror_connection_outputs(ctx, data_output, state.get("last_rx"), True)
    if "clients" in node.outputs:
        count = connection_clients_count(kind, client)
        ctx.outputs["clients"] = count
        if count != state.get("_last_clients_count_out"):
            state["_last_clients_count_out"] = count
            _spawn_dispatch(runtime, node.id, "clients", count)
    if status_name:
        status = 1 if connection_status_signal(kind, client, node) else 0
        mirror_connection_outputs(ctx, status_name, status, False)
        if kind == "ssh":
            ctx.logger(
                "[%s] [SSH status] login_ready=%s creds_ok=%s (connected=%s) status_out=%s "
                "enabled=%s ensure_loop_alive=%s ssh_phase=%r last_error=%r"
                % (node.title, _ssh_ready(client), ssh_credentials_ok(node),
                   bool(getattr(client, "connected", False)), status, on,
                   _task_alive(state.get("connection_task")),
                   getattr(client, "ssh_phase", "?"), getattr(client, "last_error", None)),
                LogCategory.CONNECTION)
        if state.get("last_status") != status:
            state["last_status"] = status
            _spawn_dispatch(runtime, node.id, status_name, status)

    _store_connection_outputs(runtime, ctx, state, data_output, status_name)


def _ssh_ready(client):
    try:
        return bool(client.ssh_ready_for_status)
    except Exception:
        return False


def _task_alive(task):
    return task is not None and not task.done()


def _store_connection_outputs(runtime, ctx, state, data_output, status_name):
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
        runtime._remember_link_wire_values(node.id, data_output,
                                           value if value is not None else last_rx, False)
    if status_name:
        runtime._remember_link_wire_values(node.id, status_name, stored.get(status_name), False)


# ----- shutdown ---------------------------------------------------------------------------

async def shutdown_connections(runtime):
    """Disconnects every transport the engine built (block transports and infrared lines, with
    their tasks), side by side and each bounded, then drops the run's handler entries and UDP
    port hubs."""
    clients, tasks = [], []
    for state in list(runtime._node_state.values()):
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
    tasks.extend(task for task in runtime._connection_tasks.values() if not task.done())
    await _disconnect_bounded(runtime, clients)
    if tasks:
        await asyncio.wait(set(tasks), timeout=_CONNECTION_CLOSE_BOUND_SEC)
    for client in clients:
        orvs_net.handlers.pop(client.id, None)
    orvs_net.clear_run_registrations(asyncio.get_running_loop())


for _kind in CONNECTION_KINDS + (CONNECTION_KIND_ANY,):
    register_connection_kind(_kind, execute_connection_block)
register_shutdown_hook(shutdown_connections)
