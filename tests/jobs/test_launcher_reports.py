"""The jobs as the launcher runs them, and what a run reports: its statuses, strict JSON without secrets, the
reasons and traces of a failure, each process's own statuses, and what escapes the launcher."""
import json
import os
import subprocess
import sys

import pytest
from jobdata import FAIRNESS, output_json, tables
from launcher_runs import (
    SECRET,
    java_traces,
    launch,
)
from secret_shapes import SHAPES
from status_cases import DIGIT_LIMITS, HOSTILE


# The job's trace follows its "FAILED", which follows the trace again: the status file ends with the run's last status.
@pytest.mark.parametrize("table, exit_code, statuses", [("scored", 0, ["STARTED", "FINISHED"]),
                                                         ("missing", 1, ["STARTED", "FAILED", "FAILED"])])
def test_the_evaluation_job_under_the_launcher(tmp_path, sqlite, credit, table, exit_code, statuses):
    sqlite.table("credit", "scored", credit)
    connection = {"location_type": "sqlite", "jdbc_connection_properties": dict(sqlite.properties, password="pw1")}
    arguments = {"metric_configuration": FAIRNESS, "tables": tables(training=table),
                 "output_file_path": str(tmp_path / "out")}
    result, records = launch(tmp_path, "orvanta.core.scoringrun.MetricsEvaluationJob", arguments, connection)
    assert result.returncode == exit_code, result.stderr[-3000:]
    assert [record.get("status") for record in records if "status" in record] == statuses
    assert "status" in records[-1] and "pw1" not in result.stderr
    if exit_code == 0:
        fairness = output_json(str(tmp_path / "out"))["metrics_result"]["fairness"]
        assert list(fairness) == ["statistical_parity_difference", "sources"]
    else:
        # The failure is reported with its text and its trace, and the launcher says so.
        traces = [record for record in records if "traceback" in record]
        assert len(traces) == 1 and "missing" in traces[0]["exception"]
        assert records[1:] == [records[1], traces[0], dict(records[1], time=records[-1]["time"])], records
        assert "The job orvanta.core.scoringrun.MetricsEvaluationJob failed" in result.stderr
        # The table and its database are named; no Java stack trace of the failure reaches the terminal or the
        # records. Spark's own records from before the session is up may hold one: on a starved machine the
        # executor's first heartbeat can come before the driver knows it, and the new registration that it is told
        # to make fails in a local session (WARN "Issue communicating with driver in heartbeater", ERROR "Inbox:
        # Ignoring error"); the run goes on unharmed.
        assert "The training table missing of the database credit could not be read" in traces[0]["exception"]
        assert "\tat " not in traces[0]["traceback"]
        assert not [trace for trace in java_traces(result.stderr) if "no such table" in trace], result.stderr[-3000:]
        assert not (tmp_path / "out").exists()


def test_a_password_in_the_url_is_written_nowhere(tmp_path):
    # The driver's error quotes the URL; the password of the properties is never written either.
    secret, property_password = "S3cr3t-token", "P4ss-prop"
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {
        "url": "jdbc:sqlite:/nonexistent/dir;password=" + secret, "password": property_password}}
    arguments = {"metric_configuration": FAIRNESS, "tables": tables(), "output_file_path": str(tmp_path / "out")}
    log_file = tmp_path / "job.log"
    result, records = launch(tmp_path, "orvanta.core.scoringrun.MetricsEvaluationJob", arguments, connection,
                             "--log-file", str(log_file))
    assert result.returncode == 1, result.stderr[-3000:]
    assert [record.get("status") for record in records if "status" in record] == ["STARTED", "FAILED", "FAILED"]
    log, status = log_file.read_text(), (tmp_path / "status.jsonl").read_text()
    # The job's "Exception" line and the launcher's traceback; the status, the trace's text and its traceback, the
    # status again.
    assert log.count("dir;password=***") == 2 and "Traceback (most recent call last)" in log
    assert status.count("dir;password=***") == 4
    for text in (log, status, result.stdout, result.stderr):
        assert secret not in text and property_password not in text


LEAKY_JOB = '''
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class LeakyJob(TALVBaseJob):
    def run_job(self):
        try:
            raise ConnectionError("postgresql://monitor:S3cr3t-token@db.example/credit unreachable")
        except ConnectionError as error:
            raise ValueError("jdbc:sqlite:/data;password=S3cr3t-token refused") from error
'''


def test_the_launcher_logs_a_failed_job_without_url_passwords(tmp_path):
    # A job that reports nothing itself: the launcher's own record of the error and of its cause, and its status.
    (tmp_path / "leaky_job.py").write_text(LEAKY_JOB)
    log_file = tmp_path / "job.log"
    result, records = launch(tmp_path, "leaky_job.LeakyJob", {}, {"location_type": "sqlite"},
                             "--log-file", str(log_file))
    assert result.returncode == 1, result.stderr[-3000:]
    log = log_file.read_text()
    assert "The job leaky_job.LeakyJob failed" in log and "S3cr3t" not in log
    assert "ValueError: jdbc:sqlite:/data;password=*** refused" in log
    assert "ConnectionError: postgresql://monitor:***@db.example/credit unreachable" in log
    assert [{key: value for key, value in record.items() if key != "time"} for record in records] == [
        {"status": "FAILED", "additional_info": {"exception": "ValueError: jdbc:sqlite:/data;password=*** refused"}}]
    assert "S3cr3t" not in (tmp_path / "status.jsonl").read_text()


@pytest.mark.parametrize("error, status, java_text", [
    ("py4j", "Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
     "java.io.FileNotFoundException: /nonexistent (No such file or directory)"),
    # PySpark took the message from the JVM when it raised its own class: nothing is left to ask.
    ("captured", 'NumberFormatException: For input string: "x"', None),
])
def test_a_java_error_is_named_before_the_jvm_is_asked(tmp_path, error, status, java_text):
    """The status holds what Python has of the Java error; the JVM's text of it follows, in the log and a trace."""
    result, records = launch(tmp_path, "ending_jobs.JavaFailingJob",
                             {"error": error, "freeze": False, "marker": str(tmp_path / "failing")},
                             {"location_type": "sqlite"}, "--log-file", "job.log", "--cores", "1",
                             environment={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    assert result.returncode == 1, result.stderr[-3000:]
    assert [record.get("status") for record in records[:2]] == ["STARTED", "FAILED"], records
    assert records[1]["additional_info"]["exception"] == status
    log = (tmp_path / "job.log").read_text()
    assert "The job ending_jobs.JavaFailingJob failed\nTraceback (most recent call last)" in log, log[-3000:]
    if java_text is None:
        assert len(records) == 2 and "The Java error" not in log, records
    else:
        # The trace, then a status that holds the Java error's text: the file ends with the best reason.
        assert records[2:] == [{"exception": java_text, "traceback": records[2]["traceback"],
                                "time": records[2]["time"]},
                               {"status": "FAILED", "additional_info": {"exception": f"Py4JJavaError: {java_text}"},
                                "time": records[3]["time"]}], records
        assert "Py4JJavaError: An error occurred while calling None.java.io.FileInputStream." in records[2]["traceback"]
        assert f"The Java error of the job ending_jobs.JavaFailingJob: {java_text}" in log, log[-3000:]


TELLING_JOB = '''
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class TellingJob(TALVBaseJob):
    def run_job(self):
        self.logger.info("connecting with %s", self.jdbc_connection_properties["password"])
        raise ValueError("login with " + self.jdbc_connection_properties["password"] + " refused")
'''


def test_the_launcher_masks_the_connection_secrets_by_value(tmp_path):
    # A job that quotes the password in no URL shape: the launcher remembered it when it read the connection file.
    (tmp_path / "telling_job.py").write_text(TELLING_JOB)
    log_file = tmp_path / "job.log"
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {"password": "P4ss-prop"}}
    result, _ = launch(tmp_path, "telling_job.TellingJob", {}, connection, "--log-file", str(log_file))
    assert result.returncode == 1, result.stderr[-3000:]
    log = log_file.read_text()
    assert "connecting with ***" in log and "ValueError: login with *** refused" in log
    assert "P4ss-prop" not in log + result.stderr + result.stdout


REPORTING_JOB = """
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob
from status_cases import DIGIT_LIMITS, HOSTILE, save_at_a_digit_limit, save_below_the_limit
from secret_shapes import SHAPES


def nested(depth):
    inner = "innermost"
    for _ in range(depth):
        inner = [inner]
    return inner


class ReportingJob(TALVBaseJob):
    def run_job(self):
        password = self.jdbc_connection_properties["password"]
        self.save_status("STARTED", {"shapes": [text for text, _ in SHAPES], "keys": {text: 1 for text, _ in SHAPES},
                                     "nested": {"note": f"login with password {password} refused"}})
        self.save_status("FAILED", {"numbers": [float("nan"), float("inf"), float("-inf")], 1: "first", "1": "later",
                                    "deep": nested(5000)})
        save_below_the_limit(self, 9, {"deep": nested(899)})
        self.save_status("FAILED", {name: info for name, (info, _) in HOSTILE.items()})
        for limit, number, _ in DIGIT_LIMITS.values():
            save_at_a_digit_limit(self, limit, {"rows": number})

"""


def test_under_the_launcher_a_status_is_strict_json_without_secrets(tmp_path):
    # The job's own statuses: the shapes' secrets and the connection's password that the launcher remembered hidden,
    # numbers that strict JSON cannot take as texts, a key once, any depth, from calls of any depth.
    (tmp_path / "reporting_job.py").write_text(REPORTING_JOB)
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {"password": "P4ss-prop"}}
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result, _ = launch(tmp_path, "reporting_job.ReportingJob", {}, connection,
                       environment={"PYTHONPATH": os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")]))})
    assert result.returncode == 0, result.stderr[-3000:]
    lines = (tmp_path / "status.jsonl").read_text().splitlines()
    assert "S3c" not in "".join(lines) and "P4ss-prop" not in "".join(lines)
    started, failed, from_deep_calls, hostile, *at_limits = (json.loads(line, parse_constant=lambda constant: pytest.fail(f"{constant} in {line[:200]}"),
                                  object_pairs_hook=lambda pairs: dict(pairs) if len(dict(pairs)) == len(pairs)
                                  else pytest.fail(f"a key twice: {pairs}")) for line in lines)
    assert started["additional_info"] == {"shapes": [text for _, text in SHAPES],
                                          "keys": {text: 1 for _, text in SHAPES},
                                          "nested": {"note": "login with password *** refused"}}
    info = failed["additional_info"]
    assert info["numbers"] == ["NaN", "Infinity", "-Infinity"] and info["1"] == "later"
    assert isinstance(info["deep"], list) and failed["status"] == "FAILED"
    # Saved from 9 frames below the recursion limit, a status 900 levels deep is written as it is.
    assert from_deep_calls["additional_info"]["deep"] == nested(899)
    # What cannot be written as it is, as a text that says so, beside what can.
    assert hostile["additional_info"] == {name: kept for name, (_, kept) in HOSTILE.items()}
    # Whatever limit on an int's text the job set, its status is kept, written as without the launcher.
    assert [(status["status"], status["additional_info"]) for status in at_limits] == [
        ("FINISHED", {"rows": kept}) for _, _, kept in DIGIT_LIMITS.values()]


# Saves its first status from "frames" frames below the recursion limit, then says whether that was kept.
DEEP_FIRST_STATUS_JOB = """
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob
from status_cases import save_below_the_limit


class Reply:
    def __str__(self):
        return "the reply"


INFO = {"a text": {"exception": "the table is empty"}, "literals": {"values": [None, True, False]},
        "objects": {"reply": Reply(), "missing": KeyError("x"), None: 1}}


class DeepJob(TALVBaseJob):
    def run_job(self):
        saved = save_below_the_limit(self, self.arguments["frames"], INFO[self.arguments["info"]])
        self.save_status("FINISHED", {"saved": saved})

"""


@pytest.mark.parametrize("info", ["a text", "literals", "objects"])
@pytest.mark.parametrize("frames, saved", [(8, True), (7, False)], ids=["8 frames below", "7 frames below"])
def test_under_the_launcher_a_first_status_is_kept_from_eight_frames_below_the_recursion_limit(tmp_path, info, frames,
                                                                                              saved):
    (tmp_path / "deep_job.py").write_text(DEEP_FIRST_STATUS_JOB)
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result, records = launch(tmp_path, "deep_job.DeepJob", {"frames": frames, "info": info},
                             {"location_type": "sqlite"}, environment={
                                 "PYTHONPATH": os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")]))})
    assert result.returncode == 0, result.stderr[-3000:]
    assert [record["status"] for record in records] == (["FAILED", "FINISHED"] if saved else ["FINISHED"])
    assert records[-1]["additional_info"] == {"saved": saved}


def nested(depth):
    inner = "innermost"
    for _ in range(depth):
        inner = [inner]
    return inner


# Runs in a child interpreter whose Spark workers start the base interpreter (the bare_workers fixture): the
# evaluation job under the launcher, with SHAP in job mode, whose explainer runs on the workers when the job counts
# the explanations. Prints the exit code and the failure that the status file records.
SHAP_JOB_ON_BARE_WORKERS = r'''
import json
import os
import sqlite3

import numpy as np
import pandas as pd
from zorvane_veq_utils.joblib.launcher import main

folder = os.path.abspath("job")
os.makedirs(folder)
rows = pd.DataFrame(np.random.RandomState(0).normal(size=(6, 2)), columns=["income", "age"])
rows["id"], rows["prediction"] = range(6), rows.income - rows.age
with sqlite3.connect(os.path.join(folder, "credit.db")) as connection:
    rows.to_sql("scored", connection, index=False)
rows[["income", "age"]].to_csv(os.path.join(folder, "background.csv"), index=False)
with open(os.path.join(folder, "model.py"), "w") as module:
    module.write("class Model:\n    def __init__(self, path):\n        pass\n\n"
                 "    def scoring_fn(self, frame, *meta):\n        return (frame.income - frame.age).tolist(), None\n")
configuration = {"problem_type": "regression", "input_data_type": "structured", "features": ["income", "age"],
                 "prediction": "prediction", "prediction_column": "prediction", "record_id_column": "id",
                 "explainability": {"metrics_configuration": {"shap": {
                     "algorithm": "kernel", "model_class": "model.py", "background_data_file": "background.csv",
                     "perturbations_count": 10}}}}
with open("arguments.json", "w") as handle:
    json.dump({"metric_configuration": configuration, "tables": [{"type": "training", "db": "credit",
                                                                  "table": "scored"}],
               "data_file_path": folder, "output_file_path": os.path.join(folder, "out")}, handle)
with open("connection.json", "w") as handle:
    json.dump({"location_type": "sqlite", "jdbc_connection_properties": {"url": "jdbc:sqlite:" + folder}}, handle)
code = main(["--job", "orvanta.core.scoringrun.MetricsEvaluationJob", "--arguments", "arguments.json",
             "--connection", "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log"])
with open("status.jsonl") as handle:
    for record in map(json.loads, handle):
        if record.get("status") in ("FAILED", "FINISHED"):
            info = record.get("additional_info") or {}
            print("RAISED", code, record["status"], str(info.get("exception")).replace("\n", " "))
'''


def test_shap_job_mode_on_workers_without_the_package_names_pyspark_python(bare_workers):
    line = bare_workers(SHAP_JOB_ON_BARE_WORKERS)[0]
    assert line.startswith("RAISED 1 FAILED The Python of the Spark workers cannot import 'orvanta'"), line
    assert "PYSPARK_PYTHON" in line and "docs/cluster.md" in line, line


@pytest.mark.parametrize("raised, first, whole", [
    ("key", "KeyError: 'region'", None),
    ("assert", "AssertionError", None),
    ("runtime", "RuntimeError", None),
    ("interrupt", "KeyboardInterrupt: no signal sent", None),
    # A class made without a name is named by its base.
    ("unnamed", "ValueError subclass without a name: no name", None),
    # Texts that need a call into the error: its kind first, the whole reason once the text has come.
    ("tuple-key", "KeyError", "KeyError: ('region', 2)"),
    ("own-text", "OwnTextError", "OwnTextError: its own text"),
    ("arguments", "ArgumentsError", "ArgumentsError: the argument x is wrong"),
])
def test_the_launchers_reason_names_the_error_and_holds_its_text(tmp_path, raised, first, whole):
    result, records = launch(tmp_path, "ending_jobs.ReasonJob", {"raise": raised}, {"location_type": "sqlite"},
                             "--cores", "1", "--log-file", "job.log",
                             environment={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    # A KeyboardInterrupt that no signal raised is a failure like any other.
    assert result.returncode == 1, result.stderr[-3000:]
    statuses = [record for record in records if "status" in record]
    assert [record["status"] for record in statuses] == ["STARTED", "FAILED"] + (["FAILED"] if whole else [])
    assert statuses[1]["additional_info"]["exception"] == first
    # The last line holds the best reason; the text that came later is in the trace before it.
    assert "status" in records[-1] and records[-1]["additional_info"]["exception"] == (whole or first), records
    if whole:
        assert records[-2]["exception"] == whole.partition(": ")[2], records
    log = (tmp_path / "job.log").read_text()
    assert log.count("The job ending_jobs.ReasonJob failed\nTraceback (most recent call last)") == 1, log


def test_what_the_jobs_constructor_and_forked_child_save_goes_through_the_supervisor(tmp_path):
    """A status saved in the job's constructor, and the statuses and long traces of a child that the job forked while
    the job itself saves long traces, each written whole, as whole lines."""
    result, records = launch(tmp_path, "ending_jobs.ReportingChildJob", {"marker": str(tmp_path / "marker")},
                             {"location_type": "sqlite"}, "--cores", "1", "--log-file", str(tmp_path / "job.log"),
                             environment={"PYTHONPATH": os.path.dirname(__file__)})
    assert result.returncode == 0, (tmp_path / "job.log").read_text()[-3000:]
    statuses = [record for record in records if "status" in record]
    assert statuses[0]["additional_info"] == {"where": "constructor"} and statuses[-1]["status"] == "FINISHED"
    assert {(record.get("additional_info") or {}).get("where") for record in statuses} == {"constructor", "child",
                                                                                            None}
    traces = sorted(record["exception"] for record in records if "exception" in record)
    assert traces == ["c" * 50_000] * 20 + ["p" * 50_000] * 20


def test_each_trace_is_followed_by_its_own_process_s_last_status_as_without_the_launcher(tmp_path):
    """A child's trace is followed by the status that it saved last, or that it had from the job when it was forked;
    the job's by the job's, whatever a child saved meanwhile."""
    jobs = os.path.dirname(os.path.abspath(__file__))
    _, records = launch(tmp_path, "ending_jobs.TracingChildrenJob", {}, {"location_type": "sqlite"}, "--cores", "1",
                        environment={"PYTHONPATH": jobs})
    plain = tmp_path / "plain.jsonl"
    subprocess.run([sys.executable, "-c", "from ending_jobs import TracingChildrenJob; "
                    f"TracingChildrenJob(None, {{}}, status_file={str(plain)!r}).run_job()"],
                   cwd=tmp_path, check=True, timeout=120, env=dict(os.environ, PYTHONPATH=jobs))

    def said(record):
        return record.get("exception") or (record["status"], (record.get("additional_info") or {}).get("by"))

    expected = [("STARTED", "the job"), ("STARTED", "the job again"), "the first child's trace", ("STARTED", "the job"),
                ("STARTED", "the second child"), "the job's trace", ("STARTED", "the job again"),
                "the second child's trace", ("STARTED", "the second child"), ("FINISHED", None)]
    assert [said(json.loads(line)) for line in plain.read_text().splitlines()] == expected
    assert [said(record) for record in records] == expected, records


def test_a_status_file_that_refuses_writes_is_said_once_and_the_job_runs(tmp_path):
    result, _ = launch(tmp_path, "ending_jobs.OpenFileJob", {}, {"location_type": "sqlite"}, "--cores", "1",
                       "--status-file", "/dev/full",
                       environment={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    # The job finished, but its statuses were lost: no success.
    assert result.returncode == 1, result.stderr[-3000:]
    assert result.stderr.count("the status file /dev/full cannot be written ([Errno 28] No space left on device); "
                               "the run goes on") == 1, result.stderr[-3000:]
    assert (tmp_path / "kept.txt").read_text() == "kept\n"


INTERRUPTED_JOB = '''
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class InterruptedJob(TALVBaseJob):
    def run_job(self):
        raise KeyboardInterrupt("spark://alice:S3cr3t-token@host:7077")
'''


def test_what_escapes_the_launcher_is_printed_without_url_passwords(tmp_path):
    (tmp_path / "interrupted_job.py").write_text(INTERRUPTED_JOB)
    result, _ = launch(tmp_path, "interrupted_job.InterruptedJob", {}, {"location_type": "sqlite"}, "--cores", "1")
    assert result.returncode == 1
    assert "KeyboardInterrupt: spark://alice:***@host:7077" in result.stderr and SECRET not in result.stderr
