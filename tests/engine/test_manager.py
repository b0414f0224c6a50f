import logging
import sys
import warnings
from collections import OrderedDict

import log_records
import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.providerscanner import load_modules
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.custom_quality_metric.impl.usergradeassessor import CustomQualityMetricEvaluator
from pyspark import AccumulatorParam


class ListParam(AccumulatorParam):
    """Collects every added value in a list."""

    def zero(self, value):
        return []

    def addInPlace(self, collected, value):
        return collected + (value if isinstance(value, list) else [value])


class RecordingAggregator:
    def __init__(self):
        self.added = []

    def add(self, value):
        self.added.append(value)


FRAME = pd.DataFrame({"age": [31, 45], "prediction": [0, 1]})


def run_configuration(*group_types):
    return {"configuration": {g: {"metrics_configuration": {}} for g in group_types}, "tables": ["kept"]}


# --- validation ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({}, ValueError, "The configuration attribute value None is invalid."),
        (dict(configuration=None), ArgumentsError, "The configuration value None is invalid."),
        (dict(configuration={"configuration": {}}), ValueError, "The configuration attribute value {} is invalid."),
        (dict(configuration={"configuration": 0}), ValueError, "The configuration attribute value 0 is invalid."),
        (dict(configuration=OrderedDict()), TypeError,
         "Argument 'configuration' has incorrect type (expected dict, got OrderedDict)"),
        (dict(configuration=run_configuration("g"), evaluation_request=OrderedDict()), TypeError,
         "Argument 'evaluation_request' has incorrect type (expected dict, got OrderedDict)"),
        # Argument types are tested before validation starts.
        (dict(configuration=None, evaluation_request=[]), TypeError,
         "Argument 'evaluation_request' has incorrect type (expected dict, got list)"),
        (dict(configuration=run_configuration("g")), ValueError, "The dataframe argument can not be None."),
        (dict(configuration=run_configuration("g"), data_frame=[1]), ValueError,
         "Only Pandas and PySpark dataframes are supported currently. Given dataframe is of type <class 'list'>"),
        # Discovery reads the group types as the entry's keys: the AttributeError of that read, after validation,
        # named in the words of the run configuration and still a ValueError as the other refusals are.
        (dict(configuration={"configuration": ["fairness"]}, data_frame=FRAME), (AttributeError, ValueError),
         "The configuration attribute value ['fairness'] is invalid: \"configuration\" must be a dictionary from "
         "metric group type to that group's settings, got list ('list' object has no attribute 'keys')"),
        (dict(configuration={"configuration": "fairness"}, data_frame=FRAME), (AttributeError, ValueError),
         "The configuration attribute value fairness is invalid: \"configuration\" must be a dictionary from "
         "metric group type to that group's settings, got str ('str' object has no attribute 'keys')"),
        (dict(configuration={"configuration": ["fairness"]}), ValueError, "The dataframe argument can not be None."),
        # Refused before any group runs, not by its missing add once all of them have; still the AttributeError
        # of that add.
        (dict(configuration=run_configuration("g"), data_frame=FRAME, metric_aggregator=5), (AttributeError, TypeError),
         "metric_aggregator must be None or an object with an add method (a Spark accumulator), got int"),
    ],
)
def test_validation_messages_and_order(arguments, error, message):
    errors = error if isinstance(error, tuple) else (error,)
    with pytest.raises(errors[0]) as raised:
        MetricManager().evaluate(**arguments)
    assert str(raised.value) == message
    assert all(isinstance(raised.value, kind) for kind in errors)
    if error is ValueError:
        assert type(raised.value) is ValueError


def test_argumentserror_is_a_valueerror():
    with pytest.raises(ValueError):
        MetricManager().evaluate(None, None)


def test_a_spark_frame_needs_a_session(spark):
    frame = spark.createDataFrame(FRAME)
    with pytest.raises(ValueError) as raised:
        MetricManager().evaluate(None, run_configuration("g"), frame)
    assert str(raised.value) == "Providing a SparkSession is mandatory, if the Dataframe is a Pyspark Dataframe."
    assert MetricManager().evaluate(spark, run_configuration("g"), frame) == {"metrics_result": {}}


@pytest.mark.parametrize("data_frame", [FRAME, {"age": [1]}, OrderedDict(age=[1])])
def test_pandas_frames_and_dictionaries_pass_without_a_session(data_frame):
    assert MetricManager().evaluate(None, run_configuration("g"), data_frame) == {"metrics_result": {}}


def test_without_spark_the_frame_type_is_not_checked(monkeypatch):
    # The plug-in modules load first, as they would in a process without Spark: hiding only pyspark.sql from the
    # Spark already loaded here would break their loading, which is not what this test is about.
    load_modules()
    monkeypatch.setitem(sys.modules, "pyspark.sql", None)
    assert MetricManager().evaluate(None, run_configuration("g"), [1]) == {"metrics_result": {}}


class RefusesTruth:
    def __bool__(self):
        raise LookupError("no truth value")


@pytest.mark.parametrize("groups, error", [(RefusesTruth(), LookupError), (np.array([1, 2]), ValueError)])
def test_a_configuration_entry_that_refuses_a_truth_test_ends_validation_with_its_own_error(groups, error):
    # Raised where the entry is tested, before the missing frame is noticed.
    with pytest.raises(error) as raised:
        MetricManager().evaluate(None, {"configuration": groups}, None)
    assert type(raised.value) is error and "The dataframe argument" not in str(raised.value)


def test_validation_is_a_name_mangled_private_method():
    manager = MetricManager()
    assert manager._MetricManager__validate_parameters({"configuration": {"g": {}}}, FRAME, None) is None
    with pytest.raises(ArgumentsError, match=r"The configuration value \[\] is invalid."):
        manager._MetricManager__validate_parameters([], FRAME, None)
    # Subclasses of dictionary pass here.
    assert manager._MetricManager__validate_parameters(OrderedDict(configuration={"g": 1}), FRAME, None) is None


# --- results ------------------------------------------------------------------------------------------------------

def test_groups_run_in_configuration_order_with_everything_passed_through(register, make_group):
    calls = []
    register(make_group("fairness_stub", {"spd": 0.1}, calls))
    register(make_group("explain_stub", {"lime": []}, calls))
    register(make_group("quality_stub", None, calls))
    configuration = run_configuration("explain_stub", "quality_stub", "fairness_stub")
    request = {"request": 1}
    scoring_fn = len

    result = MetricManager().evaluate("spark", configuration, FRAME, request, None, scoring_fn=scoring_fn, x=2)

    assert result == {"metrics_result": {"explain_stub": {"lime": []}, "quality_stub": None, "fairness_stub": {"spd": 0.1}}}
    assert list(result["metrics_result"]) == ["explain_stub", "quality_stub", "fairness_stub"]
    assert [c[0] for c in calls] == ["explain_stub", "quality_stub", "fairness_stub"]
    for _, spark, passed_configuration, frame, passed_request, kwargs in calls:
        assert spark == "spark" and passed_configuration is configuration and frame is FRAME
        assert passed_request is request and kwargs == {"scoring_fn": scoring_fn, "x": 2}
    # Each group gets its own keyword dictionary.
    assert calls[0][5] is not calls[1][5]


def test_the_default_evaluation_request_is_shared_and_unchanged(register, make_group):
    calls = []
    register(make_group("fairness_stub", {}, calls))
    MetricManager().evaluate(None, run_configuration("fairness_stub"), FRAME)
    MetricManager().evaluate(None, run_configuration("fairness_stub"), FRAME)
    assert calls[0][4] is calls[1][4] == {}


def test_the_type_is_asked_after_the_evaluation_and_a_repeated_type_overwrites(register, make_group):
    class Shifting(make_group("first")):
        evaluated = False

        def evaluate(self, *args, **kwargs):
            self.evaluated = True
            return "shifted"

        def get_measurebundle_type(self):
            return "second" if self.evaluated else "first"

    register(Shifting)
    register(make_group("second", "original"))
    result = MetricManager().evaluate(None, run_configuration("first", "second"), FRAME)
    # Filed under the type it reports after its evaluation, then overwritten by the later group of that type.
    assert result == {"metrics_result": {"second": "original"}}


def test_accumulator_receives_the_returned_dictionary_once(spark, register, make_group):
    calls = []
    register(make_group("fairness_stub", {"spd": 0.5}, calls))
    accumulator = spark.sparkContext.accumulator([], ListParam())
    result = MetricManager().evaluate(None, run_configuration("fairness_stub"), FRAME, {}, accumulator, scoring_fn=len)
    assert accumulator.value == [result]
    assert accumulator.value[0] is result
    # The accumulator is the host's, not the groups'.
    assert calls[0][5] == {"scoring_fn": len}


def test_nothing_found_logs_and_still_answers(caplog, spark):
    caplog.set_level(logging.INFO)
    accumulator = spark.sparkContext.accumulator([], ListParam())
    result = MetricManager().evaluate(None, run_configuration("custom_quality_metric"), FRAME,
                                      metric_aggregator=accumulator)
    assert result == {"metrics_result": {}} and accumulator.value == [result]
    logged = [document for _, document in log_records.logged(caplog, "orvanta.core.measurehub")]
    assert [r["message_details"] for r in logged] == [
        "Discovered groups : []",
        "Could not find any metrics to evaluate with the given configuration.",
    ]
    assert logged[0]["perf"] is True and isinstance(logged[0]["response_time"], int)
    assert "response_time" not in logged[1]


def test_a_failing_group_ends_the_evaluation(register, make_group):
    calls = []

    class Broken(make_group("broken")):
        def evaluate(self, *args, **kwargs):
            raise RuntimeError("group failed")

    register(make_group("first", {}, calls))
    register(Broken)
    register(make_group("last", {}, calls))
    aggregator = RecordingAggregator()
    with pytest.raises(RuntimeError, match="group failed"):
        MetricManager().evaluate(None, run_configuration("first", "broken", "last"), FRAME,
                                 metric_aggregator=aggregator)
    assert [c[0] for c in calls] == ["first"] and aggregator.added == []


def test_a_false_but_present_aggregator_still_receives(register, make_group):
    class Falsy(RecordingAggregator):
        def __bool__(self):
            return False

    aggregator = Falsy()
    result = MetricManager().evaluate(None, run_configuration("x"), FRAME, metric_aggregator=aggregator)
    assert aggregator.added == [result] and aggregator.added[0] is result


def test_end_to_end_with_a_registered_python_plugin(plugin_tree):
    # A group and its metric in a source module of an `impl` folder: discovery imports and registers them.
    plugin_tree.source("impl/probe_plugins.py", '''
from servicelocator.lookup import service_provider
from orvanta.common.utils.providerscanner import discover_metrics
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.metric import Metric


@service_provider(MetricGroup)
class ProbeGroup(MetricGroup):
    def get_measurebundle_type(self):
        return "probe"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, **kwargs):
        result = {}
        for metric in discover_metrics(configuration, "probe"):
            result.update(metric.compute_metrics(spark, configuration, data_frame, evaluation_request, **kwargs))
        return result


@service_provider(Metric)
class RowCount(Metric):
    def get_measurebundle_type(self):
        return "probe"

    def get_metric_type(self):
        return "row_count"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        return {"row_count": len(data_frame) * kwargs.get("factor", 1)}
''')
    configuration = {"configuration": {"probe": {"metrics_configuration": {"row_count": {}}}}}
    result = MetricManager().evaluate(None, configuration, FRAME, factor=10)
    assert result == {"metrics_result": {"probe": {"row_count": 20}}}


# --- names that match nothing ---------------------------------------------------------------------------------------

def name_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning) and "unknown" in str(w.message)]


def evaluated(entries):
    return lambda: MetricManager().evaluate(None, {"configuration": entries}, FRAME)


@pytest.mark.parametrize("call, expected", [
    (evaluated({"explainabilty": {"metrics_configuration": {"lime": {}}}}),
     ["configuration: unknown metric group 'explainabilty' is ignored; did you mean 'explainability'?"]),
    (evaluated({"drift": {}}), ["configuration: unknown metric group 'drift' is ignored; did you mean 'drift_v2'?"]),
    # Nothing close, but it holds what a group's entry holds.
    (evaluated({"quality": {"metrics_configuration": {}}}), ["configuration: unknown metric group 'quality' is ignored"]),
    (evaluated({"explainability": {"metrics_configuration": {"limee": {}}}}),
     ["configuration.explainability.metrics_configuration: unknown metric 'limee' is ignored; did you mean 'lime'?"]),
    (lambda: CustomQualityMetricEvaluator().evaluate(None, {"configuration": {"custom_quality_metric": {
        "metrics_configuration": {"userhitrat": {}}}}}, FRAME),
     ["configuration.custom_quality_metric.metrics_configuration: unknown metric 'userhitrat' is ignored; did you "
      "mean 'userhitrate'?"]),
    # The entry's settings for the groups, and a group that the engine does not run, are no unknown groups.
    # "features" is spelt close to "fairness" but is a list of the groups' columns.
    (evaluated({"problem_type": "binary", "label_column": "y", "features": ["age", "sex"],
                "custom_quality_metric": {"metrics_configuration": {}}, "explainability": {"metrics_configuration": {}}}),
     []),
])
def test_unknown_group_and_metric_names_warn_with_the_name_meant(call, expected):
    assert name_warnings(call) == expected


@pytest.mark.parametrize("entry, message", [
    (None, "configuration.explainability must be a dictionary of the group's settings holding "
           "\"metrics_configuration\", got NoneType"),
    ({}, "configuration.explainability.metrics_configuration must be a dictionary from metric type to its "
         "parameters, got NoneType"),
])
def test_a_group_entry_of_the_wrong_form_is_named(entry, message):
    with pytest.raises(AttributeError) as raised:
        MetricManager().evaluate(None, {"configuration": {"explainability": entry}}, FRAME)
    assert str(raised.value).startswith(message)


def test_a_manager_prints_as_its_class():
    assert repr(MetricManager()) == "MetricManager()"
    assert "metrics_result" in MetricManager.evaluate.__doc__ and MetricManager.__doc__
