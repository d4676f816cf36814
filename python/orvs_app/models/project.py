"""Project records (project, node, link) and their JSON form."""
import dataclasses
import json
import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from orvs_app.blocks.types import normalize_block_type
from orvs_app.models import limits
from orvs_app.models.text import text_form

PROJECT_VERSION = "1.0"
DEFAULT_PROJECT_NAME = "Безымянный"
DEFAULT_NODE_TITLE = "Block"
DEFAULT_SHEET_NAME = "List_1"

MAX_JSON_DEPTH = limits.FIELD_MAX_DEPTH
_INT_MIN = -(2 ** 63)
_INT_MAX = 2 ** 64 - 1

_LOG_FLAG_TRUE = frozenset(("1", "true", "yes", "on"))

# Older parameter names and their current ones, applied in this order.
LEGACY_PARAM_RENAMES = (
    ("time_hold(ms)", "time_hold_ms"),
    ("time_out_pulse(ms)", "time_out_pulse_ms"),
)


class ModelError(ValueError):
    """A project, node or link record that cannot be read; `key` names the offending key."""

    def __init__(self, key, message):
        super().__init__(message)
        self.key = key


@dataclass
class ReadWarning:
    """A record read with members stored as null taken as their defaults."""

    record: str  # "project", "node" or "link"
    id: str  # of the node or link; empty for the project
    keys: List[str]  # in the record's field order

    def to_dict(self):
        return {"record": self.record, "id": self.id, "keys": list(self.keys)}


class WriteLimitError(ModelError):
    """A project the writers refuse because the readers would refuse the file."""


def _check_count(items, most, key, what):
    if len(items) > most:
        raise ModelError(key, "project: %d %s, at most %d are allowed" % (len(items), what, most))


def _coerce_port_log_flag(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0
    if isinstance(value, str):
        return value.strip().lower() in _LOG_FLAG_TRUE
    return bool(value)


def _check_text(value, where, key):
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ModelError(key, "%s: %r holds text that is not valid Unicode" % (where, key))


def _checked_json(value, where, key, depth=0):
    """A copy of a JSON value; refuses what the JSON form cannot hold faithfully."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        if _INT_MIN <= value <= _INT_MAX:
            return value
        # Beyond 64 bits an integer is kept as the nearest float, as JSON readers commonly do.
        try:
            value = float(value)
        except OverflowError:
            raise ModelError(key, "%s: %r holds a number out of range" % (where, key))
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ModelError(key, "%s: %r holds a number that is not finite" % (where, key))
        return value
    if isinstance(value, str):
        _check_text(value, where, key)
        return value
    if isinstance(value, (dict, list)):
        if depth >= MAX_JSON_DEPTH:
            raise ModelError(key, "%s: %r is nested too deeply" % (where, key))
        if isinstance(value, list):
            return [_checked_json(item, where, key, depth + 1) for item in value]
        copy = {}
        for name, item in value.items():
            if not isinstance(name, str):
                raise ModelError(key, "%s: %r has a member name that is not text" % (where, key))
            _check_text(name, where, key)
            copy[name] = _checked_json(item, where, key, depth + 1)
        return copy
    raise ModelError(key, "%s: %r holds a value that is not JSON" % (where, key))


def _copy_json(value):
    if isinstance(value, dict):
        return {name: _copy_json(item) for name, item in value.items()}
    if isinstance(value, list):
        return [_copy_json(item) for item in value]
    return value


def _require(data, key, where):
    if key not in data:
        raise ModelError(key, "%s: missing required key %r" % (where, key))
    value = data[key]
    if not isinstance(value, str):
        raise ModelError(key, "%s: %r must be text" % (where, key))
    _check_text(value, where, key)
    return value


def _text(data, key, default, where, nulls=None):
    """The text member; with `nulls` given, a stored null is the default and its key is noted."""
    if key not in data:
        return default
    value = data[key]
    if value is None and nulls is not None:
        nulls.append(key)
        return default
    if not isinstance(value, str):
        raise ModelError(key, "%s: %r must be text" % (where, key))
    _check_text(value, where, key)
    return value


def _number(data, key, where):
    if key not in data:
        return 0.0
    value = data[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ModelError(key, "%s: %r must be a number" % (where, key))
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise ModelError(key, "%s: %r must be a finite number" % (where, key))
    return number


def _map(data, key, where, nulls=None):
    if key not in data:
        return {}
    value = data[key]
    if value is None and nulls is not None:
        nulls.append(key)
        return {}
    if not isinstance(value, dict):
        raise ModelError(key, "%s: %r must be an object" % (where, key))
    return _checked_json(value, where, key)


def _text_list(data, key, where):
    if key not in data:
        return []
    value = data[key]
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise ModelError(key, "%s: %r must be a list of texts" % (where, key))
    for item in value:
        _check_text(item, where, key)
    return list(value)


def _log_flags(data, key, where):
    flags = _map(data, key, where)
    return {port: _coerce_port_log_flag(flag) for port, flag in flags.items()}


def _sheet_name(data, where, nulls):
    value = data.get("sheet_name")
    if value is None and "sheet_name" in data:
        nulls.append("sheet_name")
    if value is None or value == "":
        return DEFAULT_SHEET_NAME
    if isinstance(value, str):
        _check_text(value, where, "sheet_name")
        return value.strip()
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return text_form(_checked_json(value, where, "sheet_name")).strip()
    raise ModelError("sheet_name", "%s: 'sheet_name' must be text" % where)


def _library_source_id(data, where):
    value = data.get("library_source_id")
    if value is None or value == "":
        return None
    if not isinstance(value, str):
        raise ModelError("library_source_id", "%s: 'library_source_id' must be text" % where)
    _check_text(value, where, "library_source_id")
    return value


def _block_type(data, where, nulls):
    value = data.get("block_type")
    if value is None and "block_type" in data:
        nulls.append("block_type")
    if value is not None and not isinstance(value, str):
        raise ModelError("block_type", "%s: 'block_type' must be text" % where)
    return normalize_block_type(value)


@dataclass
class Node:
    id: str
    block_type: str = "logic"
    title: str = DEFAULT_NODE_TITLE
    x: float = 0.0
    y: float = 0.0
    params: Dict[str, Any] = field(default_factory=dict)
    inputs: List[str] = field(default_factory=list)
    outputs: List[str] = field(default_factory=list)
    alias_inputs: Dict[str, Any] = field(default_factory=dict)
    alias_outputs: Dict[str, Any] = field(default_factory=dict)
    log_inputs: Dict[str, bool] = field(default_factory=dict)
    log_outputs: Dict[str, bool] = field(default_factory=dict)
    input_types: Dict[str, Any] = field(default_factory=dict)
    output_types: Dict[str, Any] = field(default_factory=dict)
    store_in_db: List[str] = field(default_factory=list)
    code: str = ""
    locked: bool = False
    commented: bool = False
    library_source_id: Optional[str] = None
    sheet_name: str = DEFAULT_SHEET_NAME

    def to_dict(self):
        return {
            "id": self.id,
            "block_type": self.block_type,
            "title": self.title,
            "x": self.x,
            "y": self.y,
            "params": _copy_json(self.params),
            "inputs": list(self.inputs),
            "outputs": list(self.outputs),
            "alias_inputs": _copy_json(self.alias_inputs),
            "alias_outputs": _copy_json(self.alias_outputs),
            "log_inputs": dict(self.log_inputs),
            "log_outputs": dict(self.log_outputs),
            "input_types": _copy_json(self.input_types),
            "output_types": _copy_json(self.output_types),
            "store_in_db": list(self.store_in_db),
            "code": self.code,
            "locked": self.locked,
            "commented": self.commented,
            "library_source_id": self.library_source_id,
            "sheet_name": self.sheet_name,
        }

    @classmethod
    def from_dict(cls, data, where="node", warnings=None):
        """Members stored as null where a default stands in are added to `warnings` (a list)."""
        if not isinstance(data, dict):
            raise ModelError("nodes", "%s must be an object" % where)
        nulls = []
        node = cls(
            id=_require(data, "id", where),
            block_type=_block_type(data, where, nulls),
            title=_text(data, "title", DEFAULT_NODE_TITLE, where, nulls),
            x=_number(data, "x", where),
            y=_number(data, "y", where),
            params=_map(data, "params", where, nulls),
            inputs=_text_list(data, "inputs", where),
            outputs=_text_list(data, "outputs", where),
            alias_inputs=_map(data, "alias_inputs", where),
            alias_outputs=_map(data, "alias_outputs", where),
            log_inputs=_log_flags(data, "log_inputs", where),
            log_outputs=_log_flags(data, "log_outputs", where),
            input_types=_map(data, "input_types", where),
            output_types=_map(data, "output_types", where),
            store_in_db=_text_list(data, "store_in_db", where),
            code=_text(data, "code", "", where, nulls),
            locked=bool(data.get("locked", False)),
            commented=bool(data.get("commented", False)),
            library_source_id=_library_source_id(data, where),
            sheet_name=_sheet_name(data, where, nulls),
        )
        if nulls and warnings is not None:
            warnings.append(ReadWarning("node", node.id, nulls))
        return migrate_legacy_node(node)


@dataclass
class Link:
    id: str
    source_node_id: str
    target_node_id: str
    source_port: str = ""
    target_port: str = ""
    commented: bool = False

    def to_dict(self):
        return {
            "id": self.id,
            "source_node_id": self.source_node_id,
            "target_node_id": self.target_node_id,
            "source_port": self.source_port,
            "target_port": self.target_port,
            "commented": self.commented,
        }

    @classmethod
    def from_dict(cls, data, where="link", warnings=None):
        if not isinstance(data, dict):
            raise ModelError("links", "%s must be an object" % where)
        nulls = []
        link = cls(
            id=_require(data, "id", where),
            source_node_id=_require(data, "source_node_id", where),
            target_node_id=_require(data, "target_node_id", where),
            source_port=_text(data, "source_port", "", where, nulls),
            target_port=_text(data, "target_port", "", where, nulls),
            commented=bool(data.get("commented", False)),
        )
        if nulls and warnings is not None:
            warnings.append(ReadWarning("link", link.id, nulls))
        return link


@dataclass
class Project:
    version: str = PROJECT_VERSION
    name: str = DEFAULT_PROJECT_NAME
    nodes: List[Node] = field(default_factory=list)
    links: List[Link] = field(default_factory=list)
    meta: Dict[str, Any] = field(default_factory=dict)

    def to_dict(self):
        return {
            "version": self.version,
            "name": self.name,
            "nodes": [node.to_dict() for node in self.nodes],
            "links": [link.to_dict() for link in self.links],
            "meta": _copy_json(self.meta),
        }

    @classmethod
    def from_dict(cls, data, warnings=None):
        """Members stored as null where a default stands in are added to `warnings` (a list):
        the project's own warning first, then the nodes' and the links', in list order."""
        if not isinstance(data, dict):
            raise ModelError(None, "a project must be an object")
        where = "project"
        nulls = []
        version = _text(data, "version", PROJECT_VERSION, where, nulls)
        name = _text(data, "name", DEFAULT_PROJECT_NAME, where, nulls)
        meta = data.get("meta", {})
        if meta is None and "meta" in data:
            nulls.append("meta")
            meta = {}
        if not isinstance(meta, dict):
            raise ModelError("meta", "project: 'meta' must be an object")
        _checked_json(meta, where, "meta")
        _check_records(data.get("nodes"), data.get("links"), meta)
        records = []
        nodes = [
            Node.from_dict(item, "node %d" % index, records)
            for index, item in enumerate(_list(data, "nodes"))
        ]
        links = [
            Link.from_dict(item, "link %d" % index, records)
            for index, item in enumerate(_list(data, "links"))
        ]
        if warnings is not None:
            if nulls:
                warnings.append(ReadWarning("project", "", nulls))
            warnings.extend(records)
        return cls(version=version, name=name, nodes=nodes, links=links, meta=meta)


def json_value_count(value):
    """Names and values of a JSON value as the readers count them: every value, containers
    included, and every member name counts one."""
    count = 0
    stack = [value]
    while stack:
        item = stack.pop()
        count += 1
        if isinstance(item, dict):
            count += len(item)
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return count


def _check_value_counts(data):
    """Refuses a project document holding more names and values than the readers take."""
    meta = data.get("meta") if isinstance(data, dict) else None
    if meta is not None and json_value_count(meta) > limits.META_MAX_VALUES:
        raise ModelError("meta", "project: meta holds more than %d JSON names and values"
                         % limits.META_MAX_VALUES)
    if json_value_count(data) > limits.JSON_MAX_VALUES:
        raise ModelError(None, "project: more than %d JSON names and values"
                         % limits.JSON_MAX_VALUES)


def _check_records(nodes, links, meta):
    if isinstance(nodes, list):
        _check_count(nodes, limits.MAX_NODES, "nodes", "nodes")
    if isinstance(links, list):
        _check_count(links, limits.MAX_LINKS, "links", "links")
    _check_count(meta, limits.MAX_META_KEYS, "meta", "meta keys")
    notes = meta.get(limits.ANNOTATIONS_META_KEY)
    if isinstance(notes, list):
        _check_count(notes, limits.MAX_ANNOTATIONS, "meta", "canvas annotations")


_NODE_MAP_FIELDS = (
    "params", "alias_inputs", "alias_outputs", "log_inputs", "log_outputs", "input_types",
    "output_types",
)


def check_project_writable(project):
    """Fails with WriteLimitError when the project holds what the readers refuse."""
    try:
        meta = project.meta if isinstance(project.meta, dict) else {}
        _check_records(project.nodes, project.links, meta)
        for node in project.nodes:
            where = "block %r (%s)" % (node.title, node.id)
            for key in ("x", "y"):
                if not math.isfinite(getattr(node, key)):
                    raise ModelError(key, "%s: %r holds a number that is not finite" % (where, key))
            for key in _NODE_MAP_FIELDS:
                _checked_json(getattr(node, key), where, key)
        _checked_json(project.meta, "project", "meta")
    except ModelError as exc:
        raise WriteLimitError(exc.key, "not saved: %s" % exc)


def _list(data, key):
    value = data.get(key, [])
    if not isinstance(value, list):
        raise ModelError(key, "project: %r must be a list" % key)
    return value


def _reject_constant(name):
    raise ValueError("%s is not a JSON number" % name)


def _finite_float(text):
    number = float(text)
    if not math.isfinite(number):
        raise ValueError("number out of range: %s" % text[:40])
    return number


def project_from_json_text(text, warnings=None):
    """A project read from its JSON text; malformed text fails with ModelError."""
    raw = isinstance(text, (bytes, bytearray))
    size = len(text) if raw else len(text.encode("utf-8", "surrogatepass"))
    if size > limits.MEMBER_MAX_BYTES:
        raise ModelError(None, "project text is larger than %d bytes" % limits.MEMBER_MAX_BYTES)
    if raw:
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ModelError(None, "project text is not UTF-8: %s" % exc)
    try:
        data = json.loads(text, parse_constant=_reject_constant, parse_float=_finite_float)
    except RecursionError:
        raise ModelError(None, "project JSON is nested too deeply")
    except ValueError as exc:
        raise ModelError(None, "project text is not valid JSON: %s" % exc)
    _check_value_counts(data)
    return Project.from_dict(data, warnings)


def project_to_json_text(project):
    """The JSON text of a project: two-space indentation, non-ASCII characters as they are.

    A project that could not be read back fails with WriteLimitError.
    """
    check_project_writable(project)
    data = project.to_dict()
    try:
        _check_value_counts(data)
    except ModelError as exc:
        raise WriteLimitError(exc.key, "not saved: %s" % exc)
    text = json.dumps(data, indent=2, ensure_ascii=False, allow_nan=False)
    size = len(text.encode("utf-8"))
    if size > limits.MEMBER_MAX_BYTES:
        raise WriteLimitError(None, "not saved: the project text takes %d bytes, at most %d "
                              "are allowed" % (size, limits.MEMBER_MAX_BYTES))
    return text


def migrate_legacy_node(node):
    params = node.params
    code = node.code
    changed = False
    for old, new in LEGACY_PARAM_RENAMES:
        if old in params:
            params = dict(params)
            value = params.pop(old)
            if new not in params:
                params[new] = value
            changed = True
        if isinstance(code, str) and old in code:
            code = code.replace('"%s"' % old, '"%s"' % new).replace("'%s'" % old, "'%s'" % new)
            changed = True
    if not changed:
        return node
    return dataclasses.replace(node, params=params, code=code)
