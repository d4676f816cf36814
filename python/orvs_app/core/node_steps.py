"""The chain step of the commonest nodes, made once per run.

A block of code alone or a plain block (its default behaviour alone), that stores no input, is
no buffer, no gate and no connection block, and whose links each lead to another block, takes
this step: it does, in line and in the same order, what the general step of the executor
(node_executor) does for it, reading the node's fixed facts from its plan. It hands the step to
the general one whenever that one has more to do: a node whose lock is held, a first execution
(no last inputs yet), an input stored since the start; and the rest of the execution to the
executor when its block code ends cancelled or waits, or puts a map of its own in place of the
tracked outputs.
"""
from __future__ import annotations

import asyncio

from orvs_app.blocks.enable import LOGIC_ENABLE_PORT, logic_enable_on
from orvs_app.core.log_category import LogCategory
from orvs_app.core.runtime_context import (
    _STACK_NOT_COPIED,
    ChainStack,
    RuntimeNodeContext,
    _TrackedOutputs,
)
from orvs_app.core.runtime_extensions import RuntimeStopped
from orvs_app.core.runtime_plan import DEFAULT_INIT
from orvs_app.core.runtime_values import _BYTE_KINDS
from orvs_app.core.scheduler import STOPPED_MESSAGE

MAX_STEPS_MESSAGE = "Превышен лимит шагов исполнения. Возможен бесконечный цикл."
_SYSTEM = LogCategory.SYSTEM
_new_tracked_outputs = dict.__new__
_dict_setitem = dict.__setitem__
_new_context = _new_stack = object.__new__
# What driving code that has ended gives (it never yields this).
_ENDED = object()
_NO_INPUTS = {}


class ChainStep:
    """One chain step under way: its node's plan and state record, what arrived with it, and,
    once its execution has to wait, the merged inputs and the rest of that execution, then
    that execution's outputs."""

    __slots__ = ("plan", "state", "inputs", "test_mode", "stack", "chain_steps", "merged",
                 "rest", "ended", "outputs")

    def __init__(self, plan, state, inputs, test_mode, stack, chain_steps):
        self.plan = plan
        self.state = state
        self.inputs = inputs
        self.test_mode = test_mode
        self.stack = stack
        self.chain_steps = chain_steps
        self.merged = None
        self.rest = None
        self.ended = False
        self.outputs = None


def has_own_step(plan):
    """Whether the node's executions can take a step of their own."""
    return ((plan.plain or plan.code_only) and not plan.commented and not plan.is_connection
            and not plan.is_buffer and plan.gate_bridge is None
            and plan.gate_output_filter is None and plan.sends is not None)


def own_step(executor):
    """The chain step of the nodes that have one (`has_own_step`), made once per run:
    `step(plan, entry, following)` does what the executor's general `step(entry, following)`
    does, for the node of that plan."""
    general = executor.step
    should_stop = executor._should_stop
    on_started = executor.on_node_started
    on_finished = executor.on_node_finished
    max_steps = executor.max_steps
    logger = executor._logger
    variables = executor.variables
    engine = executor._engine
    arrivals = executor._arrivals
    plans = executor.plans
    chain_plan = executor.chain_plan
    scheduler = executor._scheduler
    time_limits = scheduler.time_limits
    ports = executor._ports
    place_arrivals = executor._place_arrivals
    arrive = executor._arrive
    disabled_outputs = executor._disabled_outputs
    rising_passthrough = executor._rising_passthrough
    cancel_user_code_task = executor.cancel_user_code_task
    dispatch_written = executor._dispatch_written
    finish_execution = executor._finish_execution
    finish_waiting_code = executor._finish_waiting_code
    start_code = executor._block_code.start
    code_failed = executor._block_code.failed
    wires = executor._router.wires
    report_links = wires.report_placed
    wire_callback = wires._callback
    call_back = wires._call_back

    def step(plan, entry, following):
        state = plan.state
        last = state.get("last_inputs")
        lock = plan.lock
        if (lock.held or last is None or not plan.merges_over_last
                or last.keys() != plan.input_names):
            return general(entry, following)
        node_id = plan.node_id
        _node_id, inputs, test_mode, stack, chain_steps = entry
        if should_stop is not None and should_stop():
            raise RuntimeStopped(STOPPED_MESSAGE)
        chain_steps += 1
        if chain_steps > max_steps:
            raise RuntimeError(MAX_STEPS_MESSAGE)
        if inputs is None:
            inputs = {}
        lock.held = True
        waits = False
        try:
            try:
                if on_started is not None:
                    on_started(node_id)
                # its last inputs with what arrived laid over them; what arrived is placed on
                # the links into its inputs (when nothing did, every merged value is)
                merged = last.copy()
                if inputs:
                    for name, value in inputs.items():
                        if name in merged:
                            if value is not None:
                                merged[name] = value
                            else:
                                value = merged[name]
                            if value is not None:
                                links = plan.input_links[name]
                                if links:
                                    for link_id in links:
                                        arrivals[link_id] = value
                                elif plan.input_arrivals is not None:
                                    arrive(plan, name, value)
                else:
                    place_arrivals(plan, merged)
                state["_direct_input_ports"] = set(inputs)
                gated = plan.has_enable_gate
                if gated:
                    enable = merged[LOGIC_ENABLE_PORT]
                    enabled = enable == 1 or logic_enable_on(enable)
                else:
                    enabled = True
                if not enabled:
                    disabled_outputs(plan, state, merged)
                    outputs = state["outputs"]
                else:
                    state.pop("_last_dispatched_outputs", None)
                    rising = False
                    if gated:
                        rising = not state.get("_logic_enable_on", False)
                        state["_logic_enable_on"] = state["_exec_enable"] = True
                        if state.get("_user_code_task") is not None:
                            cancel_user_code_task(node_id)
                    has_code = plan.code_only
                    time_limit = plan.time_limit
                    limited = has_code and time_limit > 0
                    if limited:
                        started = time_limits.clock()
                    stored = state.get("outputs")
                    output_names = plan.outputs
                    if not has_code:
                        # the default behaviour
                        outputs = {}
                        if stored:
                            for name in output_names:
                                outputs[name] = stored.get(name)
                        else:
                            for name in output_names:
                                outputs[name] = None
                        written = ()
                        if rising and plan.rising_pairs:
                            written = rising_passthrough(plan, merged, outputs)
                        default_pass = plan.default_pass
                        if default_pass is not None:
                            source, target = default_pass
                            outputs[target] = merged[source]
                            written = (target,) if not written else written + [target]
                        elif plan.default_behaviour == DEFAULT_INIT:
                            for name in output_names:
                                outputs[name] = 1
                            written = output_names
                        state["_user_code_task"] = None
                        # the merged inputs become the last inputs as they are
                        state["last_inputs"] = merged
                        state["outputs"] = outputs
                        state["_outputs_touched_this_run"] = set(written)
                        if should_stop is not None and should_stop():
                            raise RuntimeStopped(STOPPED_MESSAGE)
                    else:
                        tracked = _new_tracked_outputs(_TrackedOutputs)
                        tracked._touched = {}
                        tracked._drained = None
                        if stored:
                            for name in output_names:
                                _dict_setitem(tracked, name, stored.get(name))
                        else:
                            for name in output_names:
                                _dict_setitem(tracked, name, None)
                        if rising and plan.rising_pairs:
                            rising_passthrough(plan, merged, tracked)
                        ctx = _new_context(RuntimeNodeContext)
                        ctx.node = plan.node
                        ctx.inputs = merged
                        ctx.outputs = tracked
                        ctx.variables = variables
                        ctx.state = state
                        ctx.logger = logger
                        ctx.test_mode = test_mode
                        ctx.step = ctx.chain_steps = chain_steps
                        ctx._runtime = engine
                        ctx._chain_stack_source = stack
                        ctx._chain_stack = _STACK_NOT_COPIED
                        function = plan.shared_function
                        if function:
                            # `start` of the block code runner, for code all executions share
                            try:
                                if plan.shared_plain:
                                    function(ctx)
                                    pending = _ENDED
                                else:
                                    coro = function(ctx)
                                    pending = next(coro.__await__(), _ENDED)
                            except BaseException as error:
                                started_code = code_failed(plan, state, error, function)
                            else:
                                if pending is _ENDED:
                                    state["_user_code_task"] = None
                                    started_code = False
                                else:
                                    started_code = (coro, pending)
                        else:
                            started_code = start_code(ctx, plan, state)
                        if started_code is False and ctx.outputs is tracked:
                            # the commit of the inputs, then the outputs written and stored
                            previous = state.get("last_inputs") or _NO_INPUTS
                            inputs_now = ctx.inputs
                            committed = {}
                            for name in plan.inputs:
                                value = inputs_now.get(name)
                                committed[name] = (value if value is not None
                                                   else previous.get(name))
                            state["last_inputs"] = committed
                            written = (tracked._touched if tracked._drained is None
                                       else tracked._session_touched)
                            stored = state.get("outputs")
                            outputs = {}
                            if stored:
                                for name in output_names:
                                    outputs[name] = (tracked.get(name) if name in written
                                                     else stored.get(name))
                            else:
                                for name in output_names:
                                    outputs[name] = tracked.get(name) if name in written else None
                            state["outputs"] = outputs
                            state["_outputs_touched_this_run"] = set(written)
                            if should_stop is not None and should_stop():
                                raise RuntimeStopped(STOPPED_MESSAGE)
                        elif started_code is True or started_code is False:
                            outputs = finish_execution(ctx, plan, state, started_code)
                        else:
                            # the code waits: the general step goes on with it
                            waits = True
                            if limited:
                                plan.time_limit_started = started
                            waiting = ChainStep(plan, state, inputs, test_mode, stack,
                                                chain_steps)
                            waiting.merged = merged
                            waiting.rest = finish_waiting_code(ctx, plan, state, started_code)
                            return waiting
                    if limited and time_limits.clock() - started > time_limit:
                        raise asyncio.TimeoutError("node time limit %g s" % time_limit)
            finally:
                if not waits and on_finished is not None:
                    on_finished(node_id)
        finally:
            if not waits:
                if lock.waiters:
                    lock.release()
                else:
                    lock.held = False

        logger(plan.finished_line, _SYSTEM)
        if plan.logs_ports:
            ports.log_ports(plan, state, merged, outputs)
        # the end-of-run dispatch; in line for one output written
        written = state.get("_outputs_touched_this_run")
        one = plan.send_one
        if (one is not None and written and len(written) == 1 and one[0] in written
                and "_last_dispatched_outputs" not in state):
            # its only output, sent on one link to one block or nowhere
            name, link_id, record, port, target = one
            value = outputs[name]
            if (link_id is not None and value is not None
                    and not (isinstance(value, _BYTE_KINDS) and not value)):
                # `report_placed` of the wire cache, for its one link
                arrivals[link_id] = value
                if record.arrivals is not None:
                    record.arrivals.newer.add(link_id)
                record.count += 1
                record.history.append(value)
                if wire_callback is not None:
                    call_back(link_id, value)
                if should_stop is not None and should_stop():
                    raise RuntimeStopped(STOPPED_MESSAGE)
                below = stack
                stack = _new_stack(ChainStack)
                stack._below = below
                stack._top = node_id
                target_plan = plans.get(target)
                # the chain plan logs a target that has no plan
                if not ((target_plan is None or target_plan.commented
                         or scheduler.shutting_down) and chain_plan(target) is None):
                    following.append((target, {port: value}, test_mode, stack, chain_steps))
            state["_last_dispatched_outputs"] = dict(outputs)
            return None
        send = None
        if written and len(written) == 1 and "_last_dispatched_outputs" not in state:
            for name in written:
                send = plan.sends.get(name)
        if send is None:
            dispatch_written(plan, state, outputs, test_mode, stack, chain_steps, following)
            return None
        value = outputs[name]
        if value is not None and not (isinstance(value, _BYTE_KINDS) and not value):
            links, targets = send
            if links:
                report_links(links, value)
            if targets:
                if should_stop is not None and should_stop():
                    raise RuntimeStopped(STOPPED_MESSAGE)
                stack = ChainStack(stack, node_id)
                shutting_down = scheduler.shutting_down
                for port, target in targets:
                    target_plan = plans.get(target)
                    # the chain plan logs a target that has no plan
                    if ((target_plan is None or target_plan.commented or shutting_down)
                            and chain_plan(target) is None):
                        continue
                    following.append((target, {port: value}, test_mode, stack,
                                      chain_steps))
        state["_last_dispatched_outputs"] = dict(outputs)
        return None

    return step
