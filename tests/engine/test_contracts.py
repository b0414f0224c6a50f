from collections import OrderedDict

import pytest
from orvanta.core.measurebundle import MetricGroup
from orvanta.core.metric import Metric


class Recording(Metric):
    """A plug-in that records how compute_metrics called it and returns a preset result."""

    def __init__(self, result="echo"):
        self.result = result
        self.calls = []

    def get_measurebundle_type(self):
        return "fairness"

    def get_metric_type(self):
        return "recording"

    def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kwargs):
        self.calls.append(dict(spark=spark, configuration=configuration, data_frame=data_frame,
                               evaluation_request=evaluation_request, sources=sources, kwargs=kwargs))
        return {"recording": len(self.calls)} if self.result == "echo" else self.result


def test_contracts_are_abstract():
    for contract in (Metric, MetricGroup):
        with pytest.raises(TypeError):
            contract()

    class NoGroupType(Metric):
        def get_metric_type(self):
            return "m"

        def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, sources=[], **kw):
            return {}

    with pytest.raises(TypeError, match="get_measurebundle_type"):
        NoGroupType()
    assert Metric.__abstractmethods__ == {"get_measurebundle_type", "get_metric_type", "evaluate"}
    assert MetricGroup.__abstractmethods__ == {"get_measurebundle_type", "evaluate"}
    assert Recording().get_metric_type() == "recording"


def test_documentation_texts():
    assert Metric.get_measurebundle_type.__doc__ == "Returns the metric group type to which this metric belongs."
    assert MetricGroup.get_measurebundle_type.__doc__ == Metric.get_measurebundle_type.__doc__
    assert Metric.get_metric_type.__doc__ == "Returns the metric type."
    assert Metric.evaluate.__doc__ == Metric.compute_metrics.__doc__ == "Evaluates the metric."
    assert MetricGroup.evaluate.__doc__ == "Dispatches the metric evaluation to the individual metric evaluators."


def test_compute_metrics_hands_arguments_and_keywords_to_evaluate():
    plugin = Recording()
    scoring_fn = lambda rows: rows  # noqa: E731
    configuration, frame, request, sources = {"configuration": {}}, object(), {"r": 1}, ["s"]
    result = plugin.compute_metrics("spark", configuration, frame, request, sources, scoring_fn=scoring_fn)
    assert result == {"recording": 1}
    call = plugin.calls[0]
    assert call["spark"] == "spark"
    assert call["configuration"] is configuration and call["data_frame"] is frame
    assert call["evaluation_request"] is request and call["sources"] is sources
    assert call["kwargs"] == {"scoring_fn": scoring_fn}

    # By name, with a null configuration.
    plugin.compute_metrics(spark=None, configuration=None, data_frame=None, sources=None)
    assert plugin.calls[1]["configuration"] is None and plugin.calls[1]["sources"] is None


def test_shared_defaults_are_one_object_per_parameter():
    plugin = Recording()
    plugin.compute_metrics(None, {})
    plugin.compute_metrics(None, {})
    first, second = plugin.calls
    assert first["evaluation_request"] is second["evaluation_request"] == {}
    assert first["sources"] is second["sources"] == []


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(configuration=OrderedDict()), "Argument 'configuration' has incorrect type (expected dict, got OrderedDict)"),
        (dict(configuration=[], sources=()), "Argument 'configuration' has incorrect type (expected dict, got list)"),
        (dict(configuration={}, evaluation_request="x"), "Argument 'evaluation_request' has incorrect type (expected dict, got str)"),
        (dict(configuration={}, sources=()), "Argument 'sources' has incorrect type (expected list, got tuple)"),
    ],
)
def test_compute_metrics_refuses_wrong_argument_types_before_evaluate(arguments, message):
    plugin = Recording()
    with pytest.raises(TypeError) as error:
        plugin.compute_metrics(None, **arguments)
    assert str(error.value) == message
    assert plugin.calls == []


@pytest.mark.parametrize(
    "result, message",
    [([], "Expected dict, got list"), (OrderedDict(), "Expected dict, got OrderedDict"), ("x", "Expected dict, got str")],
)
def test_compute_metrics_refuses_results_that_are_not_dictionaries(result, message):
    with pytest.raises(TypeError) as error:
        Recording(result).compute_metrics(None, {})
    assert str(error.value) == message


def test_compute_metrics_returns_the_plugins_own_result_or_null():
    answer = {"recording": 0.5}
    assert Recording(answer).compute_metrics(None, {}) is answer
    assert Recording(None).compute_metrics(None, {}) is None


def test_compute_metrics_lets_the_plugins_exception_through():
    class Failing(Recording):
        def evaluate(self, *args, **kwargs):
            raise KeyError("broken")

    with pytest.raises(KeyError, match="broken"):
        Failing().compute_metrics(None, {})


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.compute_metrics(None),                                  # configuration missing
        lambda p: p.compute_metrics(None, {}, None, {}, [], "one too many"),
    ],
)
def test_compute_metrics_binding_errors(call):
    with pytest.raises(TypeError):
        call(Recording())


def test_contract_bodies_test_types_and_return_null():
    plugin = Recording()
    assert Metric.evaluate(plugin, None, {}, None, {}, []) is None
    assert Metric.get_metric_type(plugin) is None and Metric.get_measurebundle_type(plugin) is None
    with pytest.raises(TypeError, match="'configuration'.*got list"):
        Metric.evaluate(plugin, None, [])
    with pytest.raises(TypeError, match="'sources'.*got tuple"):
        Metric.evaluate(plugin, None, {}, None, {}, ())

    class Group(MetricGroup):
        def get_measurebundle_type(self):
            return "g"

        def evaluate(self, spark=None, configuration={}, data_frame=None, evaluation_request={}, **kwargs):
            return super().evaluate(spark, configuration, data_frame, evaluation_request, **kwargs)

    assert Group().evaluate(None, {}, None, {}, sources=[1]) is None  # sources is only a keyword for a group
    with pytest.raises(TypeError, match="'evaluation_request'.*got OrderedDict"):
        Group().evaluate(None, {}, None, OrderedDict())
    with pytest.raises(TypeError, match="'configuration'.*got list"):
        Group().evaluate(None, [])
