// What the LIME explainers (tabular, image, text) share: the row guard with its error entry, the settings
// properties, the scoring adapter (callback call, label map), the response parts (labels, weights check, others
// label, the two predictions) and the global summary of local explanations.
//
// The module that uses these binds, as module attributes: `logger` (a MetricLogger), `Error`, `ErrorTarget`,
// `ExplainabilityMetricType`, `Prediction`, `ProblemType` and, for the global summary, `ExplanationType` and
// `GlobalAggregationMethod`.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <source_location>
#include <utility>

#include "interop/interop.hpp"

namespace orvanta_native::lime {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------------------------
// Row guard and error entry.

// What a failed row's error entry says. `message` holds {0} for the error's text; `metric` names the member of
// ExplainabilityMetricType whose value is the entry's target.
struct RowError {
    const char *code = "QVXES1001E";
    const char *message = "There was an error while computing the explanation. {0}";
    const char *metric = "LIME";
};

// The error entry of a row that failed with `error`: logs the error's text at ERROR (through the module's logger,
// naming `function`) while the error is handled, so the record carries its traceback, and returns
// Error(code=..., message=..., target=ErrorTarget("field", <metric value>), vals=[text]).
py::object error_entry(py::handle module, py::error_already_set &error, const char *function, const RowError &row_error,
                       std::source_location where);

// Runs `body` (which returns the row's explanation record) as `try: ... except Exception:`; a failure becomes
// `explanation_class(error=<error entry>)`. Errors outside the Exception family pass.
template <typename Body>
py::object guarded_row(py::handle module, py::handle explanation_class, const char *function, Body &&body,
                       const RowError &row_error = {}, std::source_location where = std::source_location::current()) {
    py::object explanation;
    except_exception(
        [&] {
            try {
                explanation = body();
            } catch (py::error_already_set &) {
                throw;
            } catch (py::builtin_exception &) {
                throw;
            } catch (std::exception &error) {
                // A C++ failure of the row counts as the RuntimeError pybind11 would make of it.
                PyErr_SetString(PyExc_RuntimeError, error.what());
                throw py::error_already_set();
            }
        },
        [&](py::error_already_set &error) {
            py::object entry = error_entry(module, error, function, row_error, where);
            explanation = explanation_class(py::arg("error") = entry);
        });
    return explanation;
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

// Whether the explainer handles its configuration: config.input_data_type is InputDataType.<member> itself and
// ExplainabilityMetricType.LIME is among config.metric_types. Reads the enumerations from `module`.
bool supports(py::handle module, py::handle self, const char *input_type_member);

// The "lime" entry of config.parameters, or a new empty dictionary when it (or the parameters) is false.
py::object lime_parameters(py::handle config);

// The columns a run keeps, in order: a copy of config.features, then the prediction and probability columns when
// set, then the meta fields.
py::list configured_columns(py::handle config);

// A one-row frame of the row's meta values (columns config.meta_fields), or None without meta fields.
py::object meta_values(py::handle self, py::handle data_row);

// A numeric setting: `fallback` for a false value, else int(value) (its absolute value when `absolute`).
py::object count_setting(py::handle value, long fallback, bool absolute);

// The member of `enumeration` whose value equals `value`; ValueError `message` (a template with {0} for the value
// and {1} for the valid values, both shown by `listed`) when none does.
py::object member_setting(py::handle enumeration, py::handle value, const char *message);

// A list setting: the members of `enumeration` named by the items of `values`, in order, duplicates kept;
// ValueError `message` ({0}: the whole given list, {1}: the valid values, both shown by `listed`) when an item names
// none. `values` is walked once, so a one-shot iterable gives the same items to the check and to the members.
py::list member_list(py::handle enumeration, py::handle values, const char *message);

// The values of an enumeration's members, in member order.
py::list member_values(py::handle enumeration);

// A value as the settings messages show it: a text as it is, a list or tuple as a list display whose text
// elements stand in single quotes, anything else as its text form.
py::str listed(py::handle value);

// A property `name` over the field `_name`: the getter returns the field, the setter stores `rule(self, value)`.
using SettingRule = std::function<py::object(py::object self, py::object value)>;
void add_setting(ClassBuilder &builder, const char *name, SettingRule rule);

// The run's loop: stores `scoring_fn` on the explainer, narrows the frame with its private __prepare_data(data=...)
// and explains each record with its private __explain_row, in frame order. `private_prefix` is "_<Class>__".
py::list explain_rows(py::handle self, py::handle data, py::handle scoring_fn, const char *private_prefix);

// ---------------------------------------------------------------------------------------------------------------
// Training statistics.

// What is wrong with `entries`, the per-feature statistic `key` of the training statistics (None when they lack
// it), for feature `name` at `position` (its place in config.features), as a message; None when the statistic has
// an entry for it. Entries are keyed by the integer position (a list counts by index unless `mapping_only`). The
// message says when the keys are the positions written as texts ("0", "1", ...): a document read from JSON that
// TrainingStatsReader did not type.
py::object stats_entry_problem(py::handle entries, const char *key, py::ssize_t position, py::handle name,
                               bool mapping_only = false);

// The entry of `entries` (statistic `key`) for feature `name` at `position`; `error_type` (ValueError by default)
// with the message above when there is none.
py::object stats_entry(py::handle entries, const char *key, py::ssize_t position, py::handle name,
                       py::handle error_type = PyExc_ValueError);

// Raises ValueError when `entries`, the statistic `key`, is a mapping that holds positions written as texts and no
// integer position: the statistics were read from JSON and not typed by TrainingStatsReader. Nothing for any other
// value.
void refuse_text_positions(py::handle entries, const char *key);

// ---------------------------------------------------------------------------------------------------------------
// Scoring adapter.

// Calls self.scoring_fn with `inputs` (and self.meta_values when it is not None); the result must unpack into
// exactly two items, (predictions, probabilities).
std::pair<py::object, py::object> call_scoring(py::handle self, py::handle inputs);

// Adds to `label_map` the class index of every scored input whose largest probability is unique, keyed by its
// prediction; a later input overwrites an earlier one. Nothing when `predictions` is None or the lengths differ;
// inputs whose probability vector is None or empty add nothing.
void update_label_map(py::handle label_map, py::handle predictions, py::handle probabilities);

// Every position at which a probability vector reaches its largest element, ascending.
py::list top_labels(py::handle probabilities);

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
py::object convert_data(py::object self, py::object data);
void set_possible_predictions(py::handle module, py::object self, py::object predictions);
void set_label_map(py::object self, py::object predictions, py::object probabilities);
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
py::object encode_column(py::handle mod, py::object values, py::handle categories, py::handle name);
py::object make_encoder(py::object categories);

}  // namespace tabular

}  // namespace orvanta_native::lime
