"""Jobs that end in the ways a batch host meets, for the launcher's tests: each writes what the test waits for or
looks at, given by its arguments. "text" is a text with secrets that the job writes to standard error."""
import asyncio
import ctypes
import math
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time

from job_marks import mark, sleep_in_a_task
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class WaitingJob(TALVBaseJob):
    """Marks that it runs (in its Python code, or in a Spark task) and waits for a signal; a line of standard error
    without its end is pending meanwhile."""

    def run_job(self):
        self.save_status("STARTED")
        sys.stderr.write("pending " + self.arguments["text"])
        sys.stderr.flush()
        if self.arguments["where"] == "spark":
            self.sc.parallelize([1], 1).mapPartitions(sleep_in_a_task(self.arguments["marker"])).collect()
        else:
            mark(self.arguments["marker"])
            time.sleep(120)
        self.save_status("FINISHED")


class ExitingJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        sys.exit(self.arguments["code"])


class ChattyJob(TALVBaseJob):
    """Writes its text to standard error again and again, then finishes."""

    def run_job(self):
        self.save_status("STARTED")
        self.logger.info("Writing %s", self.arguments["text"])
        for number in range(200):
            print(number, self.arguments["text"], file=sys.stderr)
        self.save_status("FINISHED")


class LateJob(TALVBaseJob):
    """Finishes, leaving a thread that writes its text to standard error once the launcher's main() has returned."""

    def run_job(self):
        text = self.arguments["text"]

        def write_late():
            # The main thread counts as ended once the interpreter shuts down.
            threading.main_thread().join()
            print("late", text, file=sys.stderr, flush=True)
            os.write(2, f"late raw {text}\n".encode())

        self.save_status("STARTED")
        threading.Thread(target=write_late).start()
        self.save_status("FINISHED")


class LingeringJob(TALVBaseJob):
    """Finishes (or fails, with "fail"), leaving a thread that holds the process once the launcher's main() has
    returned; it marks that it holds it."""

    def run_job(self):
        marker = self.arguments["marker"]

        def linger():
            threading.main_thread().join()
            mark(marker)
            time.sleep(120)

        self.save_status("STARTED")
        threading.Thread(target=linger).start()
        if self.arguments.get("fail"):
            raise ValueError("the job failed before its parent went")
        self.save_status("FINISHED")


class SwallowingJob(TALVBaseJob):
    """Marks that it waits, swallows whatever stops the wait, and reports that it finished."""

    def run_job(self):
        self.save_status("STARTED")
        try:
            mark(self.arguments["marker"])
            time.sleep(120)
        except BaseException:
            pass
        self.save_status("FINISHED")


class JavaFailingJob(TALVBaseJob):
    """Fails with a Java error of the kind that "error" names ("py4j": the Py4JJavaError that Py4J raises as its own;
    "captured": an error that PySpark raises as its own class), and stops its JVM right after, as one that is lost in
    garbage collection after running out of memory, unless "freeze" is false; marks that it is about to raise."""

    def run_job(self):
        self.save_status("STARTED")
        jvm = self.spark._jvm
        try:
            if self.arguments["error"] == "py4j":
                jvm.java.io.FileInputStream("/nonexistent")
            else:
                jvm.java.lang.Integer.parseInt("x")
        except Exception as error:
            if self.arguments.get("wrap"):
                # As job code commonly wraps an error: its text is the Java error's, which asks the JVM.
                raise RuntimeError(error) from error
            raise
        finally:
            if self.arguments.get("freeze", True):
                os.kill(self.sc._gateway.proc.pid, signal.SIGSTOP)
            mark(self.arguments["marker"])


class ReportingJob(TALVBaseJob):
    """Reports its failure itself before it raises the error, as the library's jobs do; waits in a Spark task, marked,
    as WaitingJob does."""

    def run_job(self):
        self.save_status("STARTED")
        try:
            self.sc.parallelize([1], 1).mapPartitions(sleep_in_a_task(self.arguments["marker"])).collect()
        except Exception as error:
            self.save_status("FAILED", {"exception": f"The job's own report: {type(error).__name__}"})
            raise
        self.save_status("FINISHED")


class AsyncJob(TALVBaseJob):
    """Takes SIGTERM for itself, as asyncio's add_signal_handler does (with the signals' wake-up descriptor), and
    waits, marked, until it comes; then it reports that it finished, and its JVM stops answering."""

    def run_job(self):
        self.save_status("STARTED")

        async def wait():
            loop = asyncio.get_running_loop()
            stopped = asyncio.Event()
            loop.add_signal_handler(signal.SIGTERM, stopped.set)
            mark(self.arguments["marker"])
            await stopped.wait()

        asyncio.run(wait())
        self.save_status("FINISHED")
        os.kill(self.sc._gateway.proc.pid, signal.SIGSTOP)


class ForkingJob(TALVBaseJob):
    """Forks children (Linux's default start method) that it ends itself: "pool", a pool that maps and is ended by
    its with block, then finishes; "process", a child that it terminates, then finishes; "alive", a pool kept alive
    while the job waits, marked, for a signal."""

    def run_job(self):
        self.save_status("STARTED")
        context = multiprocessing.get_context("fork")
        children = self.arguments["children"]
        if children == "pool":
            with context.Pool(4) as pool:
                pool.map(abs, range(-1000, 1000))
        elif children == "process":
            child = context.Process(target=time.sleep, args=(60,))
            child.start()
            child.terminate()
            child.join()
        else:
            pool = context.Pool(2)
            pool.map(abs, range(10))
            mark(self.arguments["marker"])
            time.sleep(120)
        self.save_status("FINISHED")


class GracefulJob(TALVBaseJob):
    """Takes SIGTERM for itself with signal.signal, waits for it, marked, and shuts down gracefully for "shutdown"
    seconds before it reports that it finished."""

    def run_job(self):
        stopping = threading.Event()
        signal.signal(signal.SIGTERM, lambda number, frame: stopping.set())
        self.save_status("STARTED")
        mark(self.arguments["marker"])
        stopping.wait(120)
        time.sleep(self.arguments["shutdown"])
        self.save_status("FINISHED")


class BusyThreadsJob(TALVBaseJob):
    """Leaves a thread that is not a daemon working for good, and waits, marked, for a signal."""

    def run_job(self):
        def work():
            while True:
                time.sleep(0.01)

        self.save_status("STARTED")
        threading.Thread(target=work).start()
        mark(self.arguments["marker"])
        time.sleep(120)
        self.save_status("FINISHED")


class FailingJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        raise ValueError("the table is empty")


class ForkedChildJob(TALVBaseJob):
    """Forks a child that leaves the job's code as "leave" says (sys.exit, an error, a return from run_job) after some
    Python; then counts on its session, as plain Python lets it."""

    def run_job(self):
        self.save_status("STARTED")
        pid = os.fork()
        if pid == 0:
            sum(range(1000))
            if self.arguments["leave"] == "exit":
                sys.exit(0)
            if self.arguments["leave"] == "raise":
                raise RuntimeError("the child's own error")
            return
        os.waitpid(pid, 0)
        assert self.sc.parallelize(range(10), 1).count() == 10
        self.save_status("FINISHED")


class ForkLoopJob(TALVBaseJob):
    """Forks, with a large heap (which makes each fork slow), again and again; marked after the first."""

    def run_job(self):
        self.save_status("STARTED")
        heap = [bytearray(b"x") * (1 << 20) for _ in range(512)]
        while True:
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            mark(self.arguments["marker"])
        del heap


def _sleeper(before=""):
    return subprocess.Popen([sys.executable, "-c", before + "import time; time.sleep(120)"])


class DescendantsJob(TALVBaseJob):
    """Leaves a grandchild (its parent waits), a child in a session of its own, and a thread that keeps starting
    children; marked, it waits."""

    def run_job(self):
        self.save_status("STARTED")
        _sleeper("import subprocess, sys; subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(120)']); ")
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"], start_new_session=True)

        def start_children():
            while True:
                _sleeper()
                time.sleep(0.05)

        threading.Thread(target=start_children, daemon=True).start()
        mark(self.arguments["marker"])
        time.sleep(120)


# Files that the jobs below leave open, as a job that keeps a handle for its whole run does.
KEPT = []


class OpenFileJob(TALVBaseJob):
    """Writes a line to a file that it leaves open, unflushed; then finishes, or, with "wait", waits marked."""

    def run_job(self):
        self.save_status("STARTED")
        KEPT.append(open("kept.txt", "w"))
        KEPT[-1].write("kept\n")
        if self.arguments.get("wait"):
            mark(self.arguments["marker"])
            time.sleep(120)
        self.save_status("FINISHED")


class NativeJob(TALVBaseJob):
    """Marked, holds the interpreter lock in one native call for about a minute."""

    def run_job(self):
        self.save_status("STARTED")
        mark(self.arguments["marker"])
        sum(range(4 * 10**9))
        self.save_status("FINISHED")


class HugeErrorJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        raise ValueError("x" * 100_000_000)


class Hanging(Exception):
    def __str__(self):
        time.sleep(600)
        return "never"


class HangingChainJob(TALVBaseJob):
    """Raises a plain error while it handles one whose text never comes."""

    def error(self):
        return ValueError("plain")

    def run_job(self):
        self.save_status("STARTED")
        try:
            raise Hanging()
        except Hanging:
            raise self.error()


class DefaultSignalJob(TALVBaseJob):
    """Sets SIGTERM back to its default, then waits marked."""

    def run_job(self):
        self.save_status("STARTED")
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        mark(self.arguments["marker"])
        time.sleep(120)


class CrashingJob(TALVBaseJob):
    """Crashes in native code, as a library's bug does."""

    def run_job(self):
        self.save_status("STARTED")
        ctypes.string_at(0)


class OwnTextError(Exception):
    def __str__(self):
        return "its own text"


def _raised(kind):
    if kind == "key":
        raise KeyError("region")
    if kind == "assert":
        assert kind == "nothing"
    if kind == "runtime":
        raise RuntimeError()
    if kind == "tuple-key":
        raise KeyError(("region", 2))
    if kind == "own-text":
        raise OwnTextError()
    if kind == "interrupt":
        raise KeyboardInterrupt("no signal sent")
    if kind == "unnamed":
        raise type("", (ValueError,), {})("no name")
    from orvanta.common.utils.faultcodes import ArgumentsError

    raise ArgumentsError("the argument x is wrong")


class ReasonJob(TALVBaseJob):
    """Fails with the error that "raise" names."""

    def run_job(self):
        self.save_status("STARTED")
        _raised(self.arguments["raise"])


class HoldingChildrenJob(TALVBaseJob):
    """Forks a child, which holds the JVM's standard input open as every fork of the job does, and starts one with
    Popen; both sleep. Writes their pids to "children", then waits in a Spark task, marked."""

    def run_job(self):
        self.save_status("STARTED")
        forked = os.fork()
        if forked == 0:
            time.sleep(120)
            os._exit(0)
        started = _sleeper()
        with open(self.arguments["children"], "w") as handle:
            handle.write(f"{forked} {started.pid}")
        self.sc.parallelize([1], 1).mapPartitions(sleep_in_a_task(self.arguments["marker"])).collect()
        self.save_status("FINISHED")


class FloodingJob(TALVBaseJob):
    """Writes lines of a kilobyte with its text to standard error every 5 ms, marked once it writes; until it is
    stopped, or for "seconds" and then finishes."""

    def run_job(self):
        self.save_status("STARTED")
        mark(self.arguments["marker"])
        line = f"flood {self.arguments['text']} {'f' * 1000}"
        until = time.monotonic() + self.arguments.get("seconds", math.inf)
        while time.monotonic() < until:
            print(line, file=sys.stderr, flush=True)
            time.sleep(0.005)
        self.save_status("FINISHED")


class LostConnectionJob(HangingChainJob):
    """Fails with a refused connection, after which the launcher gives the JVM a while to exit (it stays), and then
    waits for the text of an error in its chain, which never comes: the run's end lasts."""

    def error(self):
        return ConnectionRefusedError("the warehouse refused the connection")


class CleanupJob(TALVBaseJob):
    """Waits, marked, and when stopped cleans up in "steps" steps of 0.1 s (20), each written to cleanup.txt, until the
    file "released" is there."""

    def run_job(self):
        self.save_status("STARTED")
        try:
            mark(self.arguments["marker"])
            time.sleep(120)
        finally:
            with open("cleanup.txt", "w") as steps:
                for step in range(self.arguments.get("steps", 20)):
                    if os.path.exists("released"):
                        break
                    time.sleep(0.1)
                    print("step", step, file=steps, flush=True)


# The jobs that report, flood their output or start interpreters of their own; the tests name them as ending_jobs'.
from reporting_jobs import (  # noqa: E402, F401
    BurstJob,
    CountedFloodJob,
    DigitsJob,
    HelpersJob,
    LongLineJob,
    QueuedLinesJob,
    ReportingChildJob,
    ReportingWorkerJob,
    SiteJob,
    TracingChildrenJob,
)
