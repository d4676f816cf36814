"""What a run keeps of block ports: the inputs marked "Store in DB" and the runtime state file that
holds their last values between runs, the last inputs committed after each execution, and the
port log lines of ports ticked for logging.

The file is in the layout of the document store TinyDB: one default table of numbered documents
{"key": "<node id>:<input>", "value": <JSON value>}. TinyDB opens it through a storage that
writes a temporary file and renames it over the target, and only when the content changed, so
that a crash or a power cut leaves either the previous file or the new one. The store then keeps
the table in memory: a commit compares the value with the one held, changes the document in
place and writes the whole table once; reading a stored value parses nothing but that value.

A change is written at once when the file was last written more than
`_STATE_WRITE_INTERVAL_SEC` ago; while values keep changing, the changes inside that interval go
out together at its end, so a file on a device's flash card is rewritten at most once a second
however fast its inputs change. The store's close writes whatever is still pending: a run that
stops writes its last state, and a power cut loses at most the last second of changes.
"""
from __future__ import annotations

import asyncio
import importlib
import json
import os
import stat
import tempfile
import time

from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_log_i18n import STATE_STORE_NAME
from orvs_app.core.runtime_values import _port_log_literal, _runtime_db_stderr_line
from orvs_app.io.orvs_net.base import best_effort

_RUNTIME_DB_FILE = "orvs_runtime_db.json"
_STATE_TABLE = "_default"
_STATE_WRITE_INTERVAL_SEC = 1.0

_ATOMIC_JSON_STORAGE_CLASS = None
_NO_INPUTS = {}


def _atomic_json_storage_class():
    """The document store's storage for the state file: writes a temporary file and renames it
    over the target, and only when the content changed."""
    global _ATOMIC_JSON_STORAGE_CLASS
    if _ATOMIC_JSON_STORAGE_CLASS is not None:
        return _ATOMIC_JSON_STORAGE_CLASS
    from tinydb.storages import Storage

    class AtomicJSONStorage(Storage):
        def __init__(self, path, **kwargs):
            super().__init__()
            self._path = path
            # TinyDB writes the table it reads while it opens; the store writes it when
            # something changes, so until the store holds the table no write is needed
            self.holds_writes = True
            with open(path, "r", encoding="utf-8") as handle:
                self._text = handle.read()

        def read(self):
            if not self._text.strip():
                return None
            # a file that holds NaN or an infinity could never be written back
            return json.loads(self._text, parse_constant=_refuse_constant)

        def write(self, data):
            if self.holds_writes:
                return
            # NaN and infinities are not JSON; such a value is not stored
            self.write_text(json.dumps(data, allow_nan=False))

        def write_text(self, text):
            if text == self._text:
                return
            folder, prefix = _temporary_file_pattern(self._path)
            fd, tmp_path = tempfile.mkstemp(prefix=prefix, suffix=_TEMP_SUFFIX, dir=folder)
            try:
                # the replaced file keeps its mode; a new one gets the usual mode
                if hasattr(os, "fchmod"):
                    os.fchmod(fd, _file_mode(self._path))
                with os.fdopen(fd, "w", encoding="utf-8") as handle:
                    handle.write(text)
                    handle.flush()
                    os.fsync(handle.fileno())
                os.replace(tmp_path, self._path)
            except BaseException:
                try:
                    os.unlink(tmp_path)
                except OSError:
                    pass
                raise
            self._text = text

        def close(self):
            pass

    _ATOMIC_JSON_STORAGE_CLASS = AtomicJSONStorage
    return AtomicJSONStorage


_TEMP_SUFFIX = ".tmp"


def _refuse_constant(name):
    raise ValueError("the state file holds %s, which is not JSON" % name)


def _temporary_file_pattern(path):
    """(folder, name prefix) of the temporary files written for the state file at `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    return folder, "." + os.path.basename(path) + "."


def _file_mode(path):
    """The permission bits of the file at `path`, or those a new file gets under the umask."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def remove_stale_temporary_files(path):
    """Removes what earlier writes of the state file at `path` left behind when they were cut
    short: regular files of its own temporary names only."""
    folder, prefix = _temporary_file_pattern(path)
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if not (name.startswith(prefix) and name.endswith(_TEMP_SUFFIX)):
            continue
        middle = name[len(prefix):-len(_TEMP_SUFFIX)]
        if not middle or "." in middle:
            continue
        full = os.path.join(folder, name)
        try:
            if stat.S_ISREG(os.lstat(full).st_mode):
                os.unlink(full)
        except OSError:
            pass


def _value_text(document):
    """The JSON text of a document's value; None when it has none or one that is not JSON."""
    if "value" not in document:
        return None
    try:
        return json.dumps(document["value"], allow_nan=False)
    except Exception:
        return None


def stored_input_key(node_id, input_name):
    """The key of a stored input's document."""
    return "%s:%s" % (node_id, input_name)


def refresh_stored_inputs(plan):
    """The plan's facts of the node's stored inputs: their names and document keys."""
    node = plan.node
    names = tuple(node.store_in_db or ())
    plan.stored_names = names
    plan.stored_keys = {name: stored_input_key(node.id, name) for name in names}
    # without stored inputs, a node whose last inputs hold every input merges over them
    plan.merges_over_last = not names


def refresh_log_flags(plan):
    """The plan's facts of the node's ports ticked for logging."""
    node = plan.node
    flags_in = node.log_inputs or {}
    flags_out = node.log_outputs or {}
    plan.log_inputs = tuple(name for name in plan.inputs if flags_in.get(name))
    plan.log_outputs = frozenset(name for name in plan.outputs if flags_out.get(name))
    plan.logs_ports = bool(plan.log_inputs or plan.log_outputs)


def _state_db_file_path(path):
    if isinstance(path, str) and path.strip():
        return os.path.abspath(os.path.expanduser(path.strip()))
    return os.path.abspath(_RUNTIME_DB_FILE)


class RuntimeStateStore:
    """The state file of one run: opened when the engine is built, closed by its shutdown.

    `db` is the open document store (none when it could not be opened), `query` its query
    object, `open_error` the text of the open failure, `unavailable_logged` whether the line
    about a missing store was written. `logger` and `log_i18n` are the engine's.
    """

    def __init__(self, path, logger, log_i18n):
        self.path = path
        self.db = None
        self.query = None
        self.open_error = None
        self.unavailable_logged = False
        self._closed = False
        self._logger = logger
        self._log_i18n = log_i18n
        self._storage = None
        self._data = None
        self._table = None
        self._documents = {}
        # key -> JSON text of the value all its documents hold; None when they differ
        self._texts = {}
        self._next_id = 1
        self._dirty = False
        self._last_write = None
        self._write_handle = None

    # ----- open and close ----------------------------------------------------------------

    def open(self):
        try:
            tinydb = importlib.import_module("tinydb")
            storage_class = _atomic_json_storage_class()
        except Exception:
            self.open_error = "%s не установлен" % STATE_STORE_NAME
            _runtime_db_stderr_line(
                "загрузка %s не удалась: установите пакет tinydb в окружение, где запускается "
                "плеер" % STATE_STORE_NAME)
            self._logger("Store-in-DB: пакет %s не найден в окружении Python устройства — "
                         "сохранённые входы в этом запуске не используются." % STATE_STORE_NAME,
                         LogCategory.SYSTEM)
            return
        path = ""
        try:
            path = _state_db_file_path(self.path)
            try:
                folder = os.path.dirname(path)
                if folder:
                    os.makedirs(folder, exist_ok=True)
                if not os.path.exists(path):
                    with open(path, "x", encoding="utf-8") as handle:
                        handle.write("{}")
            except OSError as exc:
                raise OSError("не удалось создать каталог/файл БД: %s" % (exc,)) from None
            remove_stale_temporary_files(path)
            _runtime_db_stderr_line("%s open path=%s" % (STATE_STORE_NAME, path))
            db = tinydb.TinyDB(path, storage=storage_class)
            try:
                self._load(db.storage)
            except BaseException:
                db.close()
                raise
            self.db = db
            self.query = tinydb.Query()
        except Exception as exc:
            self.db = None
            self.query = None
            self.open_error = "%s (path=%s)" % (exc, path)
            _runtime_db_stderr_line("FAILED " + self.open_error)
            self._log_i18n("rt_state_db_open_fail", err=self.open_error)
            return
        self._log_i18n("rt_state_db_path", path=path)

    def _load(self, storage):
        data = storage.read()
        if data is None:
            data = {}
        if not isinstance(data, dict):
            raise ValueError("the state file holds no table")
        table = data.setdefault(_STATE_TABLE, {})
        if not isinstance(table, dict):
            raise ValueError("the state file's table is not an object")
        last_id = 0
        for doc_id, document in table.items():
            last_id = max(last_id, int(doc_id))
            if not isinstance(document, dict) or not isinstance(document.get("key"), str):
                continue
            key = document["key"]
            text = _value_text(document)
            if key in self._documents:
                self._documents[key].append(document)
                if self._texts[key] != text:
                    self._texts[key] = None
            else:
                self._documents[key] = [document]
                self._texts[key] = text
        storage.holds_writes = False
        self._storage = storage
        self._data = data
        self._table = table
        self._next_id = last_id + 1

    def close(self):
        self._closed = True
        handle = self._write_handle
        self._write_handle = None
        if handle is not None:
            handle.cancel()
        db = self.db
        if db is not None and self._dirty:
            self._write()
        self.db = None
        self.query = None
        if db is not None:
            with best_effort("closing the state file"):
                db.close()

    def log_unavailable_once(self):
        if self.unavailable_logged:
            return
        self.unavailable_logged = True
        details = " (%s)" % self.open_error if self.open_error else ""
        self._log_i18n("rt_store_in_db_unavailable", details=details)

    # ----- documents ---------------------------------------------------------------------

    def get(self, key):
        """(found, value): found only when a document has the key; its value is none when
        the document has no value. The value is a copy of the stored one."""
        if self.db is None:
            if not self._closed:
                self.log_unavailable_once()
            return False, None
        documents = self._documents.get(key)
        if not documents:
            return False, None
        try:
            return True, json.loads(json.dumps(documents[0].get("value")))
        except Exception:
            return False, None

    def set(self, key, value):
        """Stores the value under the key; a value that is not JSON is not stored."""
        self._put(key, value)
        self._write_held()

    def _put(self, key, value):
        """The value held under the key, written by the next `_write_held`."""
        if self.db is None:
            if not self._closed:
                self.log_unavailable_once()
            return
        try:
            # NaN and infinities are not JSON; such a value is not stored
            text = json.dumps(value, allow_nan=False)
        except Exception:
            return
        documents = self._documents.get(key)
        if documents and self._texts.get(key) == text:
            return
        if documents:
            for document in documents:
                document["value"] = json.loads(text)
        else:
            document = {"key": key, "value": json.loads(text)}
            self._table[str(self._next_id)] = document
            self._next_id += 1
            self._documents[key] = [document]
        self._texts[key] = text
        self._dirty = True

    def _write_held(self):
        if self.db is not None and self._dirty:
            self._write_soon()

    # ----- last inputs ---------------------------------------------------------------------

    def prime(self, nodes, state_of):
        """At start: the last inputs of every node that stores inputs take the stored values
        of its declared inputs; `state_of` gives a node's per-node state record."""
        if self.db is None:
            return
        for node in nodes:
            if not node.store_in_db:
                continue
            primed = dict(state_of(node.id).get("last_inputs") or {})
            found_any = False
            for name in node.store_in_db:
                if name not in node.inputs:
                    continue
                found, value = self.get(stored_input_key(node.id, name))
                if found:
                    primed[name] = value
                    found_any = True
            if found_any:
                state_of(node.id)["last_inputs"] = primed

    def save(self, inputs, stored_keys):
        # the inputs of one commit go out in one write
        for name, key in stored_keys.items():
            if name in inputs:
                self._put(key, inputs[name])
        self._write_held()

    # ----- writing -----------------------------------------------------------------------

    def _write_soon(self):
        if self._write_handle is not None:
            return
        wait = 0.0
        if self._last_write is not None:
            wait = self._last_write + _STATE_WRITE_INTERVAL_SEC - time.monotonic()
        if wait > 0:
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                loop = None
            if loop is not None:
                self._write_handle = loop.call_later(wait, self._write_due)
                return
        self._write()

    def _write_due(self):
        self._write_handle = None
        if self.db is not None and self._dirty:
            self._write()

    def _write(self):
        # a failed write leaves the previous file; the next commit or the close tries again
        with best_effort("writing the state file"):
            self._storage.write_text(json.dumps(self._data, allow_nan=False))
            self._dirty = False
        self._last_write = time.monotonic()


class PortStore:
    """The ports of one run: its state file (`store`, opened when the store is made), the
    commits of last inputs and the port log lines."""

    def __init__(self, graph, state_db_path):
        self._graph = graph
        self._logger = graph.logger
        self.store = RuntimeStateStore(state_db_path, graph.logger, graph.log_i18n)
        self.store.open()

    def stored_input(self, node_id, input_name):
        """(found, value) of the stored input's row in the state file."""
        return self.store.get(stored_input_key(node_id, input_name))

    def set_input(self, node_id, input_name, value):
        self.store.set(stored_input_key(node_id, input_name), value)

    def prime(self):
        """At start: the last inputs of every node that stores inputs take the stored values."""
        self.store.prime(self._graph.project.nodes, self._graph.node_state)

    def commit(self, plan, state, inputs):
        """Records the node's last inputs after an execution from its merged `inputs`, and
        writes its stored ones.

        An input that arrived directly keeps its previous value when it came as none, unless
        it is stored; any other input takes its new value when there is one, else keeps the
        previous. A stored input is written at every commit, changed or not.
        """
        stored_keys = plan.stored_keys
        previous = state.get("last_inputs") or _NO_INPUTS
        committed = {}
        if stored_keys:
            direct = state.get("_direct_input_ports") or ()
            for name in plan.inputs:
                new = inputs.get(name)
                if new is not None:
                    committed[name] = new
                elif name in direct and name in stored_keys:
                    committed[name] = None
                else:
                    committed[name] = previous.get(name)
            state["last_inputs"] = committed
            self.store.save(committed, stored_keys)
            return
        for name in plan.inputs:
            new = inputs.get(name)
            committed[name] = new if new is not None else previous.get(name)
        state["last_inputs"] = committed

    def commit_merged(self, plan, state, merged):
        """The commit of inputs just merged, with nothing run since: when the node stores no
        inputs, the commit rule gives back exactly the merged values, so the merged map itself
        becomes the last inputs (a copy when a gate bridge gets it)."""
        if plan.stored_keys:
            self.commit(plan, state, merged)
        else:
            state["last_inputs"] = merged if plan.gate_bridge is None else dict(merged)

    def close(self):
        self.store.close()

    # ----- port log lines ------------------------------------------------------------------

    def log_inputs(self, plan, state, inputs):
        """The IN lines of the inputs ticked for logging, from the last inputs (the given ones
        when none are committed)."""
        names = plan.log_inputs
        if not names:
            return
        last = state.get("last_inputs")
        source = last if last else inputs
        title = plan.node.title
        for name in names:
            self._logger("[%s] IN %s = %s" % (title, name, _port_log_literal(source.get(name))),
                         LogCategory.USER_PORTS)

    def log_ports(self, plan, state, inputs, outputs):
        """The IN lines, then the OUT lines of the ticked outputs written in this execution."""
        self.log_inputs(plan, state, inputs)
        if not plan.log_outputs:
            return
        touched = state.get("_outputs_touched_this_run") or ()
        stored = state.get("outputs")
        source = stored if stored else outputs
        title = plan.node.title
        for name in plan.outputs:
            if name in plan.log_outputs and name in touched:
                self._logger("[%s] OUT %s = %s"
                             % (title, name, _port_log_literal(source.get(name))),
                             LogCategory.USER_PORTS)

    # ----- live flag updates ---------------------------------------------------------------

    @staticmethod
    def update_port_log_flags(plan, log_inputs, log_outputs):
        """The node's log flags replaced in place; the next lines follow them."""
        node = plan.node
        log_inputs = log_inputs or {}
        log_outputs = log_outputs or {}
        node.log_inputs = {name: bool(log_inputs.get(name, False)) for name in node.inputs}
        node.log_outputs = {name: bool(log_outputs.get(name, False)) for name in node.outputs}
        refresh_log_flags(plan)

    @staticmethod
    def update_store_in_db_flags(plan, store_in_db):
        """From the next commit on, the listed inputs are written."""
        plan.node.store_in_db = list(store_in_db or [])
        refresh_stored_inputs(plan)
