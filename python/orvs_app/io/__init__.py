"""Transports of connection blocks; block code sees the module ``orvs_net``."""
import importlib
import sys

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

# Modules that block code imports by their short names, in a desktop run and in the player alike.
BLOCK_CODE_MODULES = (
    ("orvs_net", "orvs_app.io.orvs_net"),
    ("vorv_ws_server", "orvs_app.io.vorv_ws_server"),
)


def register_block_code_modules():
    """Enters each module of BLOCK_CODE_MODULES that the package holds in ``sys.modules`` under
    its short name; returns them by short name."""
    found = {}
    for alias, name in BLOCK_CODE_MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            continue
        sys.modules[alias] = module
        found[alias] = module
    return found


register_block_code_modules()
