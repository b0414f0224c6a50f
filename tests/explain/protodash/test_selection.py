"""One unit through evaluate_protodash with a stub selection: what the selection is given, how its weights become
normalised, ordered prototypes, and how the explanation is formatted."""
import numpy as np
import pandas as pd
import pytest
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from protodash_helpers import protodash, unit

NO_ROWS = [[20.0, 0, 0], [22.0, 1, 0], [25.0, 0, 0], [21.0, 2, 0], [24.0, 1, 0]]  # encoded 'no' training rows


def test_selection_gets_the_encoded_unit_and_same_class_rows(make_config, stub):
    selection = stub(([1.0], [2], None))
    explainer = ProtoDashExplainer(make_config(protodash(prototype_count=3, optimizer="cvxpy")))
    frame = unit(23.0, "c", "no")
    frame["extra"] = "ignored"
    before = frame.copy()
    explainer.evaluate_protodash(frame)
    (call,) = selection.calls
    np.testing.assert_array_equal(call["X"], [[23.0, 1.0, 0.0]])
    np.testing.assert_array_equal(call["Y"], NO_ROWS)
    assert call["X"].dtype == np.float64 and call["Y"].dtype == np.float64
    assert (call["m"], call["optimizer"]) == (3, "cvxpy")
    pd.testing.assert_frame_equal(frame, before)  # the caller's frame is not renamed or filled


def test_numeric_labels_select_rows_by_value(make_config, training, stub):
    numeric = training.assign(label=[7, 7, 3, 3, 3, 7, 7, 3, 3, 3])
    selection = stub(([1.0], [0], None))
    ProtoDashExplainer(make_config(training_data=numeric)).evaluate_protodash(unit(30.0, "b", 3))
    np.testing.assert_array_equal(selection.calls[0]["Y"][:, 0], [25.0, 21.0, 24.0, 65.0, 61.0, 64.0])
    np.testing.assert_array_equal(selection.calls[0]["Y"][:, 2], [3.0] * 6)


@pytest.mark.parametrize("count, weights, positions, expected_order, expected_weights", [
    (2, [0.504, 0.3], [1, 0], [22.0, 20.0], [0.625, 0.375]),
    (2, [0.3, 0.504], [1, 0], [20.0, 22.0], [0.625, 0.375]),
    (5, [0.2, 0.2, 0.6], [3, 0, 4], [24.0, 21.0, 20.0], [0.6, 0.2, 0.2]),  # ties keep the selection order
    (2, [0.004, 0.001], [0, 1], [20.0, 22.0], [0.8, 0.2]),  # all round to 0: the raw weights are normalised
    (1, [0.04, 0.5, 0.46], [0, 1, 2], [22.0, 25.0, 20.0], [0.5, 0.5, 0.0]),  # one place: 0.04 rounds to 0
    # more places than NumPy can round to (10**places is no double): the weights as they are, never NaN
    (309, [0.504, 0.3], [1, 0], [22.0, 20.0], [0.504 / 0.804, 0.3 / 0.804]),
    (10**30, [0.504, 0.3], [1, 0], [22.0, 20.0], [0.504 / 0.804, 0.3 / 0.804]),
    (308, [2.0, 1.0], [1, 0], [22.0, 20.0], [2 / 3, 1 / 3]),  # 2.0 * 10**308 overflows: kept as it is
])
def test_weights_rounded_normalised_and_sorted(make_config, stub, count, weights, positions, expected_order,
                                               expected_weights):
    stub((np.array(weights), np.array(positions), None))
    explainer = ProtoDashExplainer(make_config(protodash(prototype_count=count)))
    result = explainer.evaluate_protodash(unit(23.0, "c", "no"))
    prototypes = result["prototypes"]
    assert prototypes["fields"] == ["age", "city", "label", "Weights"]
    values = np.array(prototypes["values"], dtype=object)
    assert values[:, 0].tolist() == expected_order
    np.testing.assert_allclose(values[:, 3].astype(float), sorted(expected_weights, reverse=True), atol=1e-12)
    assert values[:, 3].astype(float).sum() == pytest.approx(1.0)


def test_feature_weights_and_decoded_prototypes(make_config, stub):
    stub(([0.5, 0.5], [2, 1], None))  # ages 25 and 22, cities b (code 0) and c (code 1)
    result = ProtoDashExplainer(make_config()).evaluate_protodash(unit(25.0, "c", "no"))
    assert result["prototypes"]["values"] == [[25.0, "b", "no", 0.5], [22.0, "c", "no", 0.5]]
    weights = result["feature_weights"]
    assert weights["fields"] == ["age", "city"]
    # age: |25-25|, |25-22| over the prototypes' spread 1.5; city: codes 0 and 1 against 1, spread 0.5.
    np.testing.assert_array_equal(weights["values"], [[1.0, 0.14], [0.14, 1.0]])


@pytest.mark.parametrize("positions, age, expected", [
    ([1], 22.0, [[1.0, 1.0]]),           # one prototype: equal values weigh 1
    ([1], 23.0, [[0.0, 1.0]]),           # ... and different ones practically 0
    ([1, 4], 23.0, [[0.37, 1.0], [0.37, 1.0]]),  # ages 22, 24 around 23; both in city c like the input
])
def test_feature_weights_without_spread(make_config, stub, positions, age, expected):
    stub((np.ones(len(positions)), positions, None))
    result = ProtoDashExplainer(make_config()).evaluate_protodash(unit(age, "c", "no"))
    np.testing.assert_array_equal(result["feature_weights"]["values"], expected)


def test_dataframe_response(make_config, stub):
    stub(([0.3, 0.7], [0, 4], None))
    explainer = ProtoDashExplainer(make_config(protodash(response_type="dataframe")))
    result = explainer.evaluate_protodash(unit(23.0, "c", "no"))
    prototypes, weights = result["prototypes"], result["feature_weights"]
    assert isinstance(prototypes, pd.DataFrame) and isinstance(weights, pd.DataFrame)
    assert list(prototypes.columns) == ["age", "city", "label", "Weights"]
    assert prototypes["city"].tolist() == ["c", "b"] and prototypes.index.tolist() == [1, 0]
    assert list(weights.columns) == ["age", "city"]
    assert weights.to_numpy().min() >= 0 and weights.to_numpy().max() <= 1


def test_a_unit_of_several_rows_is_compared_through_its_first(make_config, stub):
    selection = stub(([1.0], [2], None))  # the training row (25, b)
    frame = pd.DataFrame({"age": [25.0, 21.0], "city": ["b", "d"], "prediction": ["no", "no"]})
    result = ProtoDashExplainer(make_config()).evaluate_protodash(frame)
    assert selection.calls[0]["X"].shape == (2, 3)
    assert result["feature_weights"]["values"] == [[1.0, 1.0]]  # equal to the first row, not the second


def test_rows_missing_a_used_value_are_no_candidates(make_config, training, stub):
    training.loc[1, "city"] = None   # 'no' row aged 22
    training.loc[2, "age"] = np.nan  # 'no' row in city b
    selection = stub(([1.0], [0], None))
    explainer = ProtoDashExplainer(make_config())
    explainer.evaluate_protodash(unit(23.0, "c", "no"))
    np.testing.assert_array_equal(selection.calls[0]["Y"][:, 0], [20.0, 21.0, 24.0])
    # A unit without the city (dropped as missing) keeps the row whose city is missing.
    explainer.evaluate_protodash(unit(23.0, None, "no"))
    np.testing.assert_array_equal(selection.calls[1]["Y"], [[20.0, 0.0], [22.0, 0.0], [21.0, 0.0], [24.0, 0.0]])


@pytest.mark.parametrize("result, error, message", [
    (([1.0], [0]), ValueError, r"not enough values to unpack \(expected 3, got 2\)"),
    (([1.0], [0], None, None), ValueError, r"too many values to unpack \(expected 3\)"),
    (([0.0, 0.0], [0, 1], None), ValueError, "sum to 0.0; they cannot be normalised"),
    (([1.0, 1.0], [0], None), ValueError, "Length of values"),
    (([np.nan, 1.0], [0, 1], None), ValueError, "weights of the selection are not all finite numbers"),
    (([np.inf, 1.0], [0, 1], None), ValueError, "weights of the selection are not all finite numbers"),
])
def test_unusable_selection_results(make_config, stub, result, error, message):
    stub(result)
    with pytest.raises(error, match=message):
        ProtoDashExplainer(make_config()).evaluate_protodash(unit(23.0, "c", "no"))


@pytest.mark.parametrize("frame, error, message", [
    (unit(23.0, "q", "no"), ValueError, "previously unseen"),
    (unit(23.0, "c", "maybe"), ValueError, "previously unseen"),
    (unit(np.nan, None, "no"), Exception, "^input_df after dropping NaN is empty"),
    (unit(23.0, "c", "no").drop(columns="prediction"), KeyError, "label"),
])
def test_unit_failures(make_config, stub, frame, error, message):
    stub(([1.0], [0], None))
    explainer = ProtoDashExplainer(make_config(protodash(explain_row_wise=False)))
    with pytest.raises(error, match=message):
        explainer.evaluate_protodash(frame)


def test_label_named_feature_fails_the_unit(make_config, training, stub):
    stub(([1.0], [0], None))
    numeric = training.assign(label=[0, 0, 0, 0, 0, 1, 1, 1, 1, 1], score=range(10))
    explainer = ProtoDashExplainer(make_config(training_data=numeric, features=["age", "label"]))
    frame = pd.DataFrame({"age": [23.0], "label": [0], "prediction": [0]})
    with pytest.raises(ValueError, match="label column 'label' is also a feature"):
        explainer.evaluate_protodash(frame)
