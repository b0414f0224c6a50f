import pytest
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer


def test_base_defaults_run_and_return_none():
    explainer = BaseExplainer("config")
    assert explainer.config == "config"
    assert explainer.explain("frame") is None
    assert explainer.is_supported() is None and explainer.validate() is None
    assert explainer.get_data_to_accumulate({"anything": 1}) is None
    assert BaseExplainer.__dict__["explain_data"].__isabstractmethod__


def test_explain_runs_initialize_then_explain_data_with_keywords_only():
    calls = []

    class Recording(BaseExplainer):
        def explain_data(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "result"

    explainer = Recording(explain_config="cfg")
    assert explainer.explain("frame", scoring_fn=len, extra=1) == "result"
    assert calls == [((), {"data": "frame", "scoring_fn": len, "extra": 1})]
    assert Recording("cfg").get_data_to_accumulate("response") is None


def test_failing_initialize_stops_before_explain_data():
    class Failing(BaseExplainer):
        def initialize(self):
            raise ValueError("bad settings")

        def explain_data(self, data, **kwargs):
            raise AssertionError("must not run")

    with pytest.raises(ValueError, match="bad settings"):
        Failing("cfg").explain("frame")


@pytest.mark.parametrize("call", [lambda: BaseExplainer(), lambda: BaseExplainer("c").explain(),
                                  lambda: BaseExplainer("c").get_data_to_accumulate()])
def test_missing_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
