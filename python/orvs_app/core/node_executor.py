"""One chain step: a node's execution in a running graph, from the values that arrived with the
step to the dispatch of what the node wrote.

The step takes the node's lock, merges its inputs, decides by its enable input whether it runs,
runs its built-in part and then its block code (or its default behaviour) under the node time
limit, commits its inputs, writes the port logs, runs the gate bridges and hands the outputs it
wrote to the output router. What every execution of a node reads and never changes during the
run is in the node's plan (runtime_plan), made when the node is first reached.

A step runs as far as it can without waiting, within its chain task's turn: a plain block and
block code that ends without awaiting cost no task and no loop turn. A step that must wait, for
its node's lock or for block code that really suspends, is handed back to the scheduler as the
step itself, and `finish_waiting` completes it. The executions of the commonest nodes, once
they have run, take the shorter step of node_steps, which comes back here for all the rest.
"""
from __future__ import annotations

import asyncio

from orvs_app.blocks.enable import LOGIC_ENABLE_PORT, logic_enable_on, logic_port_is_one
from orvs_app.core.log_category import LogCategory
from orvs_app.core.node_steps import MAX_STEPS_MESSAGE, ChainStep, has_own_step, own_step
from orvs_app.core.runtime_block_code import (
    BlockCodeRunner,
    _as_coroutine_error,
    _cancel_was_requested,
)
from orvs_app.core.runtime_context import RuntimeNodeContext, _TrackedOutputs
from orvs_app.core.runtime_extensions import STOP_ERRORS, RuntimeStopEscalation, RuntimeStopped
from orvs_app.core.runtime_plan import DEFAULT_INIT, DEFAULT_PASS, build_node_plan
from orvs_app.core.runtime_values import _port_log_literal
from orvs_app.core.scheduler import STOPPED_MESSAGE, printed_error
from orvs_app.io.orvs_net.base import best_effort

_new_tracked_outputs = dict.__new__
_dict_setitem = dict.__setitem__
_SYSTEM = LogCategory.SYSTEM


class NodeExecutor:
    """The chain steps of one run. `engine` is what block code sees as `ctx._runtime`."""

    def __init__(self, engine, graph, scheduler, router, ports, entries, *, variables,
                 max_steps, node_timeout_sec, on_node_started, on_node_finished):
        self._engine = engine
        self._graph = graph
        self._scheduler = scheduler
        self._router = router
        self._ports = ports
        self._entries = entries
        self.variables = variables
        self.max_steps = max_steps
        self.node_timeout_sec = node_timeout_sec
        self.on_node_started = on_node_started
        self.on_node_finished = on_node_finished
        self._logger = graph.logger
        self._node_states = graph.node_states
        self._time_limits = scheduler.time_limits
        self._should_stop = scheduler.should_stop
        self._arrivals = router.wires.values
        self._dispatch_written = router.dispatch_written
        self._start_code = None
        self.plans = {}
        self._block_code = BlockCodeRunner(
            scheduler, lambda node: self.plan_of(node).has_enable_gate,
            self._finish_execution_quietly)
        self._start_code = self._block_code.start
        # the chain step of the nodes whose plan is marked `own` (node_steps)
        self.own_step = own_step(self)

    # ----- plans ---------------------------------------------------------------------------

    def plan_of(self, node):
        plan = self.plans.get(node.id)
        if plan is None or plan.node is not node:
            if self._graph.nodes.get(node.id) is not node:
                # a block that is not the run's own: planned for this call only
                return self._build_plan(node)
            plan = self.plans[node.id] = self._build_plan(node, True)
        return plan

    def plan_by_id(self, node_id):
        """The plan of the run's node with the id, None when the run has no such node."""
        plan = self.plans.get(node_id)
        if plan is None:
            node = self._graph.nodes.get(node_id)
            if node is None:
                return None
            plan = self.plans[node_id] = self._build_plan(node, True)
        return plan

    def _build_plan(self, node, own=False):
        """The node's plan; the run's own node (`own`) takes `own_step` when it can."""
        plan = build_node_plan(node, self._graph, self._router, self._entries,
                               self.node_timeout_sec)
        plan.state = self._graph.node_state(plan.node_id)
        plan.lock = self._scheduler.node_lock(plan.node_id)
        plan.own = own and has_own_step(plan)
        return plan

    def chain_plan(self, node_id):
        """The plan of a node a chain is to start at, or none when no chain starts there."""
        if self._scheduler.shutting_down:
            return None
        plan = self.plans.get(node_id) or self.plan_by_id(node_id)
        if plan is None:
            self._graph.log_i18n("rt_chain_not_started",
                                 block_name=self._graph.block_name(node_id))
            return None
        if plan.commented:
            return None
        return plan

    def chain_task_name(self, node_id):
        return self.plans[node_id].chain_task_name

    def time_limit_sec(self, node):
        return self.plan_of(node).time_limit

    # ----- the chain step ------------------------------------------------------------------

    def step(self, entry, following, step=None):
        """A chain step as far as it goes without waiting: None when it has ended (the steps
        it leads to appended to `following`), else the step, for `finish_waiting` to wait for
        its node's lock (its `rest` none) or for the rest of its execution. That hands the
        step back here, `entry` then unused, when it has the lock, and again when the
        execution has `ended`.

        The executions of a plain block (its default behaviour alone) and of a block of code
        alone, the common cases, run here in line: the same steps as `_begin_node` with
        `_finish_execution`, without a context for the plain block (and, from their second
        execution on, mostly in `own_step`)."""
        should_stop = self._should_stop
        if step is None:
            node_id, inputs, test_mode, stack, chain_steps = entry
            if should_stop is not None and should_stop():
                raise RuntimeStopped(STOPPED_MESSAGE)
            plan = self.plans.get(node_id)
            if plan is None:
                plan = self.plan_by_id(node_id)
                if plan is None:
                    return None
            if plan.commented:
                return None
            chain_steps += 1
            if chain_steps > self.max_steps:
                raise RuntimeError(MAX_STEPS_MESSAGE)
            if inputs is None:
                inputs = {}
            state = plan.state
            lock = plan.lock
            if lock.held:
                return ChainStep(plan, state, inputs, test_mode, stack, chain_steps)
            lock.held = True
            ended = False
        else:
            plan, state, inputs = step.plan, step.state, step.inputs
            test_mode, stack, chain_steps = step.test_mode, step.stack, step.chain_steps
            node_id = plan.node_id
            ended = step.ended
        if ended:
            merged, outputs = step.merged, step.outputs
        else:
            waits = False
            try:
                try:
                    if self.on_node_started is not None:
                        self.on_node_started(node_id)
                    # the merged inputs; what arrived is placed on the links
                    # into its inputs (when nothing did, every merged value is)
                    last = state.get("last_inputs")
                    if (last is not None and plan.merges_over_last
                            and last.keys() == plan.input_names):
                        # after the node's first execution: its last inputs with what arrived
                        # laid over them
                        merged = last.copy()
                        if inputs:
                            input_links = plan.input_links
                            arrivals = self._arrivals
                            for name, value in inputs.items():
                                if name in merged:
                                    if value is not None:
                                        merged[name] = value
                                    else:
                                        value = merged[name]
                                    if value is not None:
                                        links = input_links[name]
                                        if links:
                                            for link_id in links:
                                                arrivals[link_id] = value
                                        elif plan.input_arrivals is not None:
                                            self._arrive(plan, name, value)
                        else:
                            self._place_arrivals(plan, merged)
                    else:
                        merged = self._merge(plan, state, inputs)
                    state["_direct_input_ports"] = set(inputs)
                    enabled = True
                    if plan.has_enable_gate:
                        enable = merged[LOGIC_ENABLE_PORT]
                        if enable != 1 and not logic_enable_on(enable):
                            enabled = False
                    if not enabled and self._disabled_outputs(plan, state, merged) is not None:
                        outputs = state["outputs"]
                        rising = plain = False
                    else:
                        plain = plan.plain
                        rising = False
                        if plain or plan.code_only:
                            # the start of the execution (`_begin_node`)
                            state.pop("_last_dispatched_outputs", None)
                            if plan.has_enable_gate:
                                rising = enabled and not state.get("_logic_enable_on", False)
                                state["_logic_enable_on"] = state["_exec_enable"] = enabled
                                if enabled and state.get("_user_code_task") is not None:
                                    self.cancel_user_code_task(node_id)
                        outputs = None
                    if outputs is not None:
                        pass
                    elif plain:
                        # the default behaviour never waits: its stop checks are one, at its
                        # end, and its outputs a plain map
                        stored = state.get("outputs")
                        outputs = {}
                        if stored:
                            for name in plan.outputs:
                                outputs[name] = stored.get(name)
                        else:
                            for name in plan.outputs:
                                outputs[name] = None
                        written = ()
                        if rising and plan.rising_pairs:
                            written = self._rising_passthrough(plan, merged, outputs)
                        if plan.default_pass is not None:
                            source, target = plan.default_pass
                            outputs[target] = merged[source]
                            written = (target,) if not written else written + [target]
                        elif plan.default_behaviour == DEFAULT_INIT:
                            for name in plan.outputs:
                                outputs[name] = 1
                            written = plan.outputs
                        state["_user_code_task"] = None
                        if plan.stored_keys:
                            self._ports.commit(plan, state, merged)
                        else:
                            # the merged inputs become the last inputs as they are
                            state["last_inputs"] = (merged if plan.gate_bridge is None
                                                    else dict(merged))
                        state["outputs"] = outputs
                        state["_outputs_touched_this_run"] = set(written)
                        if should_stop is not None and should_stop():
                            raise RuntimeStopped(STOPPED_MESSAGE)
                    else:
                        limited = plan.time_limit > 0
                        if limited:
                            # The limit cancels the task that waits for the execution when it
                            # runs out; the execution absorbs the cancellation that reaches its
                            # block code and returns normally, and ending the limit then raises
                            # the time-out error all the same. It is watched from the
                            # execution's first wait on (`arm_time_limit`); one that never
                            # waits is measured when it ends.
                            started = plan.time_limit_started = self._time_limits.clock()
                        try:
                            if not plan.code_only:
                                outputs = self._begin_node(plan, state, merged, test_mode,
                                                           stack, chain_steps, enabled)
                            else:
                                # the rest of `_begin_node` for a block of code alone
                                tracked = _new_tracked_outputs(_TrackedOutputs)
                                tracked._touched = {}
                                tracked._drained = None
                                stored = state.get("outputs")
                                if stored:
                                    for name in plan.outputs:
                                        _dict_setitem(tracked, name, stored.get(name))
                                else:
                                    for name in plan.outputs:
                                        _dict_setitem(tracked, name, None)
                                if rising and plan.rising_pairs:
                                    self._rising_passthrough(plan, merged, tracked)
                                ctx = RuntimeNodeContext(plan.node, merged, tracked,
                                                         self.variables, state, self._logger,
                                                         test_mode, chain_steps, chain_steps,
                                                         self._engine, stack)
                                started_code = self._start_code(ctx, plan, state)
                                if (started_code is False and plan.gate_output_filter is None
                                        and ctx.outputs is tracked):
                                    # `_finish_execution` of code that ended
                                    self._ports.commit(plan, state, ctx.inputs)
                                    written = (tracked._touched if tracked._drained is None
                                               else tracked._session_touched)
                                    stored = state.get("outputs")
                                    outputs = {}
                                    if stored:
                                        for name in plan.outputs:
                                            outputs[name] = (tracked.get(name) if name in written
                                                             else stored.get(name))
                                    else:
                                        for name in plan.outputs:
                                            outputs[name] = (tracked.get(name) if name in written
                                                             else None)
                                    state["outputs"] = outputs
                                    state["_outputs_touched_this_run"] = set(written)
                                    if should_stop is not None and should_stop():
                                        raise RuntimeStopped(STOPPED_MESSAGE)
                                elif started_code is True or started_code is False:
                                    outputs = self._finish_execution(ctx, plan, state,
                                                                     started_code)
                                else:
                                    outputs = self._finish_waiting_code(ctx, plan, state,
                                                                        started_code)
                        except BaseException as error:
                            if limited:
                                self._scheduler.end_time_limit(plan, error)
                            raise
                        if type(outputs) is not dict:
                            waits = True
                            if step is None:
                                step = ChainStep(plan, state, inputs, test_mode, stack,
                                                 chain_steps)
                            step.merged = merged
                            step.rest = outputs
                            return step
                        if limited:
                            plan.time_limit_started = None  # never watched
                            if self._time_limits.clock() - started > plan.time_limit:
                                raise asyncio.TimeoutError(
                                    "node time limit %g s" % plan.time_limit)
                finally:
                    if not waits and self.on_node_finished is not None:
                        self.on_node_finished(node_id)
            finally:
                if not waits:
                    lock = plan.lock
                    if lock.waiters:
                        lock.release()
                    else:
                        lock.held = False

        # the execution is over: its finished line, port logs, gate bridges and the
        # end-of-run dispatch of its outputs into `following`
        self._logger(plan.finished_line, _SYSTEM)
        if plan.is_connection:
            # its outputs leave through its own reactive dispatch
            self._ports.log_inputs(plan, state, merged)
            return None
        if plan.logs_ports:
            self._ports.log_ports(plan, state, merged, outputs)
        if plan.gate_bridge is not None and node_id not in stack:
            plan.gate_bridge(plan.node, merged, test_mode, list(stack), chain_steps)
        self._dispatch_written(plan, state, outputs, test_mode, stack, chain_steps, following)
        return None

    @staticmethod
    def _arrive(plan, name, value):
        """A value placed on the links into an input fed by many links, if that one is."""
        arrivals = plan.input_arrivals.get(name)
        if arrivals is not None:
            arrivals.arrive(value)

    def _place_arrivals(self, plan, merged):
        """Every merged value on the links into its input, for a step that brought none."""
        arrivals = self._arrivals
        for name, _first, _enable, link_ids in plan.merge_rules:
            value = merged[name]
            if value is not None:
                for link_id in link_ids:
                    arrivals[link_id] = value
                if not link_ids and plan.input_arrivals is not None:
                    self._arrive(plan, name, value)

    def _merge(self, plan, state, inputs):
        """The merged inputs of a step, rule by rule, with what arrived placed on its links."""
        last = state.get("last_inputs")
        arrivals = self._arrivals
        stored_names = plan.stored_names
        merged = {}
        for name, first_link, enable_default, link_ids in plan.merge_rules:
            value = inputs.get(name)
            if value is None:
                value = self._merged_value(plan, state, inputs, last, stored_names, name,
                                           first_link, enable_default)
            merged[name] = value
            if value is not None and (not inputs or name in inputs):
                for link_id in link_ids:
                    arrivals[link_id] = value
                if not link_ids and plan.input_arrivals is not None:
                    self._arrive(plan, name, value)
        return merged

    def _merged_value(self, plan, state, direct, last, stored_names, name, first_link,
                      enable_default):
        """The merged value of an input that did not arrive with a value of its own."""
        found = False
        value = None
        if name in stored_names:
            # a direct none of a stored input takes the row; so does the input without a
            # last value
            if name in direct:
                found, value = self._ports.stored_input(plan.node_id, name)
            if not found and (last is None or name not in last):
                found, value = self._ports.stored_input(plan.node_id, name)
        if found:
            return value
        if last is not None and name in last:
            return last[name]
        if first_link is not None:
            source = self._node_states.get(first_link[0])
            source_outputs = source.get("outputs") if source else None
            return source_outputs.get(first_link[1]) if source_outputs else None
        return 1 if enable_default else None

    async def finish_waiting(self, step, following):
        """The rest of a step that had to wait: for its node's lock, then for its execution."""
        plan = step.plan
        scheduler = self._scheduler
        if step.rest is None:
            await plan.lock.acquire()
            if self.step(None, following, step) is None:
                return
        try:
            try:
                if plan.time_limit > 0:
                    try:
                        outputs = await step.rest
                    except BaseException as error:
                        scheduler.end_time_limit(plan, error)
                        raise
                    if plan.time_limit_scope is None:
                        plan.time_limit_started = None  # never watched
                    else:
                        scheduler.end_time_limit(plan, None)
                else:
                    outputs = await step.rest
            finally:
                if self.on_node_finished is not None:
                    self.on_node_finished(plan.node_id)
        finally:
            plan.lock.release()
        step.outputs = outputs
        step.ended = True
        self.step(None, following, step)

    # ----- enable --------------------------------------------------------------------------

    def _disabled_outputs(self, plan, state, merged_inputs):
        """The disabled exit of a node whose enable is off, just after the step merged its
        inputs: the disabled snapshot of its outputs, None when it executes all the same."""
        state["_logic_enable_on"] = False
        if plan.is_buffer and LOGIC_ENABLE_PORT in state.get("_direct_input_ports", ()):
            return None
        self._ports.commit_merged(plan, state, merged_inputs)
        stored = state.get("outputs") or {}
        snapshot = {name: stored.get(name) for name in plan.outputs}
        state["outputs"] = dict(snapshot)
        state["_exec_enable"] = False
        state["_outputs_touched_this_run"] = set()
        return snapshot

    def _record_enable(self, plan, state, inputs, current=None):
        """Records the node's enable for this execution (`current`, read from the inputs when
        not given); true on a rising edge."""
        previous = bool(state.get("_logic_enable_on", False))
        if current is None:
            current = logic_enable_on(inputs.get(LOGIC_ENABLE_PORT))
        state["_logic_enable_on"] = current
        state["_exec_enable"] = current
        if current and not plan.is_vorv and state.get("_user_code_task") is not None:
            self.cancel_user_code_task(plan.node_id)
        return current and not previous

    def _rising_passthrough(self, plan, inputs, outputs):
        """Writes each paired output whose input is one; gives the names written."""
        node = plan.node
        flags = node.log_outputs or {}
        written = []
        for input_name, output_name in plan.rising_pairs or ():
            value = inputs.get(input_name)
            if not logic_port_is_one(value):
                continue
            outputs[output_name] = value
            written.append(output_name)
            if flags.get(output_name):
                self._logger("[%s] enable↑ OUT %s = %s ← %s"
                             % (node.title, output_name, _port_log_literal(value), input_name),
                             LogCategory.USER_PORTS)
        return written

    def cancel_user_code_task(self, node_id):
        state = self._node_states.get(node_id)
        if not state:
            return
        task = state.pop("_user_code_task", None)
        if task is not None and not task.done():
            task.cancel()

    def _attach_panel_server_task(self, node_id, task):
        """A detached panel-server code task: it holds the run until it ends."""
        keepalive = self._scheduler.keepalive_tasks
        keepalive.add(task)

        def on_done(done):
            keepalive.discard(done)
            state = self._node_states.get(node_id)
            if state is not None and state.get("_user_code_task") is done:
                state["_user_code_task"] = None
            if done.cancelled():
                return
            error = done.exception()
            if error is None or isinstance(error, STOP_ERRORS):
                return
            node = self._graph.node(node_id)
            title = node.title if node is not None else str(node_id)[:8]
            self._graph.log_i18n("rt_vorv_task_error", title=title, exc=repr(error))

        task.add_done_callback(on_done)

    # ----- the node execution --------------------------------------------------------------

    def _begin_node(self, plan, state, inputs, test_mode, chain_stack, chain_steps,
                    enabled=None):
        """The execution as far as it goes without waiting: the stored outputs themselves
        when it has ended, else the coroutine of its rest. `enabled` is the enable of the
        inputs when the caller has read it already. A node without a built-in part has its
        first stop check together with the one that follows the built-in part."""
        state.pop("_last_dispatched_outputs", None)
        rising = plan.has_enable_gate and self._record_enable(plan, state, inputs, enabled)
        outputs = _TrackedOutputs.of_stored(plan.outputs, state.get("outputs"))
        if rising and plan.rising_pairs is not None:
            self._rising_passthrough(plan, inputs, outputs)
        ctx = RuntimeNodeContext(plan.node, inputs, outputs, self.variables, state,
                                 self._logger, test_mode, chain_steps, chain_steps,
                                 self._engine, chain_stack)
        if plan.builtins:
            return self._run_builtin_part(ctx, plan, state)
        return self._run_code_part(ctx, plan, state)

    async def _run_builtin_part(self, ctx, plan, state):
        self._scheduler.arm_time_limit(plan)
        await self.execute_builtin(ctx)
        outputs = self._run_code_part(ctx, plan, state)
        if type(outputs) is not dict:
            outputs = await outputs
        return outputs

    def _run_code_part(self, ctx, plan, state):
        """The execution from the stop check after the built-in part on: the stored outputs
        when it has ended, else the coroutine that waits for its block code."""
        should_stop = self._scheduler.should_stop
        if should_stop is not None and should_stop():
            self._ports.commit(plan, state, ctx.inputs)
            raise RuntimeStopped(STOPPED_MESSAGE)

        if plan.vorv_hint is not None:
            self._logger(plan.vorv_hint, _SYSTEM)
            self._scheduler.ensure_not_stopped()
        if plan.is_vorv:
            return self._start_panel_server_code(ctx, plan, state)

        if plan.has_code:
            code_cancelled = self._block_code.start(ctx, plan, state)
            if code_cancelled is not True and code_cancelled is not False:
                # the code waits: it goes on in a task of its own
                return self._finish_waiting_code(ctx, plan, state, code_cancelled)
        else:
            # the default behaviour never waits, so it needs no task of its own
            if not plan.is_connection:
                self._default_behaviour(plan, ctx)
            state["_user_code_task"] = None
            code_cancelled = False
        return self._finish_execution(ctx, plan, state, code_cancelled)

    async def _finish_waiting_code(self, ctx, plan, state, started):
        code_cancelled = await self._block_code.finish(ctx, plan, state, started)
        return self._finish_execution(ctx, plan, state, code_cancelled)

    def _start_panel_server_code(self, ctx, plan, state):
        node = ctx.node
        running = state.get("_user_code_task")
        if running is not None and not running.done():
            self._logger("[%s] VORV WebSocket: повторный вход — узел уже в фоновой задаче, "
                         "пропуск." % node.title, LogCategory.SYSTEM)
        else:
            self._graph.log_i18n("rt_vorv_user_code_start", title=node.title)
            task = self._scheduler.spawn(self.execute_user_code(ctx), "orvs-vorv-" + str(node.id))
            state["_user_code_task"] = task
            self._attach_panel_server_task(node.id, task)
        self._ports.commit(plan, state, ctx.inputs)
        state["_outputs_touched_this_run"] = set()
        stored = state.get("outputs") or {}
        return {name: stored.get(name) for name in node.outputs}

    def _finish_execution_quietly(self, ctx, plan, state, code_cancelled):
        """The bookkeeping of an execution whose step has gone on without it."""
        with best_effort("the bookkeeping of an execution its chain left behind"):
            self._finish_execution(ctx, plan, state, code_cancelled)

    def _finish_execution(self, ctx, plan, state, code_cancelled):
        skip_commit = False
        if code_cancelled and LOGIC_ENABLE_PORT in plan.inputs:
            last = state.get("last_inputs") or {}
            if LOGIC_ENABLE_PORT in last and not logic_enable_on(last[LOGIC_ENABLE_PORT]):
                skip_commit = True
        if not skip_commit:
            self._ports.commit(plan, state, ctx.inputs)

        if plan.gate_output_filter is not None:
            plan.gate_output_filter(ctx)

        # block code may have put a map of its own in place of the tracked one
        if type(ctx.outputs) is _TrackedOutputs:
            written = ctx.outputs._session_touched
        else:
            written = ctx.peek_output_touches()
        stored = state.get("outputs") or {}
        outputs = ctx.outputs
        final = {}
        for name in plan.outputs:
            final[name] = outputs.get(name) if name in written else stored.get(name)
        state["outputs"] = final
        state["_outputs_touched_this_run"] = set(written)
        should_stop = self._scheduler.should_stop
        if should_stop is not None and should_stop():
            raise RuntimeStopped(STOPPED_MESSAGE)
        return final

    # ----- built-in part and block code ----------------------------------------------------

    async def execute_builtin(self, ctx):
        self._scheduler.ensure_not_stopped()
        for handler in self.plan_of(ctx.node).builtins:
            await handler(ctx)

    async def execute_user_code(self, ctx):
        """The block's code or its default behaviour, awaited as a whole."""
        self._scheduler.ensure_not_stopped()
        plan = self.plan_of(ctx.node)
        if plan.is_connection:
            return
        if not plan.has_code:
            self._default_behaviour(plan, ctx)
            return
        # The code runs as written, so that reported lines match the editor's check.
        function = self._block_code.new_function(ctx, plan)
        try:
            if plan.shared_plain and function is plan.shared_function:
                try:
                    function(ctx)
                except StopIteration as exc:
                    raise _as_coroutine_error(exc) from None
            else:
                await function(ctx)
        except asyncio.CancelledError as exc:
            if _cancel_was_requested(asyncio.current_task()):
                raise
            # raised by the code itself, not a cancellation of its execution
            raise RuntimeError(printed_error(plan.code, exc, False)) from None
        except (Exception, RuntimeStopEscalation):
            raise
        except BaseException as exc:
            # exit(), KeyboardInterrupt and the like end the chain, not the run and its host
            raise RuntimeError(printed_error(plan.code, exc, False)) from None
        self._scheduler.ensure_not_stopped()

    @staticmethod
    def _default_behaviour(plan, ctx):
        if plan.default_behaviour == DEFAULT_PASS:
            source, target = plan.default_pass
            ctx.outputs[target] = ctx.inputs.get(source)
        elif plan.default_behaviour == DEFAULT_INIT:
            for name in plan.outputs:
                ctx.outputs[name] = 1

