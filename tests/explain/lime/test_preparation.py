"""Input preparation and the scoring adapter, through the explainer's private steps."""
import json

import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.constants import ProblemType
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from tabular_cases import FEATURES, classifier, make_config, scored_rows, training_stats


def prepared(config, frame, scoring_fn=None):
    explainer = LimeTabularExplainer(config)
    explainer.initialize()
    explainer.scoring_fn = scoring_fn
    return explainer, explainer._LimeTabularExplainer__prepare_data(data=frame)


def counted_stats():
    stats = training_stats()
    stats["categorical_counts"][2] = {"a": 5, "b": 2, "c": 2}
    return stats


def test_prepared_frame_columns_order_and_position_codes():
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"], [30.0, 40.0, "b"]])
    frame.insert(0, "extra", 1)
    frame["id"] = [7, 8, 9]
    original = frame.copy()
    _, result = prepared(make_config(meta_fields=["id"]), frame)
    assert list(result.columns) == FEATURES + ["prediction", "probability", "id"]
    # Codes follow the category list b, a, c, as lime's category names do.
    assert result["city"].tolist() == [1, 2, 0]
    pd.testing.assert_frame_equal(frame, original)


def test_probability_text_is_parsed_as_json():
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame["probability"] = [json.dumps(p) for p in frame["probability"]]
    _, result = prepared(make_config(), frame)
    assert all(isinstance(p, list) and len(p) == 2 for p in result["probability"])


@pytest.mark.parametrize("cells, error, message", [
    # json.loads alone said "Extra data: line 1 column 4 (char 3)".
    (["[0.3, 0.7]", "0.3,0.7"], ValueError,
     "The probability column 'probability' must hold the class probabilities of each row as a list, or as its JSON "
     "text such as '[0.3, 0.7]'; row 8 holds '0.3,0.7', which is no JSON (Extra data: line 1 column 4 (char 3))."),
    (["[0.3, 0.7]", [0.6, 0.4]], TypeError,
     "The probability column 'probability' holds JSON text in its first row, so every row must: row 8 holds "
     "[0.6, 0.4], a list.")])
def test_probability_text_that_is_no_json_names_column_and_row(cells, error, message):
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.index = [7, 8]
    frame["probability"] = cells
    with pytest.raises(error) as caught:
        prepared(make_config(), frame)
    assert str(caught.value) == message


def test_unseen_category_without_callback_takes_least_frequent():
    config = make_config(stats=counted_stats())
    before = json.dumps(config.training_stats, sort_keys=True)
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.loc[1, "city"] = "d"
    explainer, result = prepared(config, frame)
    assert result["city"].tolist() == [1, 0]  # d became b (count 2, first of the tie), coded by position
    assert explainer.force_perturb is False
    assert json.dumps(config.training_stats, sort_keys=True) == before


def test_unseen_category_with_callback_is_kept_on_a_copy():
    config = make_config(stats=counted_stats())
    before = json.dumps(config.training_stats, sort_keys=True)
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.loc[1, "city"] = "d"
    explainer, result = prepared(config, frame, scoring_fn=classifier)
    assert result["city"].tolist() == [1, 3]
    assert explainer.force_perturb is True
    assert explainer.categorical_counts[2]["d"] == 1
    assert explainer.cat_cols_encoding_map[2] == ["b", "a", "c", "d"]
    assert json.dumps(config.training_stats, sort_keys=True) == before
    # The next batch of the same configuration starts from the caller's statistics again.
    explainer.initialize()
    assert explainer.cat_cols_encoding_map[2] == ["b", "a", "c"] and explainer.force_perturb is False


@pytest.mark.parametrize("categories", [["b", "a", "c"], [np.str_("b"), np.str_("a"), np.str_("c")]])
def test_each_batch_works_on_its_own_copy_of_the_category_statistics(categories):
    stats = counted_stats()
    stats["categorical_columns_encoding_mapping"][2] = list(categories)
    stats["categorical_counts"][2] = dict(zip(categories, [2, 5, 2]))
    config = make_config(stats=stats)
    before = json.dumps(config.training_stats, sort_keys=True)
    explainer = LimeTabularExplainer(config)
    explainer.initialize()
    for copied, original in ((explainer.cat_cols_encoding_map, stats["categorical_columns_encoding_mapping"]),
                             (explainer.categorical_counts, stats["categorical_counts"])):
        assert copied == original and copied is not original and copied[2] is not original[2]
        assert [type(value) for value in copied[2]] == [type(value) for value in original[2]]
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "d"]])
    explainer.explain(frame, scoring_fn=classifier)
    assert explainer.cat_cols_encoding_map[2][-1] == "d"
    assert json.dumps(config.training_stats, sort_keys=True) == before


def test_the_copy_of_the_statistics_shares_what_the_original_shares():
    stats = counted_stats()
    categories = ["b", "a", "c"]
    stats["categorical_columns_encoding_mapping"] = {2: categories, 1: categories, 0: [categories, 1.5, None]}
    explainer = LimeTabularExplainer(make_config(stats=stats))
    explainer.initialize()
    copied = explainer.cat_cols_encoding_map
    assert copied == stats["categorical_columns_encoding_mapping"] and list(copied) == [2, 1, 0]
    assert copied[2] is copied[1] is copied[0][0] and copied[2] is not categories


def test_missing_numeric_cell_takes_the_training_maximum():
    stats = training_stats()
    stats["maxs"][0] = 90.0
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.loc[0, "age"] = np.nan
    _, result = prepared(make_config(stats=stats), frame)
    assert result["age"].tolist() == [90.0, 22.0]


@pytest.mark.parametrize("problem_type", [ProblemType.BINARY, ProblemType.REGRESSION])
def test_empty_frame_prepares_to_an_empty_frame(problem_type):
    frame = scored_rows(classifier, [[60.0, 20.0, "a"]]).iloc[:0]
    _, result = prepared(make_config(problem_type), frame)
    assert len(result) == 0


def test_category_outside_the_list_is_a_value_error():
    stats = training_stats()
    stats["categorical_counts"][2]["z"] = 1  # counted, but not in the category list
    frame = scored_rows(classifier, [[60.0, 20.0, "z"]])
    with pytest.raises(ValueError, match="'z'"):
        prepared(make_config(stats=stats), frame)


def test_meta_values():
    explainer = LimeTabularExplainer(make_config(meta_fields=["id", "ts"]))
    meta = explainer._LimeTabularExplainer__get_meta_values(data_row={"id": 7, "ts": "x", "age": 1})
    assert meta.to_dict(orient="list") == {"id": [7], "ts": ["x"]}
    assert LimeTabularExplainer(make_config())._LimeTabularExplainer__get_meta_values({"id": 7}) is None


# --- scoring adapter -------------------------------------------------------------------------------------------

@pytest.fixture
def regression_adapter():
    def build(lime, scoring_fn=None):
        config = make_config(ProblemType.REGRESSION, lime=lime)
        explainer, _ = prepared(config, scored_rows(classifier, [[60.0, 20.0, "a"]]), scoring_fn)
        explainer.meta_values, explainer.row_pred, explainer.row_prob = None, 9.0, None
        return explainer, config
    return build


SAMPLES = np.array([[60.0, 20.0, 1.0], [50.0, 30.0, 0.0], [40.0, 40.0, 2.0]])


def test_scored_perturbations_are_used_without_calling_and_stay_unchanged(regression_adapter):
    calls = []
    explainer, config = regression_adapter({"scored_perturbations": {"predictions": [1.0, 2.0, 3.0]}},
                                            lambda *a: calls.append(a))
    result = explainer._LimeTabularExplainer__scoring_fn(SAMPLES)
    assert result.tolist() == [9.0, 2.0, 3.0] and calls == []
    assert config.parameters["lime"]["scored_perturbations"]["predictions"] == [1.0, 2.0, 3.0]
    assert (explainer.possible_predictions, explainer.label_map) == ([], {})


@pytest.mark.parametrize("lime", [{"scored_perturbations": {"predictions": [1.0, 2.0, 3.0]}, "force_perturb": True},
                                  {"scored_perturbations": {}}])
def test_callback_used_when_forced_or_no_scores(regression_adapter, lime):
    frames = []

    def model(frame):
        frames.append(frame)
        return [5.0, 6.0, 7.0], None

    explainer, _ = regression_adapter(lime, model)
    assert explainer._LimeTabularExplainer__scoring_fn(data=SAMPLES).tolist() == [9.0, 6.0, 7.0]
    assert frames[0]["city"].tolist() == ["a", "b", "c"]  # codes decoded by list position


def test_callback_receives_meta_frame(regression_adapter):
    seen = []
    explainer, _ = regression_adapter({}, lambda frame, meta: (seen.append((len(frame), meta)) or [0.0] * 3, None))
    explainer.meta_values = pd.DataFrame([[7]], columns=["id"])
    explainer._LimeTabularExplainer__scoring_fn(SAMPLES)
    assert seen[0][0] == 3 and seen[0][1] is explainer.meta_values


def test_classification_bookkeeping():
    explainer, _ = prepared(make_config(), scored_rows(classifier, [[60.0, 20.0, "a"]]),
                            lambda frame: (None, [[0.9, 0.1], [0.6, 0.4], [0.5, 0.5]]))
    explainer.meta_values, explainer.row_pred, explainer.row_prob = None, None, [0.3, 0.7]
    result = explainer._LimeTabularExplainer__scoring_fn(SAMPLES)
    assert result.tolist() == [[0.3, 0.7], [0.6, 0.4], [0.5, 0.5]]
    assert list(explainer.possible_predictions) == [0, 1]
    assert explainer.label_map == {1: 1, 0: 0}


@pytest.mark.parametrize("problem_type", [ProblemType.BINARY, ProblemType.MULTICLASS])
@pytest.mark.parametrize("predictions, probabilities", [
    (None, [[0.9, 0.1], [0.6, 0.4], [0.5, 0.5]]),
    ([1, 1, 1], [[0.2, 0.8], [0.3, 0.7], [0.4, 0.6]]),  # one label: a binary model still offers both
    (np.array([7, -2, 7]), np.array([[0.2, 0.8], [0.9, 0.1], [0.5, 0.5]])),
    ([0, 1, 2], np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]])),  # probabilities as integers
    (np.array([0, 1, 0], dtype="int32"), np.asfortranarray([[0.7, 0.3], [0.1, 0.9], [0.6, 0.4]])),
    (None, [[np.nan, 0.1], [0.6, 0.4], [0.5, 0.5]]),
])
def test_adapter_bookkeeping_is_that_of_its_steps(problem_type, predictions, probabilities):
    """Whatever form the model answers in, the adapter records what its private steps record."""
    config = make_config(problem_type)
    explainer, _ = prepared(config, scored_rows(classifier, [[60.0, 20.0, "a"]]),
                            lambda frame: (None if predictions is None else predictions, probabilities))
    explainer.meta_values, explainer.row_pred, explainer.row_prob = None, None, None
    explainer.label_map = {5: 0}  # an earlier row's entry stays
    reference = LimeTabularExplainer(config)
    reference.initialize()
    reference.label_map = {5: 0}
    matrix = np.array(probabilities)
    if np.isnan(matrix).any():
        with pytest.raises(ValueError, match="NaN or infinite"):
            explainer._LimeTabularExplainer__scoring_fn(SAMPLES)
        assert explainer.label_map == {5: 0} and list(explainer.possible_predictions) == []
        return
    result = explainer._LimeTabularExplainer__scoring_fn(SAMPLES)
    labels = matrix.argmax(axis=1) if predictions is None else np.array(predictions)
    reference._LimeTabularExplainer__set_possible_predictions(labels)
    reference._LimeTabularExplainer__set_label_map(labels, matrix)
    assert np.array_equal(result, matrix)
    assert type(explainer.possible_predictions) is type(reference.possible_predictions)
    assert list(explainer.possible_predictions) == list(reference.possible_predictions)
    assert explainer.label_map == reference.label_map


@pytest.mark.parametrize("problem_type, predictions, expected", [
    (ProblemType.BINARY, ["no", "yes", "no", None], ["no", "yes"]),
    (ProblemType.BINARY, ["yes", "yes"], ["no", "yes"]),
    (ProblemType.MULTICLASS, ["yes", "yes"], ["yes"])])
def test_possible_predictions(problem_type, predictions, expected):
    explainer = LimeTabularExplainer(make_config(problem_type))
    explainer.initialize()
    explainer._LimeTabularExplainer__set_possible_predictions(np.array(predictions, dtype=object))
    assert list(explainer.possible_predictions) == expected


@pytest.mark.parametrize("predictions, expected", [
    (np.array([2, 0, 2, 1, 0]), [0, 1, 2]),
    # 64-bit labels, close together (marked in one pass) or far apart (sorted), negative ones and the extremes.
    (np.array([7, -3, 7, 5, -3], dtype=np.int64), [-3, 5, 7]),
    (np.array([10**12, -(10**12), 3, 10**12], dtype=np.int64), [-(10**12), 3, 10**12]),
    (np.array([2**63 - 1, -(2**63), 0, -(2**63)], dtype=np.int64), [-(2**63), 0, 2**63 - 1]),
    (np.arange(5000, dtype=np.int64)[::-2], list(range(1, 5000, 2))),  # a strided view, every value once
    (np.array([4, 1, 4], dtype=np.int32), [1, 4]),
    (np.array([[3], [1], [3]], dtype=np.uint8), [1, 3]),  # a column of labels counts as its values
    (np.array([True, False, True]), [False, True]),
    (np.array([2.5, 0.5, 2.5]), [0.5, 2.5]),
])
def test_possible_predictions_of_numeric_labels_are_sorted_and_distinct(predictions, expected):
    explainer = LimeTabularExplainer(make_config(ProblemType.MULTICLASS))
    explainer.initialize()
    explainer._LimeTabularExplainer__set_possible_predictions(predictions)
    assert list(explainer.possible_predictions) == expected
    assert explainer.possible_predictions.dtype == predictions.dtype


@pytest.mark.parametrize("predictions, probabilities, expected", [
    (["yes", "no"], np.array([[0.2, 0.8], [0.5, 0.5]]), {"yes": 1}),
    (["yes", "no", "no"], np.array([[0.2, 0.8], [0.5, 0.5]]), {}),
    (["yes", "no", "no"], [[0.2, 0.8], None, [0.7, 0.3, 0.0]], {"yes": 1, "no": 0}),
    (["a", "a"], np.array([[0.9, 0.1], [0.2, 0.8]]), {"a": 1}),  # the latest unique maximum wins
    ([0, 0, 1], np.array([[0.9, 0.1], [0.2, 0.8], [0.5, 0.5]]), {0: 1}),  # integer labels, tied last sample
    ([1000, 5, -3, 1000], np.array([[0.9, 0.1], [0.5, 0.5], [0.3, 0.7], [0.6, 0.4]]), {1000: 0, -3: 1}),
])
def test_label_map(predictions, probabilities, expected):
    explainer = LimeTabularExplainer(make_config())
    explainer.label_map = {}
    explainer._LimeTabularExplainer__set_label_map(np.array(predictions), probabilities)
    assert explainer.label_map == expected


def test_convert_data_decodes_and_types_columns():
    config = make_config(features_schema={"age": "BIGINT", "income": "DOUBLE"})
    explainer, _ = prepared(config, scored_rows(classifier, [[60.0, 20.0, "a"]]))
    frame = explainer._LimeTabularExplainer__convert_data(np.array([[3.7, 3.7, 1.0]]))
    assert frame.to_dict(orient="records") == [{"age": 3, "income": 3.7, "city": "a"}]
    records = explainer._LimeTabularExplainer__convert_data(
        [{"city": 2, "extra": 1, "income": 5.0, "age": 4}])
    assert list(records.columns) == FEATURES and records["city"].tolist() == ["c"]


@pytest.mark.parametrize("codes, expected", [
    ([1.0, 1.7, 2.99, -0.5, 0.0], ["a", "a", "c", "b", "b"]),  # lime's doubles are cut toward zero
    ([], []),
    ([np.nan], None), ([3.0], None), ([-1.0], None), ([1.0, np.inf], None), ([2.0, 1e300], None),
])
@pytest.mark.parametrize("layout", ["rows", "columns", "strided"])
def test_convert_data_category_codes_from_samples(codes, expected, layout):
    explainer, _ = prepared(make_config(), scored_rows(classifier, [[60.0, 20.0, "a"]]))
    samples = np.column_stack([np.arange(len(codes), dtype=float)] * 2 + [codes])
    if layout == "columns":
        samples = np.asfortranarray(samples)
    elif layout == "strided":  # every other row of a larger matrix
        samples = np.repeat(samples, 2, axis=0)[::2]
    if expected is None:
        with np.errstate(invalid="ignore"), pytest.raises(ValueError, match="previously unseen labels"):
            explainer._LimeTabularExplainer__convert_data(samples)
        return
    frame = explainer._LimeTabularExplainer__convert_data(samples)
    assert frame["city"].tolist() == expected and frame["city"].dtype == object
    # The same frame as decoding the codes after a cast to integers.
    as_integers = explainer._LimeTabularExplainer__convert_data(samples.astype("int64"))
    pd.testing.assert_frame_equal(frame, as_integers.astype({"age": float, "income": float}))


def numeric_city_stats():
    stats = training_stats()
    stats["categorical_counts"][2] = {30: 5, 10: 2, 20: 2}
    stats["categorical_columns_encoding_mapping"][2] = [30, 10, 20]
    return stats


@pytest.mark.parametrize("schema, stats, classes", [
    ({"age": "double"}, None, ["b", "a", "c"]),
    ({"age": "SmallInt", "income": "Long"}, None, ["b", "a", "c"]),
    ({}, numeric_city_stats(), [30, 10, 20]),  # numeric categories keep their type
])
@pytest.mark.parametrize("layout", ["rows", "columns", "strided", "integers", "objects"])
def test_converted_frame_is_the_plain_pandas_frame(schema, stats, classes, layout):
    """The frame the callback gets is the frame pandas builds from the samples, decoded and cast, whatever the
    samples' layout: the same columns, dtypes, values, column index and row index."""
    row = [[60.0, 20.0, classes[1]]]
    frame = pd.DataFrame(row, columns=FEATURES).assign(prediction="yes", probability=[[0.3, 0.7]])
    explainer, _ = prepared(make_config(features_schema=schema, stats=stats), frame)
    samples = np.column_stack([np.linspace(-2.5, 7.5, 9), np.linspace(100.9, 3.1, 9), np.arange(9) % 3])
    samples = {"rows": samples, "columns": np.asfortranarray(samples),
               "strided": np.repeat(samples, 2, axis=0)[::2], "integers": samples.astype("int64"),
               "objects": samples.astype(object)}[layout]
    expected = pd.DataFrame(samples, columns=FEATURES)
    expected["city"] = np.array(classes, dtype=object if isinstance(classes[0], str) else None).take(
        np.asarray(samples[:, 2], dtype=float).astype("int64"))
    for name in ("age", "income"):
        if any(word in schema.get(name, "").lower() for word in ("int", "long")):
            expected[name] = expected[name].astype("int64")
    got = explainer._LimeTabularExplainer__convert_data(samples)
    pd.testing.assert_frame_equal(got, expected, check_index_type=True, check_column_type=True)
    assert got["city"].tolist() == expected["city"].tolist()


def test_converted_frames_share_nothing_a_callback_can_change():
    explainer, _ = prepared(make_config(), scored_rows(classifier, [[60.0, 20.0, "a"]]))
    samples = np.array([[1.0, 2.0, 0.0], [3.0, 4.0, 2.0]])
    first = explainer._LimeTabularExplainer__convert_data(samples)
    first.columns.name = "named by the callback"
    first.iloc[0, 0] = -1.0
    second = explainer._LimeTabularExplainer__convert_data(samples)
    assert second.columns.name is None and second.iloc[0, 0] == 1.0 and samples[0, 0] == 1.0


def test_unrecorded_prediction_leaves_the_model_score(regression_adapter):
    explainer, _ = regression_adapter({}, lambda frame: ([5.0, 6.0, 7.0], None))
    explainer.row_pred = None  # no prediction column: sample 0 keeps what the model said
    assert explainer._LimeTabularExplainer__scoring_fn(SAMPLES).tolist() == [5.0, 6.0, 7.0]


@pytest.mark.parametrize("column", [None, ""])
def test_classification_without_probability_column_fails_the_batch(column):
    # No row of such a batch could be explained: the configuration error ends the batch instead of every row
    # becoming an error entry (a KeyError, as selecting no column gives, in words: not "KeyError: None").
    frame = scored_rows(classifier, [[60.0, 20.0, "a"]])
    with pytest.raises(KeyError) as raised:
        LimeTabularExplainer(make_config(probability_column=column)).explain(frame, scoring_fn=classifier)
    assert raised.value.args[0] == (
        f"The configuration names no probability column ('probability_column' is {column!r}), which LIME needs to "
        "explain a classification model's rows; the data to explain has ['age', 'income', 'city', 'prediction', "
        "'probability'].")
    empty = LimeTabularExplainer(make_config(probability_column=column)).explain(frame.iloc[:0], scoring_fn=classifier)
    assert empty["local_explanations"] == []


@pytest.mark.parametrize("fields, dropped, message", [
    ({}, ["income"], "feature column ['income']; it has ['age', 'city', 'prediction', 'probability']."),
    ({}, ["age", "city"], "feature columns ['age', 'city']; it has ['income', 'prediction', 'probability']."),
    ({}, ["prediction"], "prediction column ['prediction']; it has ['age', 'income', 'city', 'probability']."),
    ({}, ["probability"], "probability column ['probability']; it has ['age', 'income', 'city', 'prediction']."),
    ({"meta_fields": ["region"]}, [], "meta column ['region']; it has ['age', 'income', 'city', 'prediction', "
                                      "'probability']."),
])
def test_a_missing_column_is_named_with_the_columns_there_are(fields, dropped, message):
    # LimeTabularExplainer.explain called directly: the KeyError of selecting the column, in the configuration's
    # words (not pandas' "['income'] not in index"), before any row is scored.
    calls = []
    frame = scored_rows(classifier, [[60.0, 20.0, "a"]]).drop(columns=dropped)
    with pytest.raises(KeyError) as raised:
        LimeTabularExplainer(make_config(**fields)).explain(frame, scoring_fn=lambda *a: calls.append(1))
    assert str(raised.value) == "The data to explain lacks the configured " + message
    assert isinstance(raised.value, ValueError) and not calls


# --- one-pass frame handling -----------------------------------------------------------------------------------

def typed(cells):
    """Cells with their types, NaN made comparable."""
    return [(type(c), "nan" if isinstance(c, float) and c != c else c) for c in cells]


@pytest.mark.parametrize("column", [
    pd.Series([1.5, 2.5], dtype="float32"),
    pd.Series([3, 4], dtype="uint8"),
    pd.Series([True, False]),
    pd.Series([np.int64(3), np.float64(2.5)], dtype=object),  # NumPy scalars in an object column
    pd.Series([np.bool_(True), float("nan")], dtype=object),
    pd.Series([pd.NA, None], dtype=object),
    pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"])),
    pd.Series([np.timedelta64(1, "s"), "x"], dtype=object),
    pd.Series([1, None], dtype="Int64"),
    pd.Series(pd.Categorical(["x", "y"])),
], ids=["float32", "uint8", "bool", "object-numpy", "object-bool-nan", "object-na", "datetime", "object-timedelta",
        "nullable", "categorical"])
def test_rows_reach_the_row_explanation_as_pandas_records(column):
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame["meta"] = column
    config = make_config(meta_fields=["meta"])
    expected = prepared(config, frame)[1].to_dict(orient="records")
    explainer = LimeTabularExplainer(config)
    seen = []
    explainer._LimeTabularExplainer__explain_row = lambda data_row: seen.append(data_row) or {}
    explainer.explain(frame, scoring_fn=classifier)
    assert [list(row) for row in seen] == [list(row) for row in expected]
    assert [typed(row.values()) for row in seen] == [typed(row.values()) for row in expected]


@pytest.mark.filterwarnings("ignore:Downcasting object dtype arrays:FutureWarning")
@pytest.mark.parametrize("age, expected, dtype", [
    (pd.Series([60, 22], dtype="int64"), [60, 22], "int64"),
    (pd.Series([60.0, np.nan], dtype="float32"), [60.0, 90.0], "float32"),
    (pd.Series([60.0, 22.0]), [60.0, 22.0], "float64"),
    # Object columns are re-inferred whether or not a cell is missing, as pandas' fillna does.
    (pd.Series([60.0, None], dtype=object), [60.0, 90.0], "float64"),
    (pd.Series([60.0, 22.0], dtype=object), [60.0, 22.0], "float64"),
    (pd.Series([60, None], dtype="Int64"), [60, 90], "Int64"),
])
def test_missing_numeric_cells_by_column_type(age, expected, dtype):
    stats = training_stats()
    stats["maxs"][0] = 90.0
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame["age"] = age
    frame.loc[1, "income"] = np.nan
    _, result = prepared(make_config(stats=stats), frame)
    assert result["age"].tolist() == expected and str(result["age"].dtype) == dtype
    assert result["income"].tolist() == [20.0, stats["maxs"][1]]


def test_repeated_caller_columns_are_selected_as_pandas_selects_them():
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.insert(0, "extra", 1)
    frame.insert(0, "extra", 2, allow_duplicates=True)
    _, result = prepared(make_config(), frame)
    assert list(result.columns) == FEATURES + ["prediction", "probability"]
    assert result["city"].tolist() == [1, 2]
    with pytest.raises(KeyError, match=r"lacks the configured feature column \['income'\]; it has \['extra', 'extra', "):
        prepared(make_config(), frame.drop(columns="income"))


# A frame of exactly the configured columns is copied instead of reindexed: both give the same prepared frame, and
# neither writes into the caller's frame (its missing cell stays missing, its categories stay values).
@pytest.mark.parametrize("shape", ["exactly the configured columns", "reordered", "with an extra column",
                                   "an index name and attributes"])
def test_prepared_frame_is_the_same_whatever_the_callers_columns(shape):
    stats = training_stats()
    stats["maxs"][0] = 90.0
    frame = scored_rows(classifier, [[60.0, 20.0, "a"], [22.0, 90.0, "c"]])
    frame.loc[0, "age"] = np.nan
    expected = frame.copy()
    if shape == "reordered":
        frame = frame[["probability", "city", "age", "prediction", "income"]]
    elif shape == "with an extra column":
        frame["extra"] = 1
    elif shape == "an index name and attributes":
        frame.columns.name, frame.attrs["source"] = "fields", "test"
    original = frame.copy()
    _, result = prepared(make_config(stats=stats), frame)
    pd.testing.assert_frame_equal(frame, original)
    expected["age"] = [90.0, 22.0]
    expected["city"] = np.array([1, 2], dtype=np.int64)
    pd.testing.assert_frame_equal(result, expected, check_names=False)
    assert result.columns.name == frame.columns.name and result.attrs == frame.attrs
