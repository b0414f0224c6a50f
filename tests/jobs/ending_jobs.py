"""Jobs that end in the ways a batch host meets, for the launcher's tests: each writes what the test waits for or
looks at, given by its arguments. "text" is a text with secrets that the job writes to standard error."""
import asyncio
import multiprocessing
import os
import signal
import sys
import threading
import time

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
    """Finishes, leaving a thread that holds the process once the launcher's main() has returned; it marks that it
    holds it."""

    def run_job(self):
        marker = self.arguments["marker"]

        def linger():
            threading.main_thread().join()
            mark(marker)
            time.sleep(120)

        self.save_status("STARTED")
        threading.Thread(target=linger).start()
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
