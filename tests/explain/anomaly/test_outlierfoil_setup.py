"""Set-up of the contrastive anomaly explainer: support checks, missing inputs, parameters and derived fields."""
import warnings

import numpy as np
import pytest
from anomaly_cases import anomaly_config
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer

UNSUPPORTED = "Contrastive Anamoly Explainer is only supported for structured regression models."
MISSING = "Contrastive Anamoly Explainer configuration has missing inputs. Details :"


@pytest.mark.parametrize("fields", [
    {"input_data_type": InputDataType.TEXT},
    {"input_data_type": "structured"},  # the value text is not the member
    {"metric_types": ["lime"]},
    {"problem_type": ProblemType.BINARY},
    {"problem_type": "regression"},
])
def test_unsupported_records_are_refused(fields):
    with pytest.raises(ValueError, match=UNSUPPORTED):
        ContrastiveAnomalyExplainer(explain_config=anomaly_config(**fields))


def test_metric_type_value_text_counts_as_the_member():
    explainer = ContrastiveAnomalyExplainer(anomaly_config(metric_types=["contrastive_anamoly"]))
    assert explainer.sigma_yf == 0.1


@pytest.mark.parametrize("fields, listed", [
    ({"label_column": None, "features": []}, "['label_column', 'feature_columns']"),
    ({"label_column": None, "prediction_column": None, "features": None},
     "['label_column', 'prediction_column', 'feature_columns']"),
    ({"prediction_column": None}, "['prediction_column']"),
])
def test_missing_inputs_are_reported_together(fields, listed):
    with pytest.raises(AttributeError) as caught:
        ContrastiveAnomalyExplainer(anomaly_config(**fields))
    assert str(caught.value) == MISSING + listed


def test_empty_column_names_are_not_missing():
    assert ContrastiveAnomalyExplainer(anomaly_config(label_column="", prediction_column="")).config.label_column == ""


@pytest.mark.parametrize("parameters, message", [
    ({}, "sigma_yf is a mandatory"),
    ({"x_scales": [1, 1, 1]}, "sigma_yf is a mandatory"),
    ({"sigma_yf": None, "x_scales": [1, 1, 1]}, "sigma_yf is a mandatory"),
    ({"sigma_yf": 0.5}, "x_scales is a mandatory"),
])
def test_mandatory_parameters(parameters, message):
    with pytest.raises(AttributeError, match=message):
        ContrastiveAnomalyExplainer(anomaly_config(parameters))


BLOCK = "parameters['contrastive_anamoly']"


@pytest.mark.parametrize("extra, warned", [
    ({"one_hot_encoded_columns": None, "lc_stats": {"std": [1.0], "mu": [0.0], "w": [[1.0]], "mean": [0.0]}}, []),
    ({"sigma_y": 0.2}, [f"{BLOCK}: unknown key 'sigma_y' is ignored; did you mean 'sigma_yf'?"]),
    ({"lc_stats": {"stds": [1.0]}},
     [f"{BLOCK}['lc_stats']: unknown key 'stds' is ignored; did you mean 'std'?"]),
])
def test_unknown_settings_are_named_in_a_warning(extra, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ContrastiveAnomalyExplainer(anomaly_config({"sigma_yf": 0.1, "x_scales": [1.0, 1.0, 1.0], **extra}))
    assert [str(w.message) for w in caught if issubclass(w.category, UserWarning)] == warned


@pytest.mark.parametrize("parameters", [None, {}])
def test_record_without_parameters_reports_the_missing_parameter(parameters):
    record = anomaly_config()
    record.parameters = parameters
    with pytest.raises(AttributeError, match="sigma_yf is a mandatory"):
        ContrastiveAnomalyExplainer(record)


@pytest.mark.parametrize("scales, expected", [
    ([0, 2.5, 0.0, -1.0], [1.0, 2.5, 1.0, -1.0]),
    ([0, 3], [1, 3]),
    (0, 1),
    ([np.nan, 0], [np.nan, 1]),
])
def test_zero_scales_become_one(scales, expected):
    explainer = ContrastiveAnomalyExplainer(anomaly_config({"sigma_yf": 0, "x_scales": scales}))
    np.testing.assert_array_equal(explainer.x_scales, np.asarray(expected))
    assert explainer.sigma_yf == 0


def test_callers_scale_array_is_not_changed():
    scales = np.array([0.0, 2.0, 0.0])
    ContrastiveAnomalyExplainer(anomaly_config({"sigma_yf": 1, "x_scales": scales}))
    np.testing.assert_array_equal(scales, [0.0, 2.0, 0.0])


@pytest.mark.parametrize("lc_stats, std, mean, w_none", [
    (None, None, None, True),
    ({}, None, None, True),
    ({"std": [1, 2], "mean": []}, [1, 2], [], True),
    ({"std": [1], "mean": 0, "w": [[1.0]], "mu": [0.0]}, [1], 0, False),
])
def test_statistics_fields(lc_stats, std, mean, w_none):
    block = {"sigma_yf": 1, "x_scales": [1, 1, 1], "lc_stats": lc_stats, "unknown": "ignored"}
    explainer = ContrastiveAnomalyExplainer(anomaly_config(block))
    assert explainer.lc_stats == lc_stats
    assert explainer.std == std and explainer.mean == mean
    assert (explainer.w is None) == w_none and (explainer.mu is None) == w_none
    if not w_none:
        assert isinstance(explainer.w, np.ndarray)


def test_failed_second_setup_keeps_the_first_fields():
    record = anomaly_config({"sigma_yf": 2, "x_scales": [1, 1, 1], "one_hot_encoded_columns": ["b"]})
    explainer = ContrastiveAnomalyExplainer(record)
    record.problem_type = ProblemType.MULTICLASS
    with pytest.raises(ValueError, match=UNSUPPORTED):
        explainer.initialize()
    assert explainer.sigma_yf == 2 and explainer.ohe_columns == ["b"]


def test_class_shape():
    cls = ContrastiveAnomalyExplainer
    assert cls.__doc__ == "\n    Contrastive Anomaly Explainer\n    "
    for name in ("__prepare_data", "__format_explanation", "__format_ohe_explanation"):
        assert hasattr(cls, "_ContrastiveAnomalyExplainer" + name)
    assert ExplainabilityMetricType.CONTRASTIVE_ANAMOLY.value == "contrastive_anamoly"
