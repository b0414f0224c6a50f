"""Drift on the shipped credit data: a baseline drift data set and archive from the first half of the records,
then a production window (the second half, with incomes half as high again and more women applying) built against the
archive. Prints which columns drifted and where.

`python drift_demo.py` builds the archives in a temporary folder that goes when it ends; `python drift_demo.py
FOLDER` keeps them in FOLDER, where `load_archive` of orvanta.metrics.drift_v2.utils.shiftarchive reads them back.
"""
import os
import sys
import tempfile

import pandas as pd
from orvanta.metrics.drift_v2.impl.shiftassessor import DriftMetricsEvaluator

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_fairness.csv")
COLUMNS = ["sex", "age", "housing", "income", "credit_amount"]


def build_drift(archive_dir):
    frame = pd.read_csv(DATA)
    half = len(frame) // 2
    baseline, production = frame.iloc[:half].copy(), frame.iloc[half:].copy()
    production["income"] = production["income"] * 1.5
    production.loc[production.index[::3], "sex"] = "female"

    metrics = {"archive_dir_path": archive_dir, "archive_file_name": "credit_baseline.tar.gz",
               "drift_controls": {"continuous_density_samples": 2000,
                                  "continuous_statistics_plot_samples": 20}}
    configuration = {"configuration": {"problem_type": "binary", "feature_columns": COLUMNS,
                                       "categorical_columns": ["sex", "housing"], "prediction_column": "prediction",
                                       "drift_v2": {"metrics_configuration": metrics}}}
    evaluator = DriftMetricsEvaluator()
    baseline_set = evaluator.fit(configuration=configuration, data_frame=baseline)

    run = {"configuration": {"monitoring_run_id": "demo-run", "drift_v2": {"metrics_configuration": {
        "archive_dir_path": archive_dir, "archive_file_name": "credit_production.tar.gz",
        "baseline_archive_path": os.path.join(archive_dir, "credit_baseline.tar.gz")}}}}
    production_set = evaluator.fit(configuration=run, data_frame=production)
    return baseline_set, production_set


def describe(baseline_set, production_set):
    columns = ", ".join(baseline_set.columns)
    lines = [f"baseline {baseline_set.id[:8]}: {baseline_set.row_count} rows, columns {columns}",
             f"production {production_set.id[:8]} against it: {production_set.row_count} rows"]
    for name, drift in production_set.drift.items():
        if "jensen_shannon" in drift:
            top = drift["categories"][0]
            lines.append(f"  {name:<14} Jensen-Shannon {drift['jensen_shannon']:.3f}; most changed: {top['category']} "
                         f"{top['baseline_percentage']:.0%} -> {top['production_percentage']:.0%}")
        else:
            spans = ", ".join(f"[{i['lower']:.0f}, {i['upper']:.0f}] {i['baseline_percentage']:.0%} -> "
                              f"{i['production_percentage']:.0%}" for i in drift["intervals"][:2]) or "none"
            lines.append(f"  {name:<14} overlap {drift['overlap_coefficient']:.3f}, total variation "
                         f"{drift['total_variation']:.3f}; significant intervals: {spans}")
    return "\n".join(lines)


def run_drift_demo(archive_dir=None):
    """Builds both data sets and prints their drift; with `archive_dir`, keeps their archives there and says so."""
    if archive_dir is None:
        with tempfile.TemporaryDirectory(prefix="orvanta-drift-") as folder:
            baseline_set, production_set = build_drift(folder)
        print("drift of the shipped credit data")
    else:
        baseline_set, production_set = build_drift(archive_dir)
        print(f"drift of the shipped credit data (archives kept in {archive_dir}: "
              + ", ".join(sorted(os.listdir(archive_dir))) + ")")
    print(describe(baseline_set, production_set))
    return production_set


if __name__ == "__main__":
    run_drift_demo(sys.argv[1] if len(sys.argv) > 1 else None)
