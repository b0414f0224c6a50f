"""Each family's example runs as a person runs it (`python <script>` from examples/) and prints figures that agree
with plain pandas computations on the shipped data."""

import os
import re
import subprocess
import sys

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
    run = subprocess.run([sys.executable, script], cwd=EXAMPLES, env=quiet_spark_environment(os.environ),
                         capture_output=True, text=True, timeout=900)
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
    assert "archives written: credit_baseline.tar.gz, credit_production.tar.gz" in out
    income = next(line for line in out.splitlines() if line.strip().startswith("income"))
    assert "significant intervals: [" in income


def check_jobs(out):
    assert "statuses reported: STARTED -> FINISHED" in out
    good = CREDIT.prediction == "good"
    male = CREDIT.sex == "male"
    assert f"difference {good[~male].mean() - good[male].mean():+.3f}" in out


@pytest.mark.parametrize("script, check", [
    ("custom_quality_demo.py", check_custom_quality),
    ("sql_setup_demo.py", check_sql_setup),
    ("text_fairness_demo.py", check_text_fairness),
    ("drift_demo.py", check_drift),
    ("jobs_demo.py", check_jobs),
])
def test_family_example(script, check):
    check(run_example(script))
