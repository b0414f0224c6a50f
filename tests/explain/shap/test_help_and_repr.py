"""What a new user meets first in help() and when printing: the explainers' classes and calls say what to pass and
what comes back, and each explainer and its configuration prints as one short line that says what it explains."""
import inspect

import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer import InputReductionTextExplainer
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer
from orvanta.metrics.explainability.explainers.shap.creditledger import ShapExplanation
from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer
from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader

FEATURES = [f"feature_{k}" for k in range(40)]


def structured():
    return ExplainConfig(input_data_type=InputDataType.STRUCTURED, problem_type=ProblemType.BINARY,
                         metric_types=[ExplainabilityMetricType.SHAP], features=list(FEATURES),
                         training_stats={"huge": list(range(10000))}, parameters={"shap": {"algorithm": "kernel"}})


def text():
    return ExplainConfig(input_data_type=InputDataType.TEXT, problem_type=ProblemType.BINARY,
                         metric_types=["input_reduction"], features=["review"], class_labels=[0, 1])


@pytest.mark.parametrize("make, expected", [
    (lambda: ShapKernelExplainer(structured()),
     "ShapKernelExplainer(input_data_type='structured', problem_type='binary', metric_types=['shap'], "
     "features=['feature_0', 'feature_1', 'feature_2', 'feature_3', 'feature_4', 'feature_5', ...])"),
    (lambda: ShapTreeExplainer(structured()), "ShapTreeExplainer(input_data_type='structured', "),
    (lambda: InputReductionTextExplainer(text()),
     "InputReductionTextExplainer(input_data_type='unstructured_text', problem_type='binary', metric_types=['input_reduction'], "
     "features=['review'])"),
    (lambda: BaseExplainer("not a record"), "BaseExplainer()"),
    (structured, "ExplainConfig(input_data_type='structured', problem_type='binary', metric_types=['shap'], "
                 "features=['feature_0', 'feature_1', 'feature_2', 'feature_3', 'feature_4', 'feature_5', ...])"),
    (lambda: TrainingStatsReader({"feature_columns": FEATURES, "categorical_columns": ["feature_1"]},
                                 {name: "double" for name in FEATURES}),
     "TrainingStatsReader(features=['feature_0', 'feature_1', 'feature_2', 'feature_3', 'feature_4', 'feature_5', "
     "...], categorical_features=['feature_1'])"),
])
def test_objects_print_as_one_short_line_of_what_they_explain(make, expected):
    shown = repr(make())
    assert shown.startswith(expected) and " at 0x" not in shown and len(shown) < 200


@pytest.mark.parametrize("cls", [ShapKernelExplainer, ShapTreeExplainer, InputReductionTextExplainer])
def test_explain_names_data_and_scoring_fn(cls):
    assert list(inspect.signature(cls.explain).parameters)[:3] == ["self", "data", "scoring_fn"]
    assert "scoring_fn" in cls.explain.__doc__ and "returns" in cls.explain.__doc__.lower()


@pytest.mark.parametrize("documented, words", [
    (ExplainConfig, ["input_data_type", "features", "parameters"]),
    (ShapKernelExplainer, ["scoring_fn", "background_data", "explain(data)"]),
    (ShapTreeExplainer, ["\"model\"", "explain(data)"]),
    (InputReductionTextExplainer, ["explain(data, scoring_fn)", "class_labels"]),
    (ShapExplanation.get_creditledger, ["shap.plots.bar", "feature names"]),
    (ProtoDashExplainer.__init__, ["explain_config:", "training_data", "label_column", "explain(data)", "prototypes"]),
])
def test_docstrings_say_what_to_pass_and_what_comes_back(documented, words):
    doc = documented.__doc__ or ""
    assert all(word in doc for word in words), doc


def test_explain_takes_the_scoring_function_by_position_too():
    calls = []

    class Recording(BaseExplainer):
        def explain_data(self, **kwargs):
            calls.append(kwargs)

    Recording("cfg").explain("frame", len)
    Recording("cfg").explain(data="frame")
    assert calls == [{"data": "frame", "scoring_fn": len}, {"data": "frame"}]
    with pytest.raises(TypeError, match="multiple values for argument 'scoring_fn'"):
        Recording("cfg").explain("frame", len, scoring_fn=len)
