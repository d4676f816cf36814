"""Categories of log lines; the log panel filters by them."""
from __future__ import annotations

from enum import Enum


class LogCategory(Enum):
    USER_PORTS = "user_ports"
    CONNECTION = "connection"
    BLOCK_CODE = "block_code"
    SYSTEM = "system"
    STATUS = "status"

    @classmethod
    def from_value(cls, value):
        """A category, its exact text value, or SYSTEM for anything else; never fails."""
        if isinstance(value, LogCategory):
            return value
        if isinstance(value, str):
            for member in cls:
                if member.value == value:
                    return member
        return cls.SYSTEM
