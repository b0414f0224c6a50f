"""Jobs of the launcher's tests that report statuses and traces, flood their output or start interpreters of their
own (the tests name them as ending_jobs', which exports them); the arguments say what each writes and waits for."""
import json
import multiprocessing
import os
import subprocess
import sys
import threading
import time

from job_marks import mark
from zorvane_veq_utils.joblib.jobs import talv_spark_job
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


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
        process = subprocess.Popen([sys.executable, "-c", f"import reporting_jobs; reporting_jobs.fresh_worker({worker!r})"])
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
