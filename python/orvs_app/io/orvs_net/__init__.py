"""Transports of connection blocks: the shared base, TCP, UDP, WebSocket, serial and SSH, and
the virtual-panel server.

Block code and the device player see this package as the module ``orvs_net``; it imports nothing
from the rest of the application package. Importing it needs the standard library only: the
WebSocket, serial and SSH kinds import their library the first time one of them runs.
"""
import asyncio
from typing import Optional

from .base import (  # noqa: F401
    logger,
    _DEFAULT_KEEPALIVE_SEC,
    _DEFAULT_READ_TIMEOUT_SEC,
    _SSH_TRANSIENT_CONNECT_ERRNOS,
    _READ_CHUNK,
    _TCP_CONNECT_TIMEOUT_SEC,
    _CLOSE_WAIT_SEC,
    _WRITE_TIMEOUT_SEC,
    _PENDING_OUTPUT_LIMIT,
    _MAX_SERVER_CLIENTS,
    _SILENT_CLIENT_SEC,
    _CLIENT_DESCRIPTOR_SHARE,
    _running_loop_or_none,
    _error_text,
    _HandlerRegistry,
    best_effort,
    handlers,
    handle_event,
    TransportWatchOptions,
    _tcp_keepalive_idle_sec,
    _configure_tcp_keepalive,
    _socket_usable,
    _socket_from_stream_writer,
    _stream_read_with_timeout,
    _peer_closed_after_empty_read,
    _cancel_pending_read,
    _close_writer,
    _sleep_unless,
    _RateLimitedLog,
    _descriptor_limit,
    raise_descriptor_limit,
    _ClientSlots,
    _PendingOutputWatch,
    _wait_for_first,
    _await_or_abort,
    _write_buffer_has_room,
    _drain_or_abort,
    _pack_value,
    _pack_values,
    _pack_values_lenient,
    BaseConnection,
)
from .tcp import (  # noqa: F401
    _TRANSPORT_BUFFER_LIMIT,
    _reconnect_interval_value,
    _ClientOutput,
    TCPClient,
    TCPServer,
)
from .udp import (  # noqa: F401
    _make_udp_socket,
    _ipv4_literal,
    _udp_peer_route_keys,
    _udp_peer_route_keys_async,
    _set_future_result,
    _async_udp_recvfrom,
    _async_udp_sendto,
    _LoopShare,
    UDPClient,
    UDPPortHub,
)
from .optional import (  # noqa: F401
    _LIBRARY_PACKAGES,
    _LibraryMissing,
    _import_library,
)
from .websocket import (  # noqa: F401
    _WS_RECONNECT_PAUSE_SEC,
    _WS_OPEN_TIMEOUT_SEC,
    _WS_MAX_MESSAGE_BYTES,
    _ws_ping_kwargs,
    _socket_from_websocket,
    _ws_value_text,
    _ws_bind_host_candidates,
    WebSocketConnection,
    WebSocketServer,
)
from .vorv import (  # noqa: F401
    VORV_PROTOCOL,
    VorvWebSocketServer,
)
from .serial import (  # noqa: F401
    resolve_linux_com_device,
    _parse_serial_parity,
    _parse_serial_stop_bits,
    _parse_serial_data_bits,
    _serial_error_is_port_busy,
    _serial_error_is_offline,
    SerialClient,
)
from .ssh import (  # noqa: F401
    _SSH_CONNECT_TIMEOUT_SEC,
    _SSH_PENDING_LIMIT,
    set_known_hosts_path,
    known_hosts_path,
    _ssh_connect_failure_is_transient,
    SSHClient,
)


def clear_run_registrations(loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
    """Drops what a run left in the process-wide registries.

    Removes the handlers registered while ``loop`` ran (default: the running loop) and closes and
    unregisters its UDP port hubs; entries of loops that are already closed go as well. The runtime
    host calls this at the end of every run, before or after closing the run's loop.
    """
    if loop is None:
        loop = _running_loop_or_none()
    dropped = handlers._drop_loop(loop)  # type: ignore[attr-defined]
    closed = UDPPortHub._close_hubs_of(loop)
    logger.debug("orvs_net: очистка запуска — обработчиков %s, UDP hub %s", dropped, closed)
