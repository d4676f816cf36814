"""What keeps one node's executions apart and bounds their time: the node lock and the node
time limit, both without a task, a future or a timer of their own per execution."""
from __future__ import annotations

import asyncio
import collections
import enum
import heapq
import time


_STANDARD_LOOP_TIME = asyncio.BaseEventLoop.time


class NodeLock:
    """The lock of one node: taken without waiting when it is free; on release it is handed to
    the first waiter, so that arrivals are served first come, first served. `held` and
    `waiters` (none until someone first waits) may be read directly: a step takes a free lock
    by setting `held`, and releases a lock nobody waits for by clearing it."""

    __slots__ = ("held", "waiters")

    def __init__(self):
        self.held = False
        self.waiters = None

    def locked(self):
        return self.held

    def try_acquire(self):
        if self.held:
            return False
        self.held = True
        return True

    async def acquire(self):
        if not self.held:
            self.held = True
            return True
        waiter = asyncio.get_running_loop().create_future()
        if self.waiters is None:
            self.waiters = collections.deque()
        self.waiters.append(waiter)
        try:
            await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():
                # handed over just before the cancellation came: pass it on
                self.release()
            else:
                try:
                    self.waiters.remove(waiter)
                except ValueError:
                    pass
            raise
        return True

    def release(self):
        waiters = self.waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(True)
                return
        self.held = False

    async def __aenter__(self):
        if not self.try_acquire():
            await self.acquire()

    async def __aexit__(self, exc_type, exc, tb):
        self.release()


class TimeLimitState(enum.Enum):
    CREATED = "created"
    ENTERED = "entered"
    EXPIRING = "expiring"
    EXPIRED = "expired"
    EXITED = "exited"


class NodeTimeLimit:
    """Bounds one node execution by `seconds`, used as `with limits.limit(seconds) as limit:`
    inside the task that executes the node. The time counts from entering the block; the
    limit watches it once `arm` is called, at the first point where the execution may wait
    (an execution that never waits cannot overrun).

    When the time runs out, the task is cancelled (state EXPIRING). The execution may absorb
    that cancellation and return, or let it go on; either way leaving the block raises the
    time-out error and the state becomes EXPIRED. A block left in time ends EXITED.
    """

    __slots__ = ("seconds", "deadline", "state", "task", "_limits", "_queued", "_cancelling")

    def __init__(self, limits, seconds):
        self.seconds = seconds
        self.deadline = None
        self.state = TimeLimitState.CREATED
        self.task = None
        self._limits = limits
        self._queued = False
        self._cancelling = 0

    def expired(self):
        return self.state is TimeLimitState.EXPIRING or self.state is TimeLimitState.EXPIRED

    def __enter__(self):
        if self.state is not TimeLimitState.CREATED:
            raise RuntimeError("a node time limit is entered once")
        self.deadline = self._limits.loop().time() + self.seconds
        self.state = TimeLimitState.ENTERED
        return self

    def arm(self):
        """Starts watching the deadline, for the task running now."""
        if self.state is TimeLimitState.ENTERED and not self._queued:
            task = self.task = asyncio.current_task(self._limits.loop())
            # cancellations the task had before, as `uncancel` counts them (Python 3.11 on)
            cancelling = getattr(task, "cancelling", None)
            self._cancelling = cancelling() if cancelling is not None else 0
            self._limits._add(self)

    def __exit__(self, exc_type, exc, tb):
        expiring = self.state is TimeLimitState.EXPIRING
        self.state = TimeLimitState.EXPIRED if expiring else TimeLimitState.EXITED
        if self._queued:
            self._limits._discard(self)
        if not expiring:
            return False
        uncancel = getattr(self.task, "uncancel", None)
        if (uncancel is not None and uncancel() > self._cancelling
                and exc_type is asyncio.CancelledError):
            # a cancellation from elsewhere came as well: it goes on
            return False
        raise asyncio.TimeoutError("node time limit %g s" % self.seconds)

    def _expire(self):
        self.state = TimeLimitState.EXPIRING
        self.task.cancel()


class NodeTimeLimits:
    """All node time limits of one run: a heap of deadlines and one timer, armed for the earliest
    of them. A limit left in time stays in the heap until it comes to the top or the heap is
    rebuilt, so that entering and leaving cost no timer of their own."""

    _REBUILD_AT = 64

    def __init__(self):
        self._heap = []
        self._stale = 0
        self._sequence = 0
        self._handle = None
        self._armed_at = None
        self._loop = None

    def loop(self):
        loop = self._loop
        if loop is None:
            loop = self._loop = asyncio.get_running_loop()
        return loop

    def limit(self, seconds):
        return NodeTimeLimit(self, seconds)

    def clock(self):
        """The time on the loop's clock, which deadlines count in. From the first call on, the
        clock itself stands in for this method: the standard loop's clock is the monotonic
        one, read directly."""
        loop = self.loop()
        clock = time.monotonic if type(loop).time is _STANDARD_LOOP_TIME else loop.time
        self.clock = clock
        return clock()

    def entered_at(self, seconds, started):
        """A limit of `seconds` as though it had been entered at `started` (`clock`), for an
        execution that takes its limit only once it first may wait."""
        limit = NodeTimeLimit(self, seconds)
        limit.deadline = started + seconds
        limit.state = TimeLimitState.ENTERED
        return limit

    def close(self):
        if self._handle is not None:
            self._handle.cancel()
            self._handle = None
        for _, _, limit in self._heap:
            limit._queued = False
        self._heap.clear()
        self._stale = 0

    def _add(self, limit):
        loop = self.loop()
        self._sequence += 1
        heapq.heappush(self._heap, (limit.deadline, self._sequence, limit))
        limit._queued = True
        if self._handle is None or limit.deadline < self._armed_at:
            self._arm(loop, limit.deadline)

    def _discard(self, limit):
        heap = self._heap
        if heap and heap[0][2] is limit:
            heapq.heappop(heap)
            limit._queued = False
            self._drop_stale_top()
            return
        self._stale += 1
        if self._stale >= self._REBUILD_AT and self._stale * 2 > len(heap):
            for _, _, entry in heap:
                if entry.state is not TimeLimitState.ENTERED:
                    entry._queued = False
            heap[:] = [item for item in heap if item[2].state is TimeLimitState.ENTERED]
            heapq.heapify(heap)
            self._stale = 0

    def _drop_stale_top(self):
        heap = self._heap
        while heap and heap[0][2].state is not TimeLimitState.ENTERED:
            heapq.heappop(heap)[2]._queued = False
            self._stale -= 1

    def _arm(self, loop, when):
        if self._handle is not None:
            self._handle.cancel()
        self._handle = loop.call_at(when, self._on_timer)
        self._armed_at = when

    def _on_timer(self):
        self._handle = None
        loop = self.loop()
        now = loop.time()
        heap = self._heap
        self._drop_stale_top()
        while heap and heap[0][0] <= now:
            limit = heapq.heappop(heap)[2]
            limit._queued = False
            limit._expire()
            self._drop_stale_top()
        if heap:
            self._arm(loop, heap[0][0])
