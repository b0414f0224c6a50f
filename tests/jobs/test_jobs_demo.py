"""The job example: the launcher evaluates the shipped credit decisions from an SQLite file and writes output.json."""
import json
import os
import runpy

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "jobs_demo.py")


def test_the_job_demo_writes_the_disparity(capsys, tmp_path):
    path = runpy.run_path(EXAMPLE, run_name="jobs_demo")["run_evaluation_job"](str(tmp_path))
    assert f"evaluation job output: {path}" in capsys.readouterr().out
    with open(os.path.join(path, "part-00000")) as handle:
        fairness = json.load(handle)["metrics_result"]["fairness"]
    parity = {k: v for entry in fairness["statistical_parity_difference"] for k, v in entry.items()}
    # The same disparity as the in-process fairness example finds.
    assert parity["sex"] < -0.1 and parity["age"] < -0.05
