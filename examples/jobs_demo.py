"""The metrics evaluation batch job as it runs unattended: the shipped credit decisions
(examples/data/credit_fairness.csv) are put into a temporary SQLite database, and the job library's launcher runs
MetricsEvaluationJob on them with a fairness configuration, on local Spark, through Spark's JDBC source. The job
writes output.json under the temporary folder and reports its statuses to status.jsonl beside it; its log records
go to standard error, or to the log file given (demo.py gives its own).
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

import pandas as pd

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_fairness.csv")

FAIRNESS = {
    "problem_type": "binary", "label_column": "prediction", "prediction": "prediction",
    "fairness": {
        "metrics_configuration": {"statistical_parity_difference": {"features": [["sex"], ["age"]]}},
        "protected_attributes": [
            {"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]},
            {"feature": "age", "reference_group": [[26, 120]], "monitored_group": [[18, 25]]},
        ],
        "favourable_label": ["good"], "unfavourable_label": ["bad"],
    },
}


def run_evaluation_job(folder=None, log_file=None):
    """Runs the job in a process of its own and returns the path of its output.json (in `folder`, by default a new
    temporary folder that is kept, so the output can be looked at). `log_file`: the file that the job's log records
    are appended to (standard error when None)."""
    from local_spark import quiet_spark_environment

    folder = folder or tempfile.mkdtemp(prefix="orvanta-job-demo-")
    with sqlite3.connect(os.path.join(folder, "credit.db")) as connection:
        pd.read_csv(DATA).to_sql("scored", connection, index=False)
    arguments = {
        "metric_configuration": FAIRNESS,
        "tables": [{"type": "training", "db": "credit", "table": "scored"}],
        "storage": {"location_type": "sqlite"},
        "output_file_path": os.path.join(folder, "out"),
    }
    files = {}
    for name, content in (("arguments", arguments), ("connection", {
            "location_type": "sqlite", "jdbc_connection_properties": {"url": "jdbc:sqlite:" + folder}})):
        files[name] = os.path.join(folder, name + ".json")
        with open(files[name], "w") as handle:
            json.dump(content, handle)
    command = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher",
               "--job", "orvanta.core.scoringrun.MetricsEvaluationJob",
               "--arguments", files["arguments"], "--connection", files["connection"],
               "--status-file", os.path.join(folder, "status.jsonl")]
    if log_file:
        command += ["--log-file", log_file]
    subprocess.run(command, check=True, env=quiet_spark_environment(os.environ))
    path = os.path.join(folder, "out", "output.json")
    print("evaluation job output:", path)
    return path


if __name__ == "__main__":
    run_evaluation_job()
