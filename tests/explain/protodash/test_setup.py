"""Construction of the prototype explainer: support test, configuration checks, settings and the encoded training
frame."""
import warnings

import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.explainers.protodash.exemplarpicker import ProtoDashExplainer
from orvanta.metrics.explainability.explainers.reasonerroot import BaseExplainer
from protodash_helpers import protodash


@pytest.mark.parametrize("parameters, expected", [
    (None, (True, 5, True, "osqp")),
    ({}, (True, 5, True, "osqp")),
    ({"lime": {"explain_row_wise": False}}, (True, 5, True, "osqp")),
    (protodash(), (True, 5, True, "osqp")),
    (protodash(explain_row_wise=False, prototype_count=3, drop_na=False, optimizer="cvxpy"),
     (False, 3, False, "cvxpy")),
    (protodash(explain_row_wise=None, prototype_count=0, drop_na=None, optimizer=""), (True, 5, True, "osqp")),
    (protodash(explain_row_wise=0, prototype_count=None), (0, 5, True, "osqp")),
])
def test_settings(make_config, parameters, expected):
    explainer = ProtoDashExplainer(make_config(parameters))
    assert (explainer.explain_row_wise, explainer.prototype_count, explainer.drop_na,
            explainer.optimizer) == expected
    assert isinstance(explainer, BaseExplainer)


@pytest.mark.parametrize("count, reason", [
    (-3, "must be a positive whole number; got -3"),
    (2.5, "must be a positive whole number; got 2.5, a float"),
    ("5", "must be a positive whole number; got '5'"),
    (True, "must be a positive whole number; got True, a boolean (booleans are refused)"),
])
def test_a_count_that_is_no_positive_whole_number_is_named_in_each_entry(make_config, count, reason):
    explainer = ProtoDashExplainer(make_config(protodash(prototype_count=count)))  # setup takes any value
    rows = pd.DataFrame({"age": [23.0, 63.0], "city": ["c", "d"], "prediction": ["no", "yes"]})
    entries = explainer.explain(rows)
    assert [entry["error_msg"] for entry in entries] == [
        f"Unable to get prototype for index:{i}.Reason:parameters['protodash']['prototype_count'] {reason}"
        for i in range(2)]


def test_a_feature_list_given_as_text_is_refused(make_config):
    with pytest.raises(TypeError, match="^features must be a list of column names; got str 'age'$"):
        ProtoDashExplainer(make_config(features="age"))


@pytest.mark.parametrize("parameters, message", [
    ({"protodash": [3]}, r"^parameters\['protodash'\] must be a dict of settings; got list \[3\]$"),
    (["protodash"], "^parameters must be a dict of settings blocks keyed by metric type; got list"),
])
def test_settings_blocks_of_another_kind_are_refused(make_config, parameters, message):
    with pytest.raises(TypeError, match=message):
        ProtoDashExplainer(make_config(parameters))


@pytest.mark.parametrize("settings, warned", [
    (dict(explain_row_wise=True, prototype_count=3, drop_na=True, optimizer="osqp", response_type="array"), []),
    (dict(prototype_cont=3), ["parameters['protodash']: unknown key 'prototype_cont' is ignored; did you mean "
                              "'prototype_count'?"]),
    (dict(dropna=False, colour="red"), ["parameters['protodash']: unknown key 'dropna' is ignored; did you mean "
                                        "'drop_na'?", "parameters['protodash']: unknown key 'colour' is ignored"]),
])
def test_unknown_settings_are_named_in_a_warning_once_per_explainer(make_config, settings, warned):
    rows = pd.DataFrame({"age": [23.0], "city": ["c"], "prediction": ["no"]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        explainer = ProtoDashExplainer(make_config(protodash(**settings)))
        explainer.explain(rows)  # reads the settings again
    assert [str(w.message) for w in caught if issubclass(w.category, UserWarning)] == warned
    assert explainer.prototype_count == settings.get("prototype_count", 5)


def test_help_says_what_to_pass_and_what_comes_back():
    text = ProtoDashExplainer.__doc__
    assert text.startswith("Class to get explanation using protodash explainer\n")
    for needed in ('parameters["protodash"]', "prototype_count", "feature_weights", "error_msg", "label_column"):
        assert needed in text
    assert "prediction column" in ProtoDashExplainer.explain_data.__doc__


@pytest.mark.parametrize("fields", [
    {"problem_type": ProblemType.REGRESSION},
    {"input_data_type": InputDataType.TEXT},
    {"input_data_type": "structured"},  # the text, not the member
    {"metric_types": [ExplainabilityMetricType.LIME]},
])
def test_unsupported_configurations(make_config, fields):
    config = make_config(**fields)
    with pytest.raises(Exception, match="^Protodash explainer support is available only for structured "
                                        "classification type$"):
        ProtoDashExplainer(config)


def test_metric_type_may_be_its_text(make_config):
    assert ProtoDashExplainer(make_config(metric_types=["protodash"])).is_supported() is True


@pytest.mark.parametrize("fields, message", [
    ({"training_data": None}, "Training data cannot be empty"),
    ({"training_data": pd.DataFrame({"age": [], "city": [], "label": []})}, "Training data cannot be empty"),
    ({"label_column": None, "features": []}, "Missing inputs .Details :['label_column', 'feature_columns']"),
    ({"label_column": None, "prediction_column": None, "features": None},
     "Missing inputs .Details :['label_column', 'prediction_column', 'feature_columns']"),
])
def test_configuration_errors(make_config, fields, message):
    with pytest.raises(AttributeError) as caught:
        ProtoDashExplainer(make_config(**fields))
    assert str(caught.value) == message


def test_training_frame_of_another_kind_is_converted(make_config, training):
    class Converted:
        def toPandas(self):
            return training

    explainer = ProtoDashExplainer(make_config(training_data=Converted()))
    assert explainer.training_data is training
    with pytest.raises(AttributeError):
        ProtoDashExplainer(make_config(training_data=[1, 2]))
    with pytest.raises(TypeError, match="^training_data must be a pandas DataFrame or a Spark DataFrame; got list"):
        ProtoDashExplainer(make_config(training_data=[1, 2]))


@pytest.mark.parametrize("fields, message", [
    (dict(label_column="outcome"), "training_data lacks the configured label column ['outcome']; it has "),
    (dict(features=["age", "proline"]), "training_data lacks the configured feature column ['proline']; it has "),
])
def test_columns_missing_from_training_data_are_named(make_config, training, fields, message):
    with pytest.raises(KeyError) as raised:
        ProtoDashExplainer(make_config(**fields))
    assert raised.value.args[0] == message + f"{list(training.columns)}."


def test_encoded_training_frame(make_config, training):
    explainer = ProtoDashExplainer(make_config())
    assert explainer.class_labels == ["no", "yes"]
    assert explainer.categorical_columns == ["city", "label"]
    encoded = explainer.training_df_encoded
    assert list(encoded.columns) == ["age", "city", "label"]  # row_id is no feature
    assert encoded["city"].tolist() == [0, 1, 0, 2, 1, 2, 2, 1, 0, 2]
    assert encoded["label"].tolist() == [0] * 5 + [1] * 5
    assert encoded["age"].tolist() == training["age"].tolist()
    assert sorted(explainer.training_data_di) == ["city", "label"]
    assert training["city"].iloc[0] == "b"  # the configuration's frame keeps its values


def test_numeric_labels_and_label_listed_once(make_config, training):
    numeric = training.assign(label=[1, 1, 1, 0, 0, 0, 1, 0, 0, 0])
    explainer = ProtoDashExplainer(make_config(training_data=numeric))
    assert explainer.categorical_columns == ["city"]
    assert explainer.class_labels == [1, 0]
    assert explainer.training_df_encoded["label"].tolist() == numeric["label"].tolist()


def test_reinitialize_recomputes_fields(make_config, training):
    config = make_config(protodash(prototype_count=2))
    explainer = ProtoDashExplainer(config)
    config.parameters = protodash(prototype_count=4)
    config.training_data = training.iloc[5:]
    explainer.initialize()
    assert explainer.prototype_count == 4
    assert explainer.class_labels == ["yes"]
    assert explainer.categorical_columns == ["city", "label"]  # rebuilt, not appended to


def test_missing_values_are_filled_in_a_copy_when_kept(make_config, training):
    training.loc[0, "age"] = np.nan
    training.loc[1, "city"] = None
    explainer = ProtoDashExplainer(make_config(protodash(drop_na=False)))
    # The configuration's frame keeps its missing values; the explainer's copy is filled.
    assert np.isnan(training.loc[0, "age"]) and training.loc[1, "city"] is None
    assert explainer.training_data is not training
    assert explainer.training_data.loc[0, "age"] == pytest.approx(training["age"].iloc[1:].mean())
    assert explainer.training_data.loc[1, "city"] == "d"  # the most frequent city
    assert not explainer.training_df_encoded.isna().any().any()


def test_missing_values_stay_when_dropping(make_config, training):
    training.loc[0, "age"] = np.nan
    explainer = ProtoDashExplainer(make_config())
    assert explainer.training_data is training
    assert np.isnan(explainer.training_df_encoded.loc[0, "age"])


@pytest.mark.parametrize("settings, expected_columns, expected_ages", [
    ({}, ["city", "prediction"], None),                                    # row-wise: the missing feature goes
    ({"explain_row_wise": False}, ["age", "city", "prediction"], [62.0]),  # per class: the incomplete row goes
    ({"drop_na": False, "explain_row_wise": False}, ["age", "city", "prediction"], [62.0, 62.0]),  # mean fills
])
def test_adjust_na(make_config, settings, expected_columns, expected_ages):
    explainer = ProtoDashExplainer(make_config(protodash(**settings)))
    frame = pd.DataFrame({"age": [np.nan, 62.0], "city": ["d", "c"], "prediction": ["yes", "yes"]})
    if not settings:
        frame = frame.iloc[[0]]
    result = explainer._ProtoDashExplainer__adjust_na(frame)
    assert list(result.columns) == expected_columns
    if expected_ages is not None:
        assert result["age"].tolist() == expected_ages
    features, categorical = explainer._ProtoDashExplainer__get_details_for_input_df(result)
    assert features == [c for c in ["age", "city"] if c in expected_columns]
    assert categorical == ["city"]
