"""Encoding, decoding, missing-value replacement and response shaping of the prototype helpers."""
import enum

import numpy as np
import pandas as pd
import pytest
from orvanta.metrics.explainability.explainers.protodash.exemplarmath import (
    ProtodashResponseType,
    get_decoded_df,
    get_encoded_df,
    get_tranformed_df,
    replace_nans,
    transform_protdash_output,
)
from sklearn.exceptions import NotFittedError


def test_response_type_members_and_values():
    assert issubclass(ProtodashResponseType, enum.Enum)
    assert [(m.name, m.value) for m in ProtodashResponseType] == [("DATAFRAME", "dataframe"), ("ARRAY", "array")]
    assert ProtodashResponseType.__doc__ == "Supported explanation types"


@pytest.mark.parametrize("cat_cols", [None, [], ()])
def test_encoding_nothing_leaves_frame_alone(cat_cols):
    df = pd.DataFrame({"city": ["b", "a"]})
    result, mapping = get_encoded_df(cat_cols, df)
    assert result is df and df["city"].tolist() == ["b", "a"]
    assert len(mapping) == 0


def test_encode_transform_decode_round_trip():
    df = pd.DataFrame({"city": ["b", "a", "b"], "age": [1, 2, 3], "label": ["y", "n", "y"]})
    result, mapping = get_encoded_df(["city", "label"], df)
    assert result is df
    assert df["city"].tolist() == [1, 0, 1] and df["label"].tolist() == [1, 0, 1]
    assert list(mapping["city"].classes_) == ["a", "b"]
    assert df["age"].tolist() == [1, 2, 3]

    other = pd.DataFrame({"city": ["a", "a", "b"]})
    assert get_tranformed_df(other, mapping, ["city"]) is other
    assert other["city"].tolist() == [0, 0, 1]

    # Codes come back as floats from the selection; fractions are cut toward zero before decoding.
    codes = pd.DataFrame({"city": [1.0, 0.0, 1.7], "label": [0.0, 1.0, 1.0]})
    assert get_decoded_df(codes, mapping, ["city", "missing_column", "label"]) is codes
    assert codes["city"].tolist() == ["b", "a", "b"]
    assert codes["label"].tolist() == ["n", "y", "y"]


def test_mapping_creates_an_encoder_for_an_unknown_column():
    _, mapping = get_encoded_df(["city"], pd.DataFrame({"city": ["a"]}))
    with pytest.raises(NotFittedError):
        get_tranformed_df(pd.DataFrame({"town": ["a"]}), mapping, ["town"])
    assert "town" in mapping


@pytest.mark.parametrize("function, cat_cols, error", [
    (get_tranformed_df, ("city",), TypeError),
    (get_tranformed_df, pd.Index(["city"]), TypeError),
    (get_decoded_df, ("city",), TypeError),
    (get_decoded_df, None, TypeError),
    (get_tranformed_df, ["nowhere"], KeyError),
])
def test_column_list_checks(function, cat_cols, error):
    df = pd.DataFrame({"city": [0, 1]})
    _, mapping = get_encoded_df(["city"], pd.DataFrame({"city": ["a", "b"]}))
    before = df.copy()
    with pytest.raises(error):
        function(df, mapping, cat_cols)
    pd.testing.assert_frame_equal(df, before)


def test_transform_with_unseen_value_fails_and_none_list_is_a_no_op():
    _, mapping = get_encoded_df(["city"], pd.DataFrame({"city": ["a", "b"]}))
    with pytest.raises(ValueError, match="previously unseen"):
        get_tranformed_df(pd.DataFrame({"city": ["z"]}), mapping, ["city"])
    df = pd.DataFrame({"city": ["z"]})
    assert get_tranformed_df(df, mapping, None) is df and df["city"].tolist() == ["z"]


@pytest.mark.parametrize("column, categorical, feature, expected", [
    (["x", None, "y", "x"], True, True, ["x", "x", "y", "x"]),
    (["b", "a", None], True, False, ["b", "a", "a"]),           # tie: first in sort order
    ([None, "b", None, "b"], True, False, ["b", "b", "b", "b"]),  # every missing cell filled
    ([1.0, np.nan, 3.0], False, True, [1.0, 2.0, 3.0]),          # mean of present values
    ([1.0, np.nan, 3.0], False, False, [1.0, np.nan, 3.0]),      # in neither collection
    ([2.0, np.nan, 2.0, 5.0], True, True, [2.0, 2.0, 2.0, 5.0]),  # categorical wins over feature
    ([np.nan, np.nan], False, True, [np.nan, np.nan]),           # nothing to take a value from
    ([None, None], True, False, [None, None]),
])
def test_replace_nans(column, categorical, feature, expected):
    df = pd.DataFrame({"col": column, "other": [1.0] * len(column)})
    result = replace_nans(df, ["col"] if feature else [], ["col"] if categorical else [])
    assert result is df
    actual = df["col"].tolist()
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert (pd.isna(got) and pd.isna(want)) or got == want


def test_replace_nans_without_missing_values_ignores_the_collections():
    df = pd.DataFrame({"col": [1.0, 2.0]})
    assert replace_nans(df, None, None) is df
    df.loc[0, "col"] = np.nan
    with pytest.raises(TypeError):
        replace_nans(df, None, None)


@pytest.mark.parametrize("response_type", [None, "array", "DATAFRAME", ProtodashResponseType.DATAFRAME, "other"])
def test_array_form(response_type):
    df = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})
    form = transform_protdash_output(df, response_type)
    assert list(form) == ["fields", "values"]
    assert form["fields"] == ["a", "b"]
    assert isinstance(form["values"], np.ndarray) and form["values"].shape == (2, 2)
    assert form["values"][1].tolist() == [2.0, "y"]


def test_dataframe_form_and_empty_frame():
    df = pd.DataFrame({"a": [1.0]})
    assert transform_protdash_output(df, "dataframe") is df
    assert transform_protdash_output(pd.DataFrame(columns=["a", "b"]))["values"].shape == (0, 2)
