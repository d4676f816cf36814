"""Value rules the engine applies to what travels on links, and its standard-error lines."""
from __future__ import annotations

import sys

from orvs_app.io.orvs_net.base import best_effort

_RUNTIME_STDERR_PREFIX = "[ORVS-runtime] "
_RUNTIME_DB_STDERR_PREFIX = "[ORVS-runtime-db] "
_TRUE_TEXTS = ("1", "on", "yes", "true")
_BYTE_KINDS = (bytes, bytearray, memoryview)


def _write_stderr_line(prefix, message, end):
    stream = sys.stderr
    if stream is None:
        return
    with best_effort("writing to standard error"):
        stream.write(prefix + str(message) + end)
        stream.flush()


def _runtime_stderr_line(message):
    _write_stderr_line(_RUNTIME_STDERR_PREFIX, message, "\n")


def _runtime_db_stderr_line(message):
    _write_stderr_line(_RUNTIME_DB_STDERR_PREFIX, message, "\n\n")


def _link_payload_dispatchable(value):
    if value is None:
        return False
    if isinstance(value, _BYTE_KINDS) and len(value) == 0:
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
    if isinstance(left, _BYTE_KINDS) or isinstance(right, _BYTE_KINDS):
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
        with best_effort("reading a byte array of a port log line"):
            return repr(bytes(value))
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
