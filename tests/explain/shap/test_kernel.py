"""Kernel SHAP explainer: settings, support test, values against the closed form of linear models, meta values,
integer casts, learnt class labels, empty input and the caller's random state."""
import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.constants import InputDataType, ProblemType
from orvanta.metrics.explainability.entity.constants import ExplanationType, ShapAggregationMethod
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer
from shapcases import FEATURES, WEIGHTS, classifier, closed_form, config, frame, linear, regressor


def kernel(problem_type=ProblemType.REGRESSION, scoring_fn=regressor, background=None, **shap):
    shap = {"algorithm": "kernel", "background_data": frame(20, 1) if background is None else background,
            "scoring_fn": scoring_fn, **shap}
    return ShapKernelExplainer(config(problem_type, shap))


@pytest.mark.parametrize("key, given, attribute, stored", [
    ("perturbations_count", 500, "nsamples", 500),
    ("perturbations_count", -500, "nsamples", 500),
    ("perturbations_count", 0, "nsamples", "auto"),
    ("perturbations_count", 2.5, "nsamples", "auto"),
    ("perturbations_count", "500", "nsamples", "auto"),
    ("perturbations_count", True, "nsamples", 1),
    ("l1_reg", "num_features(2)", "l1_reg", "num_features(2)"),
    ("l1_reg", 0, "l1_reg", "auto"),
    ("l1_reg", "", "l1_reg", "auto"),
    ("link", "logit", "link", "logit"),
    ("link", "Logit", "link", "identity"),
    ("silent", False, "silent", False),
    ("aggregation_methods", ["max_abs", "max_abs"], "aggregation_methods",
     [ShapAggregationMethod.MAX_ABS, ShapAggregationMethod.MAX_ABS]),
    ("aggregation_methods", [], "aggregation_methods", [ShapAggregationMethod.MEAN_ABS]),
])
def test_settings(key, given, attribute, stored):
    explainer = kernel(**{key: given})
    explainer.initialize()
    assert getattr(explainer, attribute) == stored


def test_defaults_when_absent():
    explainer = kernel()
    explainer.initialize()
    assert (explainer.nsamples, explainer.l1_reg, explainer.link, explainer.silent) == ("auto", "auto", "identity", True)
    assert explainer.explanation_types == [ExplanationType.LOCAL, ExplanationType.GLOBAL]
    assert explainer.aggregation_methods[0] is ShapAggregationMethod.MEAN_ABS


@pytest.mark.parametrize("shap, message", [
    ({"explanation_types": ["local_explanation", "everything"], "background_data": None},
     "The explanation types ['local_explanation', 'everything'] are invalid. Valid explanation types are "
     "['local_explanation', 'global_explanation']"),
    ({"aggregation_methods": ["mean_abs", "median"]},
     "The aggregation methods ['mean_abs', 'median'] are invalid. Valid methods are ['mean_abs', 'max_abs', 'mean_sq']"),
    ({"background_data": pd.DataFrame(columns=FEATURES)},
     "The background data is required for executing SHAP Kernel explainer."),
    ({"background_data": pd.DataFrame(index=range(3))},
     "The background data is required for executing SHAP Kernel explainer."),
    ({"scoring_fn": None}, "The scoring function is required for executing SHAP Kernel explainer."),
])
def test_refused_settings(shap, message):
    explainer = ShapKernelExplainer(config(shap={"background_data": frame(5, 1), "scoring_fn": regressor, **shap}))
    with pytest.raises(ValueError) as error:
        explainer.initialize()
    assert str(error.value) == message


def test_missing_shap_parameters_report_the_background_after_defaults():
    explainer = ShapKernelExplainer(config(parameters={}))
    with pytest.raises(ValueError, match="background data is required"):
        explainer.initialize()
    assert explainer.explanation_types == [ExplanationType.LOCAL, ExplanationType.GLOBAL]


@pytest.mark.parametrize("rows, kept", [(100, 100), (101, 100)])
def test_background_is_capped_and_narrowed_to_the_features(rows, kept):
    background = frame(rows, 2, columns=["c", "extra", "a", "b"])
    explainer = kernel(background=background)
    explainer.initialize()
    assert explainer.background_data.shape == (kept, 3)
    assert list(explainer.background_data.columns) == FEATURES


@pytest.mark.parametrize("input_type, algorithm, metric_types, supported", [
    (InputDataType.STRUCTURED, "kernel", ["shap"], True),
    (InputDataType.STRUCTURED, "tree", ["shap"], False),
    (InputDataType.STRUCTURED, None, ["shap"], False),
    (InputDataType.TEXT, "kernel", ["shap"], False),
    (InputDataType.IMAGE, "kernel", ["shap"], False),
    (InputDataType.STRUCTURED, "kernel", ["lime"], False),
    ("structured", "kernel", ["shap"], False),
])
def test_is_supported(input_type, algorithm, metric_types, supported):
    record = config(shap={} if algorithm is None else {"algorithm": algorithm}, input_data_type=input_type,
                    metric_types=metric_types)
    assert ShapKernelExplainer(record).is_supported() is supported


def test_regression_values_match_the_closed_form_and_add_up():
    background, rows = frame(20, 1), frame(6, 2)
    rows.index = [10, 3, 7, 1, 0, 5]  # pairs by position, not by label
    response = kernel(background=background).explain(data=rows)
    expected = closed_form(rows, background)
    base = background.to_numpy() @ WEIGHTS
    for k, record in enumerate(response["local_explanations"]):
        np.testing.assert_allclose(record["shap_values"][0], expected[k], atol=1e-8)
        assert record["base_values"] == [pytest.approx(base.mean())]
        assert record["base_values"][0] + sum(record["shap_values"][0]) == pytest.approx(WEIGHTS @ rows.iloc[k])
    importance = response["global_explanation"]["features_importance"]["mean_abs"]
    np.testing.assert_allclose(importance, [np.abs(expected).mean(axis=0)], atol=1e-8)


def test_classifier_values_per_class_and_learnt_labels():
    background, rows = frame(20, 1), frame(4, 2)
    explainer = kernel(ProblemType.BINARY, classifier, background)
    response = explainer.explain(data=rows)
    expected = 0.02 * closed_form(rows, background)
    _, probabilities = classifier(rows)
    for k, record in enumerate(response["local_explanations"]):
        np.testing.assert_allclose(record["shap_values"], [-expected[k], expected[k]], atol=1e-8)
        for c in range(2):
            assert record["base_values"][c] + sum(record["shap_values"][c]) == pytest.approx(probabilities[k][c])
    # No labels configured: learnt from the predictions of every scored row.
    assert response["global_explanation"]["class_labels"] == ["no", "yes"]
    assert explainer.class_labels == ["no", "yes"] and explainer._class_labels_generated is True


def test_configured_labels_are_kept_and_unseen_classes_keep_their_index():
    def two_of_three(rows, *meta):
        z = linear_sign = np.sign(rows["a"].to_numpy())
        probabilities = np.column_stack([(z < 0) * 0.8 + 0.1, np.full(len(z), 0.1), (z >= 0) * 0.8 + 0.1])
        return np.where(linear_sign < 0, "low", "high"), probabilities

    learnt = kernel(ProblemType.MULTICLASS, two_of_three, perturbations_count=50)
    learnt.explain(data=frame(2, 2))
    assert learnt.class_labels == ["low", 1, "high"]
    configured = kernel(ProblemType.MULTICLASS, two_of_three, class_labels=["x", "y", "z"], perturbations_count=50)
    configured.explain(data=frame(2, 2))
    assert configured.class_labels == ["x", "y", "z"]


def test_meta_values_are_those_of_the_row_being_explained():
    """shap scores a row once when at most one feature differs from the background, twice otherwise: the meta
    values handed to the callback must still be those of the explained row."""
    background = pd.DataFrame({"a": [0.0] * 5, "b": [0.0] * 5, "c": [0.0] * 5})
    rows = pd.DataFrame({"a": [1.0, 1.0, 2.0], "b": [0.0, 3.0, 1.0], "c": [0.0, 1.0, 1.0], "tag": ["r0", "r1", "r2"]})
    seen = []

    def scoring(data, meta):
        seen.append((meta["tag"], len(data)))
        return linear(data), None

    explainer = ShapKernelExplainer(config(shap={"background_data": background, "scoring_fn": scoring},
                                           meta_fields=["tag"]))
    explainer.explain(data=rows)
    # Construction (background), row 0 (one varying feature: one call), rows 1 and 2 (two calls each).
    assert [tag for tag, _ in seen] == ["r0", "r0", "r1", "r1", "r2", "r2"]


def test_without_meta_fields_the_callback_gets_one_argument():
    calls = []

    def scoring(*arguments):
        calls.append(len(arguments))
        return regressor(arguments[0])

    explainer = kernel(scoring_fn=scoring)
    explainer.explain(data=frame(2, 2))
    assert set(calls) == {1} and explainer._ShapKernelExplainer__scoring_count == -1


@pytest.mark.parametrize("schema, numeric, cast", [
    ({"a": "BIGINT"}, ["a"], True),
    ({"a": "Long"}, ["a"], True),
    ({"a": "double"}, ["a"], False),
    ({}, ["a"], False),
    ({"a": "int"}, [], False),
])
def test_integer_schema_casts(schema, numeric, cast):
    dtypes = []

    def scoring(data):
        dtypes.append(data["a"].dtype.kind)
        return regressor(data)

    explainer = kernel(scoring_fn=scoring)
    explainer.config.features_schema, explainer.config.numeric_features = schema, numeric
    explainer.explain(data=frame(1, 2).round())
    assert set(dtypes) == ({"i"} if cast else {"f"})


def test_integer_column_holding_nan_stays_uncast():
    background = frame(10, 1).round()
    background.loc[0, "a"] = np.nan
    explainer = kernel(background=background, scoring_fn=lambda data: (np.nan_to_num(data.to_numpy()) @ WEIGHTS, None))
    explainer.config.features_schema, explainer.config.numeric_features = {"a": "int"}, ["a"]
    response = explainer.explain(data=frame(2, 2).round())
    assert len(response["local_explanations"]) == 2


def test_rows_repeat_whether_explained_alone_or_after_others():
    rows = frame(3, 2)
    together = kernel(perturbations_count=20).explain(data=rows)["local_explanations"][2]["shap_values"]
    alone = kernel(perturbations_count=20).explain(data=rows.iloc[2:])["local_explanations"][0]["shap_values"]
    assert together == alone


@pytest.mark.parametrize("meta_fields", [[], ["a"]])
def test_empty_input_gives_an_empty_response(meta_fields):
    explainer = ShapKernelExplainer(config(shap={"background_data": frame(5, 1), "scoring_fn": regressor},
                                           meta_fields=meta_fields, record_id_column="a"))
    response = explainer.explain(data=frame(0, 1))
    assert response["local_explanations"] == []
    glob = response["global_explanation"]
    assert glob["total_records"] == 0 and glob["features_importance"] == {"mean_abs": []}
    assert explainer.get_data_to_accumulate(response) is glob


def test_callers_random_state_is_restored():
    np.random.seed(99)
    expected = np.random.random_sample(3)
    np.random.seed(99)
    kernel().explain(data=frame(2, 2))
    np.testing.assert_array_equal(np.random.random_sample(3), expected)


@pytest.mark.parametrize("result, error", [
    ((np.zeros(1),), "not enough values to unpack"),
    ("abc", "too many values to unpack"),
])
def test_callback_result_must_be_a_pair(result, error):
    with pytest.raises(ValueError, match=error):
        kernel(scoring_fn=lambda data: result).explain(data=frame(1, 2))


def test_data_must_be_a_pandas_frame():
    explainer = kernel()
    with pytest.raises(TypeError, match="pandas DataFrame, not list"):
        explainer.explain(data=[[1, 2, 3]])


@pytest.mark.parametrize("types, expected", [
    (["global_explanation"], "global"),
    (["local_explanation"], {"total_records": 2}),
])
def test_data_to_accumulate(types, expected):
    explainer = kernel(explanation_types=types, perturbations_count=20)
    response = explainer.explain(data=frame(2, 2))
    share = explainer.get_data_to_accumulate(response)
    assert share == (response["global_explanation"] if expected == "global" else expected)


def test_threads_give_the_values_of_one_call_at_a_time():
    """shap draws its coalitions from NumPy's global generator, which the explainer seeds per row: calls in threads
    must not interleave their draws."""
    from concurrency import in_threads

    names = [f"f{k}" for k in range(12)]
    rows = pd.DataFrame(np.random.RandomState(3).normal(size=(14, 12)), columns=names)
    weights = np.linspace(-1.0, 1.0, 12)

    def scoring(data, *meta):
        p = 1.0 / (1.0 + np.exp(-data[names].to_numpy(dtype=float) @ weights))
        return np.where(p > 0.5, "yes", "no"), np.column_stack([1 - p, p])

    def explain():
        shap = {"algorithm": "kernel", "background_data": rows.iloc[:10], "scoring_fn": scoring,
                "perturbations_count": 60, "class_labels": ["no", "yes"]}
        response = ShapKernelExplainer(config(ProblemType.BINARY, shap, features=names)).explain(data=rows.iloc[10:])
        return [record["shap_values"] for record in response["local_explanations"]]

    sequential = explain()
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6


@pytest.mark.parametrize("predictions, labels", [
    # The last row that scores highest for a class names it; a class no row chose keeps its index.
    (np.array(["a", "b", "c", "d"]), ["d", 1, "c"]),
    (["a", "b", "c", "d"], ["d", 1, "c"]),
    (pd.Series([10, 20, 30, 40], index=[7, 5, 3, 1]), [40, 1, 30]),
    (pd.Series(["a", "b", "c", "d"], dtype="category"), ["d", 1, "c"]),
    (np.array(["a", "b"]), ["b", 1, 2]),  # fewer predictions than scored rows: the rows that have one
])
def test_learnt_labels_follow_the_last_row_of_each_class(predictions, labels):
    probabilities = np.array([[0.7, 0.1, 0.2], [0.6, 0.3, 0.1], [0.1, 0.2, 0.7], [0.5, 0.4, 0.1]])
    explainer = kernel(ProblemType.MULTICLASS)
    explainer.initialize()
    explainer._ShapKernelExplainer__update_class_labels(predictions=predictions, probabilities=probabilities)
    assert explainer.class_labels == labels
    assert [type(label) for label in explainer.class_labels] == [type(label) for label in labels]


@pytest.mark.parametrize("shap, warned, attribute, used", [
    # shap's own name for the setting: difflib finds no key near it, the setting that carries it is named.
    ({"nsamples": 50}, "unknown key 'nsamples' is ignored; did you mean 'perturbations_count'?", "nsamples", "auto"),
    ({"n_samples": 50}, "unknown key 'n_samples' is ignored; did you mean 'perturbations_count'?", "nsamples", "auto"),
    ({"num_samples": 50}, "unknown key 'num_samples' is ignored; did you mean 'perturbations_count'?", "nsamples",
     "auto"),
    ({"perturbation_count": 50}, "unknown key 'perturbation_count' is ignored; did you mean 'perturbations_count'?",
     "nsamples", "auto"),
    ({"link": "logistic"}, "unknown link 'logistic' is ignored; did you mean 'logit'?", "link", "identity"),
    ({"link": "Logit"}, "unknown link 'Logit' is ignored; did you mean 'logit'?", "link", "identity"),
    ({"perturbations_count": "500"}, "unknown perturbations_count '500' is ignored", "nsamples", "auto"),
])
def test_misspelt_settings_are_named_and_the_defaults_kept(shap, warned, attribute, used):
    explainer = kernel(**shap)
    with pytest.warns(UserWarning) as caught:
        explainer.initialize()
    assert [str(w.message) for w in caught] == [f"explainability.metrics_configuration.shap: {warned}"]
    assert getattr(explainer, attribute) == used


@pytest.mark.parametrize("action, shown", [("default", 1), ("module", 1), ("once", 1), ("always", 3)])
def test_a_misspelt_key_is_shown_as_the_filter_says_however_often_the_line_runs(action, shown):
    """Libraries change the warning filters inside their calls, which empties Python's own record of the warnings it
    showed; a filter that shows a warning once per line still shows this one once, and "always" every time."""
    import warnings

    explainer = kernel(**{f"nsamples_{action}_filter": 50})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        for _ in range(3):
            explainer.initialize()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
    assert [str(w.message) for w in caught] == [
        f"explainability.metrics_configuration.shap: unknown key 'nsamples_{action}_filter' is ignored"] * shown
    assert {w.filename for w in caught} == {__file__}


def test_a_filter_the_caller_sets_shows_a_misspelt_key_again_as_python_would():
    """The library's own record of what it showed does not outlive a filter that the caller sets, as Python's own
    record does not: shown at the first call, again after warnings.simplefilter("default"), then not at the next
    call from the same line (where the filters that the libraries change inside the call would make Python's own
    record show it again)."""
    import warnings

    explainer = kernel(nsamples_refiltered=50)
    shown = []
    with warnings.catch_warnings(record=True) as caught:
        for step in range(3):
            if step == 1:
                warnings.simplefilter("default")
            explainer.initialize()
            shown.append([str(w.message) for w in caught[sum(map(len, shown)):]])
    ours = "explainability.metrics_configuration.shap: unknown key 'nsamples_refiltered' is ignored"
    assert shown == [[ours], [ours], []]


def test_every_setting_the_plugin_and_job_mode_read_passes_silently():
    import warnings

    shap = {"link": "logit", "perturbations_count": "auto", "l1_reg": "auto", "silent": True, "class_labels": None,
            "aggregation_methods": ["mean_abs"], "explanation_types": ["local_explanation"], "model": None,
            "model_output": "raw", "feature_perturbation": "auto", "tree_limit": None, "approximate": False,
            "check_additivity": True, "model_class": "Model", "background_data_file": "b.csv", "model_file": "m.pkl",
            "data_chunk_size": 10}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kernel(**shap).initialize()


def one_value(rows, *meta):
    return np.array([1.0]), None


def one_row_of_three(rows, *meta):
    return np.array(["a"]), np.array([[0.2, 0.3, 0.5]])


@pytest.mark.parametrize("problem_type, scoring_fn, error, message", [
    (ProblemType.REGRESSION, one_value, ValueError,
     r"The scoring function must return one prediction per scored row \(20 rows\); got shape \(1,\)"),
    (ProblemType.MULTICLASS, one_row_of_three, ValueError,
     r"one row of class probabilities per scored row \(20 rows\); got shape \(1, 3\)"),
    (ProblemType.BINARY, lambda rows: (np.zeros(len(rows)), None), ValueError,
     r"one row of class probabilities per scored row \(20 rows\); got None"),
    (ProblemType.REGRESSION, lambda rows: (["x"] * len(rows), None), ValueError,
     "got values that are not numbers: could not convert string to float: 'x'"),
    (ProblemType.REGRESSION, "model", TypeError,
     r"The scoring function \(SHAP parameter 'scoring_fn'\) must be callable .*, not str"),
])
def test_scoring_functions_that_cannot_serve_are_named(problem_type, scoring_fn, error, message):
    with pytest.raises(error, match=message):
        kernel(problem_type, scoring_fn).explain(data=frame(2, 2))


@pytest.mark.parametrize("call, error, message", [
    # The KeyError of selecting a missing column (and a ValueError), in the configuration's words.
    (lambda e: e.explain(frame(2, 2, columns=["a", "b"])), KeyError,
     r"^The data to explain lacks the configured feature column \['c'\]; it has \['a', 'b'\]\.$"),
    (lambda e: e.explain(frame(2, 2, columns=["a", "b"])), ValueError, "lacks the configured feature column"),
    (lambda e: e.explain(frame(2, 2), scoring_fn=regressor), TypeError,
     r"take only the rows to explain \(data\); unexpected argument\(s\) \['scoring_fn'\]"),
    (lambda e: e.explain(), TypeError, r"explain\(\) missing 1 required positional argument: 'data'"),
])
def test_bad_calls_name_what_to_fix(call, error, message):
    with pytest.raises(error, match=message):
        call(kernel())


def test_background_that_is_not_a_frame_is_refused():
    with pytest.raises(TypeError, match=r"The background data \(SHAP parameter 'background_data'\) must be a pandas "
                                        "DataFrame, not list"):
        kernel(background=[[1.0, 2.0, 3.0]]).initialize()
