"""Jobs for the launcher's tests of a run's last corners (beside ending_jobs, whose helpers they use)."""
import os
import threading
import time

from ending_jobs import mark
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
