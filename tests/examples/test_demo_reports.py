"""The examples' reports: each figure they print matches a plain pandas computation on the same rows, and the
library's log records go to the demo's log file, not into the report."""

import json
import logging
import math
import os
import sys

import numpy as np
import pandas as pd
import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


# Once per worker, not per module: a module's fixture sends every test of the module to one worker (conftest.py),
# and the text fairness demo's two runs and the job's run each take long enough to want workers of their own.
@pytest.fixture(scope="session")
def examples():
    sys.path.insert(0, EXAMPLES)
    import demo
    import engine_demo
    import fairness_demo
    import jobs_demo
    import lime_tabular_demo
    import text_fairness_demo

    yield {"demo": demo, "engine": engine_demo, "fairness": fairness_demo, "jobs": jobs_demo,
           "lime": lime_tabular_demo, "text": text_fairness_demo}
    sys.path.remove(EXAMPLES)


@pytest.fixture(scope="module")
def small_fairness(examples, spark):
    data = examples["fairness"].load().iloc[:160].reset_index(drop=True)
    return data, examples["fairness"].evaluate_fairness(spark, data)


def rate(frame, mask, column="prediction"):
    return (frame.loc[mask, column] == "good").mean()


def test_fairness_figures_match_pandas(small_fairness):
    data, result = small_fairness
    parity = {k: v for entry in result["statistical_parity_difference"] for k, v in entry.items()}
    # The monitored side of statistical parity is every row outside the reference group.
    assert parity["sex"] == pytest.approx(rate(data, data.sex != "male") - rate(data, data.sex == "male"))
    adults = data.age.between(26, 120)
    assert parity["age"] == pytest.approx(rate(data, ~adults) - rate(data, adults))

    def fnr(mask):
        positives = mask & (data.label == "good")
        return (data.loc[positives, "prediction"] != "good").mean()

    measures = result["performance_measures"]
    assert measures["false_negative_rate_difference"]["sex"] == pytest.approx(
        fnr(data.sex == "female") - fnr(data.sex == "male"))

    favourable = (data.prediction == "good").groupby(data.sex).agg(["size", "sum"])
    p = (favourable["sum"] + 1) / (favourable["size"] + 2)
    epsilon = max(np.log(p).max() - np.log(p).min(), np.log(1 - p).max() - np.log(1 - p).min())
    sedf = {k: v for entry in result["smoothed_empirical_differential"] for k, v in entry.items()}
    assert sedf["sex"] == pytest.approx(math.exp(-epsilon))

    before = np.array([json.loads(v) for v in data.scores])
    after = np.array([json.loads(v) for v in data.scores_sex_swapped])
    top = before.argmax(axis=1)
    flips = (after.argmax(axis=1) != top).mean()
    moves = np.abs(before[np.arange(len(top)), top] - after[np.arange(len(top)), top]).mean()
    assert result["mean_individual_disparity"][0] == pytest.approx({"predictions": flips, "scores": moves})


def test_fairness_report_prints_the_counts_behind_each_number(examples, small_fairness):
    data, result = small_fairness
    text = "\n".join(examples["fairness"].report_lines(result, data))
    female, male = data.sex == "female", data.sex == "male"
    for mask in (female, male):
        hits, rows = int((data.loc[mask, "prediction"] == "good").sum()), int(mask.sum())
        assert f"{hits} of {rows} favourable ({hits / rows:.1%})" in text
    parity = {k: v for entry in result["statistical_parity_difference"] for k, v in entry.items()}
    assert f"difference {parity['sex']:+.3f}" in text
    truth, decided = data.label == "good", data.prediction == "good"
    tp, fn = int((female & truth & decided).sum()), int((female & truth & ~decided).sum())
    assert f"sex monitored female: TP {tp}," in text and f" FN {fn};" in text
    assert "monitored group minus reference group" in text
    assert "object at 0x" not in text


@pytest.fixture(scope="module")
def small_lime(examples):
    data = examples["lime"].load().iloc[:120].reset_index(drop=True)
    return data, examples["lime"].explain(data, train_rows=100, explained=5, perturbations=300)


def test_training_statistics_match_pandas(examples, small_lime):
    data, (_, document, _) = small_lime
    training = data.iloc[:100]
    for position, name in enumerate(examples["lime"].FEATURES):
        key = str(position)
        if name == "housing":
            counts = training.housing.value_counts()
            assert document["categorical_counts"][key] == counts.to_dict()
            assert sorted(document["categorical_columns_encoding_mapping"][key]) == sorted(counts.index)
            continue
        cuts = training[name].quantile([0.25, 0.5, 0.75]).tolist()
        assert document["d_bins"][key] == pytest.approx(cuts)
        bins = pd.cut(training[name], [-np.inf, *cuts, np.inf], right=True, labels=False)
        assert document["feature_frequencies"][key] == bins.value_counts().sort_index().tolist()
        assert document["d_means"][key] == pytest.approx(training[name].groupby(bins).mean().tolist())
        assert document["stds"][key] == pytest.approx(training[name].std(ddof=0))
        assert document["d_mins"][key][0] == training[name].min() and document["maxs"][key] == training[name].max()


def test_five_rows_explained_with_the_models_decisions(examples, small_lime):
    _, (rows, _, response) = small_lime
    explanations = response["local_explanations"]
    assert len(explanations) == 5
    for index, explanation in enumerate(explanations):
        decided = explanation["predictions"][0]
        assert decided["value"] == rows.loc[index, "prediction"]
        weights = [abs(f["weight"]) for f in decided["explanation_features"]]
        assert sum(weights) == pytest.approx(1.0) and weights == sorted(weights, reverse=True)
    text = examples["lime"].report_lines(rows, response)
    assert sum(line.startswith("Row ") for line in text) == 5
    first = explanations[0]["predictions"][0]["explanation_features"][0]
    assert f"weight {first['weight']:+.3f}" in "\n".join(text)


def test_library_records_go_to_the_log_file(examples, tmp_path, capsys):
    from orvanta.common.utils.tracewriter import MetricLogger

    root = logging.getLogger()
    saved = root.handlers[:], root.level
    try:
        path = examples["demo"].send_logs_to_file(str(tmp_path / "logs" / "demo.log"))
        MetricLogger("demo-test").log_info("record for the file", rows=3)
    finally:
        for handler in root.handlers:
            handler.close()
        root.handlers[:] = saved[0]
        root.setLevel(saved[1])
    records = [json.loads(line) for line in open(path)]
    assert [(r["message_details"], r["rows"]) for r in records] == [("record for the file", 3)]
    assert "record for the file" not in capsys.readouterr().out


@pytest.mark.parametrize("per_class, expected", [
    ([[0.1, 0.3], [0.2, 0.05]], {"bad": [("b", 0.3), ("a", 0.1)], "good": [("a", 0.2), ("b", 0.05)]}),
    # No explained row was decided "good": the summary holds NaN for that class.
    ([[0.1, 0.3], math.nan], {"bad": [("b", 0.3), ("a", 0.1)]}),
])
def test_summary_weights_skip_classes_without_rows(examples, per_class, expected):
    summary = {"feature_names": ["a", "b"], "class_labels": ["bad", "good"],
               "features_importance": {"mean_abs": per_class}, "total_records": 2}
    assert examples["lime"].summary_weights(summary) == expected


def test_accumulated_batches_give_each_attributes_counts_and_parity(examples, spark):
    """The accumulator section: the batches' counts add up to those of all rows, and each attribute's parity
    difference, read from them, is the one the engine computes on all rows."""
    configuration = examples["engine"].RUN_CONFIGURATION["configuration"]
    rows = examples["engine"].load()
    merged = examples["demo"].accumulate_counts(spark, rows, configuration, batches=3)
    assert merged == examples["demo"].group_counts(rows, configuration)["fairness_counts"]
    female = rows.sex != "male"
    assert merged["sex"]["monitored"] == {"rows": int(female.sum()), "favourable": int(rows.prediction[female].sum())}

    text = "\n".join(examples["demo"].accumulator_lines(merged, configuration))
    parity = {k: v for entry in examples["engine"].evaluate_shipped_data(spark)["metrics_result"]["fairness"][
        "statistical_parity_difference"] for k, v in entry.items()}
    for attribute in ("sex", "age"):
        assert f"{attribute}: all but" in text and f"parity difference {parity[attribute]:+.3f}" in text
    assert text.count("parity difference") == 2


def test_the_job_report_shows_statuses_output_files_and_readable_metrics(examples, spark, tmp_path):
    from orvanta.core.scoringrun import MetricsEvaluationJob

    jobs = examples["jobs"]
    arguments, connection = jobs.job_inputs(str(tmp_path))
    MetricsEvaluationJob(spark, arguments, connection["jdbc_connection_properties"], connection["location_type"],
                         str(tmp_path / "status.jsonl")).run_job()
    lines = jobs.report_lines(str(tmp_path))
    text = "\n".join(lines)
    assert lines[0] == "statuses reported: STARTED -> FINISHED"
    assert f"evaluation job output: {tmp_path / 'out' / 'output.json'}" in text
    assert "a folder holding _SUCCESS, part-00000:" in text

    data = pd.read_csv(os.path.join(EXAMPLES, "data", "credit_fairness.csv"))
    good = data.prediction == "good"
    for attribute, reference in (("sex", data.sex == "male"), ("age", data.age.between(26, 120))):
        difference = good[~reference].mean() - good[reference].mean()
        assert f"difference {difference:+.3f}" in text
        hits, rows = int(good[~reference].sum()), int((~reference).sum())
        assert f"{attribute}: monitored (all but" in text and f"{hits} of {rows} favourable" in text
    assert "object at 0x" not in text and "{" not in text


def test_the_text_fairness_demo_leaves_no_frame_persisted(examples, spark_each):
    """The post-processor persists its intermediate frames while it fits and predicts; the demo's caller is left
    with none of them kept on its session."""
    def persisted():
        return set(dict(spark_each.sparkContext._jsc.getPersistentRDDs()))

    before = persisted()
    results = examples["text"].run(spark_each)
    assert persisted() == before
    # The post-processed frame, read after its persisted inputs were released, still covers every letter.
    smoothed = results["smoothed"]
    assert smoothed["id"].tolist() == sorted(results["letters"]["id"])
    assert all(sum(f) == pytest.approx(1.0) for f in smoothed["f"])
