"""A job module whose import waits, marked, for a signal, as a slow import of a job's modules does. What stops it is
wrapped in an ImportError, as a C extension's module initialisation does, swallowed, as an import fallback does, or
raised with PySpark left half imported, as an import that the stop cut short leaves a module: the "import" entry of
the arguments file in the current folder says which ("wraps", "swallows" or "breaks")."""
import json
import sys
import time
import types

from job_marks import mark
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob

with open("arguments.json") as handle:
    arguments = json.load(handle)
try:
    mark(arguments["marker"])
    time.sleep(120)
except BaseException as error:
    if arguments["import"] == "wraps":
        raise ImportError("initialization failed") from error
    if arguments["import"] == "breaks":
        # What imports it from now on fails.
        sys.modules["pyspark"] = types.ModuleType("pyspark")
        raise


class ImportingJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        self.save_status("FINISHED")
