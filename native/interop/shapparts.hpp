// What the SHAP explainers (kernel, tree) and the SHAP and LIME plug-ins share: the SHAP parameters of a
// configuration record, the support test, the list settings, the class-first form of shap's outputs, the share of a
// response that an accumulator collects, and the merges of partial global explanations that both accumulators run.
//
// A module that uses these binds, as module attributes: `ExplainabilityMetricType`, `InputDataType`,
// `ShapAlgorithm`, `ShapAggregationMethod`, `ExplanationType` (the constants' enumerations); an explainer's module
// binds `np` (numpy) for the class-first form, an accumulator's module `np` and `copy` for the merges.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "interop/interop.hpp"

namespace orvanta_native::shap {

namespace py = pybind11;

// The SHAP entry of config.parameters, or a new empty dictionary when it (or the parameters) is missing or false.
py::object parameters(py::handle module, py::handle config);

// How the warnings about the SHAP parameters name their block: where the run configuration holds it.
inline constexpr const char *kParametersBlock = "explainability.metrics_configuration.shap";

// One UserWarning (settingkeys.hpp) for each key of the SHAP parameters that neither explainer, the SHAP plug-in nor
// its job mode reads: a misspelt key would otherwise leave its default in force without a word. Run by both
// explainers' initialize, so a run warns once whichever explainer it takes.
void warn_unknown_parameters(py::handle parameters);

// explain_data of both explainers takes the rows alone: TypeError naming the other keyword arguments `others`, and
// where the SHAP explainers take a scoring function or a model from instead (the SHAP parameters).
void refuse_arguments(py::handle others);

// The first step of both explainers' explain_data: refuse_arguments, then a pandas frame that holds the configured
// feature columns (TypeError / ValueError in the caller's words). Returns the explainer's config.
py::object checked_config(py::handle module, py::handle self, py::handle data, py::handle others);

// Structured input (the InputDataType member itself), the SHAP metric type among config.metric_types and the
// "algorithm" parameter equal to ShapAlgorithm.<algorithm_member>.
bool supports(py::handle module, py::handle self, const char *algorithm_member);

// The list settings shared by both explainers, as properties over `_explanation_types` and
// `_aggregation_methods`: empty gives the defaults (LOCAL and GLOBAL; MEAN_ABS), anything else must name members.
void add_list_settings(ClassBuilder &builder, py::handle module);

// shap's outputs in the form the response builder reads. Regression: rows x features values and one base value.
// Otherwise class first: classes x rows x features values and a list of one base value per class. shap gives
// rows x features x classes for a model with several outputs, rows x features and a scalar base for a single-output
// classifier (one class slice), and a list of per-class arrays in older forms. Reads `np` through `module`.
std::pair<py::object, py::object> class_first(py::handle module, py::handle values, py::handle base, bool regression);

// get_data_to_accumulate of both explainers: the response's non-empty "global_explanation", else
// {"total_records": number of local explanations}.
py::object accumulated_share(py::handle response);

// What both SHAP explainer modules bind when they load (BaseExplainer, ShapExplanation, the enumerations they read
// and MissingColumnError); also sets the level of the process-wide "shap" logger to WARNING.
void explainer_imports(py::module_ &m);

// The accumulator merges' reading of one partial: its "total_records" (ValueError naming `which` side when it is
// not a number) and its "features_importance" map (empty when missing).
py::object records_of(py::handle side, const char *which);
py::object importance_map(py::handle side);

// Two non-empty importance values (a matrix or a flat list of numbers) merged element by element: the mean
// weighted by `wa` and `wb`, or the maximum. ValueError naming `what` when the shapes differ. Nested lists out.
py::object weighted_merge(py::handle module, py::handle a, double wa, py::handle b, double wb, py::handle what);
py::object maximum_merge(py::handle module, py::handle a, py::handle b, py::handle what);

// What an accumulator does for a method whose importances both sides hold: the merged value (`r1`, `r2` are the
// sides' record counts; `result` is the merge being built), or a null object to keep the second side's.
using BothSidesMerge = std::function<py::object(py::handle method, py::handle l1, py::handle l2, py::handle r1,
                                                py::handle r2, py::handle result)>;
// What an accumulator adds to `result` when it takes a method's importances from the first side alone.
using FirstSideTaken = std::function<void(py::handle result)>;

// addInPlace of both accumulators: a new merge of two partial global explanations; neither side changes. The
// result is a deep copy of `dict2` whose "total_records" is the sum of both sides' and whose importances, method by
// method of `methods` (their values), are: the first side's copy where only it holds some (then `first_only` runs),
// `both(...)` where both do, the second side's where only it does, and an empty list where neither does but the
// result names the method. A side without records holds no importances worth a weight: it counts as holding none.
py::object merge_partials(py::handle module, py::handle dict1, py::handle dict2, py::handle methods,
                          const BothSidesMerge &both, const FirstSideTaken &first_only = {});

}  // namespace orvanta_native::shap
