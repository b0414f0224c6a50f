"""Greedy feature removal over a logistic model of numeric rows."""
import random

import numpy as np
import pandas as pd
import pytest
from quorseti.algorithms.input_reduction.featureshrinker import IRExplainer_bb


class Logistic:
    """p(1) = sigmoid(x . weights + bias), a missing value read as 0; keeps every frame it scores."""

    def __init__(self, weights, bias=-0.5):
        self.weights, self.bias, self.frames = np.asarray(weights, float), bias, []

    def __call__(self, frame):
        self.frames.append(frame.copy())
        p = 1 / (1 + np.exp(-(np.nan_to_num(frame.to_numpy(dtype=float)) @ self.weights + self.bias)))
        probs = np.column_stack([1 - p, p])
        return probs, probs.argmax(axis=1)


def row(*values, columns="abc"):
    return pd.DataFrame([list(values)], columns=list(columns[:len(values)]))


@pytest.mark.parametrize("weights, values, reduced, ranked", [
    # c (negative weight) goes first, then b; removing a would change the class, so a stays.
    ([2.0, 1.0, -1.0], (1.0, 1.0, 0.5), [1.0, 0.0, 0.0], [0, 1, 2]),
    # b is 0: never a candidate and never ranked.
    ([2.0, 1.0, -1.0], (1.0, 0.0, 0.5), [1.0, 0.0, 0.0], [0, 2]),
])
def test_reductions(weights, values, reduced, ranked, capsys):
    model = Logistic(weights)
    z, order = IRExplainer_bb(model, [0, 1]).explain_instance(row(*values))
    assert z.to_numpy().tolist() == [reduced] and order == ranked
    assert list(z.columns) == ["a", "b", "c"]
    assert model.frames[1].to_numpy().tolist() == [
        [0.0 if i == k else v for i, v in enumerate(values)] for k in np.flatnonzero(values)]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"There are a total of {np.count_nonzero(values)} features"
    assert out[-1] == "Removing feature 0"


def test_values_that_cancel_do_not_end_the_removal():
    # The class never changes: every present feature is removed, the last removed first.
    model = Logistic([0.0, 0.0, 0.0], bias=1.0)
    z, order = IRExplainer_bb(model, [0, 1]).explain_instance(row(1.0, -1.0, 2.0))
    assert z.to_numpy().tolist() == [[0.0, 0.0, 0.0]] and sorted(order) == [0, 1, 2]
    assert len(model.frames) == 4


def test_first_removal_changing_the_class_keeps_the_row():
    model = Logistic([1.0, 1.0], bias=-1.5)
    given = row(1.0, 1.0)
    z, order = IRExplainer_bb(model, [0, 1]).explain_instance(given)
    pd.testing.assert_frame_equal(z, given)
    assert sorted(order) == [0, 1] and len(model.frames) == 2


def test_a_row_without_present_features_is_its_own_reduction():
    model = Logistic([1.0, 1.0])
    given = row(0, 0)
    z, order = IRExplainer_bb(model, [0, 1]).explain_instance(given)
    pd.testing.assert_frame_equal(z, given)
    assert z is not given and order == [] and model.frames == []


def test_missing_values_count_as_present():
    model = Logistic([0.0, 0.0], bias=1.0)
    z, order = IRExplainer_bb(model, [0, 1]).explain_instance(row(np.nan, 1.0))
    assert z.to_numpy().tolist() == [[0.0, 0.0]] and sorted(order) == [0, 1]


@pytest.mark.parametrize("value", [[1.0, 2.0], pd.DataFrame({"a": [1.0, 2.0]}), pd.DataFrame({"a": []})])
def test_input_must_be_a_one_row_frame(value):
    with pytest.raises(TypeError, match="one row"):
        IRExplainer_bb(Logistic([1.0]), [0, 1]).explain_instance(value)


def test_generators_continue_as_if_the_call_had_not_run():
    random.seed(3)
    np.random.seed(3)
    expected = (random.random(), np.random.random())
    random.seed(3)
    np.random.seed(3)
    IRExplainer_bb(Logistic([2.0, 1.0, -1.0]), [0, 1]).explain_instance(row(1.0, 1.0, 0.5))
    assert (random.random(), np.random.random()) == expected


@pytest.mark.parametrize("answer, message", [
    (lambda frame: (np.ones((1, 2)), None), r"one row of class probabilities per row \(2 rows\)"),  # rows missing
    (lambda frame: (np.ones(len(frame)), None), r"per row \(2 rows\); got shape \(2,\)"),  # not a matrix
    (lambda frame: (np.ones((len(frame), 2)), None, None), "too many values to unpack"),  # not a pair
])
def test_malformed_model_answers(answer, message):
    def model(frame):
        return (np.array([[0.2, 0.8]]), [1]) if len(frame) == 1 else answer(frame)

    with pytest.raises(ValueError, match=message):
        IRExplainer_bb(model, [0, 1]).explain_instance(row(1.0, 1.0))
