"""Tree SHAP explainer: settings, support test, values that add up to the model's output, the background at the
feature width, categorical columns converted on a copy, empty input."""
import numpy as np
import pytest
from orvanta.common.utils.constants import InputDataType, ProblemType
from orvanta.metrics.explainability.entity.constants import ExplanationType, ShapAggregationMethod
from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer
from shapcases import FEATURES, config, frame, linear
from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier, RandomForestRegressor


@pytest.fixture(scope="module")
def data():
    rows = frame(200, 3)
    return rows, linear(rows), (linear(rows) > 0).astype(int)


def tree(model, problem_type=ProblemType.REGRESSION, **shap):
    return ShapTreeExplainer(config(problem_type, {"algorithm": "tree", "model": model, **shap}))


@pytest.mark.parametrize("key, given, stored", [
    ("model_output", "", "raw"),
    ("model_output", "probability", "probability"),
    ("feature_perturbation", None, "interventional"),
    ("approximate", 0, False),
    ("approximate", None, False),
    ("check_additivity", None, True),
    ("check_additivity", False, False),
    ("explanation_types", [], [ExplanationType.LOCAL, ExplanationType.GLOBAL]),
    ("aggregation_methods", None, [ShapAggregationMethod.MEAN_ABS]),
])
def test_settings(key, given, stored):
    explainer = tree(object(), **{key: given})
    explainer.initialize()
    assert getattr(explainer, key) == stored


@pytest.mark.parametrize("shap, message", [
    ({}, "The model object is required for executing SHAP Tree explainer."),
    ({"model": object(), "explanation_types": ["local_explanation", "x"]},
     "The explanation types ['local_explanation', 'x'] are invalid. Valid explanation types are "
     "['local_explanation', 'global_explanation']"),
])
def test_refused_settings(shap, message):
    with pytest.raises(ValueError) as error:
        ShapTreeExplainer(config(shap=shap)).initialize()
    assert str(error.value) == message


@pytest.mark.parametrize("background, shape", [
    (frame(100, 1, columns=["c", "extra", "a", "b"]), (100, 3)),
    (frame(101, 1, columns=["c", "extra", "a", "b"]), (100, 3)),
])
def test_background_frames_keep_only_the_features(background, shape):
    explainer = tree(object(), background_data=background)
    explainer.initialize()
    assert explainer.background_data.shape == shape and list(explainer.background_data.columns) == FEATURES


def test_background_that_is_not_a_frame_is_kept():
    array = np.zeros((150, 3))
    explainer = tree(object(), background_data=array)
    explainer.initialize()
    assert explainer.background_data is array


@pytest.mark.parametrize("input_type, algorithm, supported", [
    (InputDataType.STRUCTURED, "tree", True),
    (InputDataType.STRUCTURED, "kernel", False),
    (InputDataType.TEXT, "tree", False),
])
def test_is_supported(input_type, algorithm, supported):
    record = config(shap={"algorithm": algorithm}, input_data_type=input_type)
    assert ShapTreeExplainer(record).is_supported() is supported


def test_regression_values_add_up_to_the_prediction(data):
    rows, target, _ = data
    model = RandomForestRegressor(n_estimators=10, max_depth=4, random_state=0).fit(rows, target)
    background = rows.iloc[:50].assign(extra=1.0)  # extra column: restricted to the features
    sample = rows.iloc[150:160]
    response = tree(model, background_data=background, aggregation_methods=["mean_abs", "max_abs"]).explain(data=sample)
    predicted = model.predict(sample)
    values = np.array([record["shap_values"][0] for record in response["local_explanations"]])
    for k, record in enumerate(response["local_explanations"]):
        assert record["base_values"][0] + sum(record["shap_values"][0]) == pytest.approx(predicted[k], abs=1e-6)
    importance = response["global_explanation"]["features_importance"]
    np.testing.assert_allclose(importance["mean_abs"], [np.abs(values).mean(axis=0)])
    np.testing.assert_allclose(importance["max_abs"], [np.abs(values).max(axis=0)])


@pytest.mark.parametrize("model_class", [RandomForestClassifier, GradientBoostingClassifier])
def test_classifier_values_are_class_first(data, model_class):
    """A forest has one output per class; a boosted binary model has one (log-odds) output: one class slice."""
    rows, _, labels = data
    model = model_class(n_estimators=10, max_depth=3, random_state=0).fit(rows, labels)
    sample = rows.iloc[:5]
    response = tree(model, ProblemType.BINARY, background_data=rows.iloc[:50], class_labels=[0, 1]).explain(data=sample)
    outputs = model.predict_proba(sample) if model_class is RandomForestClassifier else model.decision_function(sample)[:, None]
    for k, record in enumerate(response["local_explanations"]):
        assert len(record["shap_values"]) == outputs.shape[1] == len(record["base_values"])
        for c in range(outputs.shape[1]):
            assert record["base_values"][c] + sum(record["shap_values"][c]) == pytest.approx(outputs[k][c], abs=1e-6)
    assert response["global_explanation"]["class_labels"] == ["0", "1"]


def test_categorical_columns_are_converted_on_a_copy(data):
    rows, target, _ = data
    model = RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0).fit(rows, target)
    sample = rows.iloc[:4].copy()
    sample["a"] = sample["a"].round()
    explainer = tree(model)
    explainer.config.categorical_features = ["a"]
    prepared = explainer._ShapTreeExplainer__prepare_data(data=sample)
    assert prepared[0]["a"].dtype.name == "category" and sample["a"].dtype.kind == "f"
    assert prepared[2] is None  # no prediction column configured


def test_empty_input_gives_an_empty_response(data):
    rows, target, _ = data
    model = RandomForestRegressor(n_estimators=5, random_state=0).fit(rows, target)
    response = tree(model).explain(data=rows.iloc[:0])
    assert response["local_explanations"] == []
    assert response["global_explanation"]["total_records"] == 0


def test_callers_random_state_is_restored(data):
    rows, target, _ = data
    model = RandomForestRegressor(n_estimators=5, random_state=0).fit(rows, target)
    np.random.seed(5)
    expected = np.random.random_sample(2)
    np.random.seed(5)
    tree(model, background_data=rows.iloc[:20]).explain(data=rows.iloc[:3])
    np.testing.assert_array_equal(np.random.random_sample(2), expected)


@pytest.fixture(scope="module")
def named_classes(data):
    """A forest fitted on class names, and rows whose prediction column holds those names."""
    rows, _, labels = data
    names = np.where(labels == 1, "good", "bad")
    model = RandomForestClassifier(n_estimators=8, max_depth=3, random_state=0).fit(rows, names)
    sample = rows.iloc[:6].assign(prediction=model.predict(rows.iloc[:6]))
    return model, sample


@pytest.mark.parametrize("model_output", ["raw", "probability", "log_loss"])
def test_class_names_as_predictions(data, named_classes, model_output):
    import shap

    rows, _, _ = data
    model, sample = named_classes
    background = rows.iloc[:50]
    explainer = tree(model, ProblemType.BINARY, background_data=background, class_labels=["bad", "good"],
                     model_output=model_output)
    explainer.config.prediction_column = "prediction"
    response = explainer.explain(data=sample)
    peer = shap.TreeExplainer(model, data=background, model_output=model_output)
    positions = (sample["prediction"] == "good").astype(int) if model_output == "log_loss" else None
    expected = np.asarray(peer.shap_values(sample[FEATURES], y=positions))  # rows x features x classes
    got = np.array([record["shap_values"] for record in response["local_explanations"]])  # rows x classes x features
    np.testing.assert_allclose(got, expected.transpose(0, 2, 1))
    assert list(sample["prediction"]) == list(model.predict(rows.iloc[:6]))


def test_class_names_outside_the_models_classes_are_named(data, named_classes):
    rows, _, _ = data
    model, sample = named_classes
    explainer = tree(model, ProblemType.BINARY, background_data=rows.iloc[:50], model_output="log_loss")
    explainer.config.prediction_column = "prediction"
    with pytest.raises(ValueError, match=r"The predictions \['ugly'\] are not among the model's classes"):
        explainer.explain(data=sample.assign(prediction="ugly"))


def test_misspelt_settings_are_named(data):
    explainer = tree(object(), model_outptu="probability")
    with pytest.warns(UserWarning, match="explainability.metrics_configuration.shap: unknown key 'model_outptu' is "
                                         "ignored; did you mean 'model_output'?"):
        explainer.initialize()
    assert explainer.model_output == "raw"


def test_rows_without_a_feature_column_are_named(data):
    rows, target, _ = data
    model = RandomForestRegressor(n_estimators=3, random_state=0).fit(rows, target)
    with pytest.raises(KeyError, match=r"^The data to explain lacks the configured feature column \['c'\]") as raised:
        tree(model).explain(rows[["a", "b"]])
    assert isinstance(raised.value, ValueError)
