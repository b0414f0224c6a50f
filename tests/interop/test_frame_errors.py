"""The library's errors about the data a caller hands in are one class each, whichever module raises them: an
`except` of one module's name catches the raise of every other."""
import importlib
import pickle

import pandas as pd
import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig

from orvanta.common.utils import corehelpers

EXPLAINERS = "orvanta.metrics.explainability.explainers."
MODULES = {
    "MissingColumnError": [
        EXPLAINERS + "protodash.exemplarpicker", EXPLAINERS + "contrastive.gridfoil",
        EXPLAINERS + "input_reduction.prosetrimmer", EXPLAINERS + "shap.coalitionsampler",
        EXPLAINERS + "shap.forestattribution", EXPLAINERS + "lime.gridsurrogate", EXPLAINERS + "lime.wordsurrogate",
        EXPLAINERS + "lime.picturesurrogate", EXPLAINERS + "contrastive_anamoly.outlierfoil",
        "orvanta.metrics.explainability.impl.surrogateplug"],
    "FrameTypeError": [EXPLAINERS + "protodash.exemplarpicker", EXPLAINERS + "input_reduction.prosetrimmer"],
}


@pytest.mark.parametrize("name, module", [(name, module) for name, modules in MODULES.items() for module in modules])
def test_every_module_binds_the_one_class(name, module):
    assert getattr(importlib.import_module(module), name) is getattr(corehelpers, name)


@pytest.mark.parametrize("name, bases", [
    ("MissingColumnError", (KeyError, ValueError)),
    ("FrameTypeError", (TypeError, AttributeError)),
])
def test_each_class_is_both_types_and_pickles_as_itself(name, bases):
    cls = getattr(corehelpers, name)
    assert all(issubclass(cls, base) for base in bases)
    error = pickle.loads(pickle.dumps(cls("data lacks the configured feature column ['x']; it has ['y'].")))
    assert type(error) is cls and str(error) == "data lacks the configured feature column ['x']; it has ['y']."


def text_lime_missing_its_column():
    from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer

    config = ExplainConfig(input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.LIME],
                           problem_type=ProblemType.BINARY, features=["text"], probability_column="probability")
    LimeTextExplainer(config).explain(data=pd.DataFrame({"review": ["good"]}), scoring_fn=len)


def input_reduction_given_a_list():
    from orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer import InputReductionTextExplainer

    config = ExplainConfig(input_data_type=InputDataType.TEXT, problem_type=ProblemType.BINARY,
                           metric_types=[ExplainabilityMetricType.INPUT_REDUCTION.value], features=["review"],
                           class_labels=[0, 1])
    InputReductionTextExplainer(config).explain(["good movie"], len)


@pytest.mark.parametrize("raising, catching, name", [
    (text_lime_missing_its_column, EXPLAINERS + "contrastive.gridfoil", "MissingColumnError"),
    (text_lime_missing_its_column, EXPLAINERS + "shap.coalitionsampler", "MissingColumnError"),
    (input_reduction_given_a_list, EXPLAINERS + "protodash.exemplarpicker", "FrameTypeError"),
])
def test_an_except_of_one_modules_name_catches_another_modules_raise(raising, catching, name):
    handler = getattr(importlib.import_module(catching), name)
    try:
        raising()
    except handler as caught:
        assert type(caught) is getattr(corehelpers, name)
    else:
        pytest.fail("nothing was raised")
