import copy

import pytest
from orvanta.metrics.explainability.util.baselinefetch import TrainingStatsReader


@pytest.fixture
def document():
    return {
        "feature_columns": ["flag", "size", "ratio", "name", "other"],
        "categorical_columns": ["flag", "size", "ratio", "name", "other"],
        "categorical_counts": {"0": {"True": 3, "False": 2, "yes": 1}, "1": {"1": 4, "2": 5},
                               "2": {"1": 1, "2.5": 2}, "3": {"5": 7}, "4": {"1": 1, "n/a": 2}},
        "categorical_columns_encoding_mapping": {"0": ["False", "True"], "3": ["5"]},
        "base_values": {"0": "True", "1": "2", "3": "5"},
        "d_means": {"1": [1.0], "x": [2.0]},
        "class_labels": [" no", "yes ", 1],
    }


SCHEMA = {"flag": "boolean", "size": "integer", "ratio": "double", "name": "string", "other": "long"}


def test_reader_types_the_document(document):
    original = copy.deepcopy(document)
    reader = TrainingStatsReader(document, SCHEMA)
    stats = reader.training_stats
    assert reader.features == document["feature_columns"] and reader.features_schema is SCHEMA
    assert stats["d_means"] == {1: [1.0], "x": [2.0]}
    counts = stats["categorical_counts"]
    assert counts[0] == {True: 3, False: 1}  # the later key's count wins for "yes" -> False
    assert counts[1] == {1: 4, 2: 5}
    assert counts[2] == {1.0: 1, 2.5: 2}
    assert counts[3] == {"5": 7}             # text column untouched
    assert counts[4] == {"1": 1, "n/a": 2}   # keys that are no numbers stay
    assert stats["categorical_columns_encoding_mapping"][0] == [False, True]
    assert stats["base_values"] == {0: True, 1: "2", 3: "5"}
    # Numeric labels are kept, as text.
    assert stats["class_labels"] == ["no", "yes", "1"]
    assert document == original


def test_empty_schema_only_converts_keys(document):
    stats = TrainingStatsReader(document, {}).training_stats
    assert stats["categorical_counts"][0] == {"True": 3, "False": 2, "yes": 1}
    assert stats["feature_columns"] == document["feature_columns"]


def test_list_base_values_of_the_caller_stay_unchanged(document):
    document["base_values"] = ["True", "2", "x", "5", "1"]
    stats = TrainingStatsReader(document, SCHEMA).training_stats
    assert stats["base_values"][0] is True
    assert document["base_values"][0] == "True"


def test_missing_numeric_counts_get_an_explicit_empty_entry(document):
    del document["categorical_counts"]["1"]
    assert TrainingStatsReader(document, SCHEMA).training_stats["categorical_counts"][1] is None


def test_categorical_column_outside_the_features_is_reported(document):
    document["categorical_columns"] = ["ghost"]
    with pytest.raises(ValueError, match="ghost"):
        TrainingStatsReader(document, {"ghost": "integer"})
