"""The interop layer's process-wide locks are Python locks in the orvanta package, shared by every extension module:
each module links its own copy of the C++ helpers, so a C++ static lock would be one lock per module."""
import threading

import pandas as pd
from orvanta.metrics.fairness.impl.equityassessor import FairnessMetricsEvaluator

import orvanta

THRESHOLD_LOCK = "_local_relation_threshold_lock"
ARROW = "spark.sql.execution.arrow.pyspark.enabled"


class RecordingConf:
    def __init__(self):
        self.values = {ARROW: "true"}
        self.changed = threading.Event()

    def get(self, key, default=None):
        return self.values.get(key, default)

    def set(self, key, value):
        self.changed.set()
        self.values[key] = value

    def unset(self, key):
        self.values.pop(key, None)


class WatchedLock:
    """The process-wide lock, which notes how a thread asked for it: (blocking, timeout)."""

    def __init__(self):
        self.lock, self.asked, self.asks = threading.RLock(), threading.Event(), []

    def acquire(self, blocking=True, timeout=-1):
        self.asks.append((blocking, timeout))
        self.asked.set()
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()


class Session:
    """Just enough of a SparkSession for the conversion: the test watches its settings, not the frame."""

    def __init__(self):
        self.conf = RecordingConf()

    def createDataFrame(self, frame):  # noqa: N802 - SparkSession's name
        raise RuntimeError("no Spark here")


def test_a_pandas_conversion_takes_turns_with_every_holder_of_the_lock(monkeypatch):
    # The group lifts Spark's local-table threshold for its conversion only; while another holder (any module, or
    # here the test) has the lock, it must not touch the session's settings.
    lock = WatchedLock()
    monkeypatch.setattr(orvanta, THRESHOLD_LOCK, lock, raising=False)
    session = Session()
    configuration = {"configuration": {"fairness": {"metrics_configuration": {}}}}
    failures = []

    def evaluate():
        try:
            FairnessMetricsEvaluator().evaluate(session, configuration, pd.DataFrame({"a": [1, 2]}))
        except Exception as error:  # the stand-in session refuses the frame once the conversion runs
            failures.append(error)

    with lock.lock:
        worker = threading.Thread(target=evaluate)
        worker.start()
        # Once it waits for the lock (however long the thread took to get there), it has touched nothing.
        assert lock.asked.wait(120)
        assert lock.asks == [(True, -1)]
        assert not session.conf.changed.is_set()
    worker.join(120)
    assert not worker.is_alive()
    assert session.conf.changed.is_set()
    assert session.conf.values == {ARROW: "true"}
    assert [str(error) for error in failures] == ["no Spark here"]
