"""The batch entry: units per row or per predicted class, and error entries in place of failed units."""
import json
import logging

import numpy as np
import pandas as pd
import pytest
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from protodash_helpers import protodash

PER_CLASS = protodash(explain_row_wise=False)


def scored(ages, cities, predictions, index=None):
    return pd.DataFrame({"age": ages, "city": cities, "prediction": predictions, "id": range(len(ages))},
                        index=index)


def fail_on_age(age):
    def result(X, Y):
        if age in np.asarray(X)[:, 0]:
            raise RuntimeError(f"cannot explain age {age}")
        return [1.0], [0], None
    return result


@pytest.mark.parametrize("parameters", [None, PER_CLASS])
def test_no_rows_no_entries(make_config, stub, parameters):
    selection = stub(([1.0], [0], None))
    assert ProtoDashExplainer(make_config(parameters)).explain(scored([], [], [])) == []
    assert selection.calls == []


def test_row_wise_failure_becomes_an_entry(make_config, stub, capsys, caplog):
    stub(fail_on_age(62.0))
    frame = scored([23.0, 62.0, 21.0], ["c", "d", "b"], ["no", "yes", "no"], index=[10, 20, 30])
    with caplog.at_level(logging.WARNING):
        result = ProtoDashExplainer(make_config()).explain(frame)
    assert len(result) == 3
    assert "prototypes" in result[0] and "prototypes" in result[2]
    # The position in the input, not the index label.
    assert result[1] == {"error_msg": "Unable to get prototype for index:1.Reason:cannot explain age 62.0"}
    warnings = [json.loads(r.getMessage()) for r in caplog.records if r.levelno == logging.WARNING]
    assert [w["message_details"] for w in warnings] == [result[1]["error_msg"]]
    # The record names the explainer's own file and the row step that failed.
    assert [(w["filename"].rsplit("/", 1)[-1], w["method"]) for w in warnings] == [
        ("exemplarpicker.cpp", "explain_row")]
    printed = capsys.readouterr().err
    assert "RuntimeError: cannot explain age 62.0" in printed
    assert "Traceback (most recent call last)" in printed and ", in result\n" in printed


def test_row_wise_units_are_one_row_frames_of_features_and_prediction(make_config, stub):
    selection = stub(([1.0], [0], None))
    frame = scored([23.0, 62.0], ["c", "d"], ["no", "yes"])
    ProtoDashExplainer(make_config()).explain(frame)
    np.testing.assert_array_equal([c["X"] for c in selection.calls], [[[23.0, 1.0, 0.0]], [[62.0, 2.0, 1.0]]])


def test_per_class_units_in_order_of_first_prediction(make_config, stub):
    selection = stub(([1.0], [0], None))
    frame = scored([62.0, 23.0, 64.0, 40.0], ["d", "c", "b", "c"], ["yes", "no", "yes", "maybe"])
    result = ProtoDashExplainer(make_config(PER_CLASS)).explain(frame)
    assert len(result) == 3
    np.testing.assert_array_equal(selection.calls[0]["X"], [[62.0, 2.0, 1.0], [64.0, 0.0, 1.0]])
    np.testing.assert_array_equal(selection.calls[1]["X"], [[23.0, 1.0, 0.0]])
    assert [entry["prototypes"]["values"][0][2] for entry in result[:2]] == ["yes", "no"]
    # A predicted class without training rows gets an entry of its own instead of vanishing.
    assert result[2] == {"error_msg": "Unable to get prototype for index:None.Reason:the predicted class 'maybe' "
                                      "is not among the training labels"}


def test_per_class_whole_number_predictions_against_text_labels(make_config, stub, caplog):
    stub(([1.0], [0], None))
    with caplog.at_level(logging.WARNING):
        result = ProtoDashExplainer(make_config(PER_CLASS)).explain(scored([23.0, 62.0], ["c", "d"], [0, 1]))
    assert [entry["error_msg"] for entry in result] == [
        "Unable to get prototype for index:None.Reason:the predicted class 0 is not among the training labels",
        "Unable to get prototype for index:None.Reason:the predicted class 1 is not among the training labels"]
    warnings = [json.loads(r.getMessage()) for r in caplog.records if r.levelno == logging.WARNING]
    assert [(w["filename"].rsplit("/", 1)[-1], w["method"]) for w in warnings] == [
        ("exemplarpicker.cpp", "explain_data")] * 2


def test_per_class_failure_has_no_index(make_config, stub):
    stub(fail_on_age(23.0))
    result = ProtoDashExplainer(make_config(PER_CLASS)).explain(scored([62.0, 23.0], ["d", "c"], ["yes", "no"]))
    assert "prototypes" in result[0]
    assert result[1] == {"error_msg": "Unable to get prototype for index:None.Reason:cannot explain age 23.0"}


def test_missing_values_per_class_are_filled_from_the_class_rows(make_config, stub):
    selection = stub(([1.0], [0], None))
    frame = scored([60.0, np.nan, 64.0], ["d", "b", None], ["yes", "yes", "yes"])
    ProtoDashExplainer(make_config(protodash(explain_row_wise=False, drop_na=False))).explain(frame)
    np.testing.assert_array_equal(selection.calls[0]["X"], [[60.0, 2.0, 1.0], [62.0, 0.0, 1.0], [64.0, 0.0, 1.0]])
    assert np.isnan(frame.loc[1, "age"]) and frame.loc[2, "city"] is None  # the caller's frame is untouched


def test_missing_values_when_dropping(make_config, stub):
    selection = stub(([1.0], [0], None))
    frame = scored([60.0, np.nan, 64.0], ["d", "b", "c"], ["yes", "yes", "yes"])
    ProtoDashExplainer(make_config(PER_CLASS)).explain(frame)
    ProtoDashExplainer(make_config()).explain(frame.iloc[[1]])
    np.testing.assert_array_equal(selection.calls[0]["X"], [[60.0, 2.0, 1.0], [64.0, 1.0, 1.0]])
    np.testing.assert_array_equal(selection.calls[1]["X"], [[0.0, 1.0]])  # the age column is dropped


def test_row_wise_missing_value_kept_is_refused_by_the_selection(make_config):
    # The one-row unit has no other value to fill from, so the value stays missing; the row fails, visibly.
    frame = scored([np.nan, 23.0], ["c", "c"], ["no", "no"])
    result = ProtoDashExplainer(make_config(protodash(drop_na=False))).explain(frame)
    assert result[0]["error_msg"].startswith("Unable to get prototype for index:0.Reason:The rows to explain hold "
                                             "a missing or non-finite value")
    assert "prototypes" in result[1]


@pytest.mark.parametrize("data, error", [
    (None, AttributeError),
    (scored([23.0], ["c"], ["no"]).drop(columns="prediction"), KeyError),
    (scored([23.0], ["c"], ["no"]).drop(columns="city"), KeyError),
])
def test_batch_failures(make_config, stub, data, error):
    stub(([1.0], [0], None))
    with pytest.raises(error):
        ProtoDashExplainer(make_config()).explain(data)


@pytest.mark.parametrize("data, error, message", [
    ([[23.0, "c", "no"]], TypeError, "^data must be a pandas DataFrame or a Spark DataFrame; got list"),
    ({"age": [23.0]}, TypeError, "^data must be a pandas DataFrame or a Spark DataFrame; got dict"),
    (None, AttributeError, "got NoneType None"),
    (scored([23.0], ["c"], ["no"]).drop(columns="city"), KeyError,
     r"the rows lack the column\(s\) \['city'\] of the features and the prediction column"),
])
def test_batch_failures_name_what_to_fix(make_config, stub, data, error, message):
    selection = stub(([1.0], [0], None))
    with pytest.raises(error, match=message):
        ProtoDashExplainer(make_config()).explain(data)
    assert selection.calls == []


def test_frames_of_another_kind_are_converted(make_config, stub):
    selection = stub(([1.0], [0], None))

    class Converted:
        def toPandas(self):
            return scored([23.0], ["c"], ["no"])

    assert len(ProtoDashExplainer(make_config()).explain(Converted())) == 1
    assert len(selection.calls) == 1


def test_explain_takes_no_other_keywords(make_config, stub):
    stub(([1.0], [0], None))
    with pytest.raises(TypeError):
        ProtoDashExplainer(make_config()).explain(scored([23.0], ["c"], ["no"]), scoring_fn=print)
