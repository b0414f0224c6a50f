"""A small mixed training frame (a numeric and a text feature, text labels), configurations over it, and a stub
prototype selection that records what it is given."""
import orvanta.metrics.explainability.explainers.protodash.exemplarpicker as exemplarpicker
import pandas as pd
import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from protodash_helpers import FEATURES, StubSelection


@pytest.fixture
def training():
    """Ten rows; 'no' rows are young, 'yes' rows old. Cities sorted b < c < d, so their codes are 0, 1, 2."""
    return pd.DataFrame({
        "age": [20.0, 22.0, 25.0, 21.0, 24.0, 60.0, 62.0, 65.0, 61.0, 64.0],
        "city": ["b", "c", "b", "d", "c", "d", "d", "c", "b", "d"],
        "label": ["no"] * 5 + ["yes"] * 5,
        "row_id": range(10),
    })


@pytest.fixture
def make_config(training):
    def make(parameters=None, **fields):
        values = dict(input_data_type=InputDataType.STRUCTURED, problem_type=ProblemType.BINARY,
                      metric_types=[ExplainabilityMetricType.PROTODASH], parameters=parameters,
                      training_data=training, features=list(FEATURES), prediction_column="prediction",
                      label_column="label")
        values.update(fields)
        return ExplainConfig(**values)
    return make


@pytest.fixture
def stub(monkeypatch):
    def install(result):
        selection = StubSelection(result)
        monkeypatch.setattr(exemplarpicker, "HeuristicSetSelection", selection)
        return selection
    return install
