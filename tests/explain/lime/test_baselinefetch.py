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


BOOLEAN = {"feature_columns": ["flag"], "categorical_columns": ["flag"]}


@pytest.mark.parametrize("document, schema, error, message", [
    ([{"feature_columns": []}], SCHEMA, TypeError,
     "TrainingStatsReader: training_stats must be a dictionary (the training-statistics document as read from JSON), "
     "got list"),
    (None, SCHEMA, TypeError, "training_stats must be a dictionary (the training-statistics document as read from "
                              "JSON), got NoneType"),
    ({}, ["flag"], TypeError,
     "TrainingStatsReader: features_schema must be a dictionary from feature name to its type name, or None, got list"),
    ({"class_labels": "yes"}, SCHEMA, ValueError,
     "TrainingStatsReader: the training statistics' \"class_labels\" must be a list, got str"),
    ({"feature_columns": "flag", "categorical_columns": ["flag"]}, SCHEMA, ValueError,
     "the training statistics' \"feature_columns\" must be a list of feature names, got str"),
    (dict(BOOLEAN, base_values="True"), SCHEMA, ValueError, "the training statistics' \"base_values\" must be an "
                                                            "object keyed by column index or a list by position, got str"),
    (dict(BOOLEAN, categorical_counts={"0": ["True", "False"]}), SCHEMA, ValueError,
     "TrainingStatsReader: the \"categorical_counts\" of boolean column 'flag' must map each category to its count, "
     "got list"),
    (dict(BOOLEAN, categorical_columns_encoding_mapping={"0": 1}), SCHEMA, ValueError,
     "the \"categorical_columns_encoding_mapping\" of boolean column 'flag' must be the list of its categories, got int"),
])
def test_a_document_of_the_wrong_form_is_named(document, schema, error, message):
    with pytest.raises(error) as raised:
        TrainingStatsReader(document, schema)
    assert message in str(raised.value)


def test_entries_no_step_reads_pass_as_before():
    # Without categorical columns to type, the per-column entries are only re-keyed, whatever their form.
    stats = TrainingStatsReader({"feature_columns": "flag", "base_values": "x"}, SCHEMA).training_stats
    assert stats == {"feature_columns": "flag", "base_values": "x"}
