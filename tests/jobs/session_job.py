"""A job that writes down the session that the launcher gave it, for the launcher's tests."""
import json

from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class SessionJob(TALVBaseJob):
    def run_job(self):
        with open(self.arguments["report"], "w") as handle:
            json.dump({"master": self.sc.master, "jars": self.sc.getConf().get("spark.jars"),
                       "python": self.sc.pythonExec}, handle)
