"""The supervisor's stop: the stop that the job's process tells or leaves waiting, stops that Python drops, Py4J's
records held while the run goes, and what a SIGKILL or a group's stop under spark-submit leaves."""
import argparse
import contextlib
import functools
import json
import logging
import os
import re
import signal
import subprocess
import sys
import time
import uuid

import pytest
from launcher_runs import (
    ENDS_WITHIN,
    LAUNCHER,
    RUN_MARKER,
    STOP_NOISE,
    STOPPED_BY,
    as_a_scheduler_starts,
    processes_of_the_run,
    statuses_in,
    stops_as_their_defaults,
    wait_for,
    wait_for_the_runs_end,
)
from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.launcher._job_outcome import _Outcome
from zorvane_veq_utils.joblib.launcher._supervisor_processes import Processes
from zorvane_veq_utils.joblib.launcher._supervisor_stop import Stop


class StopWords:
    """The run as the supervisor's stop sees it: what the stop says and does, noted."""
    exit_functions_seconds = 3.0

    def __init__(self):
        self.phase, self.said = "running", []

    def stopped(self, number, cause):
        self.said.append(("stopped", number, cause))

    def kill(self, why):
        self.said.append(("killed", why))

    def log(self, message):
        self.said.append(("logged", message))

    def ask(self, number):
        pass

    def ready(self):
        return True


# The job's process's handler tells the supervisor of a stop that it took (SIGTERM, `before` seconds before the
# supervisor took `asked`, its own signal and what stood for one, if any); `here`, the signals that came to the
# supervisor and that it had not taken yet.
@pytest.mark.parametrize("asked, here, before, said", [
    pytest.param(None, b"", 0.0, [("stopped", signal.SIGTERM, None)], id="alone"),
    pytest.param(None, bytes([signal.SIGTERM]), 0.0, [("stopped", signal.SIGTERM, None)], id="group-copy-not-taken"),
    pytest.param((signal.SIGTERM, None), b"", 0.0, [("stopped", signal.SIGTERM, None)], id="group-copy-taken"),
    # The handler may tell a stop that the supervisor handed on before the answer to its question comes.
    pytest.param((signal.SIGTERM, "parent spark-submit has gone"), b"", -0.01,
                 [("stopped", signal.SIGTERM, "parent spark-submit has gone")], id="handed-on"),
    pytest.param((signal.SIGINT, None), b"", 5.0,
                 [("stopped", signal.SIGTERM, None), ("killed", "SIGINT came while the run stopped")],
                 id="second-signal-here"),
])
def test_the_supervisor_takes_the_stop_that_the_job_s_handler_tells(asked, here, before, said):
    run = StopWords()
    stop = Stop(run, 10)
    start = time.monotonic()
    if asked is not None:
        stop.signal(asked[0], cause=asked[1])
    signalled, took = time.monotonic(), start - before
    stop.job_stopping(signal.SIGTERM, here, took, unwound=False)
    assert run.said == said and stop.number == signal.SIGTERM
    # Bounded from the first signal of the stop: the job's, or the one here that the job's process took from it.
    if asked is None or before > 0:
        assert stop.bound_at - 10 == took
    else:
        assert start <= stop.bound_at - 10 <= signalled


# A process that blocks the stop signals and SIGUSR1, as the job's process does in its first moments, ignoring
# `ignored`, gets the signals `sent`: those that the supervisor sees waiting there are `waiting`. `heeded` is what
# the supervisor heeds (those that the launcher does not keep ignored); None asks with the default.
@pytest.mark.parametrize("ignored, heeded, sent, waiting", [
    pytest.param((), None, (), [], id="none"),
    pytest.param((), None, (signal.SIGTERM,), [signal.SIGTERM], id="sigterm"),
    pytest.param((), None, (signal.SIGQUIT, signal.SIGHUP), [signal.SIGHUP, signal.SIGQUIT], id="two"),
    # The kernel keeps a blocked signal that the process ignores, which is no stop when nothing is heeded.
    pytest.param((signal.SIGINT,), None, (signal.SIGINT, signal.SIGTERM), [signal.SIGTERM], id="ignored"),
    pytest.param((), None, (signal.SIGUSR1,), [], id="not-a-stop"),
    # Start-up code ignored SIGINT: the kernel keeps it blocked, and the launcher's handler gets it once the code
    # returns.
    pytest.param((signal.SIGINT,), launcher.STOP_SIGNALS, (signal.SIGINT, signal.SIGTERM),
                 [signal.SIGINT, signal.SIGTERM], id="ignored-by-start-up-code"),
    # A background job of a script: the launcher was started ignoring SIGINT and SIGQUIT, and keeps them ignored.
    pytest.param((signal.SIGINT, signal.SIGQUIT), (signal.SIGTERM, signal.SIGHUP),
                 (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP), [signal.SIGHUP], id="ignored-by-the-launcher"),
])
def test_the_supervisor_sees_a_stop_that_waits_blocked_in_the_jobs_process(ignored, heeded, sent, waiting):
    def blocking():
        # Every disposition that the case relies on, whatever this test was started with (`nohup` ignores SIGHUP, a
        # background job of a script SIGINT and SIGQUIT): the child inherits them.
        for number in (*launcher.STOP_SIGNALS, signal.SIGUSR1):
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, (*launcher.STOP_SIGNALS, signal.SIGUSR1))

    # (Popen returns once the child has run its command, with that mask.)
    child = subprocess.Popen(["sleep", "600"], preexec_fn=blocking)
    try:
        processes = Processes()
        processes.pid = child.pid
        for number in sent:
            os.kill(child.pid, number)
        stops = processes.waiting_stops() if heeded is None else processes.waiting_stops(heeded)
        assert sorted(stops) == sorted(waiting)
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("dropping", [
    # a weak reference's callback (as in importlib's lock), whose error Python drops
    """held = type("Held", (), {})()
        reference = weakref.ref(held, lambda reference: signal.raise_signal(signal.SIGTERM))
        del held""",
    # native code that prints the error of what it called and goes on (an extension's import of NumPy's C interface)
    """ctypes.pythonapi.PyRun_SimpleString(b"import signal; signal.raise_signal(signal.SIGTERM)")""",
], ids=["weak-reference-callback", "printed-by-native-code"])
def test_a_stop_dropped_where_python_ignores_what_a_handler_raises_prints_nothing(dropping):
    """A stop that Python drops, or that native code prints and goes on from, is handed on again by the supervisor:
    the job's output holds no trace of it."""
    code = f"""if True:
        import ctypes, signal, weakref
        from zorvane_veq_utils.joblib.launcher._job_stop import _Signals

        signals = _Signals()
        signals.install()
        {dropping}
        print(signals.received, signals.raised)
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            preexec_fn=stops_as_their_defaults)
    assert result.returncode == 0 and result.stdout.split() == [str(int(signal.SIGTERM)), "False"], result
    assert result.stderr == ""


@pytest.fixture
def root_logging():
    """The root logger as it was, after a test that configures it as the job's process does."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    yield
    root.handlers[:], root.level = handlers, level


@pytest.mark.parametrize("wanted", [True, False])
def test_py4j_records_held_while_the_run_goes_are_written_when_released(root_logging, wanted):
    class Channel:
        sent = []

        def send(self, kind, **values):
            self.sent.append(values["text"])
            return True

    channel = Channel()
    outcome = _Outcome(argparse.Namespace(job="x.Y"), channel, launcher.STOP_SECONDS)
    outcome.log_to_supervisor(lambda: False)
    logging.getLogger("py4j.clientserver").warning("Exception while sending command")
    assert channel.sent == [] and outcome.py4j_complained()
    # The JVM ran on and no stop came: written; else dropped.
    outcome.release_py4j(wanted)
    assert [text.endswith("py4j.clientserver Exception while sending command") for text in channel.sent] == (
        [True] if wanted else [])
    assert not outcome.py4j_complained()


@pytest.mark.parametrize("killed", ["supervisor", "group"])
def test_a_sigkill_leaves_only_the_jobs_own_children(tmp_path, killed):
    """The supervisor killed alone takes the job's process with it, and its JVM with that (the JVM's Python workers
    end as it goes), although a forked child holds the JVM's standard input open; the job's own children are left.
    Killed with its whole group, nothing of the run is left."""
    marker, waits, children = uuid.uuid4().hex, tmp_path / "waiting", tmp_path / "children"
    (tmp_path / "arguments.json").write_text(json.dumps({"marker": str(waits), "children": str(children)}))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    launched = subprocess.Popen(
        [*LAUNCHER, "--job", "ending_jobs.HoldingChildrenJob", "--arguments", "arguments.json", "--connection",
         "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=os.path.dirname(__file__), **{RUN_MARKER: marker}),
        preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=False))
    try:
        wait_for(waits.exists, 120, "the job did not reach its wait")
        kept = {int(pid) for pid in children.read_text().split()}
        # The forked child takes the stop signals as the kernel does, not through a handler of the launcher's, which
        # would leave a child that a signal reaches just as it starts to wait on a lock waiting for ever.
        forked = int(children.read_text().split()[0])
        with open(f"/proc/{forked}/status") as status:
            caught = int(re.search(r"^SigCgt:\s*(\w+)", status.read(), re.M).group(1), 16)
        assert not [number for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT) if caught >> (number - 1) & 1]
        if killed == "supervisor":
            launched.kill()
        else:
            os.killpg(launched.pid, signal.SIGKILL)
        assert launched.wait(timeout=60) == -signal.SIGKILL
        left = kept if killed == "supervisor" else set()
        wait_for(lambda: set(processes_of_the_run(marker)) <= left, ENDS_WITHIN,
                 lambda: f"left running: {processes_of_the_run(marker)}")
        assert set(processes_of_the_run(marker)) == left
        assert statuses_in(tmp_path / "status.jsonl") == ["STARTED"]
    finally:
        for pid in processes_of_the_run(marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)


def test_a_group_stop_under_spark_submit_says_nothing_of_the_jvm_that_went(tmp_path):
    """spark-submit's JVM, which the session runs on, takes the group's SIGTERM too and is gone before the session is
    stopped: the stop is said, and nothing of the session's stop."""
    import pyspark

    marker, waits = uuid.uuid4().hex, tmp_path / "waiting"
    (tmp_path / "arguments.json").write_text(json.dumps({"where": "spark", "marker": str(waits), "text": "pending"}))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    launched = subprocess.Popen(
        [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", "local[1]",
         launcher.__file__, "--job", "ending_jobs.WaitingJob", "--arguments", "arguments.json", "--connection",
         "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=os.path.dirname(__file__), **{RUN_MARKER: marker}),
        preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=False))
    try:
        wait_for(waits.exists, 120, "the job did not reach its wait")
        os.killpg(launched.pid, signal.SIGTERM)
        launched.wait(timeout=60)
        wait_for_the_runs_end(marker)
    finally:
        for pid in processes_of_the_run(marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    records = [json.loads(line) for line in (tmp_path / "status.jsonl").read_text().splitlines()]
    assert [record["status"] for record in records] == ["STARTED", "FAILED"], records
    assert records[-1]["additional_info"]["exception"] == STOPPED_BY[signal.SIGTERM]
    log = (tmp_path / "job.log").read_text()
    assert "The job ending_jobs.WaitingJob was stopped by SIGTERM" in log
    for noise in STOP_NOISE:
        assert noise not in log, log[-3000:]
