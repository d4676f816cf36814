"""The chains of a run and every task the engine starts: chain tasks and the steps they run, the
per-node locks, the stop check and the stop errors, the node time limits, and the shutdown that
cancels and awaits what is left.

A chain task runs chain steps one after another from a queue of its own: a step that does not
wait never leaves the task, and the steps it leads to (its fan-out) join the same queue, in the
order the Parts give them. A step that must wait (for its node's lock or for block code that
really suspends) keeps the task while the rest of the queue goes on in a new one. Between two
steps the task gives the loop a turn when another chain task is waiting for its own, and at
least every `_STEPS_PER_TURN` steps or `_TURN_SEC`, so that timers, I/O, injects and a stop are
never held up by a long chain.
"""
from __future__ import annotations

import asyncio
import collections
import time
import types

from orvs_app.core.block_user_code import format_runtime_code_exception
from orvs_app.core.node_guards import NodeLock, NodeTimeLimits
from orvs_app.core.runtime_context import ChainStack
from orvs_app.core.runtime_extensions import STOP_ERRORS, RuntimeStopEscalation, RuntimeStopped
from orvs_app.core.runtime_values import _runtime_stderr_line

STOPPED_MESSAGE = "Выполнение остановлено пользователем"
_NODE_TIME_LIMIT_HINT = (
    " — сработал лимит времени узла: для долгих блоков вызовите repeat( в коде "
    "или задайте node_timeout_sec=0 в параметрах блока"
)
_SLEEP_SLICE_SEC = 0.05
_DRAIN_POLL_SEC = 0.2
# How long chains may take to notice a stop by themselves before the run cancels them.
_STOP_GRACE_SEC = 1.0
# Shutdown cancels tasks in rounds; code that swallows every cancellation is left after that.
_SHUTDOWN_ROUND_SEC = 0.5
_SHUTDOWN_ROUNDS = 20
# The longest stretch a chain task runs its steps without giving the loop a turn: a timer due
# while a chain runs is served at most that many steps later.
_TURN_SEC = 0.002
_STEPS_PER_TURN = 16
_Task = asyncio.Task
_monotonic = time.monotonic
_TASKS_COUNT_CANCELS = hasattr(asyncio.Task, "cancelling")


def _wake(waiter):
    if not waiter.done():
        waiter.set_result(None)


@types.coroutine
def _loop_turn(loop):
    """Gives the loop a turn in which whatever is ready and every timer that is due runs
    before the task goes on."""
    waiter = loop.create_future()
    loop.call_soon(_wake, waiter)
    yield from waiter


def printed_error(code, error, lang_en):
    """The error text of a failed chain; an error whose printed form fails gives its type."""
    try:
        return format_runtime_code_exception(code, error, lang_en)
    except RuntimeStopEscalation:
        raise
    except BaseException:
        return type(error).__name__


class ChainScheduler:
    """The chains and tasks of one run.

    `chain_tasks` holds the live chain tasks, `tasks` every other task the engine started
    (the shutdown cancels and awaits both), `connection_tasks` the supervision task of each
    switched-on connection block and `keepalive_tasks` the detached panel-server code tasks:
    while either is not empty the run is held. `waiting` holds the chain tasks that are ready
    and wait for their turn on the loop (made and not started yet, or having given a turn).
    The executor of the run's chain steps is attached with `attach`.
    """

    def __init__(self, graph, should_stop):
        self.graph = graph
        self.should_stop = should_stop
        self.chain_tasks = set()
        self.tasks = set()
        self.connection_tasks = {}
        self.keepalive_tasks = set()
        self.locks = {}
        self.time_limits = NodeTimeLimits()
        self.waiting = set()
        self.loop = None
        self.test_mode = False
        self.shutting_down = False
        self._executor = None
        self._step = None
        # a loop without a task factory makes chain tasks with the task class directly
        self._task_loop = None

    def attach(self, executor):
        self._executor = executor
        self._step = executor.step

    def start(self, test_mode):
        """The run starts on the running loop."""
        loop = self.loop = asyncio.get_running_loop()
        self.test_mode = bool(test_mode)
        if loop.get_task_factory() is None:
            self._task_loop = loop

    # ----- stop ----------------------------------------------------------------------------

    def ensure_not_stopped(self):
        should_stop = self.should_stop
        if should_stop is not None and should_stop():
            raise RuntimeStopped(STOPPED_MESSAGE)

    def stop_requested(self):
        return self.should_stop is not None and bool(self.should_stop())

    async def sleep_interruptible(self, seconds):
        """Sleeps in slices of 0.05 s with a stop check before each."""
        remaining = float(seconds)
        if not remaining > 0:
            return
        while remaining > 0:
            self.ensure_not_stopped()
            await asyncio.sleep(min(_SLEEP_SLICE_SEC, remaining))
            remaining -= _SLEEP_SLICE_SEC

    # ----- engine tasks --------------------------------------------------------------------

    def spawn(self, coro, name):
        """Runs `coro` as a task of the engine: referenced until it ends, cancelled and awaited
        by the shutdown."""
        task = asyncio.get_running_loop().create_task(coro, name=name)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    def keep_task(self, task):
        """A task made elsewhere that the shutdown is to cancel and await like its own."""
        self.tasks.add(task)

    def forget_task(self, task):
        self.tasks.discard(task)

    def hold_connection(self, node_id, task):
        """The block's supervision task, which holds the run while the block is on."""
        self.connection_tasks[node_id] = task

    def release_connection(self, node_id):
        self.connection_tasks.pop(node_id, None)

    def arm_time_limit(self, plan):
        """Watches the time limit of the node's running execution, if it has one, for the
        task that runs now; called where the execution first may wait."""
        started = plan.time_limit_started
        if started is None:
            return
        scope = plan.time_limit_scope
        if scope is None:
            scope = plan.time_limit_scope = self.time_limits.entered_at(plan.time_limit,
                                                                        started)
        scope.arm()

    def end_time_limit(self, plan, error):
        """Ends the time limit of the node's execution, which ends with `error` (none when it
        returned); raises the time-out error when the limit ran out."""
        plan.time_limit_started = None
        scope = plan.time_limit_scope
        if scope is not None:
            plan.time_limit_scope = None
            if error is None:
                scope.__exit__(None, None, None)
            else:
                scope.__exit__(type(error), error, error.__traceback__)

    def node_lock(self, node_id):
        """The node's lock, made on first use."""
        lock = self.locks.get(node_id)
        if lock is None:
            lock = self.locks[node_id] = NodeLock()
        return lock

    # ----- chains --------------------------------------------------------------------------

    def schedule_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        """Starts a chain at the node without waiting for it; the task, or None when no chain
        starts there."""
        if type(stack) is not ChainStack:
            stack = list(stack or ())
        return self.schedule_resolved_chain(self.graph.resolve(node_id), dict(inputs or {}),
                                            test_mode, stack, chain_steps)

    def schedule_resolved_chain(self, node_id, inputs, test_mode, stack, chain_steps):
        """`schedule_chain` for a resolved id, with inputs and a stack no one changes later."""
        if self._executor.chain_plan(node_id) is None:
            return None
        return self.start_chains(
            collections.deque(((node_id, inputs, test_mode, stack, chain_steps),)))

    def schedule_reactive_chain(self, node_id, inputs, test_mode, stack):
        """A chain for values from outside the graph: the node's last dispatch is forgotten,
        the depth starts at 0."""
        self.graph.node_state(self.graph.resolve(node_id)).pop("_last_dispatched_outputs", None)
        return self.schedule_chain(node_id, inputs, test_mode, stack, 0)

    def start_chains(self, queue):
        """The task that runs the chain steps of `queue`, each an entry (node id, inputs, test
        flag, stack, depth) of a node the run plans, with the steps they lead to; it takes
        itself out of `chain_tasks` when it ends."""
        name = self._executor.chain_task_name(queue[0][0])
        own = [None]
        coro = self._run_chains(queue, own)
        loop = self._task_loop
        if loop is not None:
            task = own[0] = _Task(coro, loop=loop, name=name)
        else:
            task = own[0] = asyncio.get_running_loop().create_task(coro, name=name)
        self.chain_tasks.add(task)
        self.waiting.add(task)
        return task

    async def execute_chain(self, node_id, inputs, test_mode, stack, chain_steps=0):
        """One chain step awaited by its caller, whose errors it raises; the chains it starts
        go on in a task of their own."""
        if type(stack) is not ChainStack:
            stack = list(stack or ())
        following = collections.deque()
        executor = self._executor
        waiting = executor.step((node_id, inputs, test_mode, stack, chain_steps), following)
        if waiting is not None:
            await executor.finish_waiting(waiting, following)
        if following:
            self.start_chains(following)

    def _others_waiting(self):
        """Whether another chain task waits for its turn on the loop; tasks cancelled before
        they started are let go."""
        waiting = self.waiting
        for task in [task for task in waiting if task.done()]:
            waiting.discard(task)
        return bool(waiting)

    async def _run_chains(self, queue, own):
        """The body of a chain task; a failed step is logged and ends its own chain only."""
        task = own[0]
        waiting = self.waiting
        waiting.discard(task)
        step = self._step
        own_step = self._executor.own_step
        plans = self._executor.plans
        clock = _monotonic
        turn_ends = clock() + _TURN_SEC
        steps_left = _STEPS_PER_TURN
        try:
            while queue:
                entry = queue.popleft()
                try:
                    plan = plans.get(entry[0])
                    if plan is not None and plan.own:
                        suspended = own_step(plan, entry, queue)
                    else:
                        suspended = step(entry, queue)
                    if suspended is not None:
                        if queue:
                            self.start_chains(queue)
                            queue = collections.deque()
                        await self._executor.finish_waiting(suspended, queue)
                        if _TASKS_COUNT_CANCELS and task.cancelling():
                            # a task that absorbed a cancellation leaves what follows to
                            # a task of its own
                            if queue:
                                self.start_chains(queue)
                            return
                        turn_ends = clock() + _TURN_SEC
                        steps_left = _STEPS_PER_TURN
                except asyncio.CancelledError:
                    raise
                except RuntimeStopped:
                    return
                except BaseException as error:
                    self.on_chain_failed(entry[0], error)
                    if not isinstance(error, Exception):
                        raise
                    continue
                steps_left -= 1
                # the clock is read every fourth step: reading it costs about a tenth of a step
                if queue and (not steps_left or (waiting and self._others_waiting())
                              or (not steps_left & 3 and clock() >= turn_ends)):
                    waiting.add(task)
                    try:
                        await _loop_turn(self.loop or asyncio.get_running_loop())
                    finally:
                        waiting.discard(task)
                    turn_ends = clock() + _TURN_SEC
                    steps_left = _STEPS_PER_TURN
        finally:
            waiting.discard(task)
            self.chain_tasks.discard(task)

    def on_chain_failed(self, node_id, error):
        """The end of a chain step that failed: the error is logged unless it is the stop."""
        if isinstance(error, STOP_ERRORS):
            return
        graph = self.graph
        node = graph.node(node_id)
        code = node.code if node is not None else ""
        hint = ""
        if isinstance(error, (asyncio.TimeoutError, TimeoutError)):
            hint = _NODE_TIME_LIMIT_HINT
        try:
            graph.log_i18n(
                "rt_fanout_chain_error",
                block_name=graph.block_name(node_id),
                exc=printed_error(code, error, graph.log_language == "en"),
                hint=hint)
        except Exception as exc:
            _runtime_stderr_line("logger failed: %r" % (exc,))

    async def drain(self):
        """Waits until no chain task is left; chains that do not notice a stop by themselves
        are given up on after a grace period."""
        stop_deadline = None
        while self.chain_tasks:
            pending = [task for task in self.chain_tasks if not task.done()]
            if not pending:
                # a chain task cancelled before it ran never took itself out
                self.chain_tasks.clear()
                await asyncio.sleep(0)
                continue
            await asyncio.wait(pending, timeout=_DRAIN_POLL_SEC)
            if self.stop_requested():
                now = _monotonic()
                if stop_deadline is None:
                    stop_deadline = now + _STOP_GRACE_SEC
                elif now >= stop_deadline:
                    self.ensure_not_stopped()

    # ----- shutdown ------------------------------------------------------------------------

    async def cancel_and_await(self):
        """Cancels every task of the engine but the current one and waits for them, in rounds;
        names those that ignore the cancellation."""
        current = asyncio.current_task()
        for _ in range(_SHUTDOWN_ROUNDS):
            # a chain task cancelled before it ran never took itself out
            self.chain_tasks.difference_update(
                [task for task in self.chain_tasks if task.done()])
            tasks = [task for task in self.tasks | self.chain_tasks if task is not current]
            if not tasks:
                return
            for task in tasks:
                task.cancel()
            await asyncio.wait(tasks, timeout=_SHUTDOWN_ROUND_SEC)
            for task in tasks:
                # mark failures seen: their chains already logged what matters
                if task.done() and not task.cancelled():
                    task.exception()
            await asyncio.sleep(0)
        left = sorted(task.get_name() for task in self.tasks | self.chain_tasks
                      if task is not current and not task.done())
        if left:
            _runtime_stderr_line("tasks ignore cancellation: " + ", ".join(left))

    def close(self):
        self.time_limits.close()
