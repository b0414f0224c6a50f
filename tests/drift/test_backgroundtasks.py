import asyncio
import collections.abc
import sqlite3
import threading

import pandas as pd
import pytest
from orvanta.metrics.drift_v2.utils.backgroundtasks import asyncify_fn, gather_with_concurrency, read_sql_async
from orvanta.metrics.drift_v2.utils.limitpanel import ControlBoxManager


def run(coroutine):
    return asyncio.run(coroutine)


class Recorder:
    """Coroutines that note when they start and end, so tests can see how many run at once. A job lasts a number of
    the event loop's turns, not of seconds, so that the order of events is the same on a busy machine."""

    def __init__(self):
        self.events = []
        self.in_flight = 0
        self.most_in_flight = 0

    async def job(self, name, turns=0):
        """Ends after `turns` turns of the loop; never, when None."""
        self.events.append(("start", name))
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        if turns is None:
            await asyncio.get_running_loop().create_future()
        for _ in range(turns):
            await asyncio.sleep(0)
        self.in_flight -= 1
        self.events.append(("end", name))
        return name


def test_helpers_are_coroutines_that_await_reaches():
    coroutine = asyncify_fn(lambda: 1)
    assert asyncio.iscoroutine(coroutine) and isinstance(coroutine, collections.abc.Coroutine)

    async def caller():
        return await coroutine

    assert run(caller()) == 1


def test_asyncify_fn_calls_on_a_worker_thread_with_the_callers_controls(controls):
    controls(concurrent_async_tasks=3)
    seen = {}

    def blocking(a, b, k=None):
        seen["thread"] = threading.current_thread()
        seen["tasks"] = ControlBoxManager().get_limitpanel().get_concurrent_async_tasks()
        return a + b, k

    assert run(asyncify_fn(blocking, 1, 2, k=3)) == (3, 3)
    assert seen["thread"] is not threading.current_thread()
    assert seen["tasks"] == 3
    assert run(asyncify_fn(fn=lambda: "no arguments")) == "no arguments"


def test_asyncify_fn_raises_the_callables_error_unchanged():
    error = LookupError("from the worker")

    def failing():
        raise error

    with pytest.raises(LookupError) as caught:
        run(asyncify_fn(failing))
    assert caught.value is error


def test_nothing_runs_until_awaited():
    called = []
    coroutine = asyncify_fn(called.append, 1)
    coroutine.close()
    assert called == []


def test_read_sql_async_reads_through_pandas():
    connection = sqlite3.connect(":memory:", check_same_thread=False)
    connection.execute("create table t (a integer, b text)")
    connection.executemany("insert into t values (?, ?)", [(1, "x"), (2, "y")])
    frame = run(read_sql_async("select a, b from t order by a", connection))
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    with pytest.raises(Exception, match="no such table"):
        run(read_sql_async("select * from missing", connection))


def test_one_permit_runs_the_awaitables_one_after_another(controls):
    controls(concurrent_async_tasks=1)
    recorder = Recorder()
    results = run(gather_with_concurrency(*[recorder.job(i, 3 - i) for i in range(3)]))
    assert results == [0, 1, 2]
    assert recorder.events == [("start", 0), ("end", 0), ("start", 1), ("end", 1), ("start", 2), ("end", 2)]


def test_default_limit_of_five_and_results_in_argument_order():
    recorder = Recorder()
    turns = [5, 4, 3, 2, 1] + [0] * 5
    results = run(gather_with_concurrency(*[recorder.job(i, n) for i, n in enumerate(turns)]))
    assert results == list(range(10))
    assert recorder.most_in_flight == 5
    assert recorder.events.index(("start", 5)) > recorder.events.index(("end", 4))


def test_no_awaitables_give_an_empty_list():
    assert run(gather_with_concurrency()) == []


@pytest.mark.parametrize("limit", [0, -1, 1.5, "two", "0", True, None])
def test_a_limit_that_lets_nothing_start_is_refused_before_anything_runs(controls, limit):
    controls(concurrent_async_tasks=limit)
    recorder = Recorder()
    job = recorder.job("never")
    with pytest.raises(ValueError, match="concurrent_async_tasks"):
        run(gather_with_concurrency(job))
    job.close()
    assert recorder.events == []


def test_a_failing_awaitable_fails_the_gather_and_releases_its_permit(controls):
    controls(concurrent_async_tasks=1)
    recorder = Recorder()

    async def failing():
        raise KeyError("bad")

    async def scenario():
        with pytest.raises(KeyError):
            await gather_with_concurrency(failing(), recorder.job("after"))
        for _ in range(1000):
            if ("end", "after") in recorder.events:
                break
            await asyncio.sleep(0)

    run(scenario())
    assert ("end", "after") in recorder.events


def test_cancellation_reaches_the_awaited_objects():
    recorder = Recorder()

    async def scenario():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(gather_with_concurrency(recorder.job("slow", None)), 0.05)

    run(scenario())
    assert recorder.events == [("start", "slow")]


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        gather_with_concurrency(tasks=[])
