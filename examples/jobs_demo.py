"""The metrics evaluation batch job as it runs unattended: the shipped credit decisions
(examples/data/credit_fairness.csv) are put into a temporary SQLite database, and the job library's launcher runs
MetricsEvaluationJob on them with a fairness configuration, on local Spark, through Spark's JDBC source. The job
writes output.json under the temporary folder and reports its statuses to status.jsonl beside it; its log records
go to standard error, or to the log file given (demo.py gives its own). The report shows the statuses, what the
output folder holds and the metrics it carries (docs/batch-jobs.md).
"""
import glob
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

import pandas as pd
from fairness_report import report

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


def job_inputs(folder):
    """Puts the credit decisions into <folder>/credit.db and returns the job's arguments and connection."""
    with sqlite3.connect(os.path.join(folder, "credit.db")) as connection:
        pd.read_csv(DATA).to_sql("scored", connection, index=False)
    arguments = {
        "metric_configuration": FAIRNESS,
        "tables": [{"type": "training", "db": "credit", "table": "scored"}],
        "storage": {"location_type": "sqlite"},
        "output_file_path": os.path.join(folder, "out"),
    }
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {"url": "jdbc:sqlite:" + folder}}
    return arguments, connection


def run_evaluation_job(folder=None, log_file=None):
    """Runs the job in a process of its own, prints what it reported and wrote, and returns the path of its
    output.json (in `folder`, by default a new temporary folder that is kept, so the output can be looked at).
    `log_file`: the file that the job's log records are appended to (standard error when None)."""
    from local_spark import quiet_spark_environment

    folder = folder or tempfile.mkdtemp(prefix="orvanta-job-demo-")
    files = {}
    for name, content in zip(("arguments", "connection"), job_inputs(folder)):
        files[name] = os.path.join(folder, name + ".json")
        with open(files[name], "w") as handle:
            json.dump(content, handle)
    command = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher",
               "--job", "orvanta.core.scoringrun.MetricsEvaluationJob",
               "--arguments", files["arguments"], "--connection", files["connection"],
               "--status-file", os.path.join(folder, "status.jsonl")]
    if log_file:
        command += ["--log-file", log_file]
        # What the job's JVM writes to standard error (Spark's start-up notices) goes to the log file too.
        with open(log_file, "a") as errors:
            subprocess.run(command, check=True, env=quiet_spark_environment(os.environ), stderr=errors)
    else:
        subprocess.run(command, check=True, env=quiet_spark_environment(os.environ))
    print("\n".join(report_lines(folder)))
    return os.path.join(folder, "out", "output.json")


def read_statuses(folder):
    """The status records of status.jsonl, in order (trace records, written on failure, are left out)."""
    with open(os.path.join(folder, "status.jsonl")) as handle:
        return [record for record in map(json.loads, handle) if "status" in record]


def read_output(path):
    """The evaluation result: output.json is a folder whose one part file holds the result as one JSON line."""
    with open(glob.glob(os.path.join(path, "part-*"))[0]) as handle:
        return json.load(handle)


def report_lines(folder):
    statuses = read_statuses(folder)
    lines = ["statuses reported: " + " -> ".join(
        record["status"] + (f" ({record['additional_info']['exception']})" if "additional_info" in record else "")
        for record in statuses)]
    path = os.path.join(folder, "out", "output.json")
    files = sorted(name for name in os.listdir(path) if not name.startswith("."))
    lines.append(f"evaluation job output: {path}")
    lines.append(f"  a folder holding {', '.join(files)}: the part file holds the evaluation result as one JSON line, "
                 "_SUCCESS marks a complete write")
    result = read_output(path)
    lines.append("  its metrics, with the counts behind them (recomputed from the same rows):")
    lines += [("    " + line).rstrip() for line in report(result["metrics_result"]["fairness"], pd.read_csv(DATA),
                                                 FAIRNESS["fairness"], label=FAIRNESS["label_column"])]
    return lines


if __name__ == "__main__":
    run_evaluation_job()
