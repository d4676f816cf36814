"""The player's own log files on the device: one UTF-8 file a day, old days removed.

Standard library only. The folder is ``ORVS_RUNTIME_LOG_DIR`` (unset or blank: "logs" beside the
script; a relative path counts from the script's folder); files are named "orvs_YYYY-MM-DD.log"
after the local date, and files of that name older than ``ORVS_RUNTIME_LOG_RETENTION_DAYS`` days
(default 30) are removed when logging starts and at each change of day. A failed write never stops
the player: it gives one line on standard error, then silence until a write works again.

Someone may delete, clear or move the day's file while the player writes (the device settings
dialog does). At most once a second the log compares the file it holds with what its path names;
when they differ it opens the path anew, and when the file it held was deleted it writes there
again the lines it gave that file since the last comparison, so that nothing written after a
deletion is lost.
"""
from __future__ import annotations

import datetime
import os
import re
import sys
import threading
import time

from orvs_app.io.orvs_net.base import best_effort

ENV_RUNTIME_LOG_DIR = "ORVS_RUNTIME_LOG_DIR"
ENV_RUNTIME_LOG_RETENTION_DAYS = "ORVS_RUNTIME_LOG_RETENTION_DAYS"
DEFAULT_LOG_RETENTION_DAYS = 30
DEFAULT_LOG_SUBDIR = "logs"
# The log folder lies on the controller's root file system, which the state file needs too.
DAY_FILE_LIMIT_BYTES = 64 * 1024 * 1024
# How often the held file is compared with its path, and how many bytes written since the last
# comparison are kept to write again after a deletion (more make the comparison come sooner).
PATH_CHECK_INTERVAL_S = 1.0
PENDING_LIMIT_BYTES = 1024 * 1024

_FILE_NAME = re.compile(r"^orvs_(\d{4})-(\d{2})-(\d{2})\.log$")
_STDERR_PREFIX = "[ORVS-filelog] "

_active = None
_active_lock = threading.Lock()


def resolve_log_dir(script_dir):
    """The folder of the log files for a player whose script lies in ``script_dir``."""
    text = (os.environ.get(ENV_RUNTIME_LOG_DIR) or "").strip()
    if not text:
        return os.path.join(os.fspath(script_dir), DEFAULT_LOG_SUBDIR)
    path = os.path.expanduser(text)
    if not os.path.isabs(path):
        path = os.path.join(os.fspath(script_dir), path)
    return path


def log_retention_days():
    """Days a log file is kept: the environment's whole number (at least 1), else 30."""
    text = (os.environ.get(ENV_RUNTIME_LOG_RETENTION_DAYS) or "").strip()
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        return DEFAULT_LOG_RETENTION_DAYS
    return max(1, int(text))


def log_file_name(day):
    return "orvs_%04d-%02d-%02d.log" % (day.year, day.month, day.day)


def _stderr_line(message):
    with best_effort("writing to standard error"):
        sys.stderr.write(_STDERR_PREFIX + message + "\n")
        sys.stderr.flush()


def _category_text(category):
    if category is None:
        return "system"
    value = getattr(category, "value", category)
    return str(value)


def _one_line(message):
    text = message if isinstance(message, str) else str(message)
    return text.replace("\r\n", "\\n").replace("\r", "\\n").replace("\n", "\\n")


class _DailyFileLog:
    """Writes lines to the file of the current local day; thread-safe."""

    def __init__(self, folder, retention_days, clock=None, limit_bytes=DAY_FILE_LIMIT_BYTES,
                 monotonic=None):
        self.folder = folder
        self.retention_days = retention_days
        self._clock = clock or datetime.datetime.now
        self._monotonic = monotonic or time.monotonic
        self._limit = limit_bytes
        self._lock = threading.Lock()
        self._day = None
        self._path = None
        self._handle = None
        self._written = 0
        self._capped = False
        self._failing = False
        # Lines written since the held file was last found at its path.
        self._pending = []
        self._pending_bytes = 0
        self._checked_at = 0.0
        os.makedirs(folder, exist_ok=True)
        self._open(self._clock().date())

    def _open(self, day):
        if self._handle is not None:
            try:
                self._handle.close()
            except OSError:
                pass
            self._handle = None
        if day != self._day:
            self._day = day
            self._capped = False
            self._remove_old_files(day)
        self._path = os.path.join(self.folder, log_file_name(day))
        # The folder may have gone with the files in it.
        os.makedirs(self.folder, exist_ok=True)
        self._handle = open(self._path, "a", encoding="utf-8", errors="backslashreplace")
        self._written = self._handle.tell()
        self._pending = []
        self._pending_bytes = 0
        self._checked_at = self._monotonic()

    def _follow_path(self):
        """Opens the path anew when it no longer names the held file; after a deletion the lines
        since the last comparison go into the new file."""
        self._checked_at = self._monotonic()
        try:
            held = os.fstat(self._handle.fileno())
        except OSError:
            held = None
        try:
            named = os.stat(self._path)
        except OSError:
            named = None
        if held is not None and named is not None and \
                (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
            self._pending = []
            self._pending_bytes = 0
            return
        lost = self._pending if held is None or held.st_nlink == 0 else []
        # A new file: the day's cap starts again with it.
        self._capped = False
        self._open(self._day)
        for line in lost:
            self._handle.write(line)
            self._written += len(line.encode("utf-8", "backslashreplace"))
        self._handle.flush()

    def _ends_inside_a_line(self):
        try:
            with open(self._path, "rb") as tail:
                if tail.seek(0, os.SEEK_END) == 0:
                    return False
                tail.seek(-1, os.SEEK_END)
                return tail.read(1) != b"\n"
        except OSError:
            return False

    def _remove_old_files(self, today):
        oldest_kept = today - datetime.timedelta(days=self.retention_days - 1)
        try:
            names = os.listdir(self.folder)
        except OSError:
            return
        for name in names:
            match = _FILE_NAME.match(name)
            if not match:
                continue
            try:
                day = datetime.date(int(match.group(1)), int(match.group(2)), int(match.group(3)))
            except ValueError:
                continue
            if day < oldest_kept:
                try:
                    os.remove(os.path.join(self.folder, name))
                except OSError:
                    pass

    def write(self, message, category=None):
        now = self._clock()
        line = "%s [%s] %s\n" % (now.strftime("%Y-%m-%d %H:%M:%S"), _category_text(category),
                                 _one_line(message))
        with self._lock:
            try:
                if self._handle is None or now.date() != self._day:
                    self._open(now.date())
                if self._failing and self._ends_inside_a_line():
                    # the failed write cut its line: this one starts on a line of its own
                    line = "\n" + line
                size = len(line.encode("utf-8", "backslashreplace"))
                if (self._monotonic() - self._checked_at >= PATH_CHECK_INTERVAL_S
                        or self._pending_bytes + size > PENDING_LIMIT_BYTES):
                    self._follow_path()
                if self._capped:
                    return
                if self._written + size > self._limit:
                    self._capped = True
                    line = "%s [system] file log: %d MiB written today, further lines of this " \
                           "day are dropped\n" % (now.strftime("%Y-%m-%d %H:%M:%S"),
                                                  self._limit // (1024 * 1024))
                    size = len(line)
                self._handle.write(line)
                self._handle.flush()
                self._written += size
                self._pending.append(line)
                self._pending_bytes += size
                self._failing = False
            except Exception as exc:
                if not self._failing:
                    self._failing = True
                    _stderr_line("write failed in %s: %s" % (self.folder, exc))
                # the next line tries a fresh handle
                if self._handle is not None:
                    with best_effort("closing a file-log handle that failed"):
                        self._handle.close()
                    self._handle = None

    def close(self):
        with self._lock:
            if self._handle is not None:
                try:
                    self._handle.close()
                except OSError:
                    pass
                self._handle = None


def setup_runtime_file_logging(script_dir):
    """Starts the file log in the player's log folder and returns it; raises OSError when the
    folder or today's file cannot be opened."""
    global _active
    log = _DailyFileLog(resolve_log_dir(script_dir), log_retention_days())
    with _active_lock:
        previous, _active = _active, log
    if previous is not None:
        previous.close()
    return log


def wrap_runtime_logger(log_fn):
    """A log function (message, category) that writes the line to the file log, then calls
    ``log_fn``."""

    def log_to_file_and_pass_on(message, category=None):
        log = _active
        if log is not None:
            log.write(message, category)
        return log_fn(message, category)

    return log_to_file_and_pass_on
