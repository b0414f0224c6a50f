"""Hostile values, and valid arguments for the compiled callables, used by test_robustness_all.

A hostile value only tests the code behind a callable's argument checks when every other argument passes its own
check: each parameter therefore gets a valid value by default, from the table of sample calls (SAMPLES, by callable;
its "**" entry gives keyword arguments that every call gets), the instances that methods get as `self` (INSTANCES, by
class), the value a property holds (for its setter), the parameter's name (BY_NAME), or the signature's own default,
in that order; what none of them knows takes the first of CANDIDATES under which the call gets past its checks.

The samples are small and quick: the child interrupts a call after half a second of its own work, and one with the
valid values after test_robustness_all's PATIENCE (they take a few hundredths of a second, the imports of a library's
first use aside). Library objects are imported where a factory first needs them, in the child, so that loading this
file loads none of the library.

The factories that the tables name (data and models, configurations, library objects) are in robustness_factories.
"""
import datetime as dt
import functools
from collections.abc import Mapping

import numpy as np
import pandas as pd
from robustness_factories import (
    _ANOMALY,
    _CONTRASTIVE,
    _DRIFT,
    _EXPLAINERS,
    _FAIRNESS,
    _IMPL,
    _KERNELS,
    _LIME,
    _PROTODASH,
    _SHAP,
    _SMOOTHING,
    _TEXT,
    FEATURES,
    LIME_TABULAR_RESPONSE,
    LIME_TEXT_RESPONSE,
    SCHEMA,
    baseline_archive,
    contrastive_explainer,
    coroutine,
    drift_configuration,
    drift_rows,
    drift_statistics,
    explain_config,
    explainer,
    fairness_body,
    frame,
    image_scores,
    images,
    labelled_scores,
    library,
    made,
    matrix,
    numeric_row,
    pertinentfoil,
    pertinentfoil_model,
    probabilities,
    regression_line,
    regression_rows,
    regression_scores,
    rows,
    run_configuration,
    scores_and_labels,
    shap_explanation_arguments,
    single_feature_arguments,
    stats_reader,
    text_scores,
    texts,
    training_document,
    transaction,
)


class Claims:
    """A sized object that lies: its length is 10**12, and every conversion to something it could hold raises. (A real
    range(10**12) would do too, but the interpreter's own `x in range(10**12)` for a non-int x walks the whole range
    without looking for Ctrl-C.)"""

    def __len__(self):
        return 10**12

    def __iter__(self):
        raise RuntimeError("hostile iteration")

    def __getitem__(self, position):  # a sequence to the interpreter, as pybind11's list conversion requires
        raise RuntimeError("hostile item")

    def __index__(self):
        raise RuntimeError("hostile index")

    def __float__(self):
        raise RuntimeError("hostile float")

    def __int__(self):
        raise RuntimeError("hostile int")

    def __repr__(self):
        return "Claims()"


class Raising:
    """An object whose comparison, hashing, truth test and text form raise."""

    def __eq__(self, other):
        raise RuntimeError("hostile comparison")

    def __hash__(self):
        raise RuntimeError("hostile hash")

    def __bool__(self):
        raise RuntimeError("hostile truth")

    def __str__(self):
        raise RuntimeError("hostile text")

    def __repr__(self):
        return "Raising()"


HOSTILE = [
    None, "\udcff", "a\udcffb", b"\xff", [1, 2, "x"], [["a"]], [[1, 2], [3]], object(), 2**62, -1, 2**64, -(2**40),
    10**5000, float("nan"), float("inf"), {"\udcff": "\udcff"}, ["\udcff"], Claims(), [Claims()], Raising(),
]


# ---------------------------------------------------------------- the tables

# Parameter name -> factory of a value that such a parameter usually takes.
BY_NAME = {
    **dict.fromkeys(["data_frame", "df", "input_df", "frame", "data_rows", "input_data", "dataframe", "data"], frame),
    **dict.fromkeys(["columns", "feature_columns", "keep_cols", "cat_cols", "features", "protected_attributes",
                     "fields"], lambda: ["a"]),
    **dict.fromkeys(["X", "Xtrain", "Xtest", "x", "training", "points"], matrix),
    **dict.fromkeys(["y", "ytrain", "labels_array"], lambda: np.array([0.0, 1.0, 1.0])),
    **dict.fromkeys(["predictions", "prediction"], lambda: np.array([1, 1, 0])),
    **dict.fromkeys(["probabilities", "probability"], lambda: np.array([[0.25, 0.75], [0.5, 0.5], [0.9, 0.1]])),
    **dict.fromkeys(["predict_proba", "predict_fn"], lambda: probabilities),
    **dict.fromkeys(["scoring_fn", "score_fn"], lambda: labelled_scores),
    **dict.fromkeys(["explain_config", "config"], explain_config),
    **dict.fromkeys(["data_row", "row"], lambda: frame().iloc[0]),
    **dict.fromkeys(["table_name", "schema_name", "database_name", "name", "label", "prefix", "suffix", "col_name",
                     "doc_colname", "index_colname", "label_column", "prediction_column", "attribute", "msg",
                     "error_msg", "err_msg", "value_name", "el_name", "text", "input_X", "input_text",
                     "partition_column"], lambda: "a"),
    **dict.fromkeys(["configuration", "config_dict", "parameters", "metadata", "dict1", "dict2",
                     "categorical_counts", "column_counts", "training_stats"], dict),
    **dict.fromkeys(["spark", "sample_weight", "reason", "traceback"], lambda: None),
    **dict.fromkeys(["class_labels", "possible_predictions"], lambda: [0, 1]),
    **dict.fromkeys(["num_classes", "target_label", "data_size", "q", "top_k", "max_words", "seed", "restarts"],
                    lambda: 2),
    **dict.fromkeys(["alpha", "penalty", "beta", "kappa", "lr", "theta", "tau", "lambd", "eta", "value"], lambda: 0.5),
    **dict.fromkeys(["date", "timestamp"], lambda: dt.datetime(2020, 1, 2, 3, 4, 5)),
    "additional_cols": lambda: [{"name": "score", "type": "double"}],  # as the DDL generators take them
    "base_value": lambda: [0.0, 1.0, 2.0],
    "categorical_columns": list,
    "mode": lambda: "pp",
    "positive": lambda: True,
    "score_function": lambda: "Bernoulli",
}

_KERNEL_SCAN = {
    "codes": lambda: np.array([[0, 1], [1, 0]], dtype=np.int32), "cardinality": lambda: [2, 2],
    "count": lambda: [5.0, 4.0], "outcome": lambda: [3.0, 1.0], "expectation": lambda: [0.4, 0.3],
    "alpha": lambda: 0.2, "penalty": lambda: 0.1, "restarts": lambda: 1, "seed": lambda: 7,
    "subset": lambda: [[0], []],
}
_TEXT_COLUMN = {
    "offsets": lambda: np.array([0, 3, 5], dtype=np.int64), "data": lambda: b"a bcd", "valid": lambda: None,
}
# Explainer class -> the kind of its configuration (explain_config).
_EXPLAINER_KINDS = {
    "contrastive.gridfoil.ContrastiveTabularExplainer": "tabular",
    "lime.gridsurrogate.LimeTabularExplainer": "tabular",
    "shap.coalitionsampler.ShapKernelExplainer": "kernel",
    "shap.forestattribution.ShapTreeExplainer": "tree",
    "protodash.exemplarpicker.ProtoDashExplainer": "protodash",
    "contrastive_anamoly.outlierfoil.ContrastiveAnomalyExplainer": "regression",
    "reasonerroot.BaseExplainer": "tabular",
    "lime.wordsurrogate.LimeTextExplainer": "text",
    "lime.picturesurrogate.LimeImageExplainer": "image",
    "input_reduction.prosetrimmer.InputReductionTextExplainer": "text",
}
_RELATION = {"left_operand": "1", "left_operator": "<", "feature_name": "x0", "right_operator": "<=",
             "right_operand": "3"}


def _plugin(metrics=None, kind="tabular", data=rows, **keywords):
    """evaluate of an explainability plug-in (or of the group): its run configuration, the rows, and the keyword
    arguments that its explainer reads (the scoring function unless given)."""
    keywords = {"scoring_fn": lambda: labelled_scores, **keywords}
    return {"configuration": lambda: run_configuration(metrics, kind), "data_frame": data,
            "**": lambda: made(keywords)}


class _Each(Mapping):
    """A sample per parameter from a factory of all the arguments. The factory is first called when the samples are
    read, in the child that calls the callable: calling it to learn the names made every child import what it needs
    (a fitted explainer: a second of imports and fitting in each of the walk's children)."""

    def __init__(self, table):
        self.table = table

    @functools.cached_property
    def samples(self):
        return {name: (lambda name: lambda: self.table()[name])(name) for name in self.table()}

    def __getitem__(self, name):
        return self.samples[name]

    def __iter__(self):
        return iter(self.samples)

    def __len__(self):
        return len(self.samples)


# Callable -> parameter values that its checks accept, where the names alone would not give them; "**" gives the
# keyword arguments of every call. A callable named here must return with these values (test_robustness_all checks
# it).
SAMPLES = {
    # kernels
    _KERNELS + "subset_scan": _KERNEL_SCAN,
    _KERNELS + "subset_score": _KERNEL_SCAN,
    _KERNELS + "smoothed_edf": {"totals": lambda: [4.0, 3.0], "favourable": lambda: [1.0, 2.0]},
    _KERNELS + "performance_measures": {"unprivileged": lambda: [1.0, 2.0, 3.0, 4.0],
                                        "privileged": lambda: [2.0, 1.0, 3.0, 1.0]},
    _KERNELS + "parity_difference": {"unprivileged_total": lambda: 4.0, "unprivileged_favourable": lambda: 1.0,
                                     "privileged_total": lambda: 3.0, "privileged_favourable": lambda: 2.0},
    **{_TEXT + name: {**_TEXT_COLUMN, "shift": lambda: None, "exceptions": lambda: [], "dims": lambda: 4,
                      "words": lambda: ["a"], "vectors": lambda: np.ones((1, 3)), "lowercase": lambda: True}
       for name in ["normalize", "tokenize", "embed_hashed", "embed_table"]},
    _TEXT + "Matcher.match": _TEXT_COLUMN,
    _SMOOTHING + "laplacian_descent": {
        "indptr": lambda: np.array([0, 1, 2]), "indices": lambda: np.array([1, 0]),
        "data": lambda: np.array([1.0, 1.0]), "y": lambda: np.ones((2, 2)), "lambd": lambda: 1.0,
        "max_iterations": lambda: 5, "tolerance": lambda: 1e-9,
    },
    # the metric engine and the explainability group with its plug-ins, each on the run configuration of its
    # explainer
    "orvanta.core.measurehub.MetricManager.evaluate": {**_plugin(), "evaluation_request": dict},
    "orvanta.core.measurehub.MetricManager._MetricManager__validate_parameters": {
        "configuration": run_configuration, "dataframe": rows},
    "orvanta.common.utils.providerscanner.discover_metrics": {
        "configuration": run_configuration, "group_name": lambda: "explainability"},
    "orvanta.common.utils.providerscanner.discover_group_metrics": {"configuration": run_configuration},
    _IMPL + "reasonassessor.ExplainabilityMetricsEvaluator.evaluate": _plugin(),
    _IMPL + "surrogateplug.LimeMetric.evaluate": _plugin(),
    _IMPL + "attributionplug.ShapMetric.evaluate": _plugin(
        {"shap": {"algorithm": "kernel", "perturbations_count": 20, "class_labels": ["neg", "pos"]}},
        background_data=lambda: rows()[FEATURES]),
    _IMPL + "gridfoilplug.ContrastiveTabularMetric.evaluate": _plugin({"contrastive": {}}),
    _IMPL + "exemplarplug.ProtoDashMetric.evaluate": _plugin(
        {"protodash": {"prototype_count": 2}}, training_data=lambda: explain_config("protodash").training_data),
    _IMPL + "outlierfoilplug.ContrastiveAnamoly.evaluate": _plugin(
        {"contrastive_anamoly": {"sigma_yf": 1.0, "x_scales": [0.5, 0.5]}}, "regression", regression_rows,
        scoring_fn=lambda: regression_scores),
    _IMPL + "shrinkplug.InputReductionMetric.evaluate": _plugin(
        {"input_reduction": {}}, "text", texts, scoring_fn=lambda: text_scores),
    _IMPL + "attributionplug.ShapMetric._ShapMetric__validate_params": {
        "shap_params": lambda: {"algorithm": "kernel"}, "is_job": lambda: False},
    _IMPL + "attributionplug.ShapMetric._ShapMetric__get_explainer": {
        "shap_algo": lambda: "kernel", "config": lambda: explain_config("kernel")},
    _IMPL + "gridfoilplug.ContrastiveTabularMetric._ContrastiveTabularMetric__validate_params": {
        "kwargs": lambda: {"scoring_fn": labelled_scores}},
    _IMPL + "surrogateplug.LimeMetric._LimeMetric__validate_params": {
        "config": explain_config, "kwargs": lambda: {"scoring_fn": labelled_scores}},
    _IMPL + "attributionplug.ShapMetricAccumulator.addInPlace": {
        "dict1": lambda: {"total_records": 1, "features_importance": {"mean_abs": [[2.0, 4.0]]}},
        "dict2": lambda: {"total_records": 3, "features_importance": {"mean_abs": [[6.0, 0.0]]}}},
    _IMPL + "surrogateplug.LimeMetricAccumulator.addInPlace": {
        "dict1": lambda: {"total_records": 1, "class_labels": ["neg", "pos"], "class_labels_count": [1, 0],
                          "features_importance": {"mean_abs": [[0.5, 0.25], [0.0, 0.0]]}},
        "dict2": lambda: {"total_records": 2, "class_labels": ["neg", "pos"], "class_labels_count": [1, 1],
                          "features_importance": {"mean_abs": [[0.25, 0.5], [0.5, 0.5]]}}},
    "orvanta.metrics.custom_quality_metric.impl.usergradeassessor.CustomQualityMetricEvaluator.evaluate": {
        "configuration": lambda: {"configuration": {"custom_quality_metric": {"metrics_configuration": {
            "userhitrate": {}}}}}},
    # the explainers: their runs over rows, and their parts (tabular LIME and SHAP have BaseExplainer's __init__)
    **{_EXPLAINERS + path + ".__init__": {"explain_config": (lambda kind: lambda: explain_config(kind))(kind)}
       for path, kind in _EXPLAINER_KINDS.items() if not path.startswith(("shap.", "lime.gridsurrogate."))},
    _CONTRASTIVE + "gridfoil.ContrastiveTabularExplainer.explain_data": {
        "data": rows, "scoring_fn": lambda: labelled_scores},
    _LIME + "gridsurrogate.LimeTabularExplainer.explain_data": {"data": rows, "scoring_fn": lambda: labelled_scores},
    _SHAP + "coalitionsampler.ShapKernelExplainer.explain_data": {"data": rows},
    _SHAP + "forestattribution.ShapTreeExplainer.explain_data": {"data": regression_rows},
    _PROTODASH + "exemplarpicker.ProtoDashExplainer.explain_data": {"data": rows},
    _ANOMALY + "outlierfoil.ContrastiveAnomalyExplainer.explain_data": {
        "data": regression_rows, "scoring_fn": lambda: regression_scores},
    _LIME + "wordsurrogate.LimeTextExplainer.explain_data": {"data": texts, "scoring_fn": lambda: text_scores},
    _LIME + "picturesurrogate.LimeImageExplainer.explain_data": {"data": images, "scoring_fn": lambda: image_scores},
    _EXPLAINERS + "input_reduction.prosetrimmer.InputReductionTextExplainer.explain": {
        "data": lambda: texts()[["text"]], "scoring_fn": lambda: text_scores},
    _CONTRASTIVE + "pertinentfoil.compute_numeric_columns": {
        "base_value": lambda: [0.0, 1.0, 2.0], "categorical_columns": lambda: [1]},
    _CONTRASTIVE + "pertinentfoil.categorical_to_real": {
        "columns": lambda: [0], "column_counts": lambda: {0: {"a": 3, "b": 1}}},
    _CONTRASTIVE + "pertinentfoil.compute_sd_counts": {
        "sd": lambda: [1.0, 1.0], "columns": lambda: [0], "column_counts": lambda: {0: {"a": 3, "b": 1}},
        "cat_var_lookup": lambda: {0: {"a": 0.0, "b": 1.0}}},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil.explain": {
        "test_data": lambda: np.array(["a", 0.5, -0.5], dtype=object), "mode": lambda: "both"},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil.convert_to_numeric": {
        "test": lambda: np.array(["a", 0.5, -0.5], dtype=object)},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil.convert_from_numeric": {"test": numeric_row},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil.predict_points": {"data": numeric_row},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil.feature_importance": {
        "x": numeric_row, "ref_data": lambda: np.array([[0.0, 0.0, 1.0]])},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil.projection_operator": {
        "x": numeric_row, "delta": lambda: np.full((1, 3), 0.1)},
    **{_CONTRASTIVE + "pertinentfoil.Pertinentfoil." + name: {"test_data": numeric_row, "target_label": lambda: 1}
       for name in ["get_pp", "get_pn"]},
    _CONTRASTIVE + "gridfoil.Transaction.__init__": {
        "config": lambda: contrastive_explainer().config,
        "pertinentfoil_stats": lambda: contrastive_explainer().pertinentfoil_stats,
        "data_row": lambda: rows().iloc[0][FEATURES].to_dict()},
    _CONTRASTIVE + "gridfoil.PertinentfoilModel.predict": {"data": numeric_row},
    _CONTRASTIVE + "onefieldflip.SingleFeatureCf.__init__": _Each(single_feature_arguments),
    _CONTRASTIVE + "onefieldflip.SingleFeatureCf.explain": {
        "data": lambda: np.array([-0.5, 0.7, "a"], dtype=object), "prediction": lambda: "neg",
        "explanation_features": lambda: ["x0", "city"]},
    _ANOMALY + "outlierfoil.ContrastiveAnomalyExplainer._ContrastiveAnomalyExplainer__prepare_data": {
        "data_rows": regression_rows},
    _ANOMALY + "outlierfoil.ContrastiveAnomalyExplainer.validate": {
        "parameters": lambda: {"sigma_yf": 1.0, "x_scales": [0.5, 0.5]}},
    _ANOMALY + "lc_lib.lc": {"Xtest": lambda: np.array([[0.0, 5.0]]), "ytest": lambda: 1.0,
                             "predict_proba": lambda: regression_line, "X_scales": lambda: [1.0, 1.0],
                             "sigma_yf": lambda: 0.5, "max_iter": lambda: 5},
    _ANOMALY + "outlierhelper.anomaly_score": {"predict_proba": lambda: regression_line},
    _ANOMALY + "outlierhelper.quantify_uncertainty": {"predict_proba": lambda: regression_line},
    _ANOMALY + "outlierhelper.convert_nonnumerical_categoricals": {
        "X0": lambda: pd.DataFrame({"a": [1.0, 2.0], "t": ["x", "y"]})},
    "orvanta.metrics.explainability.entity.bpca_impute.impute_transfer": {
        "Z": lambda: np.array([[np.nan, 1.0], [2.0, 3.0]]), "w": lambda: [[1.0], [2.0]], "mu": lambda: [0.5, -1.0]},
    _LIME + "fieldspecreader.RelationalExpr.__init__": {"parse_result": lambda: dict(_RELATION)},
    _LIME + "gridsurrogate.LimeTabularResponse.__init__": LIME_TABULAR_RESPONSE,
    _LIME + "wordsurrogate.LimeTextResponse.__init__": LIME_TEXT_RESPONSE,
    _LIME + "nonnegfitter.PositiveCoefficientsRegressor._rescale_data": {"sample_weight": lambda: np.ones(3)},
    **{_LIME + "nonnegfitter.PositiveCoefficientsRegressor." + name: {
        "X": matrix, "positive_coeff": lambda: np.array([0.5, 0.0]), "negative_coeff": lambda: np.array([0.0, 0.25]),
        "intercept": lambda: 0.1} for name in ["loss_fn", "objective_fn", "regularizer"]},
    _LIME + "picturesurrogate.LimeImageExplainer._LimeImageExplainer__prepare_data": {"data": images},
    _SHAP + "creditledger.ShapExplanation.__init__": _Each(shap_explanation_arguments),
    _SHAP + "coalitionsampler.ShapKernelExplainer.get_data_to_accumulate": {
        "response": lambda: explainer("kernel", _SHAP + "coalitionsampler.ShapKernelExplainer").explain_data(rows())},
    _SHAP + "forestattribution.ShapTreeExplainer.get_data_to_accumulate": {
        "response": lambda: explainer("tree", _SHAP + "forestattribution.ShapTreeExplainer").explain_data(
            regression_rows())},
    _PROTODASH + "exemplarmath.get_decoded_df": {
        "df": lambda: pd.DataFrame({"city": [1.0, 0.0]}), "di": lambda: library(
            _PROTODASH + "exemplarmath.get_encoded_df")(["city"], pd.DataFrame({"city": ["b", "a"]}))[1],
        "cat_cols": lambda: ["city"]},
    _PROTODASH + "exemplarmath.get_tranformed_df": {
        "df": lambda: pd.DataFrame({"city": ["a", "b"]}), "di": lambda: library(
            _PROTODASH + "exemplarmath.get_encoded_df")(["city"], pd.DataFrame({"city": ["b", "a"]}))[1],
        "cat_cols": lambda: ["city"]},
    _PROTODASH + "setselection.HeuristicSetSelection": {"X": matrix, "Y": matrix, "m": lambda: 2},
    "orvanta.metrics.explainability.util.baselinefetch.TrainingStatsReader.__init__": {
        "training_stats": training_document, "features_schema": lambda: dict(SCHEMA)},
    **{"orvanta.metrics.explainability.util.baselinefetch.TrainingStatsReader._TrainingStatsReader__" + name: {
        "training_stats": training_document, "stats": training_document}
       for name in ["transform_stats", "convert_stats_keys", "update_cat_cols_stats", "update_class_labels"]},
    "orvanta.metrics.explainability.util.predictorshell.ModelWrapper.score": {"df": texts},
    "quorseti.algorithms.input_reduction.proseshrinker.IRExplainer_bb_text.explain_instance": {
        "input_X": lambda: "a b c", "top_k": lambda: 2, "info": lambda: False, "max_words": lambda: None},
    "quorseti.algorithms.input_reduction.featureshrinker.IRExplainer_bb.explain_instance": {
        "input_X": lambda: pd.DataFrame({"a": [1.0], "b": [2.0], "c": [3.0]})},
    # drift builds, their parts and archives
    _DRIFT + "impl.shiftassessor.DriftMetricsEvaluator.fit": {
        "configuration": drift_configuration, "data_frame": drift_rows},
    _DRIFT + "impl.shiftassessor.DriftMetricsEvaluator.create_baseline_data_set": {
        "configuration": drift_configuration, "data": drift_rows},
    _DRIFT + "impl.shiftassessor.DriftMetricsEvaluator.create_production_data_set": {
        "configuration": lambda: drift_configuration(production=True), "data": drift_rows},
    _DRIFT + "utils.shiftarchive.create_archive": {
        "data_set": lambda: library(_DRIFT + "impl.shiftassessor.DriftMetricsEvaluator")().fit(
            configuration=drift_configuration(), data_frame=drift_rows()),
        "configuration": lambda: {"archive_file_name": "robustness-archive.tar.gz"}},
    _DRIFT + "utils.shiftarchive.load_archive": {
        "archive_path": baseline_archive},
    **{_DRIFT + "utils.driftmoments." + name: {
        "baseline": lambda: drift_statistics("x0"), "production": lambda: drift_statistics("x0"),
        "paired_density": lambda: library(_DRIFT + "utils.driftmoments.compute_paired_density")(
            drift_statistics("x0"), drift_statistics("x0"))}
       for name in ["compute_paired_density", "get_overlap_coefficient", "get_total_variation",
                    "get_significant_intervals"]},
    **{_DRIFT + "utils.driftmoments." + name: {
        "baseline": lambda: drift_statistics("city"), "production": lambda: drift_statistics("city"),
        "elementwise_contribution": lambda: library(_DRIFT + "utils.driftmoments.get_elementwise_contribution")(
            drift_statistics("city"), drift_statistics("city"))}
       for name in ["get_elementwise_contribution", "get_jensen_shannon_distance", "get_significant_categories"]},
    **{module + "._NativeCoroutine.send": {"value": lambda: None}
       for module in ["orvanta.clients.readers.backgroundreader", _DRIFT + "utils.backgroundtasks"]},
    # DDL text
    "orvanta.common.utils.lakescripts.generate_table_ddl": {
        "ddl_fields": lambda: [{"name": "record_id", "type": "string"}, {"name": "age", "type": "integer"}]},
    "orvanta.common.utils.warehousescripts.generate_table_ddl_from_schema": {
        "table_schema": lambda: {"columns": {"record_id": {"type": "string", "length": 64, "not_null": True},
                                             "probability": {"type": "double"}}},
        "primary_key_cols": lambda: ["record_id"]},
    **{_FAIRNESS + "util." + module + ".generate_prot_attr_extraction_table_ddl": {
        "protected_attributes": lambda: ["gender"]} for module in ["lakeprotscripts", "warehouseprotscripts"]},
    # the common helpers, the fairness settings and the text fairness estimators
    **{"orvanta.common.utils.inputchecks." + name: {"el": lambda: "a", "expected_type": lambda: str}
       for name in ["validate_type", "validate_elem"]},
    _FAIRNESS + "util.settingsreader.parse_configuration": {
        "configuration": lambda: {"configuration": {"problem_type": "binary", "label_column": "prediction",
                                                    "fairness": fairness_body()}},
        "measurebundle_type": lambda: "fairness"},
    _FAIRNESS + "util.settingsreader.parse_fairness": {"fairness_body": fairness_body},
    _FAIRNESS + "util.settingsreader.parse_metrics_configuration": {
        "metrics_configuration": lambda: fairness_body()["metrics_configuration"],
        "metric_type": lambda: "statistical_parity_difference"},
    _FAIRNESS + "impl.groupbalanceplug.StatisticalParityEvaluator._get_features_to_evaluate": {
        "metrics_to_evaluate": lambda: fairness_body()["metrics_configuration"]},
    _FAIRNESS + "impl.subsetscanplug.MDSSEvaluator._get_features_to_evaluate": {
        "metrics_to_evaluate": lambda: {"subset_scan": {"penalty": 1.0}}},
    _FAIRNESS + "transformers.motifkit.check_metadata_file_names": {
        "protected_attributes_metadata": lambda: {"gender": "gender_words.json"}},
    _FAIRNESS + "transformers.preprocessing.text.perturbations.VEQTextPerturbations.__init__": {
        "attribute_to_perturb": lambda: "gender"},
    _FAIRNESS + "transformers.preprocessing.text.proserows.VEQTextPrepareStructuredData.__init__": {
        "protected_attributes": lambda: ["gender"]},
    "fairloom.fairness.algorithms.preprocessing.prosevariants.GenerateTextPerturbations.__init__": {
        "attribute_to_perturb": lambda: "gender",
        "protected_attributes_metadata": lambda: {"gender": "gender_words.json"}},
    # a module's __getattr__ with a name that it imports on first use
    **{module + ".__getattr__": {"name": (lambda name: lambda: name)(name)} for module, name in [
        (_DRIFT + "impl.shiftassessor", "asyncio"), (_DRIFT + "utils.backgroundtasks", "asyncio"),
        (_DRIFT + "utils.shiftarchive", "tqdm"), (_CONTRASTIVE + "pertinentfoil", "rankdata"),
        (_LIME + "gridsurrogate", "LabelEncoder"), (_LIME + "nonnegfitter", "sparse"),
        (_LIME + "picturesurrogate", "gray2rgb"), (_LIME + "wordsurrogate", "line_tokenize"),
        (_PROTODASH + "exemplarmath", "LabelEncoder")]},
}

# Class -> factory of an initialised instance; other classes are called without arguments, else made bare.
INSTANCES = {
    **{_EXPLAINERS + path: (lambda kind, path: lambda: explainer(kind, path))(kind, _EXPLAINERS + path)
       for path, kind in _EXPLAINER_KINDS.items()},
    _CONTRASTIVE + "pertinentfoil.Pertinentfoil": pertinentfoil,
    _CONTRASTIVE + "gridfoil.Transaction": transaction,
    _CONTRASTIVE + "gridfoil.PertinentfoilModel": pertinentfoil_model,
    _CONTRASTIVE + "onefieldflip.SingleFeatureCf": lambda: library(_CONTRASTIVE + "onefieldflip.SingleFeatureCf")(
        **single_feature_arguments()),
    _LIME + "fieldspecreader.RelationalExpr": lambda: library(_LIME + "fieldspecreader.RelationalExpr")(
        dict(_RELATION)),
    _LIME + "gridsurrogate.LimeTabularResponse": lambda: library(_LIME + "gridsurrogate.LimeTabularResponse")(
        **made(LIME_TABULAR_RESPONSE)),
    _LIME + "wordsurrogate.LimeTextResponse": lambda: library(_LIME + "wordsurrogate.LimeTextResponse")(
        **made(LIME_TEXT_RESPONSE)),
    _SHAP + "creditledger.ShapExplanation": lambda: library(_SHAP + "creditledger.ShapExplanation")(
        **shap_explanation_arguments()),
    "orvanta.metrics.explainability.util.baselinefetch.TrainingStatsReader": stats_reader,
    "orvanta.metrics.explainability.util.predictorshell.ModelWrapper": lambda: library(
        "orvanta.metrics.explainability.util.predictorshell.ModelWrapper")(text_scores),
    "quorseti.algorithms.input_reduction.proseshrinker.IRExplainer_bb_text": lambda: library(
        "quorseti.algorithms.input_reduction.proseshrinker.IRExplainer_bb_text")(
        scores_and_labels, class_labels=[0, 1], feature_columns=["text"]),
    "quorseti.algorithms.input_reduction.featureshrinker.IRExplainer_bb": lambda: library(
        "quorseti.algorithms.input_reduction.featureshrinker.IRExplainer_bb")(scores_and_labels, class_labels=[0, 1]),
    _TEXT + "Matcher": lambda: library(_TEXT + "Matcher")([["a"], ["bcd"]]),
    "orvanta.common.utils.tracewriter.MetricLogger": lambda: library("orvanta.common.utils.tracewriter.MetricLogger")(
        "orvanta.robustness"),
    **{"orvanta.common.utils." + module + ".ClientError": (lambda module: lambda: library(
        "orvanta.common.utils." + module + ".ClientError")("refused", "a reason"))(module)
       for module in ["faultcodes", "inputchecks"]},
    # the metaclass's instance is a class
    _DRIFT + "utils.limitpanel.Singleton": lambda: library(_DRIFT + "utils.limitpanel.ControlBoxManager"),
    "orvanta.clients.readers.backgroundreader._NativeCoroutine": lambda: coroutine(  # runs with its engine
        "orvanta.clients.readers.backgroundreader.execute_query", library("sqlalchemy.create_engine")("sqlite://")),
    _DRIFT + "utils.backgroundtasks._NativeCoroutine": lambda: coroutine(_DRIFT + "utils.backgroundtasks.read_sql_async"),
}

# Plain values tried in turn for a parameter that neither the tables nor the signature know.
CANDIDATES = [lambda: [0.0, 1.0], dict, lambda: "a", lambda: 1, frame, lambda: {"a": [0.0, 1.0]}]
