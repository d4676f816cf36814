"""Libraries that only some kinds need, imported the first time a transport of that kind runs.

A missing library fails its kind alone: one error line per library and process names the Debian
package; every later attempt raises ``_LibraryMissing`` without logging again.
"""
from __future__ import annotations

import importlib
import warnings
from typing import Any, Dict, Set

from .base import logger

_LIBRARY_PACKAGES: Dict[str, str] = {
    "websockets": "python3-websockets",
    "serial": "python3-serial",
    "asyncssh": "python3-asyncssh",
}

_missing_reported: Set[str] = set()


class _LibraryMissing(RuntimeError):
    """A library a transport kind needs is not installed."""


def _import_library(name: str) -> Any:
    """The imported library ``name``; ``_LibraryMissing`` with an installation hint when absent."""
    try:
        with warnings.catch_warnings():
            # asyncssh imports ciphers that the cryptography package marks as deprecated.
            warnings.simplefilter("ignore")
            return importlib.import_module(name)
    except ImportError as exc:
        package = _LIBRARY_PACKAGES.get(name, name)
        hint = "library %r is not available (%s); install the Debian package %s" % (
            name, exc, package
        )
        if name not in _missing_reported:
            _missing_reported.add(name)
            logger.error("orvs_net: библиотека %s недоступна — установите пакет %s", name, package)
        raise _LibraryMissing(hint) from None
