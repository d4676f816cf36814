"""The kinds of connection blocks: one row of `CONNECTION_KINDS` per kind.

A row says what the kind opens (its transport, built from the block's settings), how it sends and
how its supervision polls, what its status is, which titles hint at it, what settings its
transport is rebuilt on, the lines it writes and the library template that makes its blocks. The
engine's side of connection blocks (runtime_connections) reads a kind only through its row and a
transport only through the contract of `orvs_net.BaseConnection`.

Adding a kind: a transport class on `BaseConnection` in the connection layer, its row here, its
library template and its help page.
"""
from __future__ import annotations

import hashlib
import hmac
import math
import os

from orvs_app.blocks.orv_v_bridge import node_panel_id, orv_v_listen_port
from orvs_app.core.runtime_values import _coerce_number
from orvs_app.io import orvs_net
from orvs_app.models.text import text_form

DEFAULT_CONNECTION_PORT = 502
_MIN_INTERVAL_SEC = 0.2
_STATUS_OUTPUTS = ("status", "out_2")
# The signature keeps a keyed digest of the SSH password, never the password itself.
_SIGNATURE_KEY = os.urandom(16)


def kind_key(kind):
    """The name a block's `connection_type` gives: its text, trimmed, in lower case."""
    return str(kind if kind is not None else "").strip().lower()


# ----- settings ----------------------------------------------------------------------------

def param_text(params, key, default=""):
    value = params.get(key)
    text = "" if value is None else text_form(value).strip()
    return text if text else default


def param_number(params, key, default):
    value = _coerce_number(params.get(key), default)
    return value if math.isfinite(value) else default


def param_first(params, keys, default=""):
    """The text of the first of `keys` that the block has."""
    for key in keys:
        if key in params:
            return param_text(params, key, default)
    return default


def ssh_credentials_ok(node):
    params = node.params or {}
    return bool(param_first(params, ("login", "ssh_user"))
                and param_first(params, ("password", "ssh_password")))


class ConnectionSettings:
    """What one step of a connection block reads of its parameters, for its kind."""

    __slots__ = ("kind", "raw_kind", "address", "port", "local_port", "login", "password",
                 "uri", "default_link_id", "com_port", "baud_rate", "data_bits", "parity",
                 "stop_bits", "interval", "watch", "panel_id")

    def __init__(self, node, kind):
        params = node.params or {}
        self.kind = kind
        self.raw_kind = kind_key(params.get("connection_type", ""))
        self.address = param_text(params, "address", "127.0.0.1")
        self.panel_id = None
        if kind.listens_on_panel_port:
            self.panel_id = node_panel_id(node)
            self.port = orv_v_listen_port(self.panel_id)
        else:
            self.port = int(param_number(params, "port", kind.default_port))
        self.interval = max(param_number(params, "interval", 5.0), _MIN_INTERVAL_SEC)
        keepalive = param_number(params, "keepalive", 5.0)
        self.watch = orvs_net.TransportWatchOptions.from_values(
            keepalive, param_number(params, "read_timeout", keepalive),
            param_number(params, "idle_timeout", 0.0))
        self.local_port = int(param_number(params, "local_port",
                                           self.port if kind.local_port_is_port else 0))
        self.login = param_first(params, ("login", "ssh_user"))
        self.password = param_first(params, ("password", "ssh_password"))
        self.uri = param_text(params, "uri")
        self.com_port = param_first(params, ("com_port", "port"), "com1") or "com1"
        self.baud_rate = int(param_number(params, "baud_rate", 115200))
        self.data_bits = int(param_number(params, "data_bits", 8))
        self.parity = param_text(params, "parity", "N")
        self.stop_bits = param_text(params, "stop_bits", "1")
        self.default_link_id = param_text(params, "default_link_id", "1")

    def password_digest(self):
        if not self.password:
            return ""
        return hmac.new(_SIGNATURE_KEY, self.password.encode("utf-8"),
                        hashlib.sha256).hexdigest()


# ----- what rows share ---------------------------------------------------------------------

def network_signature(s):
    return (s.kind.name, s.address, s.port, s.interval, s.local_port, s.login,
            s.password_digest(), s.uri, s.watch.keepalive_sec, s.watch.read_timeout_sec,
            s.watch.idle_timeout_sec)


def network_settings_line(s):
    return ("connection_type=%s, address=%s, port=%s, local_port=%s, reconnect=%ss, "
            "keepalive=%ss, read_timeout=%ss"
            % (s.kind.name, s.address, s.port, s.local_port, s.interval, s.watch.keepalive_sec,
               s.watch.read_timeout_sec))


def status_of_transport(client, node):
    return client.status_up


async def send_transmit_value(ctx, state, client):
    """Sends the block's transmit input ("tx", else "in_1", else its first input) when its
    value arrived with this step: a list or tuple as its items in one send. False when there
    was a value to send but the transport is not up, so that it was not sent."""
    inputs = ctx.node.inputs
    tx = next((name for name in ("tx", "in_1") if name in inputs), inputs[0] if inputs else None)
    payload = ctx.inputs.get(tx) if tx is not None else None
    if payload is None or tx not in (state.get("_direct_input_ports") or ()):
        return None
    if not client.can_send:
        return False
    if isinstance(payload, (list, tuple)):
        await client.send(*payload)
    else:
        await client.send(payload)


def _panel_in_port_order(name):
    rest = name[3:]
    if rest.isascii() and rest.isdigit():
        return (0, int(rest), name)
    return (1, 0, name)


async def broadcast_panel_inputs(ctx, state, server):
    """Sends each `in_N` input, in the order of N, whose value differs from what the panels
    were sent last."""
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


class ConnectionKind:
    """One kind of connection block; see the module's text for what its fields mean."""

    __slots__ = ("name", "template", "title_hint", "opens", "default_port", "server",
                 "yields_to_server", "listens_on_panel_port", "local_port_is_port",
                 "signature", "settings_line", "creation_line", "status", "status_poll_sec",
                 "logs_own_failures", "status_outputs", "rx_label", "rx_cut", "step_line",
                 "sends")

    def __init__(self, name, template, title_hint, opens, *, default_port=DEFAULT_CONNECTION_PORT,
                 server=False, yields_to_server=False, listens_on_panel_port=False,
                 local_port_is_port=False, signature=network_signature,
                 settings_line=network_settings_line, creation_line=None,
                 status=status_of_transport, status_poll_sec=None, logs_own_failures=False,
                 status_outputs=_STATUS_OUTPUTS, rx_label="RX", rx_cut=200, step_line=None,
                 sends=send_transmit_value):
        self.name = name
        # the library template that makes blocks of this kind
        self.template = template
        # fn(title in lower case): whether a block's title points at this kind
        self.title_hint = title_hint
        # fn(settings): the block's transport
        self.opens = opens
        self.default_port = default_port
        self.server = server
        # a server kind named by the block wins over this kind's title hint
        self.yields_to_server = yields_to_server
        self.listens_on_panel_port = listens_on_panel_port
        self.local_port_is_port = local_port_is_port
        # fn(settings): what the transport is rebuilt on when it changes
        self.signature = signature
        # fn(settings): the block's settings line, written at its first step
        self.settings_line = settings_line
        # fn(settings, transport): the line written when the transport is built, or None
        self.creation_line = creation_line
        # fn(transport, node): the block's status
        self.status = status
        # the longest pause between two status polls of a block with a status output
        self.status_poll_sec = status_poll_sec
        # the transport logs its failed connects itself: supervision writes no line of them
        self.logs_own_failures = logs_own_failures
        # the outputs that may carry the status, the first the block has
        self.status_outputs = status_outputs
        # how the received-data line names and cuts what came in
        self.rx_label = rx_label
        self.rx_cut = rx_cut
        # fn(node, transport, status, on, supervised): a line written at every step, or None
        self.step_line = step_line
        # async fn(ctx, state, transport): what a step of a switched-on block sends; false when
        # a value was not sent because the transport is not up
        self.sends = sends


# ----- the kinds ---------------------------------------------------------------------------

def _ssh_step_line(node, client, status, on, supervised):
    return ("[SSH status] login_ready=%s creds_ok=%s (connected=%s) status_out=%s enabled=%s "
            "ensure_loop_alive=%s ssh_phase=%r last_error=%r"
            % (client.ssh_ready_for_status, ssh_credentials_ok(node), bool(client.connected),
               status, on, supervised, client.ssh_phase, client.last_error))


def _com_signature(s):
    return ("com", s.com_port, s.baud_rate, s.data_bits, s.parity, s.stop_bits, s.interval)


def _com_settings_line(s):
    return ("connection_type=com, device=%r, baud_rate=%s, data_bits=%s, parity=%r, "
            "stop_bits=%r, reconnect=%ss"
            % (orvs_net.resolve_linux_com_device(s.com_port), s.baud_rate, s.data_bits,
               s.parity, s.stop_bits, s.interval))


def _panel_creation_line(s, client):
    return ("VORV WebSocket Server: ws://127.0.0.1:%s/ (panel_id=%r → порт %s; bind address=%r; "
            "vorv_api_v1, default_link_id=%r; enable/in_* → WS, входящие updates → out_<LinkID>, "
            "выход clients)" % (s.port, s.panel_id, s.port, s.address, s.default_link_id))


CONNECTION_KINDS = (
    # in the order their title hints are tried
    ConnectionKind(
        "vorv_websocket_server", "ORV_V", lambda t: "vorv" in t and "websocket" in t,
        lambda s: orvs_net.VorvWebSocketServer(s.address, s.port, s.default_link_id or "1",
                                               transport_watch=s.watch),
        default_port=8765, server=True, listens_on_panel_port=True,
        signature=lambda s: network_signature(s) + (s.default_link_id,),
        creation_line=_panel_creation_line, status_outputs=("status",), rx_label="VORV",
        rx_cut=4000, sends=broadcast_panel_inputs),
    ConnectionKind(
        "websocket_server", "WebSocket_Server",
        lambda t: "websocket_server" in t or ("websocket" in t and "server" in t),
        lambda s: orvs_net.WebSocketServer(s.address, s.port, transport_watch=s.watch),
        default_port=8765, server=True,
        creation_line=lambda s, client: (
            "WebSocket Server: слушаем ws://%s:%s/ (tx → broadcast всем клиентам)"
            % (s.address, s.port))),
    ConnectionKind(
        "tcp_server", "TCP_Server",
        lambda t: "tcp_server" in t.replace(" ", "_") or ("tcp" in t and "server" in t),
        lambda s: orvs_net.TCPServer(s.address, s.port, transport_watch=s.watch,
                                     reconnect_interval=s.interval),
        server=True, status_poll_sec=0.5,
        creation_line=lambda s, client: (
            "TCP Server: слушаем %s:%s (tx → broadcast всем клиентам)" % (s.address, s.port))),
    ConnectionKind(
        "websocket", "WebSocket_Client", lambda t: "websocket" in t or "ws" in t,
        lambda s: orvs_net.WebSocketConnection(s.uri or "ws://%s:%s" % (s.address, s.port),
                                               transport_watch=s.watch),
        default_port=8765, yields_to_server=True, logs_own_failures=True,
        creation_line=lambda s, client: (
            "WebSocket: клиент к %r (address=%r, port=%s)" % (client.uri, s.address, s.port))),
    ConnectionKind(
        "ssh", "SSH_Client", lambda t: "ssh" in t,
        lambda s: orvs_net.SSHClient(s.address, s.port, username=s.login or None,
                                     password=s.password or None, transport_watch=s.watch),
        default_port=22, logs_own_failures=True, step_line=_ssh_step_line,
        status=lambda client, node: ssh_credentials_ok(node) and client.status_up),
    ConnectionKind(
        "udp", "UDP_Client", lambda t: "udp" in t,
        lambda s: orvs_net.UDPClient(s.address, s.port, local_port=s.local_port),
        yields_to_server=True, local_port_is_port=True),
    ConnectionKind(
        "com", "COM_Connect", lambda t: "com" in t,
        lambda s: orvs_net.SerialClient(s.com_port, baud_rate=s.baud_rate,
                                        data_bits=s.data_bits, parity=s.parity,
                                        stop_bits=s.stop_bits, reconnect_interval=s.interval),
        signature=_com_signature, settings_line=_com_settings_line,
        creation_line=lambda s, client: "COM: %r (baud=%s, %s%s%s)" % (
            client.device, s.baud_rate, s.data_bits, s.parity, s.stop_bits)),
    ConnectionKind(
        "tcp", "TCP_Client", lambda t: "tcp" in t,
        lambda s: orvs_net.TCPClient(s.address, s.port, transport_watch=s.watch,
                                     reconnect_interval=s.interval),
        yields_to_server=True, status_poll_sec=0.5, logs_own_failures=True),
)

KINDS_BY_NAME = {kind.name: kind for kind in CONNECTION_KINDS}
# a block whose type names no kind and whose title hints at none
FALLBACK_KIND = KINDS_BY_NAME["tcp"]


def connection_kind_for_node(node):
    """The kind a connection block runs as: its `connection_type`, corrected by its title."""
    raw = KINDS_BY_NAME.get(kind_key((node.params or {}).get("connection_type", "")))
    title = (node.title or "").lower()
    hint = next((kind for kind in CONNECTION_KINDS if kind.title_hint(title)), None)
    if raw is not None:
        if hint is None or hint is raw or (raw.server and hint.yields_to_server):
            return raw
        return hint
    return hint or FALLBACK_KIND


def connection_status_output_name(node, conn_type=None):
    """The status output of a connection block, "" when it has none; `conn_type` is the kind's
    name, else the block's `connection_type`."""
    name = conn_type if conn_type is not None else (node.params or {}).get("connection_type", "")
    kind = KINDS_BY_NAME.get(kind_key(name))
    for output in kind.status_outputs if kind is not None else _STATUS_OUTPUTS:
        if output in node.outputs:
            return output
    return ""
