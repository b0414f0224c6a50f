"""The job example: the launcher evaluates the shipped credit decisions from an SQLite file and writes output.json;
run by the demo, the job's log records go to the demo's log file, not to the terminal."""
import json
import logging
import os
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.fixture(scope="module")
def examples():
    sys.path.insert(0, EXAMPLES)
    import demo
    import jobs_demo

    yield demo, jobs_demo
    sys.path.remove(EXAMPLES)


@pytest.fixture
def demo_log(examples, tmp_path):
    """The demo's log file, set up as the demo sets it up; the test run's own logging is restored afterwards."""
    root = logging.getLogger()
    saved = root.handlers[:], root.level
    try:
        yield examples[0].send_logs_to_file(str(tmp_path / "logs" / "demo.log"))
    finally:
        for handler in root.handlers:
            handler.close()
        root.handlers[:] = saved[0]
        root.setLevel(saved[1])


def test_the_job_demo_writes_the_disparity_and_logs_to_the_demo_log(examples, demo_log, capfd, tmp_path):
    logging.getLogger("demo").info("before the job")
    path = examples[1].run_evaluation_job(str(tmp_path), log_file=demo_log)
    logging.getLogger("demo").info("after the job")
    out, err = capfd.readouterr()
    assert f"evaluation job output: {path}" in out
    with open(os.path.join(path, "part-00000")) as handle:
        fairness = json.load(handle)["metrics_result"]["fairness"]
    parity = {k: v for entry in fairness["statistical_parity_difference"] for k, v in entry.items()}
    # The same disparity as the in-process fairness example finds.
    assert parity["sex"] < -0.1 and parity["age"] < -0.05

    with open(demo_log) as handle:
        lines = handle.read().splitlines()
    # The job's records come between the demo's own, none written over.
    assert lines[0] == "before the job" and lines[-1] == "after the job"
    assert any(line.endswith("Start Executing Metric Evaluator Job for computing metrics") for line in lines)
    assert any('"message_details"' in line for line in lines)  # the library's records inside the job
    for text in ("Metric Evaluator Job", "Metrics Evaluation Job", "message_details"):
        assert text not in out and text not in err
