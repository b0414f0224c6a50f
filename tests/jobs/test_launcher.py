"""The jobs as the launcher runs them: a process of their own with a local Spark session, or the session on the
master that --master or spark-submit names."""
import argparse
import contextlib
import fcntl
import functools
import json
import logging
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import types
import urllib.parse
import uuid
import zipfile

import py4j.protocol
import pytest
from jobdata import FAIRNESS, output_json, tables
from secret_shapes import SHAPES
from status_cases import DIGIT_LIMITS, HOSTILE
from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.launcher._job_outcome import _Outcome
from zorvane_veq_utils.joblib.launcher._supervisor_processes import Processes
from zorvane_veq_utils.joblib.launcher._supervisor_stop import Stop

LAUNCHER = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher"]
# The launcher on a machine without Debian's JDBC jars: it looks for them in the folder that follows.
HIDDEN_JARS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hidden_jars.py")


def launch(tmp_path, job, arguments, connection, *more, program=LAUNCHER, environment=None):
    """Runs `program` (the launcher) on the job; a file's content is written as JSON, a text as it is, None not at
    all; `environment` changes the variables (None removes one). Returns the finished process and the status file's
    records."""
    for name, content in (("arguments", arguments), ("connection", connection)):
        if content is not None:
            (tmp_path / f"{name}.json").write_text(content if isinstance(content, str) else json.dumps(content))
    status_file = tmp_path / "status.jsonl"
    result = run_to_its_end(
        [*program, "--job", job, "--arguments", str(tmp_path / "arguments.json"),
         "--connection", str(tmp_path / "connection.json"), "--status-file", str(status_file), *more], status_file,
        cwd=tmp_path,
        env={key: value for key, value in dict(os.environ, PYSPARK_PYTHON=sys.executable, **(environment or {})).items()
             if value is not None})
    records = [json.loads(line) for line in status_file.read_text().splitlines()] if status_file.exists() else []
    return result, records


def run_to_its_end(command, status_file, **options):
    """Runs `command`, a launcher's run, as subprocess.run(capture_output=True, text=True) does, for as long as the run
    goes: no fixed time, which a loaded machine would decide; once `status_file` ends with the run's word ("FINISHED"
    or "FAILED"), the run's end has ENDS_WITHIN seconds. Returns the finished process."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options) as process:
        ends_by = None
        while True:
            try:
                stdout, stderr = process.communicate(
                    timeout=0.5 if ends_by is None else max(0.0, ends_by - time.monotonic()))
                break
            except subprocess.TimeoutExpired:
                if ends_by is not None:
                    process.kill()
                    raise
                if last_word(status_file) in ("FINISHED", "FAILED"):
                    ends_by = time.monotonic() + ENDS_WITHIN
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def last_word(status_file):
    """The last status in `status_file` so far (a line that is being written is not one yet)."""
    with contextlib.suppress(OSError):
        for line in reversed(status_file.read_text().splitlines()):
            with contextlib.suppress(ValueError):
                record = json.loads(line)
                if isinstance(record, dict) and "status" in record:
                    return record["status"]
    return None


# A Java stack trace as a stream holds it: the line that names the error, then its frames and its causes.
JAVA_TRACE = re.compile(r"^.*\n(?:(?:\t|Caused by: ).*(?:\n|$))+", re.MULTILINE)


def java_traces(text):
    return [trace for trace in JAVA_TRACE.findall(text) if "\tat " in trace]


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


SECRET = "S3cr3t-token"
# What each start below gets unless the case changes it: a connection that carries a password, and a log file.
START = {"job": "orvanta.core.scoringrun.MetricsEvaluationJob", "arguments": {"tables": []},
         "connection": {"location_type": "sqlite",
                        "jdbc_connection_properties": {"url": f"jdbc:sqlite:/nowhere;password={SECRET}"}},
         "options": ["--log-file", "job.log"], "program": LAUNCHER, "environment": None}


@pytest.mark.parametrize("change, reason", [
    pytest.param({"arguments": None}, "No such file or directory", id="arguments-file-missing"),
    pytest.param({"connection": "{oops"}, "connection.json is not JSON: Expecting", id="connection-not-json"),
    pytest.param({"connection": "[]"}, "The connection file must hold one JSON object", id="connection-not-object"),
    pytest.param({"job": "nosuch_module.Job"}, "No module named 'nosuch_module'", id="job-not-found"),
    pytest.param({"connection": {"location_type": "oracle", "jdbc_connection_properties": {"password": SECRET}}},
                 "Unknown location type 'oracle'", id="job-rejects-its-members"),
    pytest.param({"options": ["--log-file", "job.log", "--cores", "0"]},
                 "The core count must be a whole number from 1 to", id="no-cores"),
    pytest.param({"options": ["--log-file", "job.log", "--cores", "1000000000"]},
                 "per CPU of this machine", id="absurd-cores"),
    pytest.param({"program": [sys.executable, HIDDEN_JARS, "empty"]},
                 "JDBC driver jar(s) not installed", id="no-jdbc-jars"),
    pytest.param({"options": ["--log-file", "job.log", "--master", f"spark://alice:{SECRET}@nohost.invalid:7077"]},
                 "spark://alice:***@nohost.invalid:7077", id="master-with-password"),
    # Spark gives the master up after its retries, a minute.
    pytest.param({"options": ["--log-file", "job.log", "--master", "spark://127.0.0.1:1"]},
                 "the master did not accept the application", id="master-unreachable"),
    pytest.param({"options": ["--log-file", "no-folder/job.log"]}, "No such file or directory", id="log-unopenable"),
    pytest.param({"connection": {"location_type": "sqlite", "jdbc_connection_properties": [SECRET]}},
                 'The "jdbc_connection_properties" of the connection file must be a JSON object, not an array',
                 id="properties-not-object"),
    # The JVM exits before the session starts: what it said is the reason, not PySpark's word alone.
    pytest.param({"options": ["--log-file", "job.log", "--master", f"sparc://alice:{SECRET}@nohost.invalid:7077"]},
                 "[JAVA_GATEWAY_EXITED] Java gateway process exited before sending its port number. The JVM's last "
                 'error lines:\nException in thread "main" org.apache.spark.SparkException: Master must either be '
                 "yarn or start with spark, mesos, k8s, or local", id="master-scheme-typo"),
    pytest.param({"options": ["--log-file", "job.log", "--master", "yarn"],
                  "environment": {"HADOOP_CONF_DIR": None, "YARN_CONF_DIR": None}},
                 "When running with master 'yarn' either HADOOP_CONF_DIR or YARN_CONF_DIR must be set",
                 id="yarn-without-its-configuration"),
    pytest.param({"environment": {"PYSPARK_SUBMIT_ARGS": "--driver-memory 700m"}},
                 "The JVM's last error lines:\nError: Missing application resource.", id="submit-args-unended"),
    # The shell script that starts the JVM says why, in no line that names an error.
    pytest.param({"environment": {"JAVA_HOME": "/nonexistent"}}, "/nonexistent/bin/java: No such file or directory",
                 id="java-home-without-java"),
    pytest.param({"environment": {"ZORVANE_VEQ_STOP_SECONDS": "0"}},
                 "ZORVANE_VEQ_STOP_SECONDS must be a number of seconds from 5 to 90, not '0'", id="stop-bound-zero"),
    pytest.param({"environment": {"ZORVANE_VEQ_STOP_SECONDS": "soon"}},
                 "ZORVANE_VEQ_STOP_SECONDS must be a number of seconds from 5 to 90, not 'soon'", id="stop-bound-text"),
])
def test_a_start_that_fails_is_reported_without_secrets(tmp_path, change, reason):
    case = dict(START, **change)
    (tmp_path / "empty").mkdir()
    result, records = launch(tmp_path, case["job"], case["arguments"], case["connection"], *case["options"],
                             program=case["program"], environment=case["environment"])
    assert result.returncode == 1, result.stderr[-3000:]
    # No job ran: the launcher's status is the only one, first, in the shape the jobs write. A Java error's text is
    # asked of the JVM only once the status is written: it follows in a trace record, as the jobs write them, and the
    # status again after it.
    status, *traces = records
    assert list(status) == ["status", "additional_info", "time"] and status["status"] == "FAILED", records
    if traces:
        # The text that came later, in a trace, then in a status that holds it whole.
        assert records[-1]["status"] == "FAILED" and traces[0]["exception"] in records[-1]["additional_info"][
            "exception"], records
        traces = traces[:-1]
    assert all(list(trace) == ["exception", "traceback", "time"] for trace in traces) and len(traces) <= 1, records
    assert any(reason in text for text in [status["additional_info"]["exception"]] + [trace["exception"] for trace in
                                                                                       traces]), records
    log = (tmp_path / "job.log").read_text() if (tmp_path / "job.log").exists() else result.stderr
    line = f"The job {case['job']} could not start: {status['additional_info']['exception']}"
    assert line in log, log[-3000:]
    for text in (log, (tmp_path / "status.jsonl").read_text(), result.stdout, result.stderr):
        assert SECRET not in text


def test_without_debian_jars_a_run_names_the_packages_and_other_ways(tmp_path):
    (tmp_path / "empty").mkdir()
    _, records = launch(tmp_path, START["job"], START["arguments"], START["connection"],
                        program=[sys.executable, HIDDEN_JARS, "empty"])
    reason = records[-1]["additional_info"]["exception"]
    for named in ("sqlite-jdbc.jar", "postgresql.jar", "libxerial-sqlite-jdbc-java", "libpostgresql-jdbc-java",
                  "spark-submit --jars", "spark.jars"):
        assert named in reason, reason


def test_under_spark_submit_jars_of_its_own_are_enough(tmp_path, sqlite, credit):
    """Debian's jars are not there; spark-submit's copies of them, elsewhere, load the drivers."""
    import pyspark

    (tmp_path / "empty").mkdir()
    (tmp_path / "jars").mkdir()
    copies = [shutil.copy(jar, tmp_path / "jars" / f"own-{os.path.basename(jar)}") for jar in launcher.JDBC_JARS]
    sqlite.table("credit", "scored", credit)
    arguments = {"metric_configuration": FAIRNESS, "tables": tables(), "output_file_path": str(tmp_path / "out")}
    submit = [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", "local[2]",
              "--jars", ",".join(map(str, copies)), HIDDEN_JARS, "empty"]
    result, records = launch(tmp_path, "orvanta.core.scoringrun.MetricsEvaluationJob", arguments,
                             {"location_type": "sqlite", "jdbc_connection_properties": sqlite.properties},
                             program=submit)
    assert result.returncode == 0, result.stderr[-3000:]
    assert [record.get("status") for record in records if "status" in record] == ["STARTED", "FINISHED"]
    assert "statistical_parity_difference" in output_json(str(tmp_path / "out"))["metrics_result"]["fairness"]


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


def jar_file(jar):
    return os.path.realpath(urllib.parse.urlparse(jar).path)


@pytest.fixture
def session_report(tmp_path):
    """Runs tests/jobs/session_job.py's job by `how` and returns what it saw of its session."""

    def run(how, *options):
        report = tmp_path / "session.json"
        (tmp_path / "arguments.json").write_text(json.dumps({"report": str(report)}))
        (tmp_path / "connection.json").write_text("{}")
        status_file = tmp_path / "status.jsonl"
        job = ["--job", "session_job.SessionJob", "--arguments", str(tmp_path / "arguments.json"),
               "--connection", str(tmp_path / "connection.json"), "--status-file", str(status_file), *options]
        environment = {key: value for key, value in os.environ.items() if key != "PYSPARK_PYTHON"}
        environment["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__))
        if how[0] == "spark-submit":
            import pyspark

            # spark-submit starts the driver's Python itself, with the interpreter that PYSPARK_PYTHON names.
            environment["PYSPARK_PYTHON"] = sys.executable
            command = [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), *how[1:],
                       launcher.__file__, *job]
        else:
            command = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", *job]
        result = run_to_its_end(command, status_file, cwd=tmp_path, env=environment)
        assert result.returncode == 0, result.stderr[-3000:]
        return json.loads(report.read_text())

    return run


def test_the_launcher_runs_locally_by_default(session_report):
    session = session_report(["python"], "--cores", "3")
    assert session["master"] == "local[3]" and session["python"] == os.path.normpath(sys.executable)
    assert [jar_file(jar) for jar in session["jars"].split(",")] == [jar_file(jar) for jar in launcher.JDBC_JARS]


def test_the_launcher_takes_a_master_url(session_report):
    session = session_report(["python"], "--master", "local[1]")
    assert session["master"] == "local[1]"
    assert [jar_file(jar) for jar in session["jars"].split(",")] == [jar_file(jar) for jar in launcher.JDBC_JARS]


def test_under_spark_submit_the_launcher_keeps_its_master_and_jars(tmp_path, session_report):
    """spark-submit's master stays, and its --jars stay beside the JDBC drivers, each jar once."""
    extra = tmp_path / "extra.jar"
    with zipfile.ZipFile(extra, "w") as jar:
        jar.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
    session = session_report(["spark-submit", "--master", "local[3]", "--jars",
                              f"{extra},{launcher.JDBC_JARS[0]}"])
    assert session["master"] == "local[3]"
    assert sorted(jar_file(jar) for jar in session["jars"].split(",")) == sorted(
        jar_file(jar) for jar in [str(extra), *launcher.JDBC_JARS])


@pytest.mark.parametrize("cores", ["3", "1000000000"])
def test_under_spark_submit_the_core_count_is_ignored_and_logged(tmp_path, session_report, cores):
    """spark-submit's session is made already: the count is not checked, and the log says that it does nothing."""
    session = session_report(["spark-submit", "--master", "local[2]"], "--cores", cores, "--log-file", "job.log")
    assert session["master"] == "local[2]"
    assert (f"The core count {cores} is ignored: the session runs on spark-submit's master local[2]"
            in (tmp_path / "job.log").read_text())


@pytest.mark.parametrize("options, message", [
    (["--master", "local[1]", "--cores", "2"], "not allowed with argument"),
    # A mistyped option is quoted with its value.
    (["--mastr", f"spark://alice:{SECRET}@host:7077"], "unrecognized arguments: --mastr spark://alice:***@host:7077"),
])
def test_a_command_line_it_cannot_read_is_refused(tmp_path, options, message):
    result = subprocess.run([*LAUNCHER, "--job", "x.Y", "--arguments", "a.json", "--connection", "c.json", *options],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and message in result.stderr and SECRET not in result.stderr
    assert not list(tmp_path.iterdir())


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


class StopWords:
    """The run as the supervisor's stop sees it: what the stop says and does, noted."""
    exit_functions_seconds = 3.0

    def __init__(self):
        self.phase, self.said = "running", []

    def stopped(self, number, cause):
        self.said.append(("stopped", number, cause))

    def kill(self, why):
        self.said.append(("killed", why))

    def log(self, message):
        self.said.append(("logged", message))

    def ask(self, number):
        pass

    def ready(self):
        return True


# The job's process's handler tells the supervisor of a stop that it took (SIGTERM, `before` seconds before the
# supervisor took `asked`, its own signal and what stood for one, if any); `here`, the signals that came to the
# supervisor and that it had not taken yet.
@pytest.mark.parametrize("asked, here, before, said", [
    pytest.param(None, b"", 0.0, [("stopped", signal.SIGTERM, None)], id="alone"),
    pytest.param(None, bytes([signal.SIGTERM]), 0.0, [("stopped", signal.SIGTERM, None)], id="group-copy-not-taken"),
    pytest.param((signal.SIGTERM, None), b"", 0.0, [("stopped", signal.SIGTERM, None)], id="group-copy-taken"),
    # The handler may tell a stop that the supervisor handed on before the answer to its question comes.
    pytest.param((signal.SIGTERM, "parent spark-submit has gone"), b"", -0.01,
                 [("stopped", signal.SIGTERM, "parent spark-submit has gone")], id="handed-on"),
    pytest.param((signal.SIGINT, None), b"", 5.0,
                 [("stopped", signal.SIGTERM, None), ("killed", "SIGINT came while the run stopped")],
                 id="second-signal-here"),
])
def test_the_supervisor_takes_the_stop_that_the_job_s_handler_tells(asked, here, before, said):
    run = StopWords()
    stop = Stop(run, 10)
    start = time.monotonic()
    if asked is not None:
        stop.signal(asked[0], cause=asked[1])
    signalled, took = time.monotonic(), start - before
    stop.job_stopping(signal.SIGTERM, here, took, unwound=False)
    assert run.said == said and stop.number == signal.SIGTERM
    # Bounded from the first signal of the stop: the job's, or the one here that the job's process took from it.
    if asked is None or before > 0:
        assert stop.bound_at - 10 == took
    else:
        assert start <= stop.bound_at - 10 <= signalled


# A process that blocks the stop signals and SIGUSR1, as the job's process does in its first moments, ignoring
# `ignored`, gets the signals `sent`: those that the supervisor sees waiting there are `waiting`.
@pytest.mark.parametrize("ignored, sent, waiting", [
    pytest.param((), (), [], id="none"),
    pytest.param((), (signal.SIGTERM,), [signal.SIGTERM], id="sigterm"),
    pytest.param((), (signal.SIGQUIT, signal.SIGHUP), [signal.SIGHUP, signal.SIGQUIT], id="two"),
    # The kernel keeps a blocked signal that the process ignores, which is no stop.
    pytest.param((signal.SIGINT,), (signal.SIGINT, signal.SIGTERM), [signal.SIGTERM], id="ignored"),
    pytest.param((), (signal.SIGUSR1,), [], id="not-a-stop"),
])
def test_the_supervisor_sees_a_stop_that_waits_blocked_in_the_jobs_process(ignored, sent, waiting):
    def blocking():
        # Every disposition that the case relies on, whatever this test was started with (`nohup` ignores SIGHUP, a
        # background job of a script SIGINT and SIGQUIT): the child inherits them.
        for number in (*launcher.STOP_SIGNALS, signal.SIGUSR1):
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, (*launcher.STOP_SIGNALS, signal.SIGUSR1))

    # (Popen returns once the child has run its command, with that mask.)
    child = subprocess.Popen(["sleep", "600"], preexec_fn=blocking)
    try:
        processes = Processes()
        processes.pid = child.pid
        for number in sent:
            os.kill(child.pid, number)
        assert sorted(processes.waiting_stops()) == sorted(waiting)
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("dropping", [
    # a weak reference's callback (as in importlib's lock), whose error Python drops
    """held = type("Held", (), {})()
        reference = weakref.ref(held, lambda reference: signal.raise_signal(signal.SIGTERM))
        del held""",
    # native code that prints the error of what it called and goes on (an extension's import of NumPy's C interface)
    """ctypes.pythonapi.PyRun_SimpleString(b"import signal; signal.raise_signal(signal.SIGTERM)")""",
], ids=["weak-reference-callback", "printed-by-native-code"])
def test_a_stop_dropped_where_python_ignores_what_a_handler_raises_prints_nothing(dropping):
    """A stop that Python drops, or that native code prints and goes on from, is handed on again by the supervisor:
    the job's output holds no trace of it."""
    code = f"""if True:
        import ctypes, signal, weakref
        from zorvane_veq_utils.joblib.launcher._job_stop import _Signals

        signals = _Signals()
        signals.install()
        {dropping}
        print(signals.received, signals.raised)
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            preexec_fn=stops_as_their_defaults)
    assert result.returncode == 0 and result.stdout.split() == [str(int(signal.SIGTERM)), "False"], result
    assert result.stderr == ""


def test_a_status_file_that_refuses_writes_is_said_once_and_the_job_runs(tmp_path):
    result, _ = launch(tmp_path, "ending_jobs.OpenFileJob", {}, {"location_type": "sqlite"}, "--cores", "1",
                       "--status-file", "/dev/full",
                       environment={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
    # The job finished, but its statuses were lost: no success.
    assert result.returncode == 1, result.stderr[-3000:]
    assert result.stderr.count("the status file /dev/full cannot be written ([Errno 28] No space left on device); "
                               "the run goes on") == 1, result.stderr[-3000:]
    assert (tmp_path / "kept.txt").read_text() == "kept\n"


@pytest.mark.parametrize("how", ["command", "host"])
def test_the_supervisor_imports_nothing_of_the_jobs_side(tmp_path, how):
    """The supervisor's whole import chain (the command's, as `python -m` loads it before it reads the command line, or
    a host's that calls main()) holds no module of the job's process's side, which their names say (`_job*`), and so
    no PySpark, NumPy or pandas."""
    package = "zorvane_veq_utils.joblib.launcher"
    if how == "command":
        result = subprocess.run([*LAUNCHER[:1], "-X", "importtime", *LAUNCHER[1:], "--help"], cwd=tmp_path,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0 and "--status-file" in result.stdout
        imported = {line.rpartition("|")[2].strip() for line in result.stderr.splitlines() if "|" in line}
    else:
        result = subprocess.run([sys.executable, "-c", f"import sys; from {package} import _supervisor; print(*sys.modules)"],
                                cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        imported = set(result.stdout.split())
    launchers = {name.rpartition(".")[2] for name in imported if name.startswith(f"{package}.")}
    assert {"_supervisor", "_supervisor_stop", "_channel", "_stop"} <= launchers, launchers
    assert not {name for name in launchers if name.startswith("_job")}, launchers
    assert not {name.split(".")[0] for name in imported} & {"pyspark", "numpy", "pandas", "py4j"}


def test_help_and_dir_list_the_names_loaded_when_asked_for():
    """The session's names, which the package loads from the job's side only when they are asked for: dir() lists them
    without loading them, and help() shows them."""
    code = """if True:
        import json, pydoc, sys
        from zorvane_veq_utils.joblib import launcher

        listed = dir(launcher)
        loaded = "zorvane_veq_utils.joblib.launcher._job_session" in sys.modules
        print(json.dumps([listed, loaded, pydoc.render_doc(launcher, renderer=pydoc.plaintext)]))
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    listed, loaded, helped = json.loads(result.stdout)
    assert not loaded
    for name in ("JDBC_JARS", "jdbc_jars", "spark_session", "local_spark_session", "load_job_class", "local_master",
                 "main", "STOP_SECONDS"):
        assert name in listed
        assert re.search(rf"^    {name}\b", helped, re.M), helped


def session_whose_jvm(refuses):
    """A session whose JVM takes a new shutdown hook, or raises `refuses` for it."""
    def add(hook):
        if refuses is not None:
            raise refuses

    runtime = types.SimpleNamespace(addShutdownHook=add, removeShutdownHook=lambda hook: None)
    lang = types.SimpleNamespace(Runtime=types.SimpleNamespace(getRuntime=lambda: runtime), Thread=object)
    return types.SimpleNamespace(_jvm=types.SimpleNamespace(java=types.SimpleNamespace(lang=lang)))


@pytest.mark.parametrize("refuses, going", [
    (None, False),
    (py4j.protocol.Py4JJavaError("An error occurred while calling o5.addShutdownHook",
                                  types.SimpleNamespace(_target_id="o6")), True),
    # PySpark's converter of that error asked the JVM again, and found it gone.
    (py4j.protocol.Py4JError("An error occurred while calling z:java.lang.Class.forName"), True),
    (py4j.protocol.Py4JNetworkError("Answer from Java side is empty"), True),
    (ConnectionRefusedError(111, "Connection refused"), True),
    (RuntimeError("not the JVM's"), False),
], ids=["answers", "refuses", "gone while its refusal was read", "gone", "refused connection", "another error"])
def test_a_jvm_that_has_begun_to_exit_is_known_by_its_answer(refuses, going):
    from zorvane_veq_utils.joblib.launcher._job import _shutting_down

    assert _shutting_down(session_whose_jvm(refuses)) is going


@pytest.fixture
def root_logging():
    """The root logger as it was, after a test that configures it as the job's process does."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    yield
    root.handlers[:], root.level = handlers, level


@pytest.mark.parametrize("wanted", [True, False])
def test_py4j_records_held_while_the_run_goes_are_written_when_released(root_logging, wanted):
    class Channel:
        sent = []

        def send(self, kind, **values):
            self.sent.append(values["text"])
            return True

    channel = Channel()
    outcome = _Outcome(argparse.Namespace(job="x.Y"), channel, launcher.STOP_SECONDS)
    outcome.log_to_supervisor(lambda: False)
    logging.getLogger("py4j.clientserver").warning("Exception while sending command")
    assert channel.sent == [] and outcome.py4j_complained()
    # The JVM ran on and no stop came: written; else dropped.
    outcome.release_py4j(wanted)
    assert [text.endswith("py4j.clientserver Exception while sending command") for text in channel.sent] == (
        [True] if wanted else [])
    assert not outcome.py4j_complained()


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


LOCAL_LIMIT = launcher.LOCAL_THREADS_PER_CPU * (os.cpu_count() or 1)


@pytest.mark.parametrize("cores, master", [(1, "local[1]"), (LOCAL_LIMIT, f"local[{LOCAL_LIMIT}]"),
                                           (0, None), (LOCAL_LIMIT + 1, None), (True, None), (2.0, None), ("2", None)])
def test_a_local_session_takes_a_whole_number_of_cores_up_to_the_bound(cores, master):
    if master is None:
        with pytest.raises(ValueError, match=f"a whole number from 1 to {LOCAL_LIMIT} "):
            launcher.local_master(cores)
    else:
        assert launcher.local_master(cores) == master


def test_a_running_session_with_jars_needs_no_debian_jars(spark, tmp_path, monkeypatch):
    """The launcher gets the session that runs already, whose spark.jars hold the drivers."""
    monkeypatch.setattr(launcher, "JDBC_JARS", tuple(str(tmp_path / os.path.basename(jar))
                                                     for jar in launcher.JDBC_JARS))
    with pytest.raises(FileNotFoundError, match="libxerial-sqlite-jdbc-java"):
        launcher.jdbc_jars()
    partitions = spark.conf.get("spark.sql.shuffle.partitions")
    try:
        assert launcher.spark_session("reused").sparkContext is spark.sparkContext
    finally:
        spark.conf.set("spark.sql.shuffle.partitions", partitions)


# How a run ends, through `python -m`: a signal once the JVM runs (the session is starting: the master never answers)
# or once the job has marked where it waits (in its Python code, in a Spark job, in an import, or in a thread that it
# left holding the process), to the launcher or to its whole process group, also while the JVM does not answer (it is
# stopped), a second signal, a JVM killed mid-run (also under a job that reports its failure itself) or ended by a
# SIGTERM of its own, a Java error after which the JVM does not answer (raised as it is or wrapped by the job, with or
# without a signal), a job that takes the signal for itself (asyncio, signal.signal), a job's forked children (a pool
# that ends, a child that the job terminates, a pool alive at a stop), an import that a stop leaves half done, threads
# that the job leaves working, a JVM that cannot start, a job that exits, a log that refuses writes, a reader of
# standard error that goes away, a thread that writes after main() has returned, and standard error closed from the
# start; a reader that stops reading, a job's process killed after its failure, a group's stop as the job's process
# starts, a stop as the launcher imports, a cleanup after a stop, a second signal after the job's own, a second signal
# to the job's process alone, a worker's "FINISHED" or raw lines on the launcher's channel before a stop, spark-submit
# stopped alone (also by SIGKILL, while a Spark task runs) and a line cut at 64 MB where a secret stands. Each checks the last status, the exit code, the seconds against the bound and that nothing of the run is left.
PROPERTY_SECRET = "P4ss-prop-word"
ENDING_TEXT = f"postgresql://monitor:{SECRET}@db.example/credit {PROPERTY_SECRET}"
RUN_MARKER = "ORVANTA_LAUNCHER_RUN"
# A frozen JVM's stop waits out its bound: a short one keeps the test short.
SHORT_STOP = {"ZORVANE_VEQ_STOP_SECONDS": "5"}
# What a stop or a JVM that exits must not add to the log: Py4J's complaints about the calls that it cut short or that
# found the JVM gone, and the session's stop failing on a JVM that the signal ended too.
STOP_NOISE = ("Exception while sending command", "could not be stopped")


def processes_of_the_run(marker):
    """The command lines of the processes whose environment carries the run's marker: the launcher, its JVM and the
    JVM's Python workers."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ, open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if f"{RUN_MARKER}={marker}".encode() in environ.read().split(b"\0"):
                    found[int(pid)] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
    return found


def jvm_of(marker):
    [pid] = [pid for pid, line in processes_of_the_run(marker).items() if "SparkSubmit" in line]
    return pid


def job_process_of(marker):
    [pid] = [pid for pid, line in processes_of_the_run(marker).items() if "launcher._job" in line]
    return pid


# How long a test waits for what must end (the run's processes once the launcher has exited, or has been killed): on a
# loaded machine a JVM takes seconds to run its shutdown hooks. The rows' point is that they end; the run's bounds are
# the launcher's to keep.
ENDS_WITHIN = 120


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.2)


def the_jobs_process_as_it_starts(supervisor):
    """The job's process of the launcher `supervisor`, as soon as it runs its own command: looked for without a pause,
    so that a stop can reach it in its first moments."""
    deadline = time.monotonic() + ENDS_WITHIN
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            with open(f"/proc/{supervisor}/task/{supervisor}/children") as children:
                for child in children.read().split():
                    with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                        if b"launcher._job" in cmdline.read():
                            return int(child)
    raise AssertionError("the job's process did not start")


def wait_for_the_runs_end(marker):
    wait_for(lambda: not processes_of_the_run(marker), ENDS_WITHIN,
             lambda: f"left running: {processes_of_the_run(marker)}")


def stops_as_their_defaults():
    """In a process that a test starts, before it runs: the stop signals at their defaults and unblocked, whatever the
    test was started with (`nohup` ignores SIGHUP, a background job of a script SIGINT and SIGQUIT, a parent may block
    some), which the process would inherit."""
    for number in launcher.STOP_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, launcher.STOP_SIGNALS)


def as_a_scheduler_starts(close_stderr, blocked=False):
    """In the launcher's process before it runs: the stop signals as a scheduler leaves them, whatever this test was
    started with (a shell's background job ignores SIGINT and SIGQUIT, and the launcher keeps a signal ignored); or
    `blocked`, as a parent that blocks them leaves them (spark-submit's JVM blocks SIGQUIT)."""
    stops_as_their_defaults()
    if blocked:
        signal.pthread_sigmask(signal.SIG_BLOCK, launcher.STOP_SIGNALS)
    if close_stderr:
        os.close(2)


def signals_of(mask):
    """The signals of a mask as /proc/<pid>/status writes it (hexadecimal, bit n - 1 for signal n)."""
    return {number for number in signal.Signals if int(mask, 16) >> (number - 1) & 1}


def blocked_signals(pid):
    """The signals that process `pid` blocks, as the kernel says."""
    with open(f"/proc/{pid}/status") as status:
        return signals_of(next(line.split()[1] for line in status if line.startswith("SigBlk:")))


def parent_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as stat:
        return int(stat.read().rpartition(b")")[2].split()[1])


def statuses_in(path):
    return [json.loads(line).get("status") for line in path.read_text().splitlines()] if path.exists() else []


# Among a row's options: the launcher is given no --log-file (its records go to standard error); spark-submit runs it.
NO_LOG_FILE = "no log file"
UNDER_SPARK_SUBMIT = "under spark-submit"
# The launcher's parent blocks the stop signals before it starts the launcher.
STOPS_BLOCKED = "stop signals blocked"
# The command's flags joined, as schedulers' commands often write them: `python -sm zorvane_veq_utils.joblib.launcher`.
JOINED_FLAGS = "joined flags"
# Makes the launcher send itself SIGTERM as it imports the module that ORVANTA_TEST_STOP_AT names.
# Makes the job's process write ORVANTA_TEST_FLOOD_AT_START hundred lines to standard output as it starts.
FLOOD_AT_START_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood_at_start_site")
STOP_AT_IMPORT_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stop_at_import_site")
# Makes the job's process wait where ORVANTA_TEST_WAIT_AT says, marked, until the test has sent its stop.
WAIT_AT_START_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wait_at_start_site")
# Makes the job's process start helpers as it starts, one at once and one later from a thread started then.
HELPERS_AT_START_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers_at_start_site")
STOPPED_BY = {number: f"The run was stopped by {number.name}"
              for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)}
# What the job's process logs of a stop that came before the job's class began to load, and what the supervisor logs of
# one that came before the job's process had run its start-up code.
WHERE_BEFORE_THE_JOB = "Where the job ending_jobs.WaitingJob was when {} came: before the job started"
KILLED_BEFORE_THE_JOB = "The job ending_jobs.WaitingJob was stopped by {} before the job started"


@pytest.mark.parametrize("job, arguments, options, environment, ending, exit_code, statuses, reason, logged", [
    pytest.param("WaitingJob", {}, ["--master", "spark://127.0.0.1:1"], {}, ("jvm", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-at-start"),
    pytest.param("WaitingJob", {}, ["--master", "spark://127.0.0.1:1"], {}, ("jvm", signal.SIGINT), 130,
                 ["FAILED"], STOPPED_BY[signal.SIGINT], None, id="sigint-at-start"),
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-python"),
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGINT), 130,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGINT], None, id="sigint-in-python"),
    # A closed terminal or a dropped remote session.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGHUP), 129,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGHUP], None, id="sighup-in-python"),
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("marker", signal.SIGQUIT), 131,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGQUIT], None, id="sigquit-in-python"),
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-spark-job"),
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("marker", signal.SIGINT), 130,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGINT], None, id="sigint-in-spark-job"),
    # The JVM gets the signal too, and goes while the launcher stops.
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("group", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-group"),
    # The JVM does not answer (as in a long garbage collection): the stop ends at its bound, or at a second signal.
    pytest.param("WaitingJob", {"where": "spark"}, [], SHORT_STOP, ("frozen", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed", id="sigterm-jvm-frozen"),
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("frozen", signal.SIGTERM, signal.SIGINT), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "SIGINT came while the run stopped: its JVM is killed", id="second-signal-jvm-frozen"),
    # The job's imports wrap the stop in an error of their own, or swallow it: the job does not run.
    pytest.param("importing_job.ImportingJob", {"import": "wraps"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-import-wrapped"),
    pytest.param("importing_job.ImportingJob", {"import": "swallows"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-import-swallowed"),
    # The job goes on after the stop: what it reports then is dropped.
    pytest.param("SwallowingJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-swallowed-by-the-job"),
    # The job has finished; a thread that it left holds the process.
    pytest.param("LingeringJob", {}, [], {}, ("marker", signal.SIGINT), 130, ["STARTED", "FINISHED"], None,
                 "The job ending_jobs.LingeringJob was stopped by SIGINT while it ended", id="sigint-while-lingering"),
    # What an out-of-memory killer does.
    # (Its failure is sent before the launcher waits for the JVM: the JVM's end may be named in a second status.)
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("jvm-killed",), 1,
                 (["STARTED", "FAILED"], ["STARTED", "FAILED", "FAILED"]),
                 re.compile(r"The JVM exited \(killed by SIGKILL\) while the job ran: \S"), None, id="jvm-killed"),
    # The job reports its failure itself; the JVM's end, which it could not see, is named all the same.
    pytest.param("ReportingJob", {}, [], {}, ("jvm-killed",), 1, ["STARTED", "FAILED", "FAILED"],
                 # What the call that found the JVM gone raises depends on where the job was.
                 re.compile(r"^The JVM exited \(killed by SIGKILL\) while the job ran: The job's own report: \w+$"),
                 None,
                 id="jvm-killed-job-reports"),
    # A Java error, and then the JVM stops answering: the status is written before anything asks the JVM (its text
    # would), and the run's end keeps the bound; a signal that comes meanwhile is logged and sets the exit code.
    pytest.param("JavaFailingJob", {"error": "py4j"}, [], SHORT_STOP, ("java-frozen",), 1, ["STARTED", "FAILED"],
                 "Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("py4j.protocol.Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed"), id="py4j-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "captured"}, [], SHORT_STOP, ("java-frozen",), 1, ["STARTED", "FAILED"],
                 'NumberFormatException: For input string: "x"',
                 ('NumberFormatException: For input string: "x"',
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed"),
                 id="captured-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "py4j"}, [], SHORT_STOP, ("java-frozen", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], "Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="py4j-error-jvm-frozen-sigterm"),
    pytest.param("JavaFailingJob", {"error": "captured"}, [], SHORT_STOP, ("java-frozen", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], 'NumberFormatException: For input string: "x"',
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="captured-error-jvm-frozen-sigterm"),
    # A job that takes the signal for itself (asyncio) gets it; once it has returned, the run's end keeps its bound.
    pytest.param("AsyncJob", {}, [], SHORT_STOP, ("marker", signal.SIGTERM), 0, ["STARTED", "FINISHED"], None,
                 "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                 "(exit 0)", id="sigterm-taken-by-the-job"),
    # The same, wrapped by the job in an error of its own, whose text is the Java error's (it asks the JVM): the
    # status names the classes; nothing waits on the text.
    pytest.param("JavaFailingJob", {"error": "py4j", "wrap": True}, [], SHORT_STOP, ("java-frozen",), 1,
                 ["STARTED", "FAILED"],
                 "RuntimeError from Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("The job ending_jobs.JavaFailingJob failed\nTraceback (most recent call last)",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 1)"), id="wrapped-py4j-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "captured", "wrap": True}, [], SHORT_STOP, ("java-frozen",), 1,
                 ["STARTED", "FAILED"], 'RuntimeError from NumberFormatException: For input string: "x"',
                 "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                 "(exit 1)", id="wrapped-captured-error-jvm-frozen"),
    pytest.param("JavaFailingJob", {"error": "py4j", "wrap": True}, [], SHORT_STOP, ("java-frozen", signal.SIGTERM),
                 143, ["STARTED", "FAILED"],
                 "RuntimeError from Py4JJavaError: An error occurred while calling None.java.io.FileInputStream.",
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="wrapped-py4j-error-jvm-frozen-sigterm"),
    pytest.param("JavaFailingJob", {"error": "captured", "wrap": True}, [], SHORT_STOP,
                 ("java-frozen", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 'RuntimeError from NumberFormatException: For input string: "x"',
                 ("The job ending_jobs.JavaFailingJob was stopped by SIGTERM while it ended",
                  "The run's end is about to outlast its bound of 5 s: its JVM is killed and the process ends now "
                  "(exit 143)"), id="wrapped-captured-error-jvm-frozen-sigterm"),
    # A job that holds SIGTERM with a handler of its own shuts down as it will; the launcher neither reports nor
    # bounds that stop.
    pytest.param("GracefulJob", {"shutdown": 3}, [], {}, ("marker", signal.SIGTERM), 0, ["STARTED", "FINISHED"], None,
                 None, id="sigterm-handled-by-the-job"),
    # The job's forked children are its own: a pool that ends its workers, a child that the job terminates.
    pytest.param("ForkingJob", {"children": "pool"}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None,
                 id="fork-pool-ends"),
    pytest.param("ForkingJob", {"children": "process"}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None,
                 id="forked-child-terminated"),
    # A pool alive at a stop: its workers end with the group's signal, or with the pool's finalizer at the exit.
    pytest.param("ForkingJob", {"children": "alive"}, [], {}, ("group", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="fork-pool-alive-group-sigterm"),
    pytest.param("ForkingJob", {"children": "alive"}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="fork-pool-alive-sigterm"),
    # A stop that leaves an import half done, which the run's end must not need.
    pytest.param("importing_job.ImportingJob", {"import": "breaks"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-in-import-half-done"),
    # Threads that the job leaves working do not hold a stop.
    pytest.param("BusyThreadsJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-with-busy-threads"),
    # A log that refuses writes (a full disk) is said once on standard error; the run's end goes on.
    pytest.param("FailingJob", {}, ["--cores", "1", "--log-file", "/dev/full"], {}, None, 1, ["STARTED", "FAILED"],
                 "ValueError: the table is empty", "the log /dev/full cannot be written ([Errno 28] No space left on device)",
                 id="log-refuses-writes"),
    # The JVM ends by a SIGTERM of its own while a Spark job waits: its shutdown fails the Spark job, and the JVM's
    # exit is named (in the first status when the call found it gone already, else in one more).
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("jvm-terminated",), 1,
                 (["STARTED", "FAILED"], ["STARTED", "FAILED", "FAILED"]),
                 # The best reason that came: the JVM's exit, or the Java text that says what its shutdown did.
                 re.compile(r"^(The JVM exited \(exit code 143\) while the job ran: \S|"
                            r"Py4JJavaError: [\s\S]*SparkContext was shut down)"), None, id="jvm-terminated"),
    pytest.param("WaitingJob", {}, [], {"PYSPARK_SUBMIT_ARGS": "--driver-memory 1zz pyspark-shell"}, None, 1,
                 ["FAILED"], re.compile("The JVM's last error lines:\nInvalid maximum heap size: -Xmx1zz\nError: Could "
                                        "not create the Java Virtual Machine"), None, id="jvm-heap-size-refused"),
    pytest.param("ExitingJob", {"code": 0}, [], {}, None, 1, ["STARTED", "FAILED"],
                 "The job exited (code 0) before it finished", None, id="exit-0"),
    pytest.param("ExitingJob", {"code": 3}, [], {}, None, 1, ["STARTED", "FAILED"],
                 "The job exited (code 3) before it finished", None, id="exit-3"),
    # A child that the job forks and that leaves the job's code ends as Python ends it, and leaves the run alone.
    *(pytest.param("ForkedChildJob", {"leave": leave}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None,
                   id=f"forked-child-{leave}") for leave in ("exit", "raise", "return")),
    # A stop that comes while the job forks (in an at-fork hook, where Python drops what a handler raises).
    pytest.param("ForkLoopJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-while-forking"),
    # A grandchild, a child in a session of its own and the children that a thread keeps starting end with the run.
    pytest.param("DescendantsJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-with-descendants"),
    pytest.param("OpenFileJob", {}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None, id="file-left-open"),
    pytest.param("OpenFileJob", {"wait": True}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="file-left-open-sigterm"),
    # A native call holds the interpreter lock past the bound: the run is killed at the bound all the same.
    pytest.param("NativeJob", {}, [], SHORT_STOP, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-in-native-call"),
    # The line that the job leaves pending holds the password last; the launcher's records go to the same place.
    pytest.param("WaitingJob", {"where": "spark"}, ["--cores", "1", NO_LOG_FILE], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="pending-line-without-log-file"),
    pytest.param("WaitingJob", {"where": "spark"}, ["--cores", "1", "--log-file", "/dev/full"], {},
                 ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "the log /dev/full cannot be written ([Errno 28] No space left on device)",
                 id="pending-line-log-refuses-writes"),
    pytest.param("HugeErrorJob", {}, [], {}, None, 1, ["STARTED", "FAILED"],
                 re.compile(r"^ValueError: x{8180}x*\.\.\. \(99991820 characters cut\)$"), None, id="huge-error-text"),
    # The text of an error in the chain never comes: the log record comes without it, and nothing waits on it.
    pytest.param("HangingChainJob", {}, [], {"ZORVANE_VEQ_STOP_SECONDS": "8"}, None, 1, ["STARTED", "FAILED"],
                 "ValueError: plain", "ending_jobs.Hanging: (its text did not come within 2 s)",
                 id="hanging-text-in-chain"),
    # A job that gives SIGTERM its default back is ended by it.
    pytest.param("DefaultSignalJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-default-in-job"),
    # The job's process dies before the run's end: the supervisor says how.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("job-killed", signal.SIGKILL), 1, ["STARTED", "FAILED"],
                 "The job's process was killed by SIGKILL before the run ended", None, id="job-process-killed"),
    pytest.param("CrashingJob", {}, [], {}, None, 1, ["STARTED", "FAILED"],
                 "The job's process was killed by SIGSEGV before the run ended", None, id="job-process-crashes"),
    # The supervisor alone is killed: nothing more is written, and nothing of the run is left.
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("supervisor-killed",), -signal.SIGKILL, ["STARTED"], None,
                 None, id="supervisor-killed"),
    pytest.param("ChattyJob", {}, [], {}, ("reader-gone",), 0, ["STARTED", "FINISHED"], None, None,
                 id="reader-gone"),
    pytest.param("LateJob", {}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None, id="late-thread"),
    pytest.param("ChattyJob", {}, [], {}, ("stderr-closed",), 0, ["STARTED", "FINISHED"], None, None,
                 id="stderr-closed"),
    # A reader of standard error that stops reading (a pager at its prompt) holds neither the stop nor its bound; what
    # it did not take is counted in the log.
    pytest.param("FloodingJob", {}, [], SHORT_STOP, ("reader-stalls", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="reader-stalls"),
    pytest.param("FloodingJob", {"seconds": 6}, [], {}, ("reader-stalls",), 0, ["STARTED", "FINISHED"], None,
                 "lines to the run's standard error were dropped", id="reader-stalls-job-finishes"),
    # A memory killer ends the job's process while its run's end waits on the JVM: the failure was sent first, and
    # the death is named with it.
    pytest.param("LostConnectionJob", {}, [], {}, ("failed-then-killed",), 1, ["STARTED", "FAILED", "FAILED"],
                 "The job's process was killed by SIGKILL before the run ended; the job failed: "
                 "ConnectionRefusedError: the warehouse refused the connection", None, id="killed-after-failing"),
    # A scheduler cancels the batch that it has just started: a stop, whatever the job's process was doing.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("group-at-start", signal.SIGTERM), 143, ["FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-group-at-start"),
    # The same while the launcher is busy copying what the job's process writes as it starts.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{FLOOD_AT_START_SITE}:{os.path.dirname(__file__)}",
                  "ORVANTA_TEST_FLOOD_AT_START": "100000"}, ("group-at-start", signal.SIGTERM), 143, ["FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-group-while-copying"),
    # A stop signal that comes as the launcher imports what it needs.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{STOP_AT_IMPORT_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_STOP_AT": "orvanta"},
                 None, 143, ["FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-at-import"),
    # A stop that comes while the job's process builds its channel or reads its command line: the run's, said to have
    # come before the job started, with no traceback of the launcher's (in the log, or on standard error without one).
    *(pytest.param("WaitingJob", {"where": "python"}, options,
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": at},
                   (f"{to}-waiting", signal.SIGTERM), 143, ["FAILED"], STOPPED_BY[signal.SIGTERM],
                   WHERE_BEFORE_THE_JOB.format("SIGTERM"),
                   id=f"sigterm-to-the-{to}-as-the-jobs-process-reads-its-{at.replace(' ', '-')}{suffix}")
      for at in ("channel", "command line") for to in ("group", "job")
      for options, suffix in (([], ""), (["--cores", "1", NO_LOG_FILE], "-without-log-file"))),
    # A stop while start-up code of the job's process (a site's sitecustomize) holds it before it is ready, and never
    # lets it go: said at once (the test waits for the status while the start-up code waits), the process killed, the
    # run ended within the bound from the signal.
    *(pytest.param("WaitingJob", {"where": "python"}, [],
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": "start"},
                   (f"{to}-held", number), 128 + number, ["FAILED"], STOPPED_BY[number],
                   KILLED_BEFORE_THE_JOB.format(number.name),
                   id=f"{number.name.lower()}-to-the-{to}-held-by-start-up-code")
      for to, numbers in (("job", (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)),
                          ("group", (signal.SIGTERM,)))
      for number in numbers),
    # Start-up code that changes the process's signal handling while it holds the job's process: a wake-up descriptor
    # of its own, the stop signals set back to their defaults (whose default would end the process) or taken by a
    # handler of its own: a stop to the job's process is the run's all the same, said at once and bounded. Ignored, a
    # stop to the job's process alone is lost meanwhile (the page says so): a stop to the group is the run's.
    *(pytest.param("WaitingJob", {"where": "python"}, [],
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": "start",
                    "ORVANTA_TEST_START_SIGNALS": signals}, (f"{to}-held", signal.SIGTERM), 143, ["FAILED"],
                   STOPPED_BY[signal.SIGTERM], KILLED_BEFORE_THE_JOB.format("SIGTERM"),
                   id=f"sigterm-to-the-{to}-held-by-start-up-code-that-{what}")
      for signals, what, to in (("wake-up", "took-the-wake-up-descriptor", "job"),
                                ("default", "set-the-stops-default", "job"),
                                ("handler", "took-the-stops", "job"),
                                ("ignore", "ignores-the-stops", "group"))),
    # Once the start-up code has returned, the launcher's handling stands again: its wake-up descriptor tells a stop to
    # the job's process alone during a native call at once.
    pytest.param("NativeJob", {}, [], {**SHORT_STOP, "PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}",
                                       "ORVANTA_TEST_START_SIGNALS": "wake-up"},
                 ("job-alone", signal.SIGTERM), 143, ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-to-the-jobs-process-in-native-call-after-start-up-code-took-the-wake-up-descriptor"),
    # A stop while PySpark is imported, or while the session starts, without a log file: no traceback of the
    # launcher's or PySpark's reaches the run's standard error.
    *(pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", NO_LOG_FILE],
                   {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": at},
                   (f"{to}-waiting", signal.SIGTERM), 143, ["FAILED"], STOPPED_BY[signal.SIGTERM],
                   WHERE_BEFORE_THE_JOB.format("SIGTERM"),
                   id=f"sigterm-to-the-{to}-as-the-jobs-process-{doing}-without-log-file")
      for at, doing in (("pyspark", "imports-pyspark"), ("session", "starts-its-session")) for to in ("job", "group")),
    # A status file that cannot be opened at the start (a missing folder, a folder's path) ends the run before the job
    # starts, as a log file does: said on standard error (the log takes the record, when there is one), exit 1.
    pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", "--status-file", "missing/status.jsonl"], {}, None,
                 1, [], None, "zorvane_veq_utils.launcher: the status file missing/status.jsonl cannot be opened "
                              "([Errno 2] No such file or directory): the job does not start",
                 id="status-file-in-a-missing-folder"),
    pytest.param("WaitingJob", {"where": "python"}, ["--cores", "1", "--status-file", ".", NO_LOG_FILE], {}, None, 1,
                 [], None, "The job ending_jobs.WaitingJob could not start: IsADirectoryError: [Errno 21] Is a "
                           "directory: '.'", id="status-file-a-folder-without-log-file"),
    # What start-up code starts, at once or later from a thread that it started, blocks no stop signal: the job ends
    # such helpers with SIGTERM.
    pytest.param("HelpersJob", {}, [], {"PYTHONPATH": f"{HELPERS_AT_START_SITE}:{os.path.dirname(__file__)}",
                                        "ORVANTA_TEST_HELPERS": "1"},
                 ("helpers",), 0, ["STARTED", "FINISHED"], None, None, id="helpers-of-start-up-code-take-sigterm"),
    # A parent that starts the launcher with the stop signals blocked (spark-submit's JVM blocks SIGQUIT): each is a
    # stop all the same.
    *(pytest.param("WaitingJob", {"where": "python"}, [STOPS_BLOCKED], {}, ("marker", number), 128 + number,
                   ["STARTED", "FAILED"], STOPPED_BY[number], None,
                   id=f"{number.name.lower()}-to-the-launcher-started-with-stops-blocked")
      for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)),
    pytest.param("WaitingJob", {"where": "python"}, [UNDER_SPARK_SUBMIT], {}, ("supervisor", signal.SIGQUIT), 131,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGQUIT], None,
                 id="sigquit-to-the-supervisor-under-spark-submit"),
    # A SIGINT to the job's process once PySpark's context has started, which takes SIGINT for itself as it starts:
    # the run's stop all the same.
    pytest.param("WaitingJob", {"where": "python"}, [],
                 {"PYTHONPATH": f"{WAIT_AT_START_SITE}:{os.path.dirname(__file__)}", "ORVANTA_TEST_WAIT_AT": "session"},
                 ("job-waiting", signal.SIGINT), 130, ["FAILED"], STOPPED_BY[signal.SIGINT], None,
                 id="sigint-to-the-jobs-process-as-its-session-starts"),
    # The job's cleanup runs whole: the stop is raised once.
    pytest.param("CleanupJob", {}, [], {}, ("marker", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], None, id="sigterm-cleanup-runs-whole"),
    # A stop to the job's process alone, or to the group, in the job's process's first moments (its interpreter's start,
    # the launcher's imports), some time after it began: held until its handlers stand, then the run's stop.
    *(pytest.param("WaitingJob", {"where": "python"}, [], {}, (f"{to}-early", number, delay), 128 + number, ["FAILED"],
                   STOPPED_BY[number], None, id=f"{number.name.lower()}-to-the-{to}-{delay}-s-after-the-jobs-start")
      for number in (signal.SIGTERM, signal.SIGINT) for to in ("job", "group") for delay in (0, 0.05, 0.1, 0.2)),
    # A first stop to the job's process alone while a native call holds its interpreter's lock: said at once (the test
    # waits for the status while the call runs), and bounded from the signal.
    pytest.param("NativeJob", {}, [], SHORT_STOP, ("job-alone", signal.SIGTERM), 143, ["STARTED", "FAILED"],
                 STOPPED_BY[signal.SIGTERM], "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-to-the-jobs-process-in-native-call"),
    # A worker of a fresh interpreter writes the status file itself: the run's last status ends it all the same.
    pytest.param("ReportingWorkerJob", {"worker": "fresh after the job"}, [], {}, None, 0,
                 ["STARTED", "FINISHED", "FAILED", "FINISHED"], None, None, id="fresh-worker-fails-after-the-job"),
    pytest.param("ReportingWorkerJob", {"worker": "fresh trace after the stop"}, [], {}, ("marker", signal.SIGTERM),
                 143, ["STARTED", "FAILED", "FAILED"], STOPPED_BY[signal.SIGTERM], None,
                 id="fresh-worker-trace-after-sigterm"),
    # The first signal reached only the job's process, whose JVM does not answer to the session's stop: a signal to the
    # launcher ends the run at once.
    pytest.param("WaitingJob", {"where": "python"}, [], {}, ("frozen-job", signal.SIGTERM, signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "SIGTERM came while the run stopped: its JVM is killed", id="second-signal-after-the-jobs-own"),
    # spark-submit stopped alone: the launcher, whose parent it is, stops the run.
    pytest.param("WaitingJob", {"where": "python"}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], "The run was stopped as its parent spark-submit has gone", None,
                 id="spark-submit-stopped-alone"),
    # The same while a Spark task runs: the JVM that goes is the session's, and the Spark job's failure that its end
    # causes (its shutdown cancels the Spark job, or the connection is refused) is not the job's.
    *(pytest.param("WaitingJob", {"where": "spark"}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", number),
                   128 + number if number == signal.SIGTERM else -number, ["STARTED", "FAILED"],
                   "The run was stopped as its parent spark-submit has gone", None,
                   id=f"spark-submit-{number.name.lower()}-alone-in-spark-job")
      for number in (signal.SIGTERM, signal.SIGKILL)),
    # A job that reports that failure itself, as the library's jobs do: the stop's status follows its report.
    pytest.param("ReportingJob", {}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED", "FAILED"], "The run was stopped as its parent spark-submit has gone", None,
                 id="spark-submit-sigterm-alone-job-reports"),
    # spark-submit stopped alone once a failure has been reported (on a loaded machine its end may be seen after the
    # failure that it caused): the run's reason is its end all the same, whichever came first.
    pytest.param("LingeringJob", {"fail": True}, [UNDER_SPARK_SUBMIT], {}, ("parent-gone", signal.SIGTERM), 143,
                 (["STARTED", "FAILED", "FAILED"], ["STARTED", "FAILED", "FAILED", "FAILED"]),
                 "The run was stopped as its parent spark-submit has gone", None,
                 id="spark-submit-sigterm-alone-after-the-failure-was-reported"),
    # A worker's status is a record of its own: the run's end is the job's process's to say.
    pytest.param("ReportingWorkerJob", {"worker": "status"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FINISHED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="worker-finished-then-sigterm"),
    # Whatever a worker saves after the run's last status, the file ends with that status again.
    pytest.param("ReportingWorkerJob", {"worker": "after the job"}, [], {}, None, 0,
                 ["STARTED", "FINISHED", "FAILED", "FINISHED"], None, None, id="worker-fails-after-the-job-finished"),
    pytest.param("ReportingWorkerJob", {"worker": "trace after the stop"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED", "STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None,
                 id="worker-trace-after-sigterm"),
    # What a worker writes on the launcher's channel that it holds is no message of the job's process.
    pytest.param("ReportingWorkerJob", {"worker": "raw"}, [], {}, ("marker", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "a raw line of the worker's postgresql://monitor:***@db.example/credit ***",
                 id="worker-raw-lines-then-sigterm"),
    # A second signal to the job's process alone, while the session's stop waits on a JVM that does not answer.
    pytest.param("WaitingJob", {"where": "spark"}, [], {}, ("frozen-then-job", signal.SIGTERM, signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "SIGTERM came while the run stopped: its JVM is killed", id="second-signal-to-the-jobs-process"),
    # A stop signal to the job's process alone, whose cleanup takes long: reported at once (the test waits for the
    # status before it lets the cleanup end) and bounded as a stop to the launcher.
    pytest.param("CleanupJob", {"steps": 3000}, [], {}, ("job-alone-released", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM], None, id="sigterm-to-the-jobs-process-reported-at-once"),
    pytest.param("CleanupJob", {"steps": 3000}, [], SHORT_STOP, ("job-alone", signal.SIGTERM), 143,
                 ["STARTED", "FAILED"], STOPPED_BY[signal.SIGTERM],
                 "The stop is about to outlast its bound of 5 s: its JVM is killed",
                 id="sigterm-to-the-jobs-process-cleanup-bounded"),
    # A line longer than the longest part, cut where a remembered secret stands: the secret is redacted whole.
    pytest.param("LongLineJob", {}, [], {}, None, 0, ["STARTED", "FINISHED"], None, None, id="long-line-secret-at-cut"),
])
def test_how_a_run_ends(tmp_path, record_property, job, arguments, options, environment, ending, exit_code, statuses,
                        reason, logged):
    marker = uuid.uuid4().hex
    waits = tmp_path / "waiting"
    status_file = tmp_path / "status.jsonl"
    (tmp_path / "arguments.json").write_text(json.dumps(dict(arguments, text=ENDING_TEXT, marker=str(waits))))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite", "jdbc_connection_properties": {
        "url": f"jdbc:sqlite:{tmp_path};password={SECRET}", "password": PROPERTY_SECRET}}))
    environment = dict(os.environ, **{"PYSPARK_PYTHON": sys.executable, "PYTHONPATH": os.path.dirname(__file__),
                                      **environment, RUN_MARKER: marker})
    kind = ending[0] if ending else None
    with contextlib.ExitStack() as files:
        if kind in ("reader-gone", "reader-stalls", "stderr-closed"):
            stderr = subprocess.PIPE if kind != "stderr-closed" else None
        else:
            stderr = files.enter_context((tmp_path / "stderr.txt").open("wb"))
        options = options or ["--cores", "1"]
        log_file = [] if NO_LOG_FILE in options else ["--log-file", "job.log"]
        program = [sys.executable, "-sm", LAUNCHER[-1]] if JOINED_FLAGS in options else LAUNCHER
        if UNDER_SPARK_SUBMIT in options:
            import pyspark

            program = [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", "local[1]",
                       launcher.__file__]
        launched = subprocess.Popen(
            [*program, "--job", job if "." in job else f"ending_jobs.{job}", "--arguments", "arguments.json",
             "--connection", "connection.json", "--status-file", "status.jsonl", *log_file,
             *(option for option in options
               if option not in (NO_LOG_FILE, UNDER_SPARK_SUBMIT, STOPS_BLOCKED, JOINED_FLAGS))],
            cwd=tmp_path, env=environment, stdout=subprocess.DEVNULL, stderr=stderr,
            preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=kind == "stderr-closed",
                                         blocked=STOPS_BLOCKED in options),
            # A process group of its own, as a scheduler starts it, so that the group's signal reaches no test.
            start_new_session=True)
    try:
        if kind == "reader-gone":
            # As `launcher ... 2>&1 >/dev/null | head -c 100`.
            launched.stderr.read(100)
            launched.stderr.close()
        elif kind == "jvm":
            wait_for(lambda: any("SparkSubmit" in line for line in processes_of_the_run(marker).values()), 120,
                     "the JVM did not start")
        elif kind in ("job-early", "group-early"):
            job_process = the_jobs_process_as_it_starts(launched.pid)
            # The moment of the stop in the job's process's start is the case: nothing of the run is waited for.
            time.sleep(ending[2])
        elif kind == "group-at-start":
            wait_for(lambda: any("launcher._job" in line for line in processes_of_the_run(marker).values()), 120,
                     "the job's process did not start")
        elif kind == "failed-then-killed":
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the failure was not reported")
        elif kind == "reader-stalls":
            # Standard error's pipe fills (half of it holds what the job writes in a few milliseconds).
            wait_for(lambda: int.from_bytes(fcntl.ioctl(launched.stderr, termios.FIONREAD, bytes(4)),
                                            sys.byteorder) >= 32 << 10, 120, "standard error's pipe did not fill")
        elif kind is not None and kind != "stderr-closed":
            wait_for(waits.exists, 120, "the job did not reach its wait")
        if kind == "java-frozen" and len(ending) > 1:
            # Once the failure is reported.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the failure was not reported")
        if kind in ("frozen", "frozen-job", "frozen-then-job"):
            os.kill(jvm_of(marker), signal.SIGSTOP)
        if kind == "helpers":
            # The helpers that the job's process started as it started, and the thread that started one later.
            helpers = json.loads((tmp_path / "helpers").read_text())
            blocked = {"thread": set(map(signal.Signals, helpers["thread_blocked"])),
                       **{pid: blocked_signals(pid) for pid in helpers["pids"]}}
            assert not any(stops & set(launcher.STOP_SIGNALS) for stops in blocked.values()), blocked
            # The job's process and the interpreters that it starts ran the site's start-up code, as without the
            # launcher, and say so.
            assert helpers["site"] == {"job": [0, True], "spawned": [0, True]}, helpers["site"]
            (tmp_path / "go").write_text("")
        if kind in ("job-killed", "frozen-job", "job-alone", "job-alone-released", "job-waiting", "job-held"):
            os.kill(job_process_of(marker), ending[1])
        elif kind == "supervisor":
            os.kill(parent_of(job_process_of(marker)), ending[1])
        elif kind == "job-early":
            os.kill(job_process, ending[1])
        elif kind == "failed-then-killed":
            os.kill(job_process_of(marker), signal.SIGKILL)
        elif kind == "supervisor-killed":
            launched.kill()
        elif kind == "parent-gone-as-it-ends":
            # The supervisor, held, reads nothing while the job fails and its process begins its end, and then hears of
            # spark-submit's end before it reads the job's word: the order in which the job's process answers that it
            # ends. (spark-submit's JVM is the supervisor's parent and in its process group: no other group is
            # orphaned, so nothing sends the group SIGHUP.)
            supervisor = parent_of(job_process_of(marker))
            os.kill(supervisor, signal.SIGSTOP)
            (tmp_path / "go").write_text("")
            wait_for((tmp_path / "lingering").exists, 120, "the job's process did not begin its end")
            launched.kill()
            wait_for(lambda: parent_of(supervisor) != launched.pid, 120, "spark-submit did not end")
            os.kill(supervisor, signal.SIGCONT)
        if kind == "jvm-killed":
            os.kill(jvm_of(marker), signal.SIGKILL)
        elif kind == "jvm-terminated":
            os.kill(jvm_of(marker), signal.SIGTERM)
        elif kind in ("group", "group-at-start", "group-waiting", "group-early", "group-held"):
            os.killpg(launched.pid, ending[1])
        if kind in ("group-waiting", "job-waiting"):
            (tmp_path / "go").write_text("")
        elif kind in ("jvm", "marker", "frozen", "frozen-then-job", "parent-gone") or (kind == "reader-stalls" and len(ending) > 1) or (kind == "java-frozen" and len(ending) > 1):
            launched.send_signal(ending[1])
        # From the signal, or from the failure that the job marked.
        signalled = (time.monotonic() if kind in ("jvm", "marker", "group", "frozen", "jvm-killed", "jvm-terminated",
                                                  "java-frozen", "job-killed", "group-at-start", "frozen-then-job",
                                                  "frozen-job", "failed-then-killed", "job-alone",
                                                  "job-alone-released", "group-waiting", "job-waiting",
                                                  "job-early", "group-early", "job-held", "group-held",
                                                  "supervisor")
                     or len(ending or ()) > 1
                     else None)
        if kind in ("frozen", "frozen-job") and len(ending) > 2:
            # The stop is reported while the JVM does not answer; the second signal then ends the run.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
            launched.send_signal(ending[2])
        if kind in ("job-held", "group-held"):
            # While the start-up code holds the job's process, which it never lets go.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
        if kind in ("job-alone", "job-alone-released"):
            # While the job's cleanup holds its process: only the handler's word can have said the stop.
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
            if kind == "job-alone-released":
                (tmp_path / "released").write_text("")
        if kind == "frozen-then-job":
            wait_for(lambda: statuses_in(status_file)[-1:] == ["FAILED"], 120, "the stop was not reported")
            # More than the second within which a signal to the whole group reaches each process of the run, after the
            # first came to the job's process (whenever its handler ran): again until the run ends (the bound ends it
            # if nothing else does).
            job_process = job_process_of(marker)
            while launched.poll() is None:
                time.sleep(1.5)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(job_process, ending[2])
        assert launched.wait(timeout=240) == exit_code
        if kind == "supervisor-killed":
            # Killed alone: the job's process and its JVM end within seconds.
            signalled = time.monotonic()
            wait_for_the_runs_end(marker)
        if signalled is not None:
            seconds = time.monotonic() - signalled
            record_property("seconds from the signal to the exit", round(seconds, 1))
            # The bound of a stop, and of the run's end after a failure.
            assert seconds <= float(environment.get(launcher.STOP_SECONDS_VARIABLE, launcher.STOP_SECONDS)), seconds
        # Nothing of the run is left: its JVM, the JVM's Python workers, the job's children.
        wait_for_the_runs_end(marker)
    finally:
        launched.kill()
        if launched.stderr is not None:
            launched.stderr.close()
        for pid in processes_of_the_run(marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
    # (A status file that could not be opened holds nothing.)
    records = [json.loads(line) for line in status_file.read_text().splitlines()] if status_file.exists() else []
    # The file ends with the run's last status, whatever the job or the launcher wrote before it.
    assert [record.get("status") for record in records if "status" in record] in (
        statuses if isinstance(statuses, tuple) else (statuses,)), records
    assert not statuses or "status" in records[-1], records
    if isinstance(reason, re.Pattern):
        assert reason.search(records[-1]["additional_info"]["exception"]), records
    elif reason is not None:
        assert records[-1]["additional_info"]["exception"] == reason
    log = (tmp_path / "job.log").read_text() if (tmp_path / "job.log").exists() else ""
    texts = [log, status_file.read_text() if status_file.exists() else ""]
    if kind not in ("reader-gone", "reader-stalls", "stderr-closed"):
        texts.append((tmp_path / "stderr.txt").read_text(errors="replace"))
    if not log_file:
        log = texts[-1]
    said = log + texts[-1] if log_file else log
    if kind in ("jvm", "marker", "group", "frozen", "frozen-job", "frozen-then-job", "job-alone",
                "job-alone-released", "group-waiting", "job-waiting", "job-early", "group-early", "job-held",
                "group-held", "supervisor") and job not in ("AsyncJob", "GracefulJob") and "/dev/full" not in options:
        assert f"The job {job if '.' in job else f'ending_jobs.{job}'} was stopped by {ending[1].name}" in log
    if signalled is not None:
        for noise in STOP_NOISE:
            assert noise not in log, log[-3000:]
    expected = (logged,) if isinstance(logged, str) else logged or ()
    for line in expected:
        assert line in said, said[-3000:]
        # Said once.
        assert said.count(line) == 1, said[-3000:]
    # A bound kept, a second signal, a run's end that failed: only where the case says so.
    for sign in ("outlast its bound", "came while the run stopped", "The run's end could not", "The run's end failed"):
        assert sign not in said or any(sign in line for line in expected), said[-3000:]
    if log_file and kind not in ("reader-gone", "reader-stalls", "stderr-closed"):
        # The launcher's records, tracebacks of where a stop found the job among them, are in the log; none of its
        # tracebacks reaches the run's standard error.
        assert "_Stopped" not in texts[-1], texts[-1][-3000:]
    if kind in ("job-early", "group-early", "job-held", "group-held"):
        # Neither the signal's default nor Python's own handler had it: no traceback (a KeyboardInterrupt's) at all.
        assert "Traceback" not in texts[-1], texts[-1][-3000:]
    if kind in ("job-waiting", "group-waiting") and not log_file:
        # A stop before the job's run_job began: no traceback of the launcher's, PySpark's or Python's on the run's
        # standard error, where the log goes.
        assert "Traceback" not in texts[-1] and "/launcher/" not in texts[-1], texts[-1][-3000:]
    if any("before the job started" in line for line in expected):
        # Nothing of the job's ran: no traceback, which would hold only the launcher's frames.
        assert "Traceback" not in said and "/launcher/" not in said, said[-3000:]
    if kind == "jvm":
        # A JVM whose start was cut short is ended before it fails to write its port into a folder that PySpark has
        # removed, and says so at length.
        assert "NoSuchFileException" not in texts[-1]
    if kind == "marker" and job == "WaitingJob":
        # The line that the job left without its end reached standard error, redacted, and no record of the
        # launcher's or the JVM's ran on into it.
        assert "\npending postgresql://monitor:***@db.example/credit ***\n" in texts[-1], texts[-1][-3000:]
    if job == "OpenFileJob":
        # What the job left open is written as Python writes it at its end.
        assert (tmp_path / "kept.txt").read_text() == "kept\n"
    if job == "CleanupJob" and "steps" not in arguments:
        # Raised once, the stop let the job's cleanup run to its end.
        assert (tmp_path / "cleanup.txt").read_text().splitlines() == [f"step {step}" for step in range(20)]
    if job == "LongLineJob":
        # Copied in parts, neither of which holds a piece of the secret.
        long_lines = [line for line in texts[-1].splitlines() if len(line) > 10_000]
        assert len(long_lines) == 2 and long_lines[-1].endswith(" end")
        pieces = [word for line in long_lines for word in line.split(" ")
                  if word and word != PROPERTY_SECRET and word in PROPERTY_SECRET]
        assert not pieces and long_lines[0].rstrip().endswith("***"), pieces
    if job == "HugeErrorJob":
        # The whole text in the log, once.
        assert log.count("x" * 100_000_000) == 1
    if job == "LateJob":
        for late in ("late postgresql://monitor:***@db.example/credit ***",
                     "late raw postgresql://monitor:***@db.example/credit ***"):
            assert late in texts[-1]
    if kind == "stderr-closed":
        assert "postgresql://monitor:***@db.example/credit ***" in log
    for text in texts:
        assert SECRET not in text and PROPERTY_SECRET not in text


@pytest.mark.parametrize("killed", ["supervisor", "group"])
def test_a_sigkill_leaves_only_the_jobs_own_children(tmp_path, killed):
    """The supervisor killed alone takes the job's process with it, and its JVM with that (the JVM's Python workers
    end as it goes), although a forked child holds the JVM's standard input open; the job's own children are left.
    Killed with its whole group, nothing of the run is left."""
    marker, waits, children = uuid.uuid4().hex, tmp_path / "waiting", tmp_path / "children"
    (tmp_path / "arguments.json").write_text(json.dumps({"marker": str(waits), "children": str(children)}))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    launched = subprocess.Popen(
        [*LAUNCHER, "--job", "ending_jobs.HoldingChildrenJob", "--arguments", "arguments.json", "--connection",
         "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=os.path.dirname(__file__), **{RUN_MARKER: marker}),
        preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=False))
    try:
        wait_for(waits.exists, 120, "the job did not reach its wait")
        kept = {int(pid) for pid in children.read_text().split()}
        # The forked child takes the stop signals as the kernel does, not through a handler of the launcher's, which
        # would leave a child that a signal reaches just as it starts to wait on a lock waiting for ever.
        forked = int(children.read_text().split()[0])
        with open(f"/proc/{forked}/status") as status:
            caught = int(re.search(r"^SigCgt:\s*(\w+)", status.read(), re.M).group(1), 16)
        assert not [number for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT) if caught >> (number - 1) & 1]
        if killed == "supervisor":
            launched.kill()
        else:
            os.killpg(launched.pid, signal.SIGKILL)
        assert launched.wait(timeout=60) == -signal.SIGKILL
        left = kept if killed == "supervisor" else set()
        wait_for(lambda: set(processes_of_the_run(marker)) <= left, ENDS_WITHIN,
                 lambda: f"left running: {processes_of_the_run(marker)}")
        assert set(processes_of_the_run(marker)) == left
        assert statuses_in(tmp_path / "status.jsonl") == ["STARTED"]
    finally:
        for pid in processes_of_the_run(marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)


# A host that calls launcher.main() with a job class of its own main module. Its job writes what it imported: a module
# that the host put first on its import path ("first"), which the environment's path ("second") also holds.
HOST = '''
import json
import os
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


class HostJob(TALVBaseJob):
    def run_job(self):
        import shadowed
        from pyspark import SparkFiles

        # But the folder of the files that Spark ships, which its context puts second.
        path = [entry for entry in sys.path if entry != SparkFiles.getRootDirectory()]
        with open("job.json", "w") as handle:
            json.dump({"path": path, "module": type(self).__module__, "shadowed": shadowed.WHERE}, handle)
        self.save_status("FINISHED")


def run():
    sys.path.insert(0, os.path.abspath("first"))
    with open("host.json", "w") as handle:
        json.dump({"path": sys.path}, handle)
    return launcher.main(["--job", "__main__.HostJob", "--arguments", "arguments.json", "--connection",
                          "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"])
'''
GUARDED = 'if __name__ == "__main__":\n    sys.exit(run())\n'


@pytest.mark.parametrize("command, script, reason", [
    (["host.py"], HOST + GUARDED, None),
    (["-m", "host"], HOST + GUARDED, None),
    # Loaded again in the job's process, the script would start a run of its own, and so on.
    (["host.py"], HOST + "sys.exit(run())\n",
     'RuntimeError: launcher.main() was called while the job\'s process loaded the host\'s main script for the job '
     'class that it defines: call it under `if __name__ == "__main__":`, or put the job class in a module'),
    (["-c"], HOST + "sys.exit(run())\n",
     "ImportError: The job class HostJob of the host's __main__ cannot be loaded in the job's process: the host has no "
     "main script that the job's process can load again (an interactive session, `python -c`, a package's __main__). "
     "Put the class in a module and name it as --job module.HostJob"),
], ids=["script", "module", "script-unguarded", "no-script"])
def test_a_host_s_import_path_and_main_module_reach_the_job(tmp_path, command, script, reason):
    """The job's process imports on the host's path, in its order, and loads a job class of the host's main module as
    multiprocessing's spawn loads it in a child (under the name __mp_main__), or says to put it in a module."""
    for folder in ("first", "second"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "shadowed.py").write_text(f"WHERE = {folder!r}\n")
    (tmp_path / "host.py").write_text(script)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    result = run_to_its_end([sys.executable, *(command + [script] if command == ["-c"] else command)],
                            tmp_path / "status.jsonl", cwd=tmp_path,
                            env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=str(tmp_path / "second")))
    records = [json.loads(line) for line in (tmp_path / "status.jsonl").read_text().splitlines()]
    if reason is None:
        assert result.returncode == 0, result.stderr[-3000:]
        assert [record["status"] for record in records] == ["FINISHED"]
        seen, host = (json.loads((tmp_path / name).read_text()) for name in ("job.json", "host.json"))
        assert seen == {"path": host["path"], "module": "__mp_main__", "shadowed": "first"}
    else:
        assert result.returncode == 1, result.stderr[-3000:]
        assert [(record["status"], record["additional_info"]["exception"]) for record in records] == [
            ("FAILED", reason)]


SITE_FLAG_HOST = """
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.launcher import _host

if sys.argv[1] == "cannot":
    # As on a Python where sys.flags cannot be set in place.
    _host._no_site_reset = lambda: None
sys.exit(launcher.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("reset", ["can", "cannot"])
def test_where_the_site_flag_cannot_be_set_back_the_job_s_process_starts_with_its_site(tmp_path, reset):
    """The job's process starts without the site and sets sys.flags.no_site back once its start-up code has run; where
    that cannot be, it starts with the site as the interpreter's start runs it: either way its start-up code has run
    and the interpreters that it starts get the site too."""
    (tmp_path / "host.py").write_text(SITE_FLAG_HOST)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    jobs = os.path.dirname(os.path.abspath(__file__))
    result = run_to_its_end(
        [sys.executable, "host.py", reset, "--job", "ending_jobs.SiteJob", "--arguments", "arguments.json",
         "--connection", "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"],
        tmp_path / "status.jsonl", cwd=tmp_path,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=f"{HELPERS_AT_START_SITE}:{jobs}"))
    assert result.returncode == 0, (result, (tmp_path / "job.log").read_text())
    assert json.loads((tmp_path / "site.json").read_text()) == {"job": [0, True], "spawned": [0, True]}
    if reset == "can":
        # (This Python is one where it can.)
        assert "-S" in launcher._host.job_command()


def test_a_site_flag_that_cannot_be_set_back_fails_nothing(monkeypatch):
    """The reset that raises, where it would not apply, leaves the flag as it is and the start going."""
    from zorvane_veq_utils.joblib.launcher import _job_start

    def refuses():
        raise OSError("no such symbol")

    monkeypatch.setattr(_job_start, "_no_site_reset", lambda: refuses)
    _job_start._site_imported_as_started()


BLOCKING_HOST = """
import json
import os
import signal
import sys

from zorvane_veq_utils.joblib import launcher
from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob


def blocked(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(line.split()[1] for line in status if line.startswith("SigBlk:"))


class MaskJob(TALVBaseJob):
    def run_job(self):
        # The job's parent is the host, which supervises the run.
        with open("supervisor.json", "w") as handle:
            json.dump(blocked(os.getppid()), handle)
        self.save_status("FINISHED")


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, launcher.STOP_SIGNALS)
    code = launcher.main(["--job", "__main__.MaskJob", "--arguments", "arguments.json", "--connection",
                          "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"])
    with open("host.json", "w") as handle:
        json.dump(blocked(os.getpid()), handle)
    sys.exit(code)
"""


def test_a_host_that_blocks_the_stop_signals_has_them_taken_while_main_runs_and_blocked_again_after(tmp_path):
    (tmp_path / "host.py").write_text(BLOCKING_HOST)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    result = run_to_its_end([sys.executable, "host.py"], tmp_path / "status.jsonl", cwd=tmp_path,
                            preexec_fn=stops_as_their_defaults)
    assert result.returncode == 0, (result, (tmp_path / "job.log").read_text())
    stops = set(launcher.STOP_SIGNALS)
    assert not signals_of(json.loads((tmp_path / "supervisor.json").read_text())) & stops
    assert signals_of(json.loads((tmp_path / "host.json").read_text())) & stops == stops


DIGITS_HOST = """
import sys

from zorvane_veq_utils.joblib import launcher

if __name__ == "__main__":
    sys.set_int_max_str_digits(int(sys.argv[1]))
    code = launcher.main(sys.argv[2:])
    print(sys.get_int_max_str_digits())
    sys.exit(code)
"""


@pytest.mark.parametrize("limit", [None, 1000, 640, 0], ids=["command", "lowered", "lowest", "lifted"])
def test_whatever_digit_limit_the_host_set_the_job_s_status_is_kept(tmp_path, limit):
    """The supervisor reads and writes the job's status whatever limit on an int's digits the host of main() set (the
    job's process writes within Python's default), as the command does, and leaves the host its limit."""
    (tmp_path / "host.py").write_text(DIGITS_HOST)
    (tmp_path / "arguments.json").write_text("{}")
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    run = ["--job", "ending_jobs.DigitsJob", "--arguments", "arguments.json", "--connection", "connection.json",
           "--status-file", "status.jsonl", "--log-file", "job.log", "--cores", "1"]
    result = run_to_its_end([*LAUNCHER, *run] if limit is None else [sys.executable, "host.py", str(limit), *run],
                            tmp_path / "status.jsonl", cwd=tmp_path,
                            env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=os.path.dirname(__file__)))
    assert result.returncode == 0, result.stderr[-3000:]
    records = [json.loads(line) for line in (tmp_path / "status.jsonl").read_text().splitlines()]
    assert [record["status"] for record in records] == ["STARTED", "FINISHED"], records
    assert records[-1]["additional_info"] == {"digits": 10**3999}
    assert "digits" not in (tmp_path / "job.log").read_text()
    if limit is not None:
        assert result.stdout.split() == [str(limit)]


def test_a_group_stop_under_spark_submit_says_nothing_of_the_jvm_that_went(tmp_path):
    """spark-submit's JVM, which the session runs on, takes the group's SIGTERM too and is gone before the session is
    stopped: the stop is said, and nothing of the session's stop."""
    import pyspark

    marker, waits = uuid.uuid4().hex, tmp_path / "waiting"
    (tmp_path / "arguments.json").write_text(json.dumps({"where": "spark", "marker": str(waits), "text": "pending"}))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    launched = subprocess.Popen(
        [os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", "local[1]",
         launcher.__file__, "--job", "ending_jobs.WaitingJob", "--arguments", "arguments.json", "--connection",
         "connection.json", "--status-file", "status.jsonl", "--log-file", "job.log"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable, PYTHONPATH=os.path.dirname(__file__), **{RUN_MARKER: marker}),
        preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=False))
    try:
        wait_for(waits.exists, 120, "the job did not reach its wait")
        os.killpg(launched.pid, signal.SIGTERM)
        launched.wait(timeout=60)
        wait_for_the_runs_end(marker)
    finally:
        for pid in processes_of_the_run(marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    records = [json.loads(line) for line in (tmp_path / "status.jsonl").read_text().splitlines()]
    assert [record["status"] for record in records] == ["STARTED", "FAILED"], records
    assert records[-1]["additional_info"]["exception"] == STOPPED_BY[signal.SIGTERM]
    log = (tmp_path / "job.log").read_text()
    assert "The job ending_jobs.WaitingJob was stopped by SIGTERM" in log
    for noise in STOP_NOISE:
        assert noise not in log, log[-3000:]


# The run's output: every line that a target (standard output and error, the log, the status file) did not get is
# counted and said once in another, in every ending; a slow reader is not a stalled one; a named pipe without a reader
# holds nothing.
DROPPED = re.compile(r"(\d+) lines? to the run's (standard output|standard error|log|status file) (?:were|was) "
                     r"dropped: (.+)")


def dropped_in(text, what):
    counts = [(int(count), reason) for count, target, reason in DROPPED.findall(text) if target == what]
    assert len(counts) <= 1, text[-3000:]
    return counts[0] if counts else (0, None)


def start_a_run(tmp_path, job, arguments, *files, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                environment=None):
    """Starts the launcher on the job of ending_jobs, marked as the run's, as a scheduler does; returns the process and
    the run's marker."""
    marker = uuid.uuid4().hex
    (tmp_path / "arguments.json").write_text(json.dumps(dict(arguments, marker=str(tmp_path / "waiting"))))
    (tmp_path / "connection.json").write_text(json.dumps({"location_type": "sqlite"}))
    launched = subprocess.Popen(
        [*LAUNCHER, "--job", f"ending_jobs.{job}", "--arguments", "arguments.json", "--connection", "connection.json",
         *files, "--cores", "1"], cwd=tmp_path, stdout=stdout, stderr=stderr, start_new_session=True,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable,
                 PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(__file__), os.environ.get("PYTHONPATH")])),
                 **(environment or {}), **{RUN_MARKER: marker}),
        preexec_fn=functools.partial(as_a_scheduler_starts, close_stderr=False))
    return launched, marker


def end_the_run(launched, marker):
    """After a test: nothing of the run is left."""
    launched.kill()
    for pid in processes_of_the_run(marker):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("target, dumped", [("group", True), ("launcher", False), ("job's process", False)])
def test_sigquit_to_the_group_puts_the_jvms_thread_dump_on_standard_output(tmp_path, target, dumped):
    """The JVM takes a SIGQUIT that reaches it for a thread dump, which it writes on its standard output, the run's; a
    SIGQUIT to the launcher or to the job's process alone does not reach it. Either way the run stops."""
    with (tmp_path / "stdout.txt").open("wb") as stdout, (tmp_path / "stderr.txt").open("wb") as stderr:
        launched, marker = start_a_run(tmp_path, "WaitingJob", {"where": "python", "text": "waits\n"},
                                       "--status-file", "status.jsonl", "--log-file", "job.log", stdout=stdout,
                                       stderr=stderr)
    try:
        wait_for((tmp_path / "waiting").exists, 120, "the job did not reach its wait")
        if target == "group":
            os.killpg(launched.pid, signal.SIGQUIT)
        else:
            os.kill(launched.pid if target == "launcher" else job_process_of(marker), signal.SIGQUIT)
        assert launched.wait(timeout=120) == 128 + signal.SIGQUIT
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert statuses_in(tmp_path / "status.jsonl") == ["STARTED", "FAILED"]
    output = (tmp_path / "stdout.txt").read_text(errors="replace")
    assert ("Full thread dump" in output) == dumped, output[:2000]
    assert "Full thread dump" not in (tmp_path / "stderr.txt").read_text(errors="replace")


@pytest.mark.parametrize("which", ["log", "status file"])
def test_a_named_pipe_without_a_reader_holds_no_stop(tmp_path, which):
    """A --log-file or --status-file that is a named pipe that nobody reads (a log collector not started yet, or one
    that died) is said on standard error, and its lines wait as for a stalled reader: a SIGTERM ends the run as a stop
    does, said in the other file, and what the pipe did not get is counted."""
    os.mkfifo(tmp_path / "pipe")
    files = {"log": ["--status-file", "status.jsonl", "--log-file", "pipe"],
             "status file": ["--status-file", "pipe", "--log-file", "job.log"]}[which]
    launched, marker = start_a_run(tmp_path, "WaitingJob", {"where": "python", "text": "pending"}, *files,
                                   stderr=subprocess.PIPE)
    try:
        wait_for((tmp_path / "waiting").exists, 120, "the job did not reach its wait")
        launched.send_signal(signal.SIGTERM)
        stderr = launched.communicate(timeout=120)[1].decode(errors="replace")
        assert launched.returncode == 143, stderr[-3000:]
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert stderr.count(f"the {which} pipe cannot be opened yet ([Errno 6] No such device or address)") == 1, stderr
    if which == "log":
        assert statuses_in(tmp_path / "status.jsonl") == ["STARTED", "FAILED"]
        assert json.loads((tmp_path / "status.jsonl").read_text().splitlines()[-1])["additional_info"] == {
            "exception": STOPPED_BY[signal.SIGTERM]}
        said = stderr
    else:
        said = (tmp_path / "job.log").read_text()
        assert "The job ending_jobs.WaitingJob was stopped by SIGTERM" in said
    # Its records, the stop's among them (for the status file: STARTED and FAILED), dropped as its reader took none.
    count, reason = dropped_in(said, which)
    assert reason == "it did not take them for 2 s", said[-3000:]
    assert count == 2 if which == "status file" else count >= 2, said[-3000:]


@pytest.mark.parametrize("ending, arguments, environment, exit_code, statuses", [
    pytest.param("stop", {}, {}, 143, ["STARTED", "FAILED"], id="stop"),
    pytest.param("finish", {"seconds": 3}, {}, 0, ["STARTED", "FINISHED"], id="finish"),
    # The job waits on after the stop: the bound kills the run.
    pytest.param("bound", {"hang": True}, SHORT_STOP, 143, ["STARTED", "FAILED"], id="bound"),
])
def test_every_line_that_a_stalled_reader_did_not_take_is_counted(tmp_path, ending, arguments, environment, exit_code,
                                                                  statuses):
    """A reader of standard output that takes nothing while the job floods it (it reads only once the run has ended):
    what it gets and what the log counts are all that the job wrote, whether the job finishes, is stopped, or is ended
    by the bound; what was still queued at the run's end is in the count."""
    counted = tmp_path / "counted"
    launched, marker = start_a_run(tmp_path, "CountedFloodJob", dict(arguments, counted=str(counted)),
                                   "--status-file", "status.jsonl", "--log-file", "job.log", stdout=subprocess.PIPE,
                                   environment=environment)
    try:
        # Once the job has written more than the pipe holds.
        wait_for((tmp_path / "waiting").exists, 120, "the job did not reach its wait")
        if ending != "finish":
            launched.send_signal(signal.SIGTERM)
        assert launched.wait(timeout=120) == exit_code
        received = launched.stdout.read()
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert statuses_in(tmp_path / "status.jsonl") == statuses
    log = (tmp_path / "job.log").read_text()
    assert ("outlast its bound" in log) == (ending == "bound"), log[-3000:]
    dropped, reason = dropped_in(log, "standard output")
    # Whole lines of the job's and nothing else: a line cut short by the pipe's end is one of those counted.
    lines = received.split(b"\n")[:-1]
    assert lines == [b"%d %s" % (number, b"f" * 1000) for number in range(len(lines))]
    assert dropped > 0 and len(lines) + dropped == int(counted.read_text()), (len(lines), dropped, counted.read_text())
    assert reason == "it did not take them for 2 s"


def test_a_slow_reader_of_a_burst_loses_nothing(tmp_path):
    """A reader that takes 8 KB every 50 ms (far more often than every 2 s) gets every line of two bursts of 750 KB
    that the job writes 3 s apart, more than it takes in 3 s: it is slow, not stalled. (The job finishes once the
    reader has taken all.)"""
    bursts, lines = 2, 3000
    taken = tmp_path / "taken"
    launched, marker = start_a_run(tmp_path, "BurstJob", {"bursts": bursts, "lines": lines, "pause": 3,
                                                          "taken": str(taken)},
                                   "--status-file", "status.jsonl", "--log-file", "job.log", stdout=subprocess.PIPE)
    received = bytearray()
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            chunk = os.read(launched.stdout.fileno(), 8 << 10)
            if not chunk:
                break
            received += chunk
            if received.count(b"\n") >= bursts * lines:
                taken.touch()
            time.sleep(0.05)
        assert launched.wait(timeout=120) == 0
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
    assert received.decode().splitlines() == [f"{burst} {number} {'b' * 240}" for burst in range(bursts)
                                              for number in range(lines)]
    assert dropped_in((tmp_path / "job.log").read_text(), "standard output") == (0, None)
    assert statuses_in(tmp_path / "status.jsonl") == ["STARTED", "FINISHED"]


def take_to_the_end(descriptor, received):
    for chunk in iter(functools.partial(os.read, descriptor, 1 << 16), b""):
        received += chunk


@pytest.mark.parametrize("what", ["log", "status file"])
@pytest.mark.parametrize("reader", ["comes late", "never reads", "never comes"])
def test_a_named_pipe_gets_each_line_or_its_count(tmp_path, capfd, what, reader):
    """The supervisor's output to a named pipe, as a --log-file or a --status-file: a reader that opens it after the
    run's first lines gets them and those that follow; whatever the reader, what it gets and what is counted on
    standard error are all the lines written, each whole."""
    from zorvane_veq_utils.joblib.launcher._supervisor_output import Output

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    options = argparse.Namespace(log_file=str(pipe) if what == "log" else None,
                                 status_file=str(pipe) if what == "status file" else None)
    output = Output(options, lambda text: text, lambda message: f"record {message}")
    # (In a thread: an open that waits for a reader would hold the test, not fail it.)
    opening = threading.Thread(target=output.open, daemon=True)
    opening.start()
    opening.join(60)
    assert not opening.is_alive(), "the open waits for a reader"
    write = output.log_text if what == "log" else lambda text: output.status_text(text + "\n")
    # More than the pipe holds.
    sent = [f"line {number} {'x' * 100}" for number in range(2000)]
    for line in sent[:1000]:
        write(line)
    received, reading = bytearray(), None
    if reader != "never comes":
        reading = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(reading, True)
    if reader == "comes late":
        # Once the supervisor has opened the pipe (before, a read finds no writer: the end).
        assert select.select([reading], [], [], 60)[0]
        taking = threading.Thread(target=take_to_the_end, args=(reading, received))
        taking.start()
    for line in sent[1000:]:
        write(line)
    if reader == "comes late":
        # Before the close, whose bound would cut short a reader that the machine's load delays.
        wait_for(lambda: received.count(b"\n") == len(sent), ENDS_WITHIN, "the reader did not get every line")
    output.close(time.monotonic() + 0.5)
    if reader == "comes late":
        taking.join(timeout=60)
    elif reading is not None:
        take_to_the_end(reading, received)
    if reading is not None:
        os.close(reading)
    said = capfd.readouterr().err
    assert said.count(f"the {what} {pipe} cannot be opened yet ([Errno 6] No such device or address)") == 1, said
    dropped, _ = dropped_in(said, what)
    got = received.decode().split("\n")
    # A line that the pipe took in part at the run's end is one of those counted.
    whole = got[:-1]
    assert whole == sent[:len(whole)] and len(whole) + dropped == len(sent), (len(whole), dropped)
    if reader == "comes late":
        assert dropped == 0


@pytest.mark.parametrize("ending, to, log_file, exit_code, statuses", [
    pytest.param("finish", 1, True, 0, ["STARTED", "FINISHED"], id="log-file"),
    pytest.param("finish", 1, False, 0, ["STARTED", "FINISHED"], id="no-log-file"),
    # Standard error is the log: its own count is said there, after what it took.
    pytest.param("finish", 2, False, 0, ["STARTED", "FINISHED"], id="standard-error-no-log-file"),
    # The run's end is bound from the death of the job's process.
    pytest.param("job-killed", 1, True, 1, ["STARTED", "FAILED"], id="job-process-killed"),
])
def test_a_slow_reader_at_the_runs_end_gets_its_lines_or_their_count(tmp_path, record_property, ending, to, log_file,
                                                                       exit_code, statuses):
    """A reader that keeps taking (4 KB every 50 ms), far slower than the 10 MB that the job writes at once: it is
    written until shortly before the run's bound, and what it did not get by then is counted and said, in the log,
    or on standard error without a log file (standard error's own count too); the run ends within the bound."""
    lines = 10_000
    with (tmp_path / "stderr.txt").open("wb") as stderr:
        launched, marker = start_a_run(
            tmp_path, "QueuedLinesJob", {"lines": lines, "to": to, "wait": ending == "job-killed"},
            "--status-file", "status.jsonl", *(["--log-file", "job.log"] if log_file else []),
            stdout=subprocess.PIPE if to == 1 else subprocess.DEVNULL, stderr=subprocess.PIPE if to == 2 else stderr,
            environment=SHORT_STOP)
    slow = launched.stdout if to == 1 else launched.stderr
    received = bytearray()

    def take():
        while chunk := os.read(slow.fileno(), 4 << 10):
            received.extend(chunk)
            if launched.poll() is None:
                time.sleep(0.05)

    taking = threading.Thread(target=take, daemon=True)
    taking.start()
    try:
        if ending == "job-killed":
            wait_for((tmp_path / "waiting").exists, 120, "the job did not write its lines")
            os.kill(job_process_of(marker), signal.SIGKILL)
            killed = time.monotonic()
        assert launched.wait(timeout=120) == exit_code
        if ending == "job-killed":
            seconds = time.monotonic() - killed
            record_property("seconds from the kill to the exit", round(seconds, 1))
            assert seconds <= float(SHORT_STOP[launcher.STOP_SECONDS_VARIABLE]), seconds
        taking.join(60)
        assert not taking.is_alive()
        wait_for_the_runs_end(marker)
    finally:
        end_the_run(launched, marker)
        slow.close()
    assert statuses_in(tmp_path / "status.jsonl") == statuses
    said = (tmp_path / "job.log").read_text() if log_file else received.decode(errors="replace") if to == 2 else (
        tmp_path / "stderr.txt").read_text()
    dropped, reason = dropped_in(said, "standard output" if to == 1 else "standard error")
    expected = [b"%d %s" % (number, b"q" * 1000) for number in range(lines)]
    if to == 1:
        # Whole lines of the job's, in order; a line that the reader took in part is among those counted.
        got = received.split(b"\n")[:-1]
        assert got == expected[:len(got)] and len(got) + dropped == lines, (len(got), dropped)
    else:
        # Among the JVM's lines and the launcher's records, which the count holds too.
        got = [line for line in received.split(b"\n") if re.fullmatch(rb"\d+ q{1000}", line)]
        assert got == expected[:len(got)] and len(got) + dropped >= lines, (len(got), dropped)
    assert reason in (None, "the run ended before it took them", "it did not take them for 2 s"), said[-3000:]


def test_a_status_file_whose_reader_comes_late_gets_the_runs_last_status(tmp_path, capfd):
    """A named pipe as the status file, whose reader comes once the first status has waited for it more than 2 s: what
    waits gives way to the status that comes, so that the reader gets the run's last status, and the one dropped is
    counted in the singular."""
    from zorvane_veq_utils.joblib.launcher._supervisor_output import _WRITE_SECONDS, Output

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    output = Output(argparse.Namespace(log_file=None, status_file=str(pipe)), lambda text: text,
                    lambda message: f"record {message}")
    output.open()
    output.status_text('{"status": "STARTED"}\n')
    # The status has waited longer than a stalled reader is given, on the writer's own clock.
    waited_from = time.monotonic()
    while time.monotonic() - waited_from <= _WRITE_SECONDS:
        time.sleep(0.1)
    output.status_text('{"status": "FINISHED"}\n')
    reading = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        os.set_blocking(reading, True)
        # Once the writer has opened the pipe (before, a read finds no writer: the end).
        assert select.select([reading], [], [], 60)[0]
        received = bytearray(os.read(reading, 1 << 16))
        output.close(time.monotonic() + 10)
        take_to_the_end(reading, received)
    finally:
        os.close(reading)
    assert received == b'{"status": "FINISHED"}\n'
    said = capfd.readouterr().err
    assert "record 1 line to the run's status file was dropped: it did not take it for 2 s\n" in said, said
