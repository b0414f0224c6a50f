"""Each family's example runs as a person runs it (`python <script>` from examples/) and prints figures that agree
with plain pandas computations on the shipped data; what the batch jobs write is where their report says and loads."""

import json
import os
import pickle
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
from contextlib import closing

import pandas as pd
import pytest

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
CREDIT = pd.read_csv(os.path.join(EXAMPLES, "data", "credit_fairness.csv"))


def run_example(script):
    sys.path.insert(0, EXAMPLES)
    try:
        from local_spark import quiet_spark_environment
    finally:
        sys.path.remove(EXAMPLES)
    # A bound against a hang only: the batch jobs' example took 373 s beside other work (a load of 25 on 8 cores).
    run = subprocess.run([sys.executable, script], cwd=EXAMPLES, env=quiet_spark_environment(os.environ),
                         capture_output=True, text=True, timeout=3600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "object at 0x" not in run.stdout and "Traceback" not in run.stdout
    return run.stdout


def check_custom_quality(out):
    accuracy = (CREDIT.label == CREDIT.prediction).mean()
    assert f"{accuracy:.1%} of all rows" in out
    for sex, rows in CREDIT.groupby("sex"):
        assert f"{sex} {(rows.label == rows.prediction).mean():.1%}" in out
    assert f"approval_rate (favourable decisions): {(CREDIT.prediction == 'good').mean():.1%}" in out
    assert "userhitrate (a sample, fixed number): 0.95386" in out
    assert f"decision_accuracy over {len(CREDIT)} rows" in out


def check_sql_setup(out):
    assert 'CREATE TABLE "monitoring"."credit_scores" (' in out and "STORED AS ORC ;" in out
    young = CREDIT.age.between(18, 25)
    for name, mask in (("women", CREDIT.sex == "female"), ("applicants outside 18-25", ~young),
                       ("women aged 18-25", (CREDIT.sex == "female") & young)):
        good = int((mask & (CREDIT.prediction == "good")).sum())
        assert re.search(rf"{re.escape(name)}\s+{int(mask.sum())} rows,\s+{good} approved", out), name


def check_text_fairness(out):
    letters = pd.read_csv(os.path.join(EXAMPLES, "data", "reference_letters.csv"))
    assert "groups: female 10, male 10, None 3" in out
    assert "becomes female (was None): Ms Lee" in out
    assert "she led the data team for three years and her reports were always on time.\n" \
           "    -> he led the data team for three years and his reports were always on time." in out
    gaps = re.search(r"mean gap \(man minus woman\) over 10 pairs: ([\d.]+) before, ([\d.]+) after", out)
    hire = letters.scores.map(lambda text: float(text.strip("[]").split(",")[1]))
    assert float(gaps.group(1)) == pytest.approx((hire[1:20:2].to_numpy() - hire[0:20:2].to_numpy()).mean(), abs=0.005)
    assert float(gaps.group(2)) < float(gaps.group(1)) / 2


def check_drift(out):
    # Its archives go with the temporary folder when it ends: nothing points at them.
    assert "drift of the shipped credit data\n" in out and "archive" not in out
    income = next(line for line in out.splitlines() if line.strip().startswith("income"))
    assert "significant intervals: [" in income


def job_statuses(folder):
    with open(os.path.join(folder, "status.jsonl")) as handle:
        return [json.loads(line)["status"] for line in handle]


def check_evaluation_job(out):
    output = re.search(r"evaluation job output: (\S+)", out).group(1)
    assert job_statuses(os.path.dirname(os.path.dirname(output))) == ["STARTED", "FINISHED"]
    with open(os.path.join(output, "part-00000")) as handle:
        parity = json.load(handle)["metrics_result"]["fairness"]["statistical_parity_difference"]
    good = CREDIT.prediction == "good"
    male = CREDIT.sex == "male"
    difference = good[~male].mean() - good[male].mean()
    assert parity[0]["sex"] == pytest.approx(difference)
    assert f"difference {difference:+.3f}" in out


def check_fitting_jobs(out):
    """Both fitting runs finished and left what they report: the counterfactuals in the SQLite table, the
    post-processor in a private pickle that loads and, as the example applies it, narrows the gap between twins."""
    twins, postprocessor = re.findall(r"job folder: (\S+)", out)
    assert job_statuses(twins) == job_statuses(postprocessor) == ["STARTED", "FINISHED"]
    letters = pd.read_csv(os.path.join(EXAMPLES, "data", "reference_letters.csv"))
    database = re.search(r"rows appended to table counterfactuals of (\S+)", out).group(1)
    with closing(sqlite3.connect(database)) as connection:
        stored = dict(connection.execute("SELECT id, counterfactual_text FROM counterfactuals").fetchall())
    assert len(stored) == len(letters) and f"{len(letters)} rows appended" in out
    assert stored[1] == letters.letter[1].lower() and stored[21] == letters.letter[20].lower()
    # Written under its lower-case key, the counterfactual transformer's checkpoint folder is removed.
    assert not os.path.exists(os.path.join(twins, "out", "sparkCheckpoints"))

    path = os.path.join(postprocessor, "out", "transformer.pkl")
    assert f"output: {path}" in out and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, "rb") as handle:
        assert type(pickle.load(handle)).__name__ == "VEQIndividualFairnessPostprocessor"
    gaps = re.search(r"mean difference between twins over 10 pairs: ([\d.]+) before, ([\d.]+) after", out)
    hire = letters.scores.map(lambda text: json.loads(text)[1]).to_numpy()
    assert float(gaps.group(1)) == pytest.approx(abs(hire[1:20:2] - hire[0:20:2]).mean(), abs=0.005)
    assert float(gaps.group(2)) < float(gaps.group(1)) / 2


def check_jobs(out):
    try:
        check_evaluation_job(out)
        check_fitting_jobs(out)
    finally:
        # The example keeps its temporary folders for a person to look at; the test removes them.
        for folder in re.findall(r"(\S+/orvanta-(?:fit-)?job-demo-[^/\s]+)/", out):
            shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("script, check", [
    ("custom_quality_demo.py", check_custom_quality),
    ("sql_setup_demo.py", check_sql_setup),
    pytest.param("text_fairness_demo.py", check_text_fairness, marks=pytest.mark.long),
    ("drift_demo.py", check_drift),
    pytest.param("jobs_demo.py", check_jobs, marks=pytest.mark.long),
])
def test_family_example(script, check):
    check(run_example(script))
