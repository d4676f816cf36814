"""Where the values a block wrote go: the fan-out grouping of its outputs into executions of the
next blocks, the dispatches (at the end of an execution, pushed by block code, and out of band),
the values seen on links and their history (runtime_wire_cache) with the peeks that read them,
injects, and the status values reported to the host.

Every dispatch records each dispatched output's value on its links before it starts the chains.
The chains are entries (node id, inputs, test flag, stack, depth) appended to the queue of the
chain task that dispatches, or else started as one new chain task (scheduler).
"""
from __future__ import annotations

import asyncio
import collections

from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_context import ChainStack, _TrackedOutputs
from orvs_app.core.runtime_extensions import RuntimeStopped
from orvs_app.core.runtime_values import (
    _BYTE_KINDS,
    _coerce_number,
    _link_payload_dispatchable,
    _link_wire_values_equal,
    _port_log_literal,
    _runtime_stderr_line,
)
from orvs_app.core.runtime_wire_cache import LinkWireCache
from orvs_app.core.scheduler import STOPPED_MESSAGE

_deque = collections.deque


class OutputRouter:
    """The output dispatch of one run; `wires` is its record of link values."""

    def __init__(self, graph, scheduler, on_link_wire_updated=None, on_port_output_updated=None):
        self._graph = graph
        self._scheduler = scheduler
        self._on_port_output_updated = on_port_output_updated
        self.wires = LinkWireCache(graph, on_link_wire_updated)
        self._chain_plan = None
        self._plan_of = None
        self._plans = None

    def attach(self, executor):
        self._chain_plan = executor.chain_plan
        self._plan_of = executor.plan_of
        self._plans = executor.plans

    # ----- the facts a node's plan keeps ---------------------------------------------------

    def plan_routes(self, plan):
        """Sets the plan's routes: for each output the (link target, port, resolved target) of
        its links, whether no two links of the node lead to one block, and the links each
        output's value is recorded on."""
        graph = self._graph
        node_id = plan.node_id
        downstream = {}
        seen_targets = set()
        unique = True
        for name in plan.outputs:
            targets = []
            for link in graph.outgoing_links(node_id, name):
                target_id = graph.resolve(link.target_node_id)
                targets.append((link.target_node_id, link.target_port, target_id))
                if link.target_node_id in seen_targets:
                    unique = False
                seen_targets.add(link.target_node_id)
            downstream[name] = tuple(targets)
        plan.downstream = downstream
        plan.unique_targets = unique
        plan.output_links = {name: self.wires.output_links(node_id, name)
                             for name in plan.outputs}
        # for a node whose links each lead to another block: per output, the links its value
        # is recorded on (with their records) and the (port, resolved target) pairs it is sent
        # to
        plan.sends = None
        plan.send_one = None
        if unique:
            record_of = self.wires.record_of
            plan.sends = {
                name: (tuple((link_id, record_of(link_id)) for link_id in plan.output_links[name]),
                       tuple((port, target) for _raw, port, target in downstream[name]))
                for name in plan.outputs}
            if len(plan.outputs) == 1:
                # one output whose value goes on one link to one block, or nowhere: all in
                # one tuple (output, link id, its record, target port, target), the four last
                # none when there is no link
                name = plan.outputs[0]
                links, targets = plan.sends[name]
                if not links and not targets:
                    plan.send_one = (name, None, None, None, None)
                elif len(links) == 1 and len(targets) == 1:
                    plan.send_one = (name,) + links[0] + targets[0]

    # ----- fan-out ---------------------------------------------------------------------------

    def downstream_schedules(self, source, outputs, output_names=None):
        """The (target node id, payload) pairs that the values `outputs` of the source's
        outputs `output_names` (all when none) start, in order."""
        groups = {}
        outgoing = self._graph.outgoing
        for output_name in source.outputs:
            if output_names is not None and output_name not in output_names:
                continue
            value = outputs.get(output_name)
            for link in outgoing.get((source.id, output_name), ()):
                groups.setdefault((link.target_node_id, link.target_port), []).append(value)

        incoming = self._graph.incoming
        target_order = {}
        base = {}
        splits = []
        for (target, port), values in groups.items():
            target_order.setdefault(target, None)
            count = len(incoming.get((target, port), ()))
            values = [value for value in values if _link_payload_dispatchable(value)]
            if count > 1 and len(values) > 1:
                if all(_link_wire_values_equal(value, values[0]) for value in values):
                    base.setdefault(target, {})[port] = values[-1]
                else:
                    splits.append((target, port, values))
                continue
            if not values:
                continue
            base.setdefault(target, {})[port] = values[-1]

        schedules = []
        split_targets = set()
        for target, port, values in splits:
            split_targets.add(target)
            for value in values:
                payload = dict(base.get(target, {}))
                payload[port] = value
                schedules.append((target, payload))
        for target in target_order:
            if target in base and target not in split_targets:
                schedules.append((target, base[target]))
        return schedules

    def _send(self, plan, outputs, output_names, test_mode, stack, chain_steps, check_stop,
              extend=False, record_wires=False, following=None):
        """Starts a chain for each entry of the fan-out grouping of the node's `outputs` on
        `output_names`, with a stop check before the first when `check_stop`; with `extend`
        the node's id is appended to the stack once something is sent. A node whose links all
        lead to different blocks needs no grouping. With `record_wires` each output's value
        is placed on its links first, as the end-of-run dispatch does; `output_names` is then
        in the order to send. The chains are steps appended to `following`, the queue of the
        chain task that dispatches, or else the steps of one new chain task."""
        queue = following if following is not None else _deque()
        chain_plan = self._chain_plan
        if not plan.unique_targets:
            if record_wires:
                self._record_output_wires(plan, outputs, output_names)
            schedules = self.downstream_schedules(plan.node, outputs, output_names)
            if schedules:
                if extend:
                    stack = ChainStack(stack, plan.node_id)
                if check_stop:
                    self._scheduler.ensure_not_stopped()
            resolve = self._graph.resolve
            for target, payload in schedules:
                target = resolve(target)
                if chain_plan(target) is not None:
                    queue.append((target, payload, test_mode, stack, chain_steps))
        else:
            downstream = plan.downstream
            if not record_wires and len(output_names) > 1:
                output_names = [name for name in plan.outputs if name in output_names]
            output_links = plan.output_links
            wires = self.wires
            for name in output_names:
                value = outputs.get(name)
                if value is None or (isinstance(value, _BYTE_KINDS) and not value):
                    continue  # not dispatchable
                if record_wires:
                    links = output_links.get(name)
                    if links is None:
                        wires.remember(plan.node_id, name, value)
                    elif links:
                        wires.report(links, value, True)
                targets = downstream.get(name)
                if not targets:
                    continue
                if extend:
                    stack = ChainStack(stack, plan.node_id)
                    extend = False
                if check_stop:
                    should_stop = self._scheduler.should_stop
                    if should_stop is not None and should_stop():
                        raise RuntimeStopped(STOPPED_MESSAGE)
                    check_stop = False
                for _raw_target, port, target in targets:
                    if chain_plan(target) is not None:
                        queue.append((target, {port: value}, test_mode, stack, chain_steps))
        if following is None and queue:
            self._scheduler.start_chains(queue)

    def _record_output_wires(self, plan, outputs, names):
        """Places the dispatchable values of the node's outputs `names` on their links."""
        wires = self.wires
        output_links = plan.output_links
        for name in names:
            value = outputs.get(name)
            links = output_links.get(name)
            if links is None:
                wires.remember(plan.node_id, name, value)
            elif links and value is not None and not (isinstance(value, _BYTE_KINDS)
                                                      and not value):
                wires.report(links, value, True)

    # ----- the three dispatches ------------------------------------------------------------

    def dispatch_written(self, plan, state, outputs, test_mode, stack, chain_steps, following):
        """The end-of-run dispatch of the outputs the execution wrote; the node's id is
        appended to `stack` once something is sent, and the chains are steps appended to
        `following`."""
        written = state.get("_outputs_touched_this_run")
        if not written:
            state["_last_dispatched_outputs"] = dict(outputs)
            return
        if len(written) == 1:
            sends = plan.sends
            if sends is not None and "_last_dispatched_outputs" not in state:
                # the commonest case: one output written, its links each to another block
                for name in written:
                    send = sends.get(name)
                if send is not None:
                    value = outputs[name]
                    if value is not None and not (isinstance(value, _BYTE_KINDS) and not value):
                        links, targets = send
                        if links:
                            self.wires.report_placed(links, value)
                        if targets:
                            should_stop = self._scheduler.should_stop
                            if should_stop is not None and should_stop():
                                raise RuntimeStopped(STOPPED_MESSAGE)
                            stack = ChainStack(stack, plan.node_id)
                            plans = self._plans
                            shutting_down = self._scheduler.shutting_down
                            for port, target in targets:
                                target_plan = plans.get(target)
                                # the chain plan logs a target that has no plan
                                if ((target_plan is None or target_plan.commented
                                     or shutting_down) and self._chain_plan(target) is None):
                                    continue
                                following.append((target, {port: value}, test_mode, stack,
                                                  chain_steps))
                    state["_last_dispatched_outputs"] = dict(outputs)
                    return
            ordered = written
        else:
            ordered = [name for name in plan.outputs if name in written]
            if len(ordered) < len(written):
                ordered += sorted(name for name in written if name not in plan.outputs)
        last = state.get("_last_dispatched_outputs")
        if last is None:
            to_dispatch = ordered
        else:
            to_dispatch = [name for name in ordered if name not in last
                           or not _link_wire_values_equal(last[name], outputs.get(name))]
        if to_dispatch:
            self._send(plan, outputs, to_dispatch, test_mode, stack, chain_steps, True, True,
                       True, following)
        state["_last_dispatched_outputs"] = dict(outputs)

    def flush_outputs(self, ctx):
        """The push dispatch of block code (`push_outputs`, `wait`, `repeat`): the outputs
        written since the last push, sent without waiting for the chains they start."""
        self._scheduler.ensure_not_stopped()
        plan = self._plan_of(ctx.node)
        if plan.is_connection:
            return
        if isinstance(ctx.outputs, _TrackedOutputs):
            pushed = ctx.outputs.drain_touched()
        else:
            pushed = list(ctx.outputs)
        if not pushed:
            return
        node = ctx.node
        state = self._graph.node_state(node.id)
        stored = dict(state.get("outputs") or {})
        for name in pushed:
            stored[name] = ctx.outputs.get(name)
        state["outputs"] = stored
        state["_last_dispatched_outputs"] = dict(stored)
        for name in pushed:
            self.wires.remember(node.id, name, stored.get(name))
        self._send(plan, stored, set(pushed), ctx.test_mode, ctx._pushed_stack(),
                   ctx.chain_steps, True)

    def dispatch_output_ports(self, node, merged_outputs, touched, test_mode, stack,
                              chain_steps=0):
        """The out-of-band dispatch of outputs set outside an execution of the node (timers of
        device blocks, gate bridges writing a partner's outputs)."""
        plan = self._plan_of(node)
        state = self._graph.node_state(node.id)
        state["outputs"] = dict(merged_outputs)
        touched = [name for name in node.outputs if name in touched] + sorted(
            name for name in touched if name not in node.outputs)
        logger = self._graph.logger
        for name in touched:
            if (node.log_outputs or {}).get(name):
                logger("[%s] OUT %s = %s"
                       % (node.title, name, _port_log_literal(merged_outputs.get(name))),
                       LogCategory.USER_PORTS)
        for name in touched:
            self.wires.remember(node.id, name, merged_outputs.get(name))
        next_stack = ChainStack.extended(stack, node.id)
        self._send(plan, merged_outputs, set(touched), test_mode, next_stack, chain_steps or 0,
                   False)
        state["_last_dispatched_outputs"] = dict(merged_outputs)

    def remember_link_wire_values(self, source_node_id, output_name, value, force_emit=True):
        """Records a dispatched value on the links of the output and its aliases."""
        self.wires.remember(source_node_id, output_name, value, force_emit)

    def report_port_output(self, node_id, port, value):
        """A status port value for the host; a failing callback is written to standard error."""
        callback = self._on_port_output_updated
        if callback is None:
            return
        try:
            callback(node_id, port, value)
        except Exception as exc:
            _runtime_stderr_line("on_port_output_updated(%r, %r): %r" % (node_id, port, exc))

    @property
    def reports_port_outputs(self):
        return self._on_port_output_updated is not None

    # ----- injects ---------------------------------------------------------------------------

    async def inject_manual_dispatch(self, node_id, inputs, test_mode=False):
        """Values put into a node's inputs from outside the graph: shown on the links into
        them, then a chain of their own."""
        node_id = self._graph.resolve(node_id)
        payload = dict(inputs or {})
        self.wires.record_injected(node_id, payload)
        self._scheduler.schedule_chain(node_id, payload, test_mode, [], 0)

    async def inject_pulse_dispatch(self, node_id, port, test_mode=False, hi=1, lo=0,
                                    gap_sec=0.05):
        await self.inject_manual_dispatch(node_id, {port: hi}, test_mode)
        gap = _coerce_number(gap_sec, 0.0)
        if gap > 0:
            await asyncio.sleep(gap)
        await self.inject_manual_dispatch(node_id, {port: lo}, test_mode)
