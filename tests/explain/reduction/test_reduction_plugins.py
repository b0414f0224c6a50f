"""The input-reduction plug-in through the explainability group, and the unregistered contrastive text plug-in."""
import collections

import pandas as pd
import pytest
from log_records import logged
from orvanta.core.measurehub import MetricManager
from orvanta.core.metric import Metric
from orvanta.metrics.explainability.impl.prosefoilplug import ContrastiveTextMetric
from orvanta.metrics.explainability.impl.shrinkplug import InputReductionMetric
from reduction_cases import host
from servicelocator.lookup import global_lookup

PLUGIN_LOGGER = "orvanta.metrics.explainability.impl.shrinkplug"


def text_run(metrics, problem_type="binary", **settings):
    values = {"explainability": {"metrics_configuration": metrics}, "problem_type": problem_type,
              "input_data_type": "unstructured_text", "features": ["review"], "class_labels": [0, 1]}
    values.update(settings)
    return {"configuration": values}


def evaluate(configuration, frame, **kwargs):
    return MetricManager().evaluate(None, configuration, frame, {}, None, **kwargs)["metrics_result"]["explainability"]


def test_reductions_through_the_group():
    run = text_run({"input_reduction": {"include_words_ranked": True}, "contrastive_text": {}})
    result = evaluate(run, pd.DataFrame({"review": ["great movie bad"]}), scoring_fn=host)
    # The contrastive text plug-in is not registered, so its metric type gets no entry.
    assert result == {"input_reduction": {"local_explanations": [
        {"ir_result": ["great"], "words_ranked": ["great", "movie", "bad"]}]}}


@pytest.mark.parametrize("run, kwargs, reason", [
    (text_run({"input_reduction": {}}), {}, "scoring_fn is required for executing input reduction explainer."),
    (text_run({"input_reduction": {}}, problem_type="regression"), {"scoring_fn": host},
     "Input Reduction explainer support is available only for text classification models"),
    (text_run({"input_reduction": {"top_k": "all"}}), {"scoring_fn": host},
     "The input reduction parameter top_k must be an integer"),
])
def test_failed_runs_become_the_error_entry(caplog, capsys, run, kwargs, reason):
    caplog.set_level("INFO")
    result = InputReductionMetric().compute_metrics(None, run, pd.DataFrame({"review": ["good"]}), **kwargs)
    message = "Unable to run input reduction explainer.Reason:" + reason
    assert list(result) == ["input_reduction"] and result["input_reduction"]["error_msg"].startswith(message)
    records = [(level, doc["message_details"]) for level, doc in logged(caplog, PLUGIN_LOGGER)]
    assert records == [("INFO", "Evaluating Input Reduction explainer"),
                       ("WARNING", result["input_reduction"]["error_msg"])]
    sites = [(doc["filename"].rsplit("/", 1)[-1], doc["method"]) for _, doc in logged(caplog, PLUGIN_LOGGER)]
    assert sites == [("shrinkplug.cpp", "evaluate")] * 2
    assert reason[:20] in capsys.readouterr().err


def test_keyboard_interrupt_is_not_contained():
    def interrupted(frame):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        InputReductionMetric().evaluate(None, text_run({"input_reduction": {}}), pd.DataFrame({"review": ["good"]}),
                                        scoring_fn=interrupted)


def test_plugin_arguments_and_types():
    plugin = InputReductionMetric()
    assert (plugin.get_measurebundle_type(), plugin.get_metric_type(), plugin.get_explanation_type()) == (
        "explainability", "input_reduction", "local_explanation")
    with pytest.raises(TypeError, match="configuration"):
        plugin.evaluate(None, [], pd.DataFrame({"review": ["good"]}))
    run = text_run({"input_reduction": {}})
    assert plugin.evaluate(None, run, pd.DataFrame({"review": ["good"]}), None, None, scoring_fn=host) == {
        "input_reduction": {"local_explanations": [{"ir_result": ["good"]}]}}


def test_contrastive_text_plugin_is_not_registered():
    assert not any(type(p) is ContrastiveTextMetric for p in global_lookup.lookup_all(Metric))
    assert issubclass(ContrastiveTextMetric, Metric)


def test_contrastive_text_answers_unsupported_once_the_record_loads(caplog):
    caplog.set_level("INFO")
    plugin = ContrastiveTextMetric()
    result = plugin.evaluate(None, text_run({}), None)
    assert result == {"contrastive_text": {"error_msg": "Contrastive text explanations are not supported."}}
    assert (plugin.get_measurebundle_type(), plugin.get_explanation_type()) == ("explainability", "local_explanation")


def test_contrastive_text_load_failure_becomes_the_error_entry(caplog, capsys):
    caplog.set_level("INFO")
    result = ContrastiveTextMetric().evaluate(None, {"configuration": "text"}, None)
    message = result["contrastive_text"]["error_msg"]
    assert list(result["contrastive_text"]) == ["error_msg"]
    assert message.startswith("Unable to run contrastive text explainer.Reason:")
    assert message.endswith("must be a dictionary.")
    records = logged(caplog, "orvanta.metrics.explainability.impl.prosefoilplug")
    assert [level for level, _ in records] == ["INFO", "WARNING"]
    assert [(doc["filename"].rsplit("/", 1)[-1], doc["method"]) for _, doc in records] == [
        ("prosefoilplug.cpp", "evaluate")] * 2


def test_contrastive_text_refuses_a_dict_subclass(caplog):
    caplog.set_level("INFO")
    with pytest.raises(TypeError, match="configuration"):
        ContrastiveTextMetric().evaluate(None, collections.OrderedDict(), None)
    assert logged(caplog, "orvanta.metrics.explainability.impl.prosefoilplug") == []
