"""Extension tables of the engine: the block kinds, bridges and hooks that live beside the core.

A module that adds such a kind defines plain functions that take the run's parts (`RunParts`) as
their first argument and registers them here, at import, with the functions below:

    register_builtin_block("relay_orvic", relay_orvic_builtin)

    async def relay_orvic_builtin(parts, ctx): ...

The parts are the run's graph (`parts.graph`: nodes, links, per-node state records, log lines),
its scheduler (`parts.scheduler`: chains and engine tasks, the stop check, interruptible
sleeps), its output router (`parts.router`: downstream schedules, dispatches, wire values) and
its port store (`parts.ports`: stored inputs); a handler uses the part it needs through that
part's published operations, and the context `ctx` of the execution (`RuntimeNodeContext`).

Such a module imports nothing of core/runtime.py at its top; core/runtime.py imports it below
the engine class, so that a run always has its handlers, and in the player's one-module bundle
it stands after this module. The engine reads a block's entry once per run, when it first
plans the block: a handler registered while a run is going may be seen only by the next run.

Kinds and what their handlers are called with:

| register | key | handler |
|---|---|---|
| `register_builtin_block` | the block's `_builtin` parameter, one of `BUILTIN_BLOCK_IDS` | `async fn(parts, ctx)`: the built-in part of one execution |
| `register_connection_kind` | the connection type (parameter `connection_type`, trimmed, lower case) | `async fn(parts, ctx)`: the step of a connection block |
| `register_gate_bridge` | a gate role (`gate_role` of the block) | `fn(parts, node, merged_inputs, test_mode, stack, chain_steps)`: the forward bridge after the block's execution, on its first visit of a chain |
| `register_gate_output_filter` | a gate role | `fn(parts, ctx)`: filters the block's own outputs after its code, before they are stored |
| `register_run_start_hook` | none | `async fn(parts)`: awaited once before the entry chains start (a failure fails the run) |
| `register_shutdown_hook` | none | `async fn(parts)`: awaited when the run shuts down, however it ends (a failure is written to standard error) |

Registering a key again replaces its handler; a hook is added once however often it is
registered. A block whose `_builtin` is a known id without a handler fails its chain with a clear
error. The connection type `CONNECTION_KIND_ANY` ("*") stands for every type without a handler
of its own; a connection block of such a type fails its chain when it is not registered either.

A built-in registered with `reads_enable=True` reads its `enable` input itself: the engine's
disabled exit lets such a block execute whatever its enable.

Handlers end quietly on the stop error `RuntimeStopped`, defined here with the stop escalation
`RuntimeStopEscalation` so that they need nothing of core/runtime.py; the run's test flag is
`test_mode` of the scheduler once the run has started.

`GraphRuntime` reads the tables through its class attributes `_BUILTIN_BLOCK_HANDLERS`,
`_CONNECTION_BLOCK_HANDLERS`, `_GATE_BRIDGE_HANDLERS`, `_GATE_OUTPUT_FILTERS`,
`_RUN_START_HOOKS` and `_SHUTDOWN_HOOKS`, which are these very tables. A subclass may put a
table of its own in place of one; there an entry may also be the name of one of its methods,
which is then called without the parts argument.
"""
from __future__ import annotations

import functools

BUILTIN_BLOCK_IDS = ("ORV_SWT", "relay_orvic", "ir_orvic", "orv_v_gate")
CONNECTION_KIND_ANY = "*"

BUILTIN_BLOCK_HANDLERS = {}
CONNECTION_BLOCK_HANDLERS = {}
GATE_BRIDGE_HANDLERS = {}
GATE_OUTPUT_FILTERS = {}
RUN_START_HOOKS = []
SHUTDOWN_HOOKS = []
# built-in ids whose blocks read their enable input themselves
BUILTINS_READING_ENABLE = set()


class RuntimeStopped(RuntimeError):
    """The user stopped the run."""


class RuntimeStopEscalation(BaseException):
    """A stop forced into code that did not notice the engine's own stop; `except Exception`
    does not catch it. A host raises it in the loop thread; the engine ends like stopped."""


STOP_ERRORS = (RuntimeStopped, RuntimeStopEscalation)


class RunParts:
    """The parts of one run that the modules beside the core work with."""

    __slots__ = ("graph", "scheduler", "router", "ports")

    def __init__(self, graph, scheduler, router, ports):
        self.graph = graph
        self.scheduler = scheduler
        self.router = router
        self.ports = ports


def _checked_handler(handler):
    if not callable(handler):
        raise TypeError("an engine extension must be callable, not %r" % (handler,))
    return handler


def connection_kind_key(kind):
    """The table key of a connection type as a block's parameter gives it."""
    return str(kind if kind is not None else "").strip().lower()


def register_builtin_block(builtin_id, handler, reads_enable=False):
    if builtin_id not in BUILTIN_BLOCK_IDS:
        raise ValueError("unknown built-in block id %r" % (builtin_id,))
    BUILTIN_BLOCK_HANDLERS[builtin_id] = _checked_handler(handler)
    if reads_enable:
        BUILTINS_READING_ENABLE.add(builtin_id)
    else:
        BUILTINS_READING_ENABLE.discard(builtin_id)


def register_connection_kind(kind, handler):
    key = connection_kind_key(kind)
    if not key:
        raise ValueError("a connection kind needs a name")
    CONNECTION_BLOCK_HANDLERS[key] = _checked_handler(handler)


def register_gate_bridge(role, handler):
    GATE_BRIDGE_HANDLERS[role] = _checked_handler(handler)


def register_gate_output_filter(role, handler):
    GATE_OUTPUT_FILTERS[role] = _checked_handler(handler)


def _add_hook(hooks, hook):
    if _checked_handler(hook) not in hooks:
        hooks.append(hook)


def register_run_start_hook(hook):
    _add_hook(RUN_START_HOOKS, hook)


def register_shutdown_hook(hook):
    _add_hook(SHUTDOWN_HOOKS, hook)


def bind_extension(parts, entry, engine):
    """The entry of a table as a callable without the parts argument: a callable entry gets the
    run's parts bound as its first argument, a text entry names a method of the engine."""
    if isinstance(entry, str):
        return getattr(engine, entry)
    return functools.partial(entry, parts)

