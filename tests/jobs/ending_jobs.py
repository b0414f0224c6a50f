"""Jobs that end in the ways a batch host meets, for the launcher's tests: each writes what the test waits for or
looks at, given by its arguments. "text" is a text with secrets that the job writes to standard error."""
import asyncio
import ctypes
import json
import math
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time

from zorvane_veq_utils.joblib.jobs import talv_spark_job
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


def mark(path):
    with open(path, "w") as handle:
        handle.write(str(os.getpid()))


def sleep_in_a_task(marker):
    def task(rows):
        mark(marker)
        time.sleep(120)
        return rows

    return task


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


class ReportingChildJob(TALVBaseJob):
    """Saves its first status from its constructor; forks a child that saves a status and long traces while the job
    saves long traces too, then finishes."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        self.save_status("STARTED", {"where": "constructor"})

    def run_job(self):
        pid = os.fork()
        if pid == 0:
            self.save_status("STARTED", {"where": "child", "pid": os.getpid()})
            for _ in range(20):
                self.save_exception_trace("c" * 50_000)
            os._exit(0)
        for _ in range(20):
            self.save_exception_trace("p" * 50_000)
        os.waitpid(pid, 0)
        self.save_status("FINISHED")


class LongLineJob(TALVBaseJob):
    """Writes a line of more than 64 MB to standard error whose stretch around the 64 MB mark is its text's last word
    again and again, then finishes."""

    def run_job(self):
        self.save_status("STARTED")
        word = " " + self.arguments["text"].split()[-1]
        stretch = (256 << 10) // len(word)
        out = sys.stderr.buffer
        out.write(b"x" * ((64 << 20) - (128 << 10)))
        out.write((word * stretch).encode() + b" end\n")
        out.flush()
        self.save_status("FINISHED")


class CountedFloodJob(TALVBaseJob):
    """Writes numbered lines of a kilobyte to standard output from a thread of its own (no stop cuts one short), marked
    once it has written a thousand (what no pipe holds); for "seconds", or until it is stopped. Then it writes how many
    lines it wrote to "counted", and finishes, or is stopped; with "hang", it waits on after a stop, so that the bound
    ends it."""

    def run_job(self):
        self.save_status("STARTED")
        flooding, written = threading.Event(), [0]

        def flood():
            while not flooding.is_set():
                os.write(1, b"%d %s\n" % (written[0], b"f" * 1000))
                written[0] += 1
                time.sleep(0.002)

        thread = threading.Thread(target=flood)
        thread.start()
        try:
            while written[0] < 1000:
                time.sleep(0.01)
            mark(self.arguments["marker"])
            time.sleep(self.arguments.get("seconds", 120))
        finally:
            flooding.set()
            thread.join()
            with open(self.arguments["counted"], "w") as counted:
                counted.write(str(written[0]))
            if self.arguments.get("hang"):
                time.sleep(120)
        self.save_status("FINISHED")


class BurstJob(TALVBaseJob):
    """Writes "bursts" bursts of "lines" numbered lines of 250 bytes to standard output, "pause" seconds apart, then
    waits for the file "taken" (its reader has taken them all) and finishes."""

    def run_job(self):
        self.save_status("STARTED")
        for burst in range(self.arguments["bursts"]):
            if burst:
                time.sleep(self.arguments["pause"])
            for number in range(self.arguments["lines"]):
                print(f"{burst} {number} {'b' * 240}")
            sys.stdout.flush()
        until = time.monotonic() + 120
        while not os.path.exists(self.arguments["taken"]) and time.monotonic() < until:
            time.sleep(0.1)
        self.save_status("FINISHED")


class QueuedLinesJob(TALVBaseJob):
    """Writes "lines" numbered lines of a kilobyte at once to the descriptor "to" (standard output unless it says 2),
    marked once it has; then finishes, or, with "wait", waits."""

    def run_job(self):
        self.save_status("STARTED")
        for number in range(self.arguments["lines"]):
            os.write(self.arguments.get("to", 1), b"%d %s\n" % (number, b"q" * 1000))
        mark(self.arguments["marker"])
        if self.arguments.get("wait"):
            time.sleep(120)
        self.save_status("FINISHED")


def _channel_descriptor():
    # The launcher's channel, which every child that the job forks holds.
    return talv_spark_job.records_to.__self__._channel._sending


def _wait_for_the_stop():
    # The run's stop is in its status file (the launcher's, in the job's folder).
    _wait_for_the_status(lambda statuses: "FAILED" in statuses)


def _wait_for_the_status(seen):
    # Until `seen(the statuses in the status file)`, 120 s at most.
    until = time.monotonic() + 120
    while time.monotonic() < until:
        with open("status.jsonl") as lines:
            if seen([json.loads(line).get("status") for line in lines if line.endswith("\n")]):
                return
        time.sleep(0.05)


def fresh_worker(worker):
    """A worker of a fresh interpreter, which saves to the status file itself: "FAILED" once the job's "FINISHED"
    ends the file ("after the job"), or a trace once the run's stop is there."""
    job = TALVBaseJob(None, {}, status_file="status.jsonl")
    if worker.endswith("after the job"):
        _wait_for_the_status(lambda statuses: statuses[-1:] == ["FINISHED"])
        job.save_status("FAILED", {"exception": "the worker's own failure"})
    else:
        _wait_for_the_stop()
        job.save_exception_trace("the worker's trace")


class ReportingWorkerJob(TALVBaseJob):
    """Forks a worker that, as "worker" says, saves "FINISHED" as a pool's worker that reports does ("status"), or
    writes on the launcher's channel that it holds a line that is no message, with the text, and messages that only the
    job's process sends ("raw"); then waits, marked. Or the worker saves "FAILED" once the job has saved "FINISHED",
    and the job finishes once the worker has ended ("after the job"); or the worker saves a trace once the run's stop
    is in the status file, and the job's cleanup waits for it ("trace after the stop"). "fresh ..." does the last two
    with a worker of a fresh interpreter (subprocess.Popen), which writes the status file itself."""

    def run_job(self):
        self.save_status("STARTED")
        worker = self.arguments["worker"]
        if worker.startswith("fresh"):
            return self._fresh(worker)
        told, tell = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                if worker == "status":
                    self.save_status("FINISHED")
                elif worker == "raw":
                    for line in (f"a raw line of the worker's {self.arguments['text']}",
                                 '{"kind": "fail", "entry": {"status": "FINISHED"}, "unless": []}',
                                 '{"kind": "phase", "phase": "returned", "code": 0}'):
                        os.write(_channel_descriptor(), line.encode() + b"\n")
                elif worker == "after the job":
                    os.read(told, 1)
                    self.save_status("FAILED", {"exception": "the worker's own failure"})
                else:
                    _wait_for_the_stop()
                    self.save_exception_trace("the worker's trace")
            finally:
                os._exit(0)
        if worker == "after the job":
            self.save_status("FINISHED")
            os.write(tell, b"x")
            os.waitpid(pid, 0)
            return
        try:
            if worker != "trace after the stop":
                os.waitpid(pid, 0)
            mark(self.arguments["marker"])
            time.sleep(120)
        finally:
            if worker == "trace after the stop":
                os.waitpid(pid, 0)
        self.save_status("FINISHED")


    def _fresh(self, worker):
        process = subprocess.Popen([sys.executable, "-c", f"import ending_jobs; ending_jobs.fresh_worker({worker!r})"])
        if worker.endswith("after the job"):
            self.save_status("FINISHED")
            process.wait()
            return
        try:
            mark(self.arguments["marker"])
            time.sleep(120)
        finally:
            process.wait()
        self.save_status("FINISHED")


class DigitsJob(TALVBaseJob):
    """Finishes with an int of 4,000 digits in its status: within Python's default limit on an int's text."""

    def run_job(self):
        self.save_status("STARTED")
        self.save_status("FINISHED", {"digits": 10**3999})


class TracingChildrenJob(TALVBaseJob):
    """Saves statuses and traces in turns with two children that it forks: the first saves a trace once the job has
    saved a status after the fork; the second saves a status, then a trace once the job has saved one."""

    def _child(self, before, then):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                before()
                os.read(read, 1)
                then()
            finally:
                os._exit(0)
        return pid, write

    def run_job(self):
        self.save_status("STARTED", {"by": "the job"})
        first, go = self._child(lambda: None, lambda: self.save_exception_trace("the first child's trace"))
        self.save_status("STARTED", {"by": "the job again"})
        os.write(go, b"x")
        os.waitpid(first, 0)
        saved, said = os.pipe()
        second, go = self._child(lambda: (self.save_status("STARTED", {"by": "the second child"}), os.write(said, b"x")),
                                 lambda: self.save_exception_trace("the second child's trace"))
        os.read(saved, 1)
        self.save_exception_trace("the job's trace")
        os.write(go, b"x")
        os.waitpid(second, 0)
        self.save_status("FINISHED")


def site_of_this_interpreter():
    """Whether this interpreter started without the site (-S), and whether it ran its start-up code (sitecustomize)."""
    return [sys.flags.no_site, "sitecustomize" in sys.modules]


class HelpersJob(TALVBaseJob):
    """Ends the helpers that the start-up code of its process started (helpers_at_start_site) as a job ends its own
    children: terminate(), then wait(). Writes their pids, the blocked signals of the thread that started the second
    one, and the site of its process and of a worker of multiprocessing's spawn to "helpers" (JSON), marked, and ends
    the helpers once the file "go" is there."""

    def run_job(self):
        import sitecustomize

        self.save_status("STARTED")
        with open("later", "w"):
            pass
        while len(sitecustomize.helpers) < 2:
            time.sleep(0.01)
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            spawned = pool.apply(site_of_this_interpreter)
        with open("helpers", "w") as handle:
            json.dump({"pids": [helper.pid for helper in sitecustomize.helpers],
                       "thread_blocked": sitecustomize.thread_blocked,
                       "site": {"job": site_of_this_interpreter(), "spawned": spawned}}, handle)
        mark(self.arguments["marker"])
        while not os.path.exists("go"):
            time.sleep(0.01)
        for helper in sitecustomize.helpers:
            helper.terminate()
        codes = [helper.wait() for helper in sitecustomize.helpers]
        self.save_status("FINISHED", {"codes": codes})


class SiteJob(TALVBaseJob):
    """Writes the site of its process and of a worker of multiprocessing's spawn to "site.json", and finishes."""

    def run_job(self):
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            spawned = pool.apply(site_of_this_interpreter)
        with open("site.json", "w") as handle:
            json.dump({"job": site_of_this_interpreter(), "spawned": spawned}, handle)
        self.save_status("FINISHED")
