"""The values seen on links while a graph runs and the peeks that read values back."""
from __future__ import annotations

import collections
import collections.abc

from orvs_app.blocks.types import BLOCK_TYPE_CONNECTION, normalize_block_type
from orvs_app.core.runtime_values import (
    _link_payload_dispatchable,
    _link_wire_values_equal,
    _runtime_stderr_line,
)

_MISSING = object()
_OUTPUT_ALIAS_PAIRS = {"rx": "out_1", "out_1": "rx", "status": "out_2", "out_2": "status"}
_NO_FALLBACK_PEEK_PORTS = ("out_2", "status", "clients")
_NO_LINKS = ()
# Values kept per link; the count goes on beyond it.
LINK_WIRE_HISTORY_LIMIT = 1000
# An input fed by this many links or more keeps what arrives at it once for all its links.
MANY_LINKS = 4


def _dispatch_alias_names(node, output_name):
    """`output_name` and its partner among the block's outputs (rx/out_1, status/out_2)."""
    names = {output_name}
    partner = _OUTPUT_ALIAS_PAIRS.get(output_name)
    if node is not None and partner is not None:
        if output_name in node.outputs and partner in node.outputs:
            names.add(partner)
    return names


def _connection_data_output(node):
    outputs = list(node.outputs)
    if "rx" in outputs:
        return "rx"
    if "out_1" in outputs:
        return "out_1"
    for name in outputs:
        if name not in _NO_FALLBACK_PEEK_PORTS:
            return name
    return ""


class InputArrivals:
    """The value that last arrived at an input fed by many links, which stands on each of those
    links but the ones that had a value placed on them since (`newer`)."""

    __slots__ = ("value", "newer")

    def __init__(self):
        self.value = _MISSING
        self.newer = set()

    def arrive(self, value):
        self.value = value
        self.newer.clear()


class LinkRecord:
    """What one link has reported: how many values (`count`) and the newest
    LINK_WIRE_HISTORY_LIMIT of them (`history`); `arrivals`, for a link into an input fed by
    many links, that input's arrivals."""

    __slots__ = ("count", "history", "arrivals")

    def __init__(self, arrivals=None):
        self.count = 0
        self.history = collections.deque(maxlen=LINK_WIRE_HISTORY_LIMIT)
        self.arrivals = arrivals


class LinkValues(collections.abc.Mapping):
    """The last value placed on each link, as the wire cache holds them (`_link_wire_cache`)."""

    def __init__(self, cache):
        self._cache = cache

    def __getitem__(self, link_id):
        value = self._cache.value_of(link_id, _MISSING)
        if value is _MISSING:
            raise KeyError(link_id)
        return value

    def __iter__(self):
        cache = self._cache
        seen = set(cache.values)
        yield from cache.values
        for link_id, arrivals in cache.shared_links.items():
            if link_id not in seen and arrivals.value is not _MISSING:
                yield link_id

    def __len__(self):
        return sum(1 for _ in self)

    def clear(self):
        self._cache.values.clear()
        for arrivals in self._cache.shared_links.values():
            arrivals.value = _MISSING


class LinkWireCache:
    """Per link id: the last value placed on it (`values`, the engine's field
    `_link_wire_cache`) and the record of what it reported (`records`: its count and history).
    A reader finds new entries by the count (`peek_history_after`).

    Values are reported through `on_link_wire_updated` (link id, value); peeks of block outputs
    read the run graph's per-node state.
    """

    def __init__(self, graph, on_link_wire_updated=None):
        self._graph = graph
        self._callback = on_link_wire_updated
        self.values = {}
        self.records = {}
        # (source id, output) -> the links of the output and of its aliases, each once
        self._alias_links = {}
        # (target id, input) -> the arrivals of an input fed by many links; link id -> the
        # arrivals of the input it feeds
        self.many_link_inputs = {}
        self.shared_links = {}
        for key, links in graph.incoming.items():
            if len(links) >= MANY_LINKS:
                arrivals = self.many_link_inputs[key] = InputArrivals()
                for link in links:
                    self.shared_links[link.id] = arrivals

    def record_of(self, link_id):
        """The link's record, made when it has none yet."""
        record = self.records.get(link_id)
        if record is None:
            record = self.records[link_id] = LinkRecord(self.shared_links.get(link_id))
        return record

    def value_of(self, link_id, default=None):
        """The last value placed on the link."""
        arrivals = self.shared_links.get(link_id)
        if (arrivals is not None and arrivals.value is not _MISSING
                and link_id not in arrivals.newer):
            return arrivals.value
        return self.values.get(link_id, default)

    def place(self, link_id, value):
        """Places a value on one link."""
        self.values[link_id] = value
        arrivals = self.shared_links.get(link_id)
        if arrivals is not None:
            arrivals.newer.add(link_id)

    # ----- recording -----------------------------------------------------------------------

    def output_links(self, source_node_id, output_name):
        """The ids of the non-commented links that leave the source on the output or one of
        its aliases, the output's own first, each link once."""
        key = (source_node_id, output_name)
        link_ids = self._alias_links.get(key)
        if link_ids is None:
            graph = self._graph
            aliases = _dispatch_alias_names(graph.node(source_node_id), output_name)
            names = [output_name] + sorted(aliases - {output_name})
            link_ids = []
            for name in names:
                for link in graph.outgoing_links(source_node_id, name):
                    if link.id not in link_ids:
                        link_ids.append(link.id)
            link_ids = tuple(link_ids)
            self._alias_links[key] = link_ids
        return link_ids

    def remember(self, source_node_id, output_name, value, force_emit=True):
        if not _link_payload_dispatchable(value):
            return
        self.remember_on_links(self.output_links(source_node_id, output_name), value, force_emit)

    def remember_on_links(self, link_ids, value, force_emit=True):
        """Places a dispatchable value on the links (given by id) and reports it; with
        `force_emit` false a value wire-equal to the one a link held is not reported again."""
        if force_emit:
            self.report(link_ids, value, True)
            return
        for link_id in link_ids:
            previous = self.value_of(link_id, _MISSING)
            self.place(link_id, value)
            if previous is _MISSING or not _link_wire_values_equal(previous, value):
                self.report((link_id,), value)

    def record_injected(self, target_node_id, inputs):
        incoming_links = self._graph.incoming_links
        for port, value in inputs.items():
            if value is None:
                continue
            for link in incoming_links(target_node_id, port):
                self.place(link.id, value)
                self.emit(link.id, value)

    def cache_arrivals(self, target_node_id, direct_inputs, merged_inputs):
        values = self.values
        incoming_links = self._graph.incoming_links
        for name in (direct_inputs if direct_inputs else merged_inputs):
            value = merged_inputs.get(name)
            if value is None:
                continue
            arrivals = self.many_link_inputs.get((target_node_id, name))
            if arrivals is not None:
                arrivals.arrive(value)
                continue
            for link in incoming_links(target_node_id, name):
                values[link.id] = value

    def emit(self, link_id, value):
        if _link_payload_dispatchable(value):
            self.report((link_id,), value)

    def report(self, link_ids, value, place=False):
        """Reports a dispatchable value on each link (given by id): the link's count grows,
        the value joins its history and goes to `on_link_wire_updated`; with `place` it
        becomes the link's cached value first."""
        records = self.records
        for link_id in link_ids:
            if place:
                self.place(link_id, value)
            record = records.get(link_id)
            if record is None:
                record = self.record_of(link_id)
            record.count += 1
            record.history.append(value)
            if self._callback is not None:
                self._call_back(link_id, value)

    def report_placed(self, links, value):
        """`report` with `place`, for links given as (link id, its record) pairs."""
        values = self.values
        callback = self._callback
        for link_id, record in links:
            values[link_id] = value
            if record.arrivals is not None:
                record.arrivals.newer.add(link_id)
            record.count += 1
            record.history.append(value)
            if callback is not None:
                self._call_back(link_id, value)

    def _call_back(self, link_id, value):
        try:
            self._callback(link_id, value)
        except Exception as exc:
            _runtime_stderr_line("on_link_wire_updated(%s): %r" % (link_id, exc))

    # ----- peeks ---------------------------------------------------------------------------

    def peek_emit_seq(self, link_id):
        record = self.records.get(link_id)
        return record.count if record is not None else 0

    def peek_history(self, link_id):
        record = self.records.get(link_id)
        return list(record.history) if record is not None else []

    def peek_history_after(self, link_id, count):
        """[the link's count, then the values reported after the first `count` that are still
        kept, oldest first]."""
        record = self.records.get(link_id)
        seq = record.count if record is not None else 0
        try:
            count = max(int(count), 0)
        except (TypeError, ValueError, OverflowError):
            count = 0
        history = record.history if record is not None else _NO_LINKS
        newer = min(max(seq - count, 0), len(history))
        # Read from the newest end: a deque is quick there.
        return [seq] + [history[-i] for i in range(newer, 0, -1)]

    def peek_value(self, link_id):
        value = self.value_of(link_id)
        if _link_payload_dispatchable(value):
            return value
        link = self._graph.link(link_id)
        if link is None:
            return None
        return self.peek_link_source_value(
            link.source_node_id, link.source_port, link.target_node_id, link.target_port)

    def peek_output_port(self, node_id, port):
        graph = self._graph
        node_id = graph.resolve(node_id, as_output=True)
        state = graph.node_states.get(node_id)
        if not state:
            return None
        node = graph.node(node_id)
        aliases = self._peek_alias_names(node, port)
        stored = state.get("outputs")
        if stored:
            value = stored.get(port)
            if value is not None:
                return value
            for alias in sorted(aliases - {port}):
                value = stored.get(alias)
                if value is not None:
                    return value
        if node is not None and normalize_block_type(node.block_type) == BLOCK_TYPE_CONNECTION:
            data_output = _connection_data_output(node)
            if data_output and data_output in aliases:
                value = state.get("last_rx")
                if value is not None:
                    return value
        # A port without a value of its own shows the block's first data value; status and
        # client-count ports never do, since their readers take the result as their own.
        if stored and port not in _NO_FALLBACK_PEEK_PORTS and node is not None:
            for name in node.outputs:
                if name in _NO_FALLBACK_PEEK_PORTS:
                    continue
                value = stored.get(name)
                if value is not None:
                    return value
        return None

    def _peek_alias_names(self, node, port):
        """The output aliases of `port`; a port the block does not have (such as "out_1" of
        a block with "rx" and "status") also stands for its partner that the block has."""
        names = _dispatch_alias_names(node, port)
        partner = _OUTPUT_ALIAS_PAIRS.get(port)
        if (node is not None and partner is not None and port not in node.outputs
                and partner in node.outputs):
            names.add(partner)
        return names

    def peek_link_source_value(self, source_node_id, source_port, target_node_id=None,
                               target_port=None):
        graph = self._graph
        value = self.peek_output_port(source_node_id, source_port)
        if value is not None:
            return value
        if target_node_id is None or target_port is None:
            return None
        target = graph.resolve(target_node_id)
        last = (graph.node_states.get(target) or {}).get("last_inputs") or {}
        return last.get(target_port)
