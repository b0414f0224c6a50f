// What every per-row explainer (LIME tabular, image and text; contrastive; SHAP for its settings) shares: the row
// guard with its error entry, the run loop, the settings properties and their checks, the columns and meta values
// of a row, the training-statistics lookups, and the scoring adapter (callback call, label map). Also the evaluate
// body of the thin explainability plug-ins, which build one explainer and return its response.
//
// A module that uses the row guard binds, as module attributes: `logger` (a MetricLogger), `Error`, `ErrorTarget`
// and `ExplainabilityMetricType`; one that uses the meta values binds `pd` (pandas), the label map `np` (numpy). A
// thin plug-in binds `logger`, `ExplainConfig` and `ExplainabilityMetricType`.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <source_location>
#include <utility>

#include "interop/interop.hpp"

namespace orvanta_native::explainer_parts {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------------------------
// Row guard.

// What a failed row's error entry says. `message` holds {0} for the error's text; `metric` names the member of
// ExplainabilityMetricType whose value is the entry's target.
struct RowError {
    const char *code;
    const char *message;
    const char *metric;
};

// The error entry of a row that failed with `error` (errorentry.hpp's general form): the error's text goes to one
// ERROR record (through the module's logger, naming `function`) while the error is handled, so the record carries
// its traceback; the entry is Error(code=..., message=..., target=ErrorTarget("field", <metric value>),
// vals=[text]).
py::object row_error_entry(py::handle module, py::error_already_set &error, const char *function,
                           const RowError &row_error, std::source_location where);

// Runs `body` (which returns the row's explanation record) as `try: ... except Exception:`; a failure becomes
// `explanation_class(error=<error entry>)`. Errors outside the Exception family pass.
template <typename Body>
py::object guarded_row(py::handle module, py::handle explanation_class, const char *function, Body &&body,
                       const RowError &row_error, std::source_location where = std::source_location::current()) {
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
            py::object entry = row_error_entry(module, error, function, row_error, where);
            explanation = explanation_class(py::arg("error") = entry);
        });
    return explanation;
}

// The run's loop: stores `scoring_fn` on the explainer, narrows the frame with its private __prepare_data(data=...)
// and explains each record with its private __explain_row, in frame order; `class_name` names the class that
// defines them (private_attr).
py::list explain_rows(py::handle self, py::handle data, py::handle scoring_fn, const char *class_name);
// For a __prepare_data that read its frame's records on the way: explain_rows takes them instead of reading the
// returned frame again, as long as it is this frame.
void keep_prepared_records(py::handle self, py::handle frame, py::list records);

// ---------------------------------------------------------------------------------------------------------------
// Settings.

// The columns a run keeps, in order: a copy of config.features, then the prediction and probability columns when
// set, then the meta fields.
py::list configured_columns(py::handle config);

// A one-row frame of the row's meta values (columns config.meta_fields), or None without meta fields. Reads `pd`
// through `module`.
py::object meta_values(py::handle module, py::handle self, py::handle data_row);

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

// `member.value`, read from the member's `_value_` field, which the enumeration's `value` property returns, without
// running that property's Python code; `member.value` itself for an object without the field.
py::object member_value(py::handle member);

// A value as the settings messages show it: a text as it is, a list or tuple as a list display whose text
// elements stand in single quotes, anything else as its text form.
py::str listed(py::handle value);

// A property `name` over the field `_name`: the getter returns the field, the setter stores `rule(self, value)`;
// `doc` says in one line what the setting is and what an empty value gives.
using SettingRule = std::function<py::object(py::object self, py::object value)>;
void add_setting(ClassBuilder &builder, const char *name, const char *doc, SettingRule rule);

// ---------------------------------------------------------------------------------------------------------------
// The caller's arguments, checked before any work starts.

// TypeError "<what> must be a pandas DataFrame, not list." unless `data` is one. Reads `pd` through `module`.
void require_pandas_frame(py::handle module, py::handle data, const char *what);

// `frame` as a pandas frame: itself, or convert_to_pandas(frame) for a frame that has toPandas() (a Spark frame).
// Anything else raises FrameTypeError (frameerrors.hpp) "<what> must be a pandas DataFrame or a Spark DataFrame; got
// list [1]". Reads `pd`, `convert_to_pandas` and `FrameTypeError` (from corehelpers) through `module`.
py::object pandas_frame(py::handle module, py::object frame, const char *what);

// MissingColumnError (frameerrors.hpp) naming the configured `columns` that the frame (pandas or Spark) lacks, and
// the columns it has: "<what> lacks the configured feature column(s) ['c']; it has ['a', 'b']." (`role`: "feature",
// "meta", ...). Reads `MissingColumnError` (from corehelpers) through `module`.
void require_columns(py::handle module, py::handle frame, py::handle columns, const char *what, const char *role);

// require_columns for each column that configured_columns keeps, by its role: the features (`feature_role`: "feature",
// "text", "image"), then the prediction, probability and meta columns. A run checks them before it selects them, so a
// missing one is named with the frame's columns instead of pandas' "['x'] not in index".
void require_configured_columns(py::handle module, py::handle frame, py::handle config, const char *what,
                                const char *feature_role = "feature");

// TypeError "<what> must be callable (a function of the rows to score), not str." unless `value` can be called.
void require_callable(py::handle value, const char *what);

// What a scoring callback must answer for `rows` scored rows: the answer's member `entry` per `unit`, read as a
// float64 array of `ndim` dimensions (1: one value per unit, also as one column of a matrix; 2: one row of class
// values per unit). ValueError in
// the caller's words otherwise: "The <source> must return one <entry> per <unit> (<rows> rows); got shape (1,)",
// "... got None", "... got values that are not numbers: <NumPy's reason>". Reads `np` through `module`.
struct ScoredShape {
    const char *source;  // "scoring function"
    const char *entry;   // "prediction", "row of class probabilities"
    const char *unit;    // "row", "text"
    int ndim;
};
py::object scored_array(py::handle module, py::handle values, py::ssize_t rows, const ScoredShape &shape);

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
// inputs whose probability vector is None or empty add nothing. Reads `np` through `module`.
void update_label_map(py::handle module, py::handle label_map, py::handle predictions, py::handle probabilities);
// update_label_map's pass over integer labels (class indexes) whose rows' unique top positions are known (`maxima`,
// -1 where the top is shared): each label maps to the top position of its latest row with one.
void record_latest_tops(py::handle label_map, const std::int64_t *labels, const std::ptrdiff_t *maxima,
                        std::size_t rows);

// ---------------------------------------------------------------------------------------------------------------
// The thin explainability plug-ins (one explainer, its response under the plug-in's metric type).

// How such a plug-in runs: the INFO record it writes first; the error entry template of a failed run ("Unable to
// run ... explainer.Reason:{}"), or null when failures end the evaluation; the ExplainabilityMetricType member whose
// value becomes the configuration's only metric type, or null to leave config.metric_types as loaded.
struct PluginRun {
    const char *start_message;
    const char *failure_message;
    const char *metric_member;
};

// The body of such a plug-in's evaluate: writes the start record, loads ExplainConfig from `configuration`, sets
// its metric types, and keys what `explain(config)` returns under self.get_metric_type(); with a failure message,
// a failed load or explanation becomes the {"error_msg": ...} entry (errorentry.hpp) under that key instead.
// The records name the plug-in's call site.
py::dict run_plugin(py::handle module, py::handle self, py::handle configuration, const PluginRun &run,
                    const std::function<py::object(py::object config)> &explain,
                    std::source_location where = std::source_location::current());

}  // namespace orvanta_native::explainer_parts
