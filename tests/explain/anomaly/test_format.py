"""Attribution format: names, zero attributions left out, missing inputs as NaN, and one-hot folding."""
import math

import numpy as np
import pytest
from anomaly_cases import anomaly_config
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer

NAN = float("nan")


def explainer(features, ohe=None):
    block = {"sigma_yf": 1, "x_scales": [1] * len(features), "one_hot_encoded_columns": ohe}
    return ContrastiveAnomalyExplainer(anomaly_config(block, features=features))


def fmt(e, values, missing=()):
    mask = {name: name in missing for name in e.config.features}
    return e._ContrastiveAnomalyExplainer__format_explanation(np.asarray(values, dtype=float), mask)


def same(got, expected):
    """Equal keys in equal order and equal values, NaN equal to NaN; a marked one-hot column holds the int 1."""
    assert list(got) == list(expected)
    for key, value in expected.items():
        if isinstance(value, float) and math.isnan(value):
            assert math.isnan(got[key])
        else:
            assert got[key] == value
        if type(value) is int:
            assert type(got[key]) is int


@pytest.mark.parametrize("values, missing, expected", [
    ([0.0, -0.0, 0.0], (), {}),
    ([0.5, 0.0, -0.2], (), {"a": 0.5, "c": -0.2}),
    ([0.5, 0.3, 0.0], ("a", "c"), {"a": NAN, "b": 0.3}),
    ([NAN, 0.0, 1.0], (), {"a": NAN, "c": 1.0}),
])
def test_unfolded_rows(values, missing, expected):
    same(fmt(explainer(["a", "b", "c"]), values, missing), expected)


FEATURES = ["age", "color_red", "color_blue", "size"]


@pytest.mark.parametrize("values, missing, ohe, expected", [
    # The largest |attribution| of the colour group is marked; other features keep their values.
    ([0.5, -0.2, 0.7, 0.1], (), ["color_red", "color_blue"], {"color_blue": 1, "age": 0.5, "size": 0.1}),
    # A tie at +m and -m marks both.
    ([0.5, -0.4, 0.4, 0.1], (), ["color_red", "color_blue"], {"color_red": 1, "color_blue": 1, "age": 0.5, "size": 0.1}),
    # A NaN (missing input) is left out of the maximum and never marked.
    ([0.5, 0.3, 0.2, 0.1], ("color_red",), ["color_red", "color_blue"], {"color_blue": 1, "age": 0.5, "size": 0.1}),
    # Non-one-hot features that share the prefix do not join the group, and values of other groups never match.
    ([0.9, 0.5, 0.2, 0.5], (), ["color_blue", "size"], {"color_blue": 1, "size": 1, "age": 0.9, "color_red": 0.5}),
    # A group whose every value is missing is absent.
    ([0.5, 0.3, 0.2, 0.1], ("color_red", "color_blue"), ["color_red", "color_blue"], {"age": 0.5, "size": 0.1}),
    # A one-hot column with a zero attribution is never a key.
    ([0.5, 0.0, 0.0, 0.1], (), ["color_red", "color_blue"], {"age": 0.5, "size": 0.1}),
])
def test_one_hot_folding(values, missing, ohe, expected):
    same(fmt(explainer(FEATURES, ohe), values, missing), expected)


def test_one_hot_columns_group_wherever_they_stand():
    e = explainer(["a_x", "b_y", "a_z"], ["a_x", "b_y", "a_z"])
    same(fmt(e, [0.2, 0.1, -0.6]), {"a_z": 1, "b_y": 1})


@pytest.mark.parametrize("ohe", [None, []])
def test_no_one_hot_columns_no_folding(ohe):
    same(fmt(explainer(FEATURES, ohe), [0.5, -0.2, 0.7, 0.1]),
         {"age": 0.5, "color_red": -0.2, "color_blue": 0.7, "size": 0.1})


@pytest.mark.parametrize("name, prefix", [("color_red", "color"), ("size", "size"), ("_x", ""), ("a_b_c", "a")])
def test_grouping_prefix(name, prefix):
    assert explainer(["a"]).grouping_func(name) == prefix


def test_folding_leaves_its_argument_alone():
    e = explainer(FEATURES, ["color_red", "color_blue"])
    unfolded = {"color_red": -0.2, "color_blue": 0.7}
    e._ContrastiveAnomalyExplainer__format_ohe_explanation(unfolded)
    assert unfolded == {"color_red": -0.2, "color_blue": 0.7}
