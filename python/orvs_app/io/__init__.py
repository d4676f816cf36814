"""Transports of connection blocks; block code sees the module ``orvs_net``."""
from . import orvs_net
from .orvs_net import (
    BaseConnection,
    SerialClient,
    SSHClient,
    TCPClient,
    UDPClient,
    WebSocketConnection,
    handle_event,
    handlers,
)

__all__ = [
    "BaseConnection", "TCPClient", "UDPClient", "WebSocketConnection", "SSHClient",
    "SerialClient", "handle_event", "handlers",
]
