import logging

import pandas as pd
import pytest
from log_records import logged
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric
from orvanta.metrics.custom_quality_metric.impl.custom_quality_metrics import CustomQualityMetric
from orvanta.metrics.custom_quality_metric.impl.usercurvescore import CustomAreaUnderROCEvaluator
from orvanta.metrics.custom_quality_metric.impl.usergradeassessor import CustomQualityMetricEvaluator
from orvanta.metrics.custom_quality_metric.impl.userhitrate import CustomAccuracyEvaluator
from servicelocator.lookup import global_lookup, service_provider

GROUP = "custom_quality_metric"
GROUP_MODULE = "orvanta.metrics.custom_quality_metric.impl.usergradeassessor"
SAMPLES = [
    (CustomAccuracyEvaluator, "userhitrate", 0.95386, "Custom Accuracy evaluated"),
    (CustomAreaUnderROCEvaluator, "usercurvescore", 0.96496, "Custom Area under ROC evaluated"),
]


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda name: [record["message_details"] for _, record in logged(caplog, name)]


def run_configuration(*metric_types, **entries):
    metrics = {metric_type: {} for metric_type in metric_types}
    return {"configuration": {GROUP: {"metrics_configuration": metrics}, **entries}}


# --- the samples ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, metric_type, value, message", SAMPLES)
def test_samples_log_once_and_return_their_fixed_value(messages, cls, metric_type, value, message):
    module = cls.__module__
    plugin = cls()
    assert plugin.get_measurebundle_type() == GROUP and plugin.get_metric_type() == metric_type
    assert isinstance(plugin, CustomQualityMetric) and isinstance(plugin, Metric)
    first = plugin.evaluate(None, {})
    assert first == {metric_type: value} and type(first[metric_type]) is float
    # Nothing given changes the result.
    frame = pd.DataFrame({"a": [1]})
    assert plugin.evaluate("spark", None, frame, {"x": 1}, ["s"], is_job=True) == first
    assert plugin.compute_metrics(None, {"configuration": {}}) == first
    assert messages(module) == [message] * 3


@pytest.mark.parametrize(
    "arguments, name",
    [((None, []), "configuration"), ((None, {}, None, "request"), "evaluation_request"),
     ((None, {}, None, {}, ("a",)), "sources")],
)
@pytest.mark.parametrize("cls", [SAMPLES[0][0], SAMPLES[1][0]])
def test_samples_check_argument_types(cls, arguments, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        cls().evaluate(*arguments)


@pytest.mark.parametrize("cls, metric_type, value, message", SAMPLES)
def test_the_metric_type_follows_type(cls, metric_type, value, message):
    class Renamed(cls):
        TYPE = "renamed_quality"

    assert Renamed().evaluate(None, {}) == {"renamed_quality": value}
    plugin = cls()
    plugin.TYPE = 5
    with pytest.raises(TypeError):
        plugin.get_metric_type()


# --- the group -----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "metric_types, expected",
    [
        ((), {}),
        (("userhitrate",), {"userhitrate": 0.95386}),
        (("userhitrate", "no_such_quality"), {"userhitrate": 0.95386}),
        (("usercurvescore", "userhitrate"), {"userhitrate": 0.95386, "usercurvescore": 0.96496}),
    ],
)
def test_group_collects_the_configured_samples(messages, metric_types, expected):
    evaluator = CustomQualityMetricEvaluator()
    result = evaluator.evaluate(None, run_configuration(*metric_types))
    assert result == {GROUP: {"metrics": expected, "sources": []}}
    assert messages(GROUP_MODULE) == ["Custom Quality Metric - Initializing",
                                      "Custom Quality Metric - Evaluating individual custom quality metrics"]


def test_group_order_is_the_registry_order_whatever_the_configuration_order():
    evaluator = CustomQualityMetricEvaluator()
    forward = evaluator.evaluate(None, run_configuration("userhitrate", "usercurvescore"))
    backward = evaluator.evaluate(None, run_configuration("usercurvescore", "userhitrate"))
    assert list(forward[GROUP]["metrics"]) == list(backward[GROUP]["metrics"])


def test_one_initialising_record_per_evaluator(messages):
    evaluator = CustomQualityMetricEvaluator()
    evaluator.evaluate(None, run_configuration())
    evaluator.evaluate(None, run_configuration())
    CustomQualityMetricEvaluator()
    assert messages(GROUP_MODULE).count("Custom Quality Metric - Initializing") == 2
    assert CustomQualityMetricEvaluator.__doc__ == "\n    My Custom quality metric evaluator class.\n    "


def test_the_group_prints_as_its_class():
    assert repr(CustomQualityMetricEvaluator()) == "CustomQualityMetricEvaluator()"


def test_the_group_is_not_registered_so_the_manager_skips_it(messages):
    assert CustomQualityMetricEvaluator not in global_lookup.providers(MetricGroup)
    result = MetricManager().evaluate(None, run_configuration("userhitrate"), pd.DataFrame({"a": [1]}))
    assert result == {"metrics_result": {}}
    assert "Could not find any metrics to evaluate with the given configuration." in messages(
        "orvanta.core.measurehub")


class Recording(CustomQualityMetric):
    """A custom quality plug-in that records what it receives and adds a source."""

    TYPE = "recording_quality"
    calls = []

    def get_metric_type(self):
        return self.TYPE

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        Recording.calls.append((spark, configuration, data_frame, evaluation_request, sources, kwargs))
        sources.append({"table": "scored"})
        return {self.TYPE: len(Recording.calls)}


class Broken(Recording):
    TYPE = "broken_quality"
    answer = {}

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        return Broken.answer


@pytest.fixture
def recording():
    Recording.calls = []
    for cls in (Recording, Broken):
        service_provider(Metric)(cls)
    yield Recording
    for cls in (Recording, Broken):
        global_lookup.unregister(cls, Metric)


def test_plugins_get_the_callers_objects_unchanged(recording):
    frame = pd.DataFrame({"prediction": [1, 0]})
    configuration = run_configuration("recording_quality", "userhitrate")
    result = CustomQualityMetricEvaluator().evaluate("spark", configuration, frame, is_job=True)
    spark, seen_configuration, seen_frame, request, sources, kwargs = recording.calls[0]
    assert spark == "spark" and seen_configuration is configuration and seen_frame is frame
    assert kwargs == {"is_job": True} and request == {}
    # The sources list that the plug-ins received is the one in the result, with what they added.
    assert result[GROUP]["sources"] is sources and sources == [{"table": "scored"}]
    assert result[GROUP]["metrics"]["recording_quality"] == 1


@pytest.mark.parametrize("answer", [{}, None, {"other_quality": 1}])
def test_a_plugin_result_without_its_metric_type_is_named(recording, answer):
    Broken.answer = answer
    with pytest.raises(KeyError, match="Broken returned no value under its metric type 'broken_quality'"):
        CustomQualityMetricEvaluator().evaluate(None, run_configuration("broken_quality"))


@pytest.mark.parametrize(
    "configuration, error",
    [
        ({"configuration": {}}, KeyError),
        ({"configuration": {GROUP: {}}}, AttributeError),
        (None, TypeError),
        ([], TypeError),
    ],
)
def test_configuration_errors_reach_the_caller(configuration, error):
    with pytest.raises(error):
        CustomQualityMetricEvaluator().evaluate(None, configuration)


def test_the_request_is_type_checked_before_anything_runs(messages):
    evaluator = CustomQualityMetricEvaluator()
    with pytest.raises(TypeError, match="Argument 'evaluation_request' has incorrect type"):
        evaluator.evaluate(None, run_configuration("userhitrate"), None, "request")
    assert "Custom Quality Metric - Evaluating individual custom quality metrics" not in messages(GROUP_MODULE)
