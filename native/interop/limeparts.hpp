// What only the LIME explainers (tabular, image and text) share: their support test and parameters, the
// feature-selection setting, the response parts (labels, weights check, others label, the two predictions), the
// global summary of local explanations (all in limeparts.cpp), and the tabular explainer's scoring adapter and
// response record (limetabular.cpp). What every per-row explainer shares (row guard, run loop, settings helpers,
// scoring adapter) is in explainerparts.hpp; the parts of it that the LIME explainers use are named here under
// lime:: as well, beside LIME's own row error.
//
// The module that uses these binds, as module attributes: `np` (numpy), `pd` (pandas), `logger` (a MetricLogger),
// `Error`, `ErrorTarget`, `ExplainabilityMetricType`, `Prediction`, `ProblemType`, `LimeFeatureSelection` for the
// feature-selection setting and, for the global summary, `ExplanationType` and `GlobalAggregationMethod`; the tabular
// explainer's module also `copy` (copy.copy) and `LabelEncoder` (scikit-learn's) for its scoring adapter.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <source_location>
#include <utility>

#include "interop/explainerparts.hpp"
#include "interop/interop.hpp"

namespace orvanta_native::lime {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------------------------
// The explainers' common parts that the LIME explainers use, under lime::.

using explainer_parts::add_setting;
using explainer_parts::call_scoring;
using explainer_parts::configured_columns;
using explainer_parts::count_setting;
using explainer_parts::explain_rows;
using explainer_parts::keep_prepared_records;
using explainer_parts::listed;
using explainer_parts::member_list;
using explainer_parts::member_setting;
using explainer_parts::member_value;
using explainer_parts::meta_values;
using explainer_parts::record_latest_tops;
using explainer_parts::stats_entry;
using explainer_parts::stats_entry_problem;
using explainer_parts::update_label_map;

// The error entry of a LIME row: code QVXES1001E, target the LIME metric type.
inline constexpr explainer_parts::RowError kLimeRowError{
    "QVXES1001E", "There was an error while computing the explanation. {0}", "LIME"};

// The common row guard (explainerparts.hpp) with LIME's error entry.
template <typename Body>
py::object guarded_row(py::handle module, py::handle explanation_class, const char *function, Body &&body,
                       std::source_location where = std::source_location::current()) {
    return explainer_parts::guarded_row(module, explanation_class, function, std::forward<Body>(body), kLimeRowError,
                                        where);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

// Whether the explainer handles its configuration: config.input_data_type is InputDataType.<member> itself and
// ExplainabilityMetricType.LIME is among config.metric_types. Reads the enumerations from `module`.
bool supports(py::handle module, py::handle self, const char *input_type_member);

// The "lime" entry of config.parameters, or a new empty dictionary when it (or the parameters) is false.
py::object lime_parameters(py::handle config);

// One UserWarning for each key of the "lime" parameters that `known` does not hold, naming the explainer (settingkeys'
// wording, with the key it may have meant): a misspelt key would otherwise leave its default in force unnoticed.
void warn_unknown_settings(py::handle parameters, std::initializer_list<const char *> known, const char *explainer);

// count_setting for the LIME setting `name`, whose failed conversion names the setting, what it takes and what was
// given: TypeError for a value of another kind (a list), ValueError for a text that holds no whole number or a
// number that is not finite.
py::object count_of(py::handle value, long fallback, bool absolute, const char *name);

// TypeError "The data to explain must be a pandas DataFrame, not <type>." for anything else. Reads `pd`.
void require_frame(py::handle module, py::handle data);

// The batch narrowed to the explainer's configured columns (configured_columns), once require_frame has passed and
// every configured column is there (require_configured_columns; `feature_role`: "text", "image"). Reads `pd` and
// `MissingColumnError`.
py::object configured_rows(py::handle module, py::handle self, py::object data, const char *feature_role);

// The rows of a batch as error messages name them, by the caller's index label: start_rows (from __prepare_data,
// with the prepared frame) records the labels, next_row (first step of __explain_row) moves to the next one, and
// row_name gives "Row 17" (or "The row" for a row explained outside a batch).
void start_rows(py::handle self, py::handle frame);
void next_row(py::handle self);
py::str row_name(py::handle self);

// `explain(data, scoring_fn=None, **kwargs)` on a LIME explainer (`scoring_fn` without a default where the
// explainer's explain_data requires it): BaseExplainer.explain with `doc`, which help() shows instead of the base's
// bare (data, **kwargs). Refuses a `data` that is no pandas DataFrame first.
void add_explain(ClassBuilder &builder, const char *doc, bool scoring_required = false);

// The "feature_selection" setting of the image, text and tabular explainers: a LimeFeatureSelection member (read
// through `module` when set), `fallback` standing in for None; ValueError "The feature selection value '<value>' is
// invalid. Valid values are [...]" for anything else.
void add_feature_selection(ClassBuilder &builder, py::handle module, const char *fallback = "auto");

// Every position at which a probability vector reaches its largest element, ascending: the labels lime explains.
// ValueError "The recorded probabilities of the row hold NaN or infinite values: ..." when one of them is NaN, inf or
// -inf.
py::list top_labels(py::handle probabilities);

// ValueError "The probabilities of the perturbed samples hold NaN or infinite values." when the scores of lime's
// samples (a NumPy array; floating ones are checked) hold a NaN, inf or -inf: lime fits its local model to them, and
// such a value would fail inside scikit-learn with a message that depends on the feature selection ("cannot convert
// float NaN to integer", "Input y contains NaN", "Input y contains infinity"). Where sample 0 holds the row's
// recorded scores (tabular), top_labels has checked them before.
void refuse_non_finite_probabilities(py::handle np, py::handle probabilities);

// The explainer's private __set_label_map: update_label_map on self.label_map.
void set_label_map(py::handle module, py::object self, py::object predictions, py::object probabilities);

// ---------------------------------------------------------------------------------------------------------------
// Response parts.

// The label whose weights are shown: the only one of `labels`, else the label map's entry of the prediction;
// None when neither gives one (the caller then falls back on what lime explained).
py::object chosen_label(py::handle labels, py::handle label_map, py::handle prediction);

// Raises Exception(`message`) when no weight (the second item of each pair) differs from 0.
void refuse_zero_weights(py::handle weighted, const char *message);
// The message of the tabular and text explainers.
extern const char *const kNoMeaningfulWeights;

// "Others", or for a binary problem (ProblemType.BINARY itself) the first possible prediction that differs from
// `prediction`; with `prediction_must_be_known`, only when the prediction is itself among them.
py::object others_label(py::handle module, py::handle problem_type, py::handle prediction, py::handle possible,
                        bool prediction_must_be_known);

// [Prediction(value=str(prediction), explanation_features=features, probability=top),
//  Prediction(value=str(others), explanation_features=None, probability=1 - top)]
py::list two_predictions(py::handle module, py::handle prediction, py::handle features, py::handle top,
                         py::handle others);

// ---------------------------------------------------------------------------------------------------------------
// Global summary.

// The global explanation of a batch of dumped local explanations: per class label (or one bucket for regression),
// the mean absolute raw weight of every feature (ordered as config.features), the counts per label and the batch
// size. Entries that cannot be filed (failed rows, unknown labels) are left out and not counted. Reads
// self.explanation_types, self.class_labels and self.aggregation_methods. An empty dictionary unless
// ExplanationType.GLOBAL is requested.
py::object global_summary(py::handle module, py::handle self, py::handle explanations);

// ---------------------------------------------------------------------------------------------------------------
// The tabular explainer's scoring adapter and response record (LimeTabularExplainer, LimeTabularResponse): the
// functions behind their methods, bound by the module with the module handle first where they read its names.

namespace tabular {

// Scoring adapter: lime's samples decoded into the caller's frame, scored (or the configured scores), with the
// possible predictions and the label map recorded.
py::object convert_data(py::handle module, py::object self, py::object data);
void set_possible_predictions(py::handle module, py::object self, py::object predictions);
py::object score(py::handle module, py::object self, py::object data);

// Response record.
void response_init(py::handle module, py::object self, py::object lime_explanation, py::object problem_type,
                   py::object features, py::object categorical_features, py::object numeric_features,
                   py::object prediction, py::object possible_predictions, py::object label_map,
                   py::object discretize_continuous, py::object probability, py::object labels);
py::object response_prediction(py::handle module, py::object self, py::object prediction);
py::object response_raw_features(py::handle module, py::object self);
py::object response_label(py::object self);
py::object response_weighted_features(py::object self);
void response_validate(py::object self, py::object weighted);
py::object response_explanation_features(py::handle module, py::object self);
py::object response_predictions(py::handle module, py::object self);
py::object response_others(py::handle module, py::object self);
bool negative_dominates(py::object self);

// Category codes follow the position in the category list, as lime's category names and the training statistics
// do: a column's codes (ValueError naming a value that is not among the categories; missing values share the
// module's `_MISSING` key) and a LabelEncoder whose classes are the categories in list order.
bool is_missing(py::handle value);
// __prepare_data(data): the prepared frame of a batch (limeprepare.cpp); keeps the frame's records for explain_rows.
py::object prepare_data(py::handle mod, py::object self, py::object data);
py::object encode_column(py::handle mod, py::list cells, py::handle categories, py::handle name);
py::object make_encoder(py::handle mod, py::object categories);

}  // namespace tabular

}  // namespace orvanta_native::lime
