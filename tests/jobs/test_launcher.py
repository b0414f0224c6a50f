"""The jobs as the launcher runs them: a process of their own with a local Spark session, or the session on the
master that --master or spark-submit names."""
import json
import os
import subprocess
import sys
import urllib.parse
import zipfile

import pytest
from jobdata import FAIRNESS, output_json, tables
from zorvane_veq_utils.joblib import launcher


def launch(tmp_path, job, arguments, connection):
    (tmp_path / "arguments.json").write_text(json.dumps(arguments))
    (tmp_path / "connection.json").write_text(json.dumps(connection))
    status_file = tmp_path / "status.jsonl"
    result = subprocess.run(
        [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", "--job", job,
         "--arguments", str(tmp_path / "arguments.json"), "--connection", str(tmp_path / "connection.json"),
         "--status-file", str(status_file)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYSPARK_PYTHON=sys.executable))
    records = [json.loads(line) for line in status_file.read_text().splitlines()] if status_file.exists() else []
    return result, records


@pytest.mark.parametrize("table, exit_code, outcome", [("scored", 0, "FINISHED"), ("missing", 1, "FAILED")])
def test_the_evaluation_job_under_the_launcher(tmp_path, sqlite, credit, table, exit_code, outcome):
    sqlite.table("credit", "scored", credit)
    connection = {"location_type": "sqlite", "jdbc_connection_properties": dict(sqlite.properties, password="pw1")}
    arguments = {"metric_configuration": FAIRNESS, "tables": tables(training=table),
                 "output_file_path": str(tmp_path / "out")}
    result, records = launch(tmp_path, "orvanta.core.scoringrun.MetricsEvaluationJob", arguments, connection)
    assert result.returncode == exit_code, result.stderr[-3000:]
    assert [record.get("status") for record in records if "status" in record] == ["STARTED", outcome]
    assert "pw1" not in result.stderr
    if exit_code == 0:
        fairness = output_json(str(tmp_path / "out"))["metrics_result"]["fairness"]
        assert list(fairness) == ["statistical_parity_difference", "sources"]
    else:
        # The failure is reported with its text and its trace, and the launcher says so.
        traces = [record for record in records if "traceback" in record]
        assert len(traces) == 1 and "missing" in traces[0]["exception"]
        assert records[1]["additional_info"]["exception"] == traces[0]["exception"]
        assert "The job orvanta.core.scoringrun.MetricsEvaluationJob failed" in result.stderr
        # The table and its database are named; no Java stack trace reaches the terminal or the records.
        assert "The training table missing of the database credit could not be read" in traces[0]["exception"]
        assert "\tat " not in result.stderr and "\tat " not in traces[0]["traceback"]
        assert not (tmp_path / "out").exists()


def jar_file(jar):
    return os.path.realpath(urllib.parse.urlparse(jar).path)


@pytest.fixture
def session_report(tmp_path):
    """Runs tests/jobs/session_job.py's job by `how` and returns what it saw of its session."""

    def run(how, *options):
        report = tmp_path / "session.json"
        (tmp_path / "arguments.json").write_text(json.dumps({"report": str(report)}))
        (tmp_path / "connection.json").write_text("{}")
        job = ["--job", "session_job.SessionJob", "--arguments", str(tmp_path / "arguments.json"),
               "--connection", str(tmp_path / "connection.json"), *options]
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
        result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=300, env=environment)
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


def test_the_launcher_takes_a_master_url_or_cores_not_both(tmp_path):
    result = subprocess.run([sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", "--job", "x.Y",
                             "--arguments", "a.json", "--connection", "c.json", "--master", "local[1]",
                             "--cores", "2"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 2 and "not allowed with argument" in result.stderr
