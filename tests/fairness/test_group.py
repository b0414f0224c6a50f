"""The fairness group through MetricManager.evaluate: discovery, conversion, every plug-in end to end."""
import copy
import json
import math

import numpy as np
import pytest
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric
from servicelocator.lookup import global_lookup

LOGGER = "orvanta.metrics.fairness.impl.equityassessor"

ALL_METRICS = {
    "statistical_parity_difference": {"features": [["sex"]]},
    "smoothed_empirical_differential": {"features": [["sex"]]},
    "performance_measures": {"error_rate_ratio": {"features": [["sex"]], "predict_column": "pred"}},
    "subset_scan": {"direction": "negative", "num_iters": 2},
    "mean_individual_disparity": {"original_scores_column": "o", "perturbed_scores_column": "p"},
}


@pytest.fixture
def scored_frame(credit):
    frame = credit.toPandas()
    frame["o"] = [[0.25, 0.75]] * 4 + [[0.875, 0.125]] * 4
    frame["p"] = [[0.5, 0.5]] * 4 + [[0.625, 0.375]] * 4
    return frame


def check_values(fairness):
    assert fairness["statistical_parity_difference"] == [{"sex": -0.5}]
    assert fairness["smoothed_empirical_differential"][0]["sex"] == pytest.approx(0.5)
    assert fairness["performance_measures"] == {"error_rate_ratio": {"sex": pytest.approx(0.5)}}
    assert set(fairness["subset_scan"][0]) == {"subset", "score"}
    assert fairness["mean_individual_disparity"] == [{"predictions": 0.5, "scores": 0.25}]
    assert list(fairness)[-1] == "sources" and fairness["sources"] == []
    json.dumps(fairness, allow_nan=True)


@pytest.mark.parametrize("cells", [list, np.array], ids=["list cells", "NumPy cells"])
def test_every_plugin_through_the_manager_on_pandas_input(spark_each, configure, records, scored_frame, cells):
    # Arrays of scores straight from a model: Spark's row conversion (Arrow off) infers no type for NumPy values.
    for name in "op":
        scored_frame[name] = [cells(v) for v in scored_frame[name]]
    configuration = configure(**ALL_METRICS)
    result = MetricManager().evaluate(spark_each, configuration, scored_frame)
    fairness = result["metrics_result"]["fairness"]
    assert set(fairness) == set(ALL_METRICS) | {"sources"}
    check_values(fairness)
    logged = [message for _, message in records(LOGGER)]
    assert logged[0] == "DataFrame is pandas dataframe, convert it to spark dataframe."
    assert sum(message.startswith("Evaluating Fairness Metric '") for message in logged) == 5


@pytest.mark.parametrize("metrics, failure", [(ALL_METRICS, None), ({"statistical_parity_difference": {}}, ValueError)])
def test_pandas_input_leaves_no_stored_rows_behind(spark, configure, scored_frame, metrics, failure):
    def stored():
        return set(dict(spark.sparkContext._jsc.getPersistentRDDs()))

    before = stored()
    if failure is None:
        check_values(MetricManager().evaluate(spark, configure(**metrics), scored_frame)["metrics_result"]["fairness"])
    else:
        with pytest.raises(failure):
            MetricManager().evaluate(spark, configure(**metrics), scored_frame)
    assert stored() == before


def test_every_plugin_through_the_manager_on_spark_input(spark, configure, records, scored_frame):
    frame = spark.createDataFrame(scored_frame)
    result = MetricManager().evaluate(spark, configure(**ALL_METRICS), frame)
    check_values(result["metrics_result"]["fairness"])
    assert "DataFrame is pandas dataframe, convert it to spark dataframe." not in [m for _, m in records(LOGGER)]


def test_no_configured_metric_gives_only_sources(spark, credit, configure, records):
    result = MetricManager().evaluate(spark, configure(unknown_metric={}), credit)
    assert result == {"metrics_result": {"fairness": {"sources": []}}}
    assert records(LOGGER)[-1] == ("INFO", "Fairness Metric - Evaluating individual fairness metrics. Evaluators []")


@pytest.mark.parametrize(
    "metrics, unknown",
    [
        ({"statistical_parity_diference": {}}, ["statistical_parity_diference"]),
        ({"disparate_impact": {}, "statistical_parity_difference": {"features": [["sex"]]}, "Subset_Scan": {}},
         ["disparate_impact", "Subset_Scan"]),
        # A transformer that fit_transformer fits is no metric, but no unknown name either.
        ({"VEQIndividualFairnessPostprocessor": {}, "statistical_parity_difference": {"features": [["sex"]]}}, []),
    ],
)
def test_metric_names_no_plugin_takes_are_warned(spark, credit, configure, records, metrics, unknown):
    result = MetricManager().evaluate(spark, configure(**metrics), credit)["metrics_result"]["fairness"]
    assert list(result) == [m for m in metrics if m == "statistical_parity_difference"] + ["sources"]
    warnings = [message for level, message in records(LOGGER) if level == "WARNING"]
    if not unknown:
        assert warnings == []
        return
    assert warnings == [f"No fairness metric is registered under the metrics_configuration keys {unknown}: they were "
                        "not evaluated. Check the metric names."]


NO_SESSION = ("argument 'spark' is None: converting a pandas data frame to a Spark data frame needs the Spark "
              "session, and the fairness group evaluates every frame on Spark; pass the SparkSession as 'spark'")


def score_by_age(frame, *meta):
    probabilities = [[1 - age / 100, age / 100] for age in frame["age"]]
    return ["yes" if p[1] > 0.5 else "no" for p in probabilities], probabilities


@pytest.mark.parametrize("groups", [["fairness"], ["fairness", "explainability"], ["explainability"]])
def test_pandas_input_without_a_session(configure, scored_frame, groups):
    """The explainers in process take no session with a pandas frame; the fairness group refuses one, naming itself
    and the fix, also beside the explainers in one run configuration."""
    configuration = configure(statistical_parity_difference={"features": [["sex"]]})
    body = configuration["configuration"]
    if "explainability" in groups:
        body.update(input_data_type="structured", features=["age"], prediction_column="pred",
                    explainability={"metrics_configuration": {"shap": {"algorithm": "kernel",
                                                                       "perturbations_count": 10}}})
    if "fairness" not in groups:
        del body["fairness"]

    def evaluate():
        return MetricManager().evaluate(None, configuration, scored_frame, scoring_fn=score_by_age,
                                        background_data=scored_frame[["age"]])

    if "fairness" in groups:
        with pytest.raises(ValueError) as raised:
            evaluate()
        assert str(raised.value) == NO_SESSION
        # A None session has no createDataFrame: the conversion's AttributeError as well.
        assert isinstance(raised.value, AttributeError)
    else:
        assert list(evaluate()["metrics_result"]) == ["explainability"]


def test_the_group_and_plugins_are_registered_and_discovered(spark, credit, configure):
    MetricManager().evaluate(spark, configure(), credit)
    groups = [type(g).__name__ for g in global_lookup.lookup_all(MetricGroup)]
    metrics = {type(m).__name__: m for m in global_lookup.lookup_all(Metric)}
    assert "FairnessMetricsEvaluator" in groups
    expected = {"StatisticalParityEvaluator": "statistical_parity_difference",
                "SmoothedEmpiricalEvaluator": "smoothed_empirical_differential",
                "PerformanceMeasureEvaluator": "performance_measures",
                "MDSSEvaluator": "subset_scan",
                "MeanIndividualDisparityEvaluator": "mean_individual_disparity"}
    for name, metric_type in expected.items():
        assert metrics[name].get_metric_type() == metric_type
        assert metrics[name].get_measurebundle_type() == "fairness"


def test_a_failing_plugin_ends_the_evaluation(spark, credit, configure):
    with pytest.raises(ValueError, match="metrics_to_evaluate"):
        MetricManager().evaluate(spark, configure(statistical_parity_difference={}), credit)


def test_group_argument_checks_and_result_helper():
    from collections import OrderedDict

    from orvanta.metrics.fairness.impl.equityassessor import FairnessMetricsEvaluator

    group = FairnessMetricsEvaluator()
    assert group.get_measurebundle_type() == "fairness"
    with pytest.raises(TypeError, match="Argument 'configuration' has incorrect type"):
        group.evaluate(None, OrderedDict())
    with pytest.raises(TypeError, match="Argument 'evaluation_request' has incorrect type"):
        group.evaluate(None, {}, None, [])
    results = {"sources": "old", "a": math.nan}
    sources = []
    assert group._FairnessMetricsEvaluator__transform_metric_results(results, sources) is results
    assert results["sources"] is sources
    assert group._FairnessMetricsEvaluator__compute_sources("anything") == []


LOCAL_TABLE_LIMIT = "spark.sql.execution.arrow.localRelationThreshold"


@pytest.mark.parametrize("setting", [None, "1MB"])
@pytest.mark.parametrize("convertible", [True, False])
def test_pandas_conversion_leaves_the_session_settings_as_they_were(spark, configure, scored_frame, setting,
                                                                    convertible):
    # The conversion lifts Spark's limit for local tables for its own call only; it is put back even when Spark
    # refuses the frame.
    if not convertible:
        scored_frame["o"] = [object()] * len(scored_frame)
    if setting is not None:
        spark.conf.set(LOCAL_TABLE_LIMIT, setting)
    try:
        configuration = configure(statistical_parity_difference={"features": [["sex"]]})
        if convertible:
            result = MetricManager().evaluate(spark, configuration, scored_frame)
            assert result["metrics_result"]["fairness"]["statistical_parity_difference"] == [{"sex": -0.5}]
        else:
            with pytest.raises(Exception, match="field `o`"):
                MetricManager().evaluate(spark, configuration, scored_frame)
        assert spark.conf.get(LOCAL_TABLE_LIMIT, None) == setting
    finally:
        spark.conf.unset(LOCAL_TABLE_LIMIT)


def stray(path, key, value):
    """A change that adds `key` to the configuration part at `path` (keys below the fairness body)."""
    def change(configuration):
        part = configuration["configuration"]["fairness"]
        for step in path:
            part = part[step]
        part[key] = value

    return change


# A key that no fairness metric reads: the run goes on as without it, and one UserWarning names it, with the known key
# it may have meant.
@pytest.mark.parametrize("change, text", [
    (stray([], "unfavorable_label", ["no"]),
     "fairness: unknown key 'unfavorable_label' is ignored; did you mean 'unfavourable_label'?"),
    (stray(["protected_attributes", 0], "monitored_groups", ["f"]),
     "fairness protected attribute 'sex': unknown key 'monitored_groups' is ignored; did you mean 'monitored_group'?"),
    (stray(["metrics_configuration", "statistical_parity_difference"], "feature", [["age"]]),
     "statistical_parity_difference: unknown key 'feature' is ignored; did you mean 'features'?"),
    (stray(["metrics_configuration", "smoothed_empirical_differential"], "concentration", 0.5),
     "smoothed_empirical_differential: unknown key 'concentration' is ignored"),
    (stray(["metrics_configuration", "subset_scan"], "num_iter", 5),
     "subset_scan: unknown key 'num_iter' is ignored; did you mean 'num_iters'?"),
    (stray(["metrics_configuration", "mean_individual_disparity"], "orignal_scores_column", "p"),
     "mean_individual_disparity: unknown key 'orignal_scores_column' is ignored; did you mean "
     "'original_scores_column'?"),
    (stray(["metrics_configuration", "performance_measures"], "error_rate_ration", {}),
     "performance_measures: unknown key 'error_rate_ration' is ignored; did you mean 'error_rate_ratio'?"),
    (stray(["metrics_configuration", "performance_measures", "error_rate_ratio"], "predict_col", "label"),
     "performance_measures 'error_rate_ratio': unknown key 'predict_col' is ignored; did you mean 'predict_column'?"),
])
def test_a_key_no_metric_reads_is_warned_and_ignored(spark, configure, scored_frame, change, text):
    import warnings

    def run(configuration):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = MetricManager().evaluate(spark, configuration, scored_frame)["metrics_result"]["fairness"]
        texts = {str(w.message) for w in caught if issubclass(w.category, UserWarning) and ": unknown key " in str(w.message)}
        return result, texts

    expected, none = run(configure(**ALL_METRICS))
    assert none == set()
    configuration = configure(**copy.deepcopy(ALL_METRICS))
    change(configuration)
    result, texts = run(configuration)
    assert texts == {text}
    assert json.dumps(result, allow_nan=True) == json.dumps(expected, allow_nan=True)


def features(value):
    return lambda metric: {"performance_measures": {"error_rate_ratio": {"features": value, "predict_column": "pred"}}}.get(
        metric, {"features": value})


# Bad input that used to end in a message of pandas, Spark or an internal element name: refused up front, in the
# caller's words.
@pytest.mark.parametrize("metric, value, text", [
    ("statistical_parity_difference", "sex",
     'statistical_parity_difference: "features" must be a list of attribute lists such as [["sex"], ["age"]]; got the '
     "str 'sex'"),
    ("statistical_parity_difference", ["sex"],
     "statistical_parity_difference: item 0 of \"features\" is the text 'sex', not a list of attribute names: write "
     "['sex'] (\"features\" is a list of attribute lists such as [[\"sex\"], [\"age\"]])"),
    ("smoothed_empirical_differential", [["sex"], "age"],
     "smoothed_empirical_differential: item 1 of \"features\" is the text 'age', not a list of attribute names: write "
     "['age'] (\"features\" is a list of attribute lists such as [[\"sex\"], [\"sex\", \"race\"]])"),
    ("smoothed_empirical_differential", [3],
     "smoothed_empirical_differential: item 0 of \"features\" must be a list of attribute names, got the int 3 "
     "(\"features\" is a list of attribute lists such as [[\"sex\"], [\"sex\", \"race\"]])"),
    ("performance_measures", "sex",
     "performance_measures 'error_rate_ratio': \"features\" must be a list of attribute lists such as "
     "[[\"sex\"], [\"age\"]]; got the str 'sex'"),
])
def test_features_of_the_wrong_shape_are_refused_in_the_callers_words(spark, credit, configure, metric, value, text):
    with pytest.raises(ValueError) as raised:
        MetricManager().evaluate(spark, configure(**{metric: features(value)(metric)}), credit)
    assert str(raised.value) == text


@pytest.mark.parametrize("columns, shown", [([], ""), (["sex", "label"], " (['sex', 'label'])")],
                         ids=["no columns", "no rows"])
def test_an_empty_pandas_frame_is_refused_naming_the_argument(spark, configure, columns, shown):
    import pandas as pd
    from pyspark.errors import PySparkValueError

    # Spark's own refusal of an empty frame is a PySparkValueError: the same type, in words that name the argument.
    with pytest.raises(PySparkValueError) as raised:
        MetricManager().evaluate(spark, configure(**ALL_METRICS), pd.DataFrame(columns=columns))
    assert str(raised.value) == (
        f"argument 'data_frame' is a pandas DataFrame with 0 rows and {len(columns)} columns{shown}: the fairness "
        "metrics measure rows, and Spark cannot take column types from an empty frame; pass a frame with rows")


# A missing value of any pandas kind in a text protected attribute is a null to the metrics, whose rows they leave
# out: the results equal those of the same rows with None.
@pytest.mark.parametrize("dtype, missing", [("object", np.nan), ("object", "NA"), ("object", "NaT"),
                                            ("string", "NA")])
def test_a_missing_text_attribute_of_a_pandas_frame_is_left_out(spark_each, configure, credit, dtype, missing):
    import pandas as pd

    missing = {"NA": pd.NA, "NaT": pd.NaT}.get(missing, missing)
    metrics = {"statistical_parity_difference": {"features": [["sex"]]},
               "smoothed_empirical_differential": {"features": [["sex"]]}}

    def evaluate(value):
        frame = credit.toPandas()
        frame["sex"] = pd.Series(frame["sex"].tolist(), dtype=dtype)
        frame.loc[[0, 5], "sex"] = value
        return MetricManager().evaluate(spark_each, configure(**metrics), frame)["metrics_result"]["fairness"]

    expected = evaluate(None)
    assert expected["statistical_parity_difference"] == [{"sex": pytest.approx(-1 / 3)}]
    assert evaluate(missing) == expected


@pytest.mark.parametrize("dtype", ["object", "string"])
def test_a_text_column_without_any_value_is_named(spark_each, configure, credit, dtype):
    # Spark's row conversion (Arrow off, its default) cannot take its type (CANNOT_DETERMINE_TYPE): named in Spark's
    # error type. Arrow gives the column a type, and the evaluation runs as without the column.
    import pandas as pd
    from pyspark.errors import PySparkValueError

    frame = credit.toPandas()
    frame["region"] = pd.Series([pd.NA] * len(frame), dtype=dtype)
    configuration = configure(statistical_parity_difference={"features": [["sex"]]})
    if spark_each.conf.get("spark.sql.execution.arrow.pyspark.enabled") == "true":
        result = MetricManager().evaluate(spark_each, configuration, frame)["metrics_result"]["fairness"]
        assert result["statistical_parity_difference"] == [{"sex": -0.5}]
        return
    with pytest.raises(PySparkValueError, match=r"^column 'region' of the pandas DataFrame holds no value in any of "
                                                r"its 8 rows \(every cell is missing\), so Spark cannot take the "
                                                r"column's type from it; drop the column or give it values$"):
        MetricManager().evaluate(spark_each, configuration, frame)
