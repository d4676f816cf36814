"""The node lock and the node time limits, apart from the engine."""
import asyncio
import time

from orvs_app.core.node_guards import NodeLock, NodeTimeLimits


def test_lock_serves_arrivals_in_order_and_never_loses_a_turn():
    order = []

    async def worker(lock, name):
        await lock.acquire()
        order.append(name)
        await asyncio.sleep(0)
        lock.release()

    async def main():
        lock = NodeLock()
        assert lock.try_acquire()
        a, b, c = (asyncio.ensure_future(worker(lock, name)) for name in "abc")
        await asyncio.sleep(0)
        b.cancel()  # gives up while it waits
        lock.release()
        # the turn went to a; a newcomer cannot take the lock before a runs
        assert not lock.try_acquire()
        await asyncio.gather(a, b, c, return_exceptions=True)
        assert not lock.locked()

        assert lock.try_acquire()
        d, e = (asyncio.ensure_future(worker(lock, name)) for name in "de")
        await asyncio.sleep(0)
        lock.release()
        d.cancel()  # handed the lock, cancelled before it could run: e gets the turn
        await asyncio.wait_for(asyncio.gather(d, e, return_exceptions=True), 1)
        assert not lock.locked()

    asyncio.run(main())
    assert order == ["a", "c", "e"]


def test_time_limits_end_only_the_executions_that_overrun():
    outcomes = {}

    async def execution(limits, name, seconds, work, arm=True):
        try:
            with limits.limit(seconds) as limit:
                if arm:
                    limit.arm()
                await work()
            outcomes[name] = "done"
        except asyncio.TimeoutError as exc:
            outcomes[name] = str(exc)

    async def absorbing():
        try:
            await asyncio.sleep(5)
        except asyncio.CancelledError:
            pass

    async def main():
        limits = NodeTimeLimits()
        runs = [execution(limits, "long", 5, lambda: asyncio.sleep(0.3))]
        # many that end in time leave their entries behind the long one
        runs += [execution(limits, "quick %d" % i, 5, lambda: asyncio.sleep(0))
                 for i in range(100)]
        # later and shorter than the long one: the timer is brought forward for them
        runs += [execution(limits, "short", 0.1, lambda: asyncio.sleep(5)),
                 execution(limits, "absorbing", 0.1, absorbing),
                 execution(limits, "unarmed", 0.05, lambda: asyncio.sleep(0.2), arm=False)]
        await asyncio.gather(*runs)
        limits.close()

    start = time.monotonic()
    asyncio.run(main())
    assert time.monotonic() - start < 5  # what the limited ones would sleep
    assert outcomes.pop("short") == outcomes.pop("absorbing") == "node time limit 0.1 s"
    assert set(outcomes.values()) == {"done"} and len(outcomes) == 102
