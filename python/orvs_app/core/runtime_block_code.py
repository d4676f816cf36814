"""Running block code: the names it sees as its globals, its compiled form, and the code task
that the node execution waits for.

Each distinct code text is compiled once per run; each execution gets a new `_user_block`
function over a fresh copy of the run's base namespace, with `wait` and `repeat` made for it, so
that nothing the code defines survives the execution. Code that can neither change its globals
nor reach them or `wait` and `repeat` runs one function that all its executions share; when it
never awaits nor yields, a plain function, which does what its coroutine would in its one step.
The base namespace is built at the first execution of block code in a run. The code starts at
once, within its node's step, and runs as far as it goes without waiting; only code that really
suspends goes on in a task of its own.

The runner works with the run's scheduler (stop checks, interruptible sleeps, engine tasks, the
node time limit) and two operations of the executor it serves: whether a node's executions are
gated by its enable input, and the bookkeeping of an execution whose step went on without it.
"""
from __future__ import annotations

import asyncio
import builtins
import dis
import functools
import importlib
import inspect
import logging
import sys
import time
import types
import warnings

from orvs_app.blocks.enable import logic_enable_on
from orvs_app.core.block_user_code import _compile_wrapped_block_code, _parsed_wrapper
from orvs_app.core.runtime_extensions import RuntimeStopEscalation
from orvs_app.core.scheduler import printed_error

# Block code that outlives its time limit this long after the cancellation is left behind.
_TIME_LIMIT_GRACE_SEC = 1.0
# How a block code task ended, as its waiter tells the execution.
_CODE_CANCELLED = object()
# What driving code that has ended gives (it never yields this).
_ENDED = object()
_FUNCTION_NAME = "_user_block"
_bind = types.MethodType
_new_function = types.FunctionType
_code_type = types.CodeType
# Names through which code could reach or change its own globals, or that are bound to one
# execution: code that reads none of them and stores no global may share one function.
_NOT_SHARED_NAMES = frozenset((
    "wait", "repeat", _FUNCTION_NAME, "globals", "vars", "locals", "exec", "eval", "dir",
    "__builtins__", "__globals__", "f_globals", "__dict__"))
_GLOBAL_STORES = frozenset(dis.opmap[name] for name in ("STORE_GLOBAL", "DELETE_GLOBAL"))
_PLAIN_HEADER = "def _user_block(ctx):"
_CO_GENERATOR = inspect.CO_GENERATOR


def _cancel_was_requested(task):
    """True when the task was asked to cancel; Pythons that cannot tell say true."""
    cancelling = getattr(task, "cancelling", None)
    return cancelling is None or bool(cancelling())


def _contained(code, error):
    """The error a chain fails with when block code raised `error`, which is not an Exception:
    exit(), KeyboardInterrupt and the like end the chain, not the run and its host."""
    return RuntimeError(printed_error(code, error, False))


def _block_code_module(name):
    """A module that block code sees under its own name, or None when it is not available."""
    module = globals().get(name)
    if module is not None:
        return module
    module = sys.modules.get(name)
    if module is not None:
        return module
    try:
        return importlib.import_module("orvs_app.io." + name)
    except ImportError:
        return None


def block_code_base_namespace():
    namespace = {
        "__builtins__": builtins,
        "asyncio": asyncio,
        "time": time,
        "logging": logging,
    }
    for name in ("orvs_net", "vorv_ws_server"):
        module = _block_code_module(name)
        if module is not None:
            namespace[name] = module
    return namespace


@types.coroutine
def _resume_suspended(coro, pending, waiting):
    """Goes on with a coroutine that has already run up to its first wait, which yielded
    `pending`, as `yield from` the coroutine would have from there. While the task waits for
    nothing but its next turn (a bare yield), it counts among the scheduler's `waiting`."""
    task = None
    while True:
        turn = pending is None
        if turn:
            task = task or asyncio.current_task()
            waiting.add(task)
        try:
            sent = yield pending
        except GeneratorExit:
            if turn:
                waiting.discard(task)
            coro.close()
            raise
        except BaseException as exc:
            if turn:
                waiting.discard(task)
            try:
                pending = coro.throw(exc)
            except StopIteration as stop:
                return stop.value
        else:
            if turn:
                waiting.discard(task)
            try:
                pending = coro.send(sent)
            except StopIteration as stop:
                return stop.value


def _keeps_its_globals(code):
    """True when code neither stores a global nor names anything that reaches its globals or
    one execution's own names, nor does any function or class defined in it."""
    if _NOT_SHARED_NAMES.intersection(code.co_names):
        return False
    if any(instruction.opcode in _GLOBAL_STORES for instruction in dis.get_instructions(code)):
        return False
    return all(_keeps_its_globals(const) for const in code.co_consts
               if isinstance(const, _code_type))


def _plain_function_code(code):
    """The code object of `_user_block` made as a plain function, for code that never awaits
    nor yields, whose coroutine would end at its first step; None for other code."""
    module = _parsed_wrapper(code, _PLAIN_HEADER)
    if module is None:
        return None
    try:
        with warnings.catch_warnings():
            # its warnings were shown when the code was first compiled
            warnings.simplefilter("ignore")
            compiled = compile(module, "<block_code>", "exec")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        # `await`, `async for` and `async with` belong to the coroutine only
        return None
    inner = [const for const in compiled.co_consts if isinstance(const, _code_type)]
    if len(inner) != 1 or inner[0].co_name != _FUNCTION_NAME or inner[0].co_flags & _CO_GENERATOR:
        return None
    return inner[0]


def _as_coroutine_error(error):
    """What a coroutine raises for a StopIteration raised in its body."""
    replaced = RuntimeError("coroutine raised StopIteration")
    replaced.__cause__ = error
    return replaced


def _forget_function(function):
    """Takes an ended execution's function out of its own globals, which it holds itself, so
    that the two are freed at once rather than by the cycle collector."""
    if function is not None:
        namespace = function.__globals__
        if namespace.get(_FUNCTION_NAME) is function:
            del namespace[_FUNCTION_NAME]


class BlockCodeRunner:
    """The block code of one run's node executions."""

    def __init__(self, scheduler, gated, finish_quietly):
        self._scheduler = scheduler
        self._compiled = {}
        self._function_codes = {}
        self._shared_functions = {}
        self._base_namespace = None
        self._finish_quietly = finish_quietly
        sleep = scheduler.sleep_interruptible
        ensure_not_stopped = scheduler.ensure_not_stopped

        async def wait(ctx, seconds=0):
            """`wait` of block code: pushes the outputs written so far, then pauses."""
            await ctx.push_outputs()
            await sleep(max(float(seconds), 0.0))

        async def repeat(ctx, interval_seconds, body):
            """`repeat` of block code: body, push and pause, for as long as the node is
            enabled."""
            if not callable(body):
                raise TypeError(
                    "repeat: второй аргумент должен быть async-функцией без параметров")
            pause = max(float(interval_seconds), 0.0)
            is_gated = gated(ctx.node)
            while True:
                ensure_not_stopped()
                if is_gated and not logic_enable_on(ctx.state.get("_exec_enable")):
                    break
                await body()
                await ctx.push_outputs()
                if pause > 0:
                    await sleep(pause)
                else:
                    # a zero pause still lets the rest of the loop run
                    await asyncio.sleep(0)

        self._wait = wait
        self._repeat = repeat

    def compiled(self, code):
        compiled = self._compiled.get(code)
        if compiled is None:
            # a syntax error is raised afresh at every execution and not kept
            compiled = _compile_wrapped_block_code(code)
            self._compiled[code] = compiled
        return compiled

    def _function_code(self, code):
        """The code object of `_user_block` in the compiled text; False when the module holds
        anything else, which then runs as it is."""
        module = self.compiled(code)
        inner = [const for const in module.co_consts if isinstance(const, _code_type)]
        function_code = False
        if len(inner) == 1 and inner[0].co_name == _FUNCTION_NAME:
            function_code = inner[0]
        self._function_codes[code] = function_code
        return function_code

    def _shared_function(self, code, function_code):
        """(the one function that every execution of code keeping its globals runs, over a
        namespace of its own, False for other code; whether it is a plain function: code that
        never awaits runs without a coroutine)."""
        shared = self._shared_functions.get(code)
        if shared is None:
            shared = (False, False)
            if function_code and _keeps_its_globals(function_code):
                plain = _plain_function_code(code)
                shared = (_new_function(plain or function_code, self._base_namespace.copy()),
                          plain is not None)
            self._shared_functions[code] = shared
        return shared

    def new_function(self, ctx, plan):
        """The `_user_block` function of the node's code for one execution: a new one, over a
        fresh namespace with the names the block code sees and its `wait` and `repeat` bound
        to this execution; for code that reaches none of them and stores no global, one
        function that all its executions share, which no execution can change."""
        namespace = self._base_namespace
        if namespace is None:
            namespace = self._base_namespace = block_code_base_namespace()
        function_code = plan.function_code
        if function_code is None:
            function_code = self._function_codes.get(plan.code)
            if function_code is None:
                function_code = self._function_code(plan.code)
            plan.function_code = function_code
            plan.shared_function, plan.shared_plain = self._shared_function(plan.code,
                                                                            function_code)
        if plan.shared_function:
            return plan.shared_function
        namespace = namespace.copy()
        namespace["wait"] = _bind(self._wait, ctx)
        namespace["repeat"] = _bind(self._repeat, ctx)
        if function_code is False:
            exec(self.compiled(plan.code), namespace)
            return namespace[_FUNCTION_NAME]
        # the function is all the module makes
        function = namespace[_FUNCTION_NAME] = _new_function(function_code, namespace)
        return function

    # ----- the code of one execution -------------------------------------------------------

    def start(self, ctx, plan, state):
        """Starts the block code of one execution (the engine's `_execute_user_code`, whose
        closing stop check is left to the execution's own): true when the code ended
        cancelled, false when it ended, and for code that waits what `finish` takes."""
        function = namespace = None
        try:
            function = plan.shared_function
            if not function:
                function_code = plan.function_code
                namespace = self._base_namespace
                if function_code and namespace is not None:
                    # `new_function`, for code already made once in this run
                    namespace = namespace.copy()
                    namespace["wait"] = _bind(self._wait, ctx)
                    namespace["repeat"] = _bind(self._repeat, ctx)
                    function = namespace[_FUNCTION_NAME] = _new_function(function_code,
                                                                         namespace)
                else:
                    function = self.new_function(ctx, plan)
                    if function is not plan.shared_function:
                        namespace = function.__globals__
            if plan.shared_plain and function is plan.shared_function:
                function(ctx)
                state["_user_code_task"] = None
                return False
            coro = function(ctx)
            # driven by its awaitable, code that ends raises nothing on the way out
            pending = next(coro.__await__(), _ENDED)
        except BaseException as error:
            return self.failed(plan, state, error, function)
        if pending is not _ENDED:
            return coro, pending
        state["_user_code_task"] = None
        if namespace is not None:
            # the function holds its globals and they hold it: parted, both go at once
            namespace.pop(_FUNCTION_NAME, None)
        return False

    @staticmethod
    def failed(plan, state, error, function):
        """The end of block code that raised `error` before it first waited: true when it was
        its execution's cancellation, else the error the chain fails with is raised."""
        state["_user_code_task"] = None
        _forget_function(function)
        if (isinstance(error, StopIteration) and plan.shared_plain
                and function is plan.shared_function):
            raise _as_coroutine_error(error)
        if isinstance(error, asyncio.CancelledError):
            if _cancel_was_requested(asyncio.current_task()):
                return True
            # raised by the code itself, not a cancellation of its execution
            raise _contained(plan.code, error) from None
        if isinstance(error, (Exception, RuntimeStopEscalation)):
            raise error
        raise _contained(plan.code, error) from None

    async def finish(self, ctx, plan, state, started):
        """Waits for the end of block code that `start` left waiting; true when it ended
        cancelled. The code goes on in a task of its own, recorded as the node's
        `_user_code_task`."""
        coro, pending = started
        scheduler = self._scheduler
        loop = scheduler.loop or asyncio.get_running_loop()
        waiter = loop.create_future()
        task = loop.create_task(
            self._task_body(_resume_suspended(coro, pending, scheduler.waiting), waiter,
                            plan.code),
            name=plan.code_task_name)
        scheduler.keep_task(task)
        task.add_done_callback(functools.partial(self._task_done, waiter, coro))
        state["_user_code_task"] = task
        scheduler.arm_time_limit(plan)
        try:
            try:
                outcome = await waiter
            except asyncio.CancelledError:
                outcome = await self._after_cancellation(ctx, plan, task)
        finally:
            if state.get("_user_code_task") is task:
                state["_user_code_task"] = None
        return outcome is _CODE_CANCELLED

    async def _task_body(self, code, waiter, source):
        """The rest of the block code and its closing stop check; its end resolves the waiter
        at once, so that the execution goes on in the next turn of the loop."""
        try:
            try:
                await code
            except asyncio.CancelledError as exc:
                if _cancel_was_requested(asyncio.current_task()):
                    raise
                raise _contained(source, exc) from None
            except (Exception, RuntimeStopEscalation):
                raise
            except BaseException as exc:
                raise _contained(source, exc) from None
            self._scheduler.ensure_not_stopped()
        except asyncio.CancelledError:
            if not waiter.done():
                waiter.set_result(_CODE_CANCELLED)
            raise
        except BaseException as exc:
            if not waiter.done():
                waiter.set_exception(exc)
            raise
        if not waiter.done():
            waiter.set_result(None)

    def _task_done(self, waiter, coro, task):
        self._scheduler.forget_task(task)
        if task.cancelled():
            outcome = _CODE_CANCELLED
        else:
            # seen here; the execution that waits for the code raises it
            outcome = task.exception()
        if not waiter.done():
            # cancelled before it ever ran: the code, halted where it waited, is closed
            try:
                coro.close()
            except BaseException:  # the code's own clean-up may raise anything, SystemExit too
                pass
            if isinstance(outcome, BaseException):
                waiter.set_exception(outcome)
            else:
                waiter.set_result(outcome)

    async def _after_cancellation(self, ctx, plan, task):
        """The execution was cancelled while its code ran. Under the node time limit the code
        is cancelled too and gets a grace period to end, after which the execution completes
        as usual; any other cancellation (the run's shutdown) goes on at once. Code that has
        not ended by then is left behind and completes the execution's bookkeeping when it
        ends."""
        task.cancel()
        scope = plan.time_limit_scope
        if scope is None or not scope.expired():
            self._finish_later(ctx, plan, task)
            raise asyncio.CancelledError()
        try:
            await asyncio.wait({task}, timeout=_TIME_LIMIT_GRACE_SEC)
        except asyncio.CancelledError:
            self._finish_later(ctx, plan, task)
            raise
        if not task.done():
            self._finish_later(ctx, plan, task)
            raise asyncio.CancelledError()
        if task.cancelled():
            return _CODE_CANCELLED
        error = task.exception()
        if error is not None:
            raise error
        return None

    def _finish_later(self, ctx, plan, task):
        state = ctx.state
        if state.get("_user_code_task") is task:
            state["_user_code_task"] = None
        finish_quietly = self._finish_quietly

        def finish(done):
            if not done.cancelled() and done.exception() is not None:
                return  # failed code commits nothing
            finish_quietly(ctx, plan, state, done.cancelled())

        task.add_done_callback(finish)
