"""Whole batches with the real prototype selection: every prototype is a training row of the predicted class."""
import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from protodash_helpers import protodash


@pytest.fixture
def credit():
    rng = np.random.RandomState(3)
    frame = pd.DataFrame({"income": rng.normal(50, 15, 200).round(1), "years": rng.randint(0, 30, 200),
                          "region": rng.choice(["north", "south", "east"], 200)})
    frame["outcome"] = np.where(frame["income"] + frame["years"] > 65, "approve", "reject")
    return frame


def config(training, **settings):
    return ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, problem_type=ProblemType.MULTICLASS,
        metric_types=[ExplainabilityMetricType.PROTODASH], parameters=protodash(**settings),
        training_data=training, features=["income", "years", "region"], prediction_column="predicted",
        label_column="outcome")


def training_rows(training, label):
    rows = training[training["outcome"] == label]
    return {(float(r.income), float(r.years), r.region) for r in rows.itertuples()}


def check_entry(entry, training, label, count):
    prototypes = entry["prototypes"]
    assert prototypes["fields"] == ["income", "years", "region", "outcome", "Weights"]
    assert isinstance(prototypes["values"], list)
    values = np.array(prototypes["values"], dtype=object)
    assert 1 <= len(values) <= count
    known = training_rows(training, label)
    for income, years, region, outcome, _ in values:
        assert outcome == label
        assert (income, years, region) in known
    weights = values[:, 4].astype(float)
    assert weights.sum() == pytest.approx(1.0)
    assert np.all(weights[:-1] >= weights[1:])
    feature_weights = entry["feature_weights"]
    assert feature_weights["fields"] == ["income", "years", "region"]
    similarity = np.array(feature_weights["values"])
    assert similarity.shape == (len(values), 3)
    assert np.all((similarity >= 0) & (similarity <= 1))


@pytest.mark.parametrize("count", [1, 3, 6])
def test_row_wise(credit, count):
    rows = credit.sample(4, random_state=0).drop(columns="outcome")
    rows["predicted"] = credit.loc[rows.index, "outcome"]
    result = ProtoDashExplainer(config(credit, prototype_count=count)).explain(rows)
    assert len(result) == 4
    for entry, label in zip(result, rows["predicted"]):
        check_entry(entry, credit, label, count)


def test_an_input_equal_to_a_training_row_is_its_own_prototype(credit):
    row = credit.iloc[[7]].drop(columns="outcome").assign(predicted=credit["outcome"].iloc[7])
    (entry,) = ProtoDashExplainer(config(credit)).explain(row)
    assert entry["prototypes"]["values"][0][:4] == credit.iloc[7].tolist()
    assert entry["feature_weights"]["values"][0] == [1.0, 1.0, 1.0]


def test_per_class(credit):
    rows = credit.iloc[:30].drop(columns="outcome")
    rows["predicted"] = credit["outcome"].iloc[:30]
    result = ProtoDashExplainer(config(credit, explain_row_wise=False, prototype_count=4)).explain(rows)
    labels = list(dict.fromkeys(rows["predicted"]))
    assert len(result) == len(labels) == 2
    for entry, label in zip(result, labels):
        check_entry(entry, credit, label, 4)


def test_spark_frames(spark, credit):
    rows = credit.iloc[:3].drop(columns="outcome").assign(predicted=credit["outcome"].iloc[:3])
    explainer = ProtoDashExplainer(config(spark.createDataFrame(credit), prototype_count=2))
    result = explainer.explain(spark.createDataFrame(rows))
    expected = ProtoDashExplainer(config(credit, prototype_count=2)).explain(rows)
    for ours, theirs in zip(result, expected):
        assert ours["prototypes"]["values"] == theirs["prototypes"]["values"]
