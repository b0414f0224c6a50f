"""A job module whose import waits, marked, for a signal, as a slow import of a job's modules does. What stops it is
wrapped in an ImportError, as a C extension's module initialisation does, swallowed, as an import fallback does, or
raised with NumPy left half imported, as an import that the stop cut short leaves it: the "import" entry of the
arguments file in the current folder says which ("wraps", "swallows" or "breaks")."""
import json
import sys
import time
import types

from ending_jobs import mark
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
        # PySpark, which the run's end might import, imports NumPy: it would fail on this one.
        sys.modules["numpy"] = types.ModuleType("numpy")
        raise


class ImportingJob(TALVBaseJob):
    def run_job(self):
        self.save_status("STARTED")
        self.save_status("FINISHED")
