"""Jobs for the launcher's tests of a run's last corners (beside ending_jobs, whose helpers they use)."""
import os
import signal
import threading
import time

from job_marks import mark
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class FailingAsItEndsJob(TALVBaseJob):
    """Marked, waits for the file "go"; then reports its own failure and raises it, leaving a thread that holds its
    process once the launcher's main() has returned, which marks "lingering" then."""

    def run_job(self):
        self.save_status("STARTED")
        mark(self.arguments["marker"])
        while not os.path.exists("go"):
            time.sleep(0.01)

        def linger():
            threading.main_thread().join()
            mark("lingering")
            time.sleep(120)

        threading.Thread(target=linger).start()
        self.save_status("FAILED", {"exception": "The job's own report: ValueError"})
        raise ValueError("the job failed")


class MaskingJob(TALVBaseJob):
    """Blocks the stop signals in its main thread (and so in the threads that it starts later), is marked and waits."""

    def run_job(self):
        self.save_status("STARTED")
        signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT))
        mark(self.arguments["marker"])
        time.sleep(120)
        self.save_status("FINISHED")


class FillingJob(TALVBaseJob):
    """Saves a status longer than a page of memory, which a file system with one page left takes only in part, then
    finishes."""

    def run_job(self):
        self.save_status("STARTED")
        self.save_status("STARTED", {"step": 93, "rows": "x" * 6000})
        self.save_status("FINISHED")
