import inspect
import math

import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.constants import (
    ExplanationType,
    GlobalAggregationMethod,
    LimeFeatureSelection,
)
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularExplainer
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer
from tabular_cases import make_config, training_stats

VALID_SELECTIONS = "['forward_selection', 'highest_weights', 'lasso_path', 'none', 'auto']"


def explainer_with(n_features):
    return LimeTabularExplainer(ExplainConfig(features=[f"f{i}" for i in range(n_features)]))


def test_defaults_without_lime_parameters():
    explainer = LimeTabularExplainer(make_config(parameters={}))
    explainer.initialize()
    assert (explainer.features_count, explainer.perturbations_count) == (3, 5000)
    assert (explainer.sample_around_instance, explainer.discretize_continuous) == (False, True)
    assert explainer.kernel_width is None and explainer.scored_perturbations is None
    assert explainer.force_perturb is False
    assert explainer.feature_selection is LimeFeatureSelection.LASSO_PATH
    assert explainer.explanation_types == [ExplanationType.LOCAL, ExplanationType.GLOBAL]
    assert explainer.aggregation_methods == [GlobalAggregationMethod.MEAN_ABS]
    assert (explainer.possible_predictions, explainer.label_map) == ([], {})


@pytest.mark.parametrize("n, value, stored", [
    (25, None, 10), (4, None, 4), (25, 50, 25), (25, "7", 7), (25, " -7 ", 7), (25, -7, 7), (25, 7.9, 7),
    (25, 0, 10), (25, True, 1)])
def test_features_count(n, value, stored):
    explainer = explainer_with(n)
    explainer.features_count = value
    assert explainer.features_count == stored and type(explainer.features_count) is int


@pytest.mark.parametrize("n, value, error", [
    (25, 0.5, ValueError), (0, None, ValueError),   # below one feature every row would fail
    (25, "seven", ValueError), (25, [7], TypeError), (25, {"a": 1}, TypeError),
    (25, math.inf, (ValueError, OverflowError)), (25, math.nan, ValueError)])
def test_features_count_refused(n, value, error):
    explainer = explainer_with(n)
    explainer._features_count = "previous"
    with pytest.raises(error):
        explainer.features_count = value
    assert explainer.features_count == "previous"


def test_features_count_needs_a_feature_list():
    explainer = explainer_with(1)
    explainer.config.features = None
    with pytest.raises(TypeError):
        explainer.features_count = None


@pytest.mark.parametrize("value, stored", [(None, 5000), (0, 5000), (-300, 300), ("25", 25), (7.9, 7)])
def test_perturbations_count(value, stored):
    explainer = explainer_with(1)
    explainer.perturbations_count = value
    assert explainer.perturbations_count == stored


@pytest.mark.parametrize("value, error", [(0.5, ValueError), ("many", ValueError), ([1], TypeError)])
def test_perturbations_count_refused(value, error):
    explainer = explainer_with(1)
    explainer.perturbations_count = 10
    with pytest.raises(error):
        explainer.perturbations_count = value
    assert explainer.perturbations_count == 10


@pytest.mark.parametrize("name, value, stored", [
    ("sample_around_instance", None, False), ("sample_around_instance", "false", True),
    ("sample_around_instance", 0, False), ("discretize_continuous", None, True),
    ("discretize_continuous", False, False), ("discretize_continuous", 0, False),
    ("discretize_continuous", "", False), ("discretize_continuous", "no", True)])
def test_boolean_settings(name, value, stored):
    explainer = explainer_with(1)
    setattr(explainer, name, value)
    assert getattr(explainer, name) is stored


@pytest.mark.parametrize("value, member", [(None, LimeFeatureSelection.LASSO_PATH),
                                           ("auto", LimeFeatureSelection.AUTO),
                                           (LimeFeatureSelection.NONE, LimeFeatureSelection.NONE)])
def test_feature_selection(value, member):
    explainer = explainer_with(1)
    explainer.feature_selection = value
    assert explainer.feature_selection is member


@pytest.mark.parametrize("explainer_class, fallback", [(LimeTabularExplainer, "lasso_path"),
                                                         (LimeTextExplainer, "auto"), (LimeImageExplainer, "auto")])
def test_feature_selection_property_names_each_explainers_fallback(explainer_class, fallback):
    # The three explainers share one setting; what help() shows stays each explainer's own fallback.
    assert explainer_class.feature_selection.__doc__ == (
        f'Feature-selection mode of lime: a LimeFeatureSelection member (None: "{fallback}").')


@pytest.mark.parametrize("value, shown", [("LASSO_PATH", "LASSO_PATH"), ("", "")])
def test_feature_selection_refused(value, shown):
    explainer = explainer_with(1)
    with pytest.raises(ValueError) as caught:
        explainer.feature_selection = value
    assert str(caught.value) == f"The feature selection value '{shown}' is invalid. Valid values are {VALID_SELECTIONS}"


@pytest.mark.parametrize("name, value, stored", [
    ("aggregation_methods", [], [GlobalAggregationMethod.MEAN_ABS]),
    ("aggregation_methods", ["mean_abs", "mean_abs"], [GlobalAggregationMethod.MEAN_ABS] * 2),
    ("explanation_types", None, [ExplanationType.LOCAL, ExplanationType.GLOBAL]),
    ("explanation_types", ["global_explanation"], [ExplanationType.GLOBAL]),
    ("explanation_types", ["local_explanation"], [ExplanationType.LOCAL]),
    ("aggregation_methods", ("mean_abs",), [GlobalAggregationMethod.MEAN_ABS]),
    ("explanation_types", iter(["global_explanation"]), [ExplanationType.GLOBAL])])  # walked once
def test_list_settings(name, value, stored):
    explainer = explainer_with(1)
    setattr(explainer, name, value)
    assert getattr(explainer, name) == stored
    assert all(type(member) is type(stored[0]) for member in getattr(explainer, name))


@pytest.mark.parametrize("name, value, message, error", [
    ("aggregation_methods", "mean_abs", "The aggregation methods mean_abs are invalid. Valid methods are ['mean_abs']",
     ValueError),
    ("aggregation_methods", ["mean_abs", "max"],
     "The aggregation methods ['mean_abs', 'max'] are invalid. Valid methods are ['mean_abs']", ValueError),
    ("explanation_types", ["global"], "The explanation types ['global'] are invalid. Valid explanation types are "
     "['local_explanation', 'global_explanation']", ValueError),
    ("explanation_types", 5, None, TypeError)])
def test_list_settings_refused(name, value, message, error):
    explainer = explainer_with(1)
    with pytest.raises(error) as caught:
        setattr(explainer, name, value)
    if message:
        assert str(caught.value) == message


def test_rejected_setting_keeps_earlier_assignments():
    config = make_config()
    explainer = LimeTabularExplainer(config)
    explainer.initialize()
    config.parameters["lime"] = {"features_count": 2, "kernel_width": 0.5, "feature_selection": "bad"}
    with pytest.raises(ValueError):
        explainer.initialize()
    assert (explainer.features_count, explainer.kernel_width) == (2, 0.5)
    assert explainer.feature_selection is LimeFeatureSelection.LASSO_PATH


@pytest.mark.parametrize("input_type, metric_types, supported", [
    (InputDataType.STRUCTURED, [ExplainabilityMetricType.LIME], True),
    (InputDataType.STRUCTURED, ["lime"], True),
    ("structured", [ExplainabilityMetricType.LIME], False),
    (InputDataType.STRUCTURED, [ExplainabilityMetricType.SHAP], False),
    (InputDataType.TEXT, object(), False)])  # not iterable: must not be read
def test_is_supported(input_type, metric_types, supported):
    config = ExplainConfig(input_data_type=input_type, metric_types=metric_types)
    assert LimeTabularExplainer(config).is_supported() is supported


def test_initialize_derives_positions_and_class_labels():
    stats = training_stats()
    config = make_config(stats=stats, features=["age", "sex", "income", "city"], categorical_features=["city", "sex"],
                         lime={"class_labels": ["x", "y"]})
    explainer = LimeTabularExplainer(config)
    explainer.possible_predictions, explainer.label_map = ["old"], {"old": 1}
    explainer.initialize()
    assert explainer.cat_col_indexes == [3, 1]
    assert list(explainer.feature_names) == ["age", "sex", "income", "city"]
    assert explainer.class_labels == ["no", "yes"]
    assert (explainer.possible_predictions, explainer.label_map) == ([], {})
    assert list(explainer.lime_stats) == ["means", "stds", "mins", "maxs", "bins", "feature_values",
                                          "feature_frequencies", "class_labels"]
    assert explainer.lime_stats["means"] is stats["d_means"]


REQUIRED = ("['d_means', 'd_maxs', 'd_mins', 'd_stds', 'd_bins', 'feature_values', 'feature_frequencies', "
            "'class_labels', 'stds', 'maxs', 'categorical_counts', 'categorical_columns_encoding_mapping']")


def stats_without(*keys, **overrides):
    stats = training_stats()
    for key in keys:
        del stats[key]
    stats.update(overrides)
    return stats


@pytest.mark.parametrize("stats, message", [
    (None, "The training statistics are required for executing LIME explainer."),
    ({}, "The training statistics are required for executing LIME explainer."),
    (stats_without("d_bins", "maxs"),
     "The training statistics does not have mandatory attributes. Missing attributes are ['d_bins', 'maxs']. "
     "Provided attributes: ['d_means', 'd_maxs', 'd_mins', 'd_stds', 'feature_values', 'feature_frequencies', "
     "'class_labels', 'stds', 'categorical_counts', 'categorical_columns_encoding_mapping'], Required attributes: "
     + REQUIRED),
    (stats_without(stds=None, maxs=None), "The value of attribute stds in training stats is invalid.")])
def test_training_statistics_checked(stats, message):
    explainer = LimeTabularExplainer(make_config(stats={"x": 1}))
    explainer.config.training_stats = stats
    with pytest.raises(ValueError) as caught:
        explainer.initialize()
    assert str(caught.value) == message


def test_empty_statistics_values_pass_the_check():
    stats = {key: ([] if key == "class_labels" else {}) for key in training_stats()}
    LimeTabularExplainer(make_config(stats=stats)).initialize()


def test_undiscretised_lime_needs_mean_and_spread():
    stats = training_stats()
    del stats["d_means"][1]
    explainer = LimeTabularExplainer(make_config(stats=stats, lime={"discretize_continuous": False}))
    with pytest.raises(ValueError, match="'income'"):
        explainer.initialize()
    # Discretised, lime takes its statistics per bin and never needs them.
    LimeTabularExplainer(make_config(stats=stats)).initialize()


def test_configuration_statistics_are_not_changed_by_initialize():
    config = make_config()
    before = repr(config.training_stats)
    explainer = LimeTabularExplainer(config)
    explainer.initialize()
    assert explainer.cat_cols_encoding_map is not config.training_stats["categorical_columns_encoding_mapping"]
    assert repr(config.training_stats) == before
    assert config.problem_type is ProblemType.BINARY


# --- settings keys that no explainer reads, and what help() says ------------------------------------------------

TABULAR_KEYS = {"features_count": 2, "perturbations_count": 300, "sample_around_instance": False,
                "discretize_continuous": True, "kernel_width": None, "feature_selection": "auto",
                "scored_perturbations": None, "force_perturb": False, "explanation_types": None,
                "aggregation_methods": None, "class_labels": ["x", "y"]}
TEXT_KEYS = {"features_count": 2, "perturbations_count": 300, "bag_of_words": True, "stop_words": None,
             "exclude_stopwords": False, "ngrams": [1], "feature_selection": "auto", "kernel_width": 25,
             "split_expression": None}
IMAGE_KEYS = {"features_count": 2, "perturbations_count": 300, "feature_selection": "auto",
              "image_segment_algo": "slic", "return_raw_explanation": None, "scoring_batch_size": 10}


def initialized(explainer_class, lime):
    if explainer_class is LimeTabularExplainer:
        config = make_config(lime=lime)
    else:
        config = ExplainConfig(features=["x"], parameters={"lime": lime})
    explainer = explainer_class(config)
    explainer.initialize()
    return explainer


class TextKey(str):
    pass


@pytest.mark.parametrize("explainer_class, lime, unknown", [
    (LimeTabularExplainer, {"num_samples": 300, "featurs_count": 2},
     # lime's own name for "perturbations_count", which difflib finds nothing near.
     ["unknown key 'num_samples' is ignored; did you mean 'perturbations_count'?",
      "unknown key 'featurs_count' is ignored; did you mean 'features_count'?"]),
    (LimeTabularExplainer, {"perturbation_count": 300},
     ["unknown key 'perturbation_count' is ignored; did you mean 'perturbations_count'?"]),
    # Keys that are no plain text: a number, a lone surrogate, and a text subclass spelling a known key (silent).
    (LimeTabularExplainer, {1: 2, "\udcff": 3, TextKey("kernel_width"): None},
     ["unknown key 1 is ignored", "unknown key '\\udcff' is ignored"]),
    (LimeTextExplainer, {"num_features": 3}, ["unknown key 'num_features' is ignored; did you mean 'features_count'?"]),
    (LimeImageExplainer, {"scoring_batchsize": 10},
     ["unknown key 'scoring_batchsize' is ignored; did you mean 'scoring_batch_size'?"])])
def test_unknown_settings_keys_are_named_in_a_warning(explainer_class, lime, unknown):
    with pytest.warns(UserWarning) as caught:
        explainer = initialized(explainer_class, lime)
    prefix = f"{explainer_class.__name__} settings (parameters['lime']): "
    assert [str(w.message) for w in caught] == [prefix + text for text in unknown]
    assert explainer.features_count == (3 if explainer_class is LimeTabularExplainer else 10)  # defaults stay


@pytest.mark.parametrize("explainer_class, lime", [(LimeTabularExplainer, TABULAR_KEYS), (LimeTextExplainer, TEXT_KEYS),
                                                   (LimeImageExplainer, IMAGE_KEYS)])
def test_every_known_settings_key_is_silent(explainer_class, lime, recwarn):
    explainer = initialized(explainer_class, lime)
    assert not [w for w in recwarn if issubclass(w.category, UserWarning)]
    assert explainer.perturbations_count == 300


@pytest.mark.parametrize("explainer_class", [LimeTabularExplainer, LimeTextExplainer, LimeImageExplainer])
@pytest.mark.parametrize("key, value, error", [("perturbations_count", "many", ValueError),
                                               ("features_count", [7], TypeError),
                                               ("perturbations_count", math.inf, ValueError)])
def test_count_settings_refused_naming_the_setting(explainer_class, key, value, error):
    with pytest.raises(error) as caught:
        initialized(explainer_class, {key: value})
    assert str(caught.value) == (f"The LIME setting '{key}' must be a whole number (or a text holding one, such as "
                                 f"'7'); it is {value!r}.")


@pytest.mark.parametrize("explainer_class, scoring_default", [
    (LimeTabularExplainer, None), (LimeTextExplainer, None), (LimeImageExplainer, inspect.Parameter.empty)])
def test_help_names_what_explain_takes_and_gives(explainer_class, scoring_default):
    parameters = inspect.signature(explainer_class.explain).parameters
    assert list(parameters)[:3] == ["self", "data", "scoring_fn"]
    assert parameters["scoring_fn"].default is scoring_default
    doc = explainer_class.explain.__doc__
    assert all(word in doc for word in ("pandas DataFrame", "scoring_fn", "local_explanations", "error"))
    assert "explain(data, scoring_fn" in explainer_class.__doc__ and "parameters[\"lime\"]" in explainer_class.__doc__
