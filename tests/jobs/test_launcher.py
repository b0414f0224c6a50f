"""The jobs as the launcher runs them: a process of their own with a local Spark session."""
import json
import os
import subprocess
import sys

import pytest
from jobdata import FAIRNESS, output_json, tables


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
