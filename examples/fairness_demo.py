"""Fairness metrics on a synthetic credit data set that the project ships (examples/data/credit_fairness.csv).

The model behind the data approves women and applicants under 26 less often than equally creditworthy others,
while the true outcomes show no such gap. Three evaluations through MetricManager show it:
  - outcomes: statistical parity difference, smoothed empirical differential fairness and mean individual
    disparity (scores of the same applicant with sex swapped) of the model's decisions;
  - errors: group performance measures of the decisions against the true outcomes;
  - subgroups: the multi-dimensional subset scan for the subgroup whose approvals fall furthest below the mean.
Runs on embedded defaults: a local Spark session, nothing to download.
"""
import os

import pandas as pd
from orvanta.core.measurehub import MetricManager

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_fairness.csv")

PROTECTED = [
    {"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]},
    {"feature": "age", "reference_group": [[26, 120]], "monitored_group": [[18, 25]]},
    {"feature": "age_band", "reference_group": ["26-40", "41+"], "monitored_group": ["18-25"]},
]


def run_configuration(label_column, metrics):
    return {"configuration": {"problem_type": "binary", "label_column": label_column, "fairness": {
        "metrics_configuration": metrics, "protected_attributes": PROTECTED,
        "favourable_label": ["good"], "unfavourable_label": ["bad"]}}}


def load():
    data = pd.read_csv(DATA)
    data["age_band"] = pd.cut(data["age"], [0, 25, 40, 200], labels=["18-25", "26-40", "41+"]).astype(str)
    return data


def evaluate_fairness(spark, data=None):
    """The fairness group's results on the shipped rows (or on `data`, a frame of the same columns)."""
    data = load() if data is None else data
    manager = MetricManager()
    outcomes = manager.evaluate(spark, run_configuration("prediction", {
        "statistical_parity_difference": {"features": [["sex"], ["age"]]},
        "smoothed_empirical_differential": {"features": [["sex"], ["age_band"], ["sex", "age_band"]]},
        "mean_individual_disparity": {"original_scores_column": "scores",
                                      "perturbed_scores_column": "scores_sex_swapped"},
    }), data)
    errors = manager.evaluate(spark, run_configuration("label", {"performance_measures": {
        measure: {"features": [["sex"], ["age"]], "predict_column": "prediction"}
        for measure in ("false_negative_rate_difference", "false_positive_rate_difference",
                        "average_odds_difference", "error_rate_ratio")}}), data)
    # The scan takes every column of the frame as a dimension: keep the categorical ones.
    subgroups = manager.evaluate(spark, run_configuration("prediction", {
        "subset_scan": {"direction": "negative", "num_iters": 5, "penalty": 1.0}}),
        data[["sex", "age_band", "housing", "prediction"]])
    merged = {}
    for result in (outcomes, errors, subgroups):
        merged.update(result["metrics_result"]["fairness"])
    merged["sources"] = merged.pop("sources")
    return merged


def report_lines(result, data=None):
    """The results as a person reads them, with the counts and rates behind each number."""
    from fairness_report import report

    data = load() if data is None else data
    body = run_configuration("prediction", {})["configuration"]["fairness"]
    return report(result, data, body, label="prediction", truth="label")


def main():
    from local_spark import local_spark

    with local_spark("orvanta-fairness-demo") as spark:
        result = evaluate_fairness(spark)
    print("\n".join(report_lines(result)))


if __name__ == "__main__":
    main()
