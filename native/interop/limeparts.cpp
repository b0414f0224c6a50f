// What the three LIME explainers (tabular, image, text) share: the settings and support test, the row names of
// error messages, the explain method, the feature-selection setting, the label choice and the check of the
// samples' scores, the response parts and the global summary. The tabular explainer's scoring adapter and response
// record are in limetabular.cpp; declarations of both in limeparts.hpp.
#include "interop/limeparts.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/ndarrays.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"
#include "kernels/explain/limekernels.hpp"

namespace orvanta_native::lime {

const char *const kNoMeaningfulWeights =
    "Local explanation could not be generated. An attempt to learn the model behavior around the transaction did "
    "not provide any meaningful insights.";

// ---------------------------------------------------------------------------------------------------------------
// Settings

bool supports(py::handle module, py::handle self, const char *input_type_member) {
    // The input type is compared by identity, so the configuration must hold the enum member
    // itself; the metric is looked up with the `in` test, which accepts an equal value too.
    py::object config = orvanta_native::config(self);
    py::object input_type = module.attr("InputDataType"_id).attr(input_type_member);
    if (!py::object(config.attr("input_data_type"_id)).is(input_type)) return false;
    return contains(config.attr("metric_types"_id), module.attr("ExplainabilityMetricType"_id).attr("LIME"_id));
}

// Falls back to a new empty dict when the parameters or their "lime" entry are None or empty, so
// callers can read settings from the result without a None test. A block that is given is returned
// as `get` gave it, not copied, so a change to it may show in the configuration.
py::object lime_parameters(py::handle config) {
    py::object parameters = config.attr("parameters"_id);
    py::object lime = is_set(parameters) ? parameters.attr("get"_id)("lime") : py::object(py::none());
    return is_set(lime) ? lime : py::object(py::dict());
}

void warn_unknown_settings(py::handle parameters, std::initializer_list<const char *> known, const char *explainer) {
    std::string block = std::string(explainer) + " settings (parameters['lime'])";
    warn_unknown_keys(parameters, known, block.c_str());
}

py::object count_of(py::handle value, long fallback, bool absolute, const char *name) {
    py::object count;
    // The handler runs inside the catch block of except_exception, which is what lets the bare
    // `throw` below pass an unrelated error on unchanged. An OverflowError is reported as
    // ValueError; a TypeError keeps its type.
    except_exception([&] { count = count_setting(value, fallback, absolute); },
                     [&](py::error_already_set &error) {
                         bool type_error = error.matches(PyExc_TypeError);
                         if (!type_error && !error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError))
                             throw;
                         // Must be alive when raise() runs: it makes the original conversion error
                         // the __context__ of the new one.
                         HandlingError handling(error);
                         raise(type_error ? PyExc_TypeError : PyExc_ValueError,
                               format("The LIME setting '{}' must be a whole number (or a text holding one, such as "
                                      "'7'); it is {!r}.",
                                      name, value));
                     });
    return count;
}

void require_frame(py::handle module, py::handle data) {
    explainer_parts::require_pandas_frame(module, data, "The data to explain");
}

py::object configured_rows(py::handle module, py::handle self, py::object data, const char *feature_role) {
    require_frame(module, data);
    py::object cfg = orvanta_native::config(self);
    // Both checks come before the selection, so that a problem with the frame is met by them first
    // and not by the pandas lookup in the return line.
    explainer_parts::require_configured_columns(module, data, cfg, "The data to explain", feature_role);
    return data[configured_columns(cfg)];
}

// Starts the row bookkeeping that error messages use. The three attributes live on the explainer:
// call this once per frame, then next_row() once before each row, in frame order, and row_name()
// will name the current row. tolist() gives Python scalars, so a label prints as 7 and not as a
// NumPy scalar.
void start_rows(py::handle self, py::handle frame) {
    self.attr("_lime_row_labels"_id) = frame.attr("index"_id).attr("tolist"_id)();
    self.attr("_lime_row_next"_id) = py::int_(0);
    self.attr("_lime_row"_id) = py::none();
}

void next_row(py::handle self) {
    py::object labels = py::getattr(self, "_lime_row_labels", py::none());
    py::object label = py::none();
    // Without an earlier start_rows() there are no labels and the row stays unnamed. Past the last
    // label the counter still advances and the name is cleared: with labels ["a", "b"], a third
    // call leaves None, not a stale "b".
    if (!labels.is_none()) {
        py::ssize_t next = self.attr("_lime_row_next"_id).cast<py::ssize_t>();
        if (next < static_cast<py::ssize_t>(py::len(labels))) label = labels[py::int_(next)];
        self.attr("_lime_row_next"_id) = py::int_(next + 1);
    }
    self.attr("_lime_row"_id) = label;
}

py::str row_name(py::handle self) {
    py::object label = py::getattr(self, "_lime_row", py::none());
    // A row whose own index label is None cannot be told from an unnamed one and also reads "The
    // row".
    return label.is_none() ? py::str("The row") : format("Row {!r}", label);
}

namespace {

py::object explain(py::handle module, py::object self, py::object data, py::object scoring_fn, py::kwargs kwargs) {
    require_frame(module, data);
    // Called on the base class with self passed by hand, as super().explain() would be. Looking
    // `explain` up on self would find this same method again and recurse.
    return module.attr("BaseExplainer").attr("explain")(self, data, py::arg("scoring_fn") = scoring_fn, **kwargs);
}

}  // namespace

// The two registrations differ only in whether scoring_fn has a default: when it is required, a
// call without it fails while the arguments are bound, before explain() runs.
void add_explain(ClassBuilder &builder, const char *doc, bool scoring_required) {
    if (scoring_required)
        builder.method("explain", module_function(&explain), doc, py::arg("self"), py::arg("data"),
                       py::arg("scoring_fn"));
    else
        builder.method("explain", module_function(&explain), doc, py::arg("self"), py::arg("data"),
                       py::arg("scoring_fn") = py::none());
    builder.annotate("explain",
                     {{"data", "pandas.DataFrame"}, {"scoring_fn", "typing.Callable | None"}, {"return", "dict"}});
}

void add_feature_selection(ClassBuilder &builder, py::handle module, const char *fallback) {
    std::string doc = format("Feature-selection mode of lime: a LimeFeatureSelection member (None: \"{}\").", fallback)
                          .cast<std::string>();
    py::str fallback_value(fallback);
    // The setter outlives this call, so it holds the fallback as a Python text of its own instead
    // of the `fallback` pointer. `module` is a plain handle and holds no reference, so the module
    // must outlive the setter.
    add_setting(builder, "feature_selection", doc.c_str(), [module, fallback_value](py::object, py::object value) {
        return member_setting(module.attr("LimeFeatureSelection"), value.is_none() ? py::object(fallback_value) : value,
                              "The feature selection value '{0}' is invalid. Valid values are {1}");
    });
}

void set_label_map(py::handle module, py::object self, py::object predictions, py::object probabilities) {
    update_label_map(module, self.attr("label_map"_id), predictions, probabilities);
}

// Gives the position of every class that shares the largest probability: [0.4, 0.4, 0.2] gives [0,
// 1], and chosen_label() settles such a tie. The input is walked several times, so it must be a
// sequence or array and not a one-shot iterator. An empty one raises the ValueError of max().
py::list top_labels(py::handle probabilities) {
    py::object top = builtin("max")(probabilities);
    // Beside a NaN or an infinity the largest probability means nothing: lime would explain whichever class the
    // NaN's place picks, and fit its local model to a target it cannot use.
    for (py::handle p : probabilities)
        if (is_non_finite_value(p))
            raise(PyExc_ValueError,
                  format("The recorded probabilities of the row hold NaN or infinite values: {}", probabilities));
    py::list labels;
    py::ssize_t index = 0;
    for (py::handle p : probabilities) {
        if (equals(p, top)) labels.append(py::int_(index));
        ++index;
    }
    return labels;
}

void refuse_non_finite_probabilities(py::handle np, py::handle probabilities) {
    // Only float arrays are tested. Integers and booleans cannot hold NaN, and np.isfinite raises
    // TypeError on an object array.
    if (probabilities.is_none() || !equals(probabilities.attr("dtype"_id).attr("kind"_id), py::str("f"))) return;
    if (!truth(np.attr("isfinite"_id)(probabilities).attr("all"_id)()))
        raise(PyExc_ValueError, "The probabilities of the perturbed samples hold NaN or infinite values.");
}

// ---------------------------------------------------------------------------------------------------------------
// Response parts

py::object chosen_label(py::handle labels, py::handle label_map, py::handle prediction) {
    // A single label needs no lookup. After a tie the recorded prediction decides: with labels [0,
    // 1] and a map {"yes": 1}, "yes" gives 1. A prediction absent from the map gives None, which
    // the caller must expect.
    if (py::len(labels) == 1) return labels[py::int_(0)];
    return label_map.attr("get"_id)(prediction);
}

// Returns at the first entry whose second item is not 0, so one useful weight is enough. An empty
// list raises as well, and a NaN weight counts as non-zero.
void refuse_zero_weights(py::handle weighted, const char *message) {
    for (py::handle entry : weighted)
        if (!equals(entry[py::int_(1)], py::int_(0))) return;
    raise(PyExc_Exception, message);
}

py::object others_label(py::handle module, py::handle problem_type, py::handle prediction, py::handle possible,
                        bool prediction_must_be_known) {
    if (!problem_type.is(module.attr("ProblemType"_id).attr("BINARY"_id))) return py::str("Others");
    // Guards the search below, which returns the first value that differs from the prediction.
    // With possible values ["yes", "no"] and prediction "maybe" it would name "yes" as the other
    // class although the prediction is neither.
    if (prediction_must_be_known) {
        bool known = false;
        for (py::handle value : possible)
            if ((known = equals(value, prediction))) break;
        if (!known) return py::str("Others");
    }
    // For possible values [0, 1] and prediction 1 this returns 0, the value itself and not its
    // text; two_predictions() turns it into text.
    for (py::handle value : possible)
        if (!equals(value, prediction)) return py::reinterpret_borrow<py::object>(value);
    return py::str("Others");
}

// The explained prediction goes first, and the order matters: global_summary() reads only the
// first entry of a prediction list. The second entry takes the rest of the probability, so a top
// of 0.75 leaves 0.25, and carries no features.
py::list two_predictions(py::handle module, py::handle prediction, py::handle features, py::handle top,
                         py::handle others) {
    py::object record = module.attr("Prediction"_id);
    py::list predictions;
    predictions.append(record(py::arg("value") = py::str(prediction), py::arg("explanation_features") = features,
                              py::arg("probability") = top));
    predictions.append(record(py::arg("value") = py::str(others), py::arg("explanation_features") = py::none(),
                              py::arg("probability") = py::int_(1) - py::reinterpret_borrow<py::object>(top)));
    return predictions;
}

// ---------------------------------------------------------------------------------------------------------------
// Global summary

namespace {

// Returns None for a value that is not a dict, for a missing key and for a stored None alike, so
// the summary can skip malformed entries with one test. The C call lends its reference, hence the
// borrow that takes a new one.
py::object dict_get(py::handle value, const char *key) {
    if (!PyDict_Check(value.ptr())) return py::none();
    PyObject *found = PyDict_GetItemString(value.ptr(), key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

}  // namespace

// Averages the local explanations into one importance vector per class, or a single vector for
// regression. Each usable explanation becomes one row of weights in the bucket of its predicted
// class, and the buckets are then reduced by the chosen aggregation methods. Returns an empty dict
// when the global explanation was not asked for.
py::object global_summary(py::handle module, py::handle self, py::handle explanations) {
    py::object types = self.attr("explanation_types"_id);
    if (!contains(types, module.attr("ExplanationType"_id).attr("GLOBAL"_id))) return py::dict();
    py::object config = orvanta_native::config(self);
    bool regression = config.attr("problem_type"_id).is(module.attr("ProblemType"_id).attr("REGRESSION"_id));
    py::object class_labels = self.attr("class_labels"_id);
    py::object label_texts = class_labels;
    if (is_set(class_labels)) {
        py::list texts;
        for (py::handle label : class_labels) texts.append(py::str(label));
        label_texts = texts;
    }
    py::list features(config.attr("features"_id));
    std::size_t width = static_cast<std::size_t>(py::len(features));
    py::dict positions;
    // Maps each feature name to its column in a row. If a name is listed twice, the later column
    // receives the weights.
    for (std::size_t i = 0; i < width; ++i) positions[features[i]] = py::int_(i);

    // One bucket per key. Regression has the single key "label" and files everything in bucket 0.
    // A classifier without class labels has no bucket, so its records are all skipped and the
    // total is 0.
    py::list keys;
    if (regression) {
        keys.append(py::str("label"));
    } else if (!label_texts.is_none()) {
        for (py::handle label : label_texts) keys.append(py::str(label));
    }
    std::size_t buckets_count = static_cast<std::size_t>(py::len(keys));
    std::vector<std::vector<double>> buckets(buckets_count);  // row-major rows of `width` weights
    std::vector<std::size_t> filed(buckets_count, 0);
    std::size_t summarised = 0;
    for (py::handle entry : explanations) {
        py::object predictions = dict_get(entry, "predictions");
        if (!PyList_Check(predictions.ptr()) || py::len(predictions) == 0) continue;
        py::object first = predictions[py::int_(0)];
        py::object features_of = dict_get(first, "explanation_features");
        if (!PyList_Check(features_of.ptr())) continue;
        std::size_t bucket = 0;
        if (!regression) {
            py::object value = dict_get(first, "value");
            if (value.is_none()) continue;
            py::str key = py::str(value);
            // buckets_count is one past the last bucket and stands for "not found". Both sides are
            // compared as texts, so a predicted 1 matches the class label "1". A prediction
            // outside the class labels is left out of the summary.
            bucket = buckets_count;
            for (std::size_t k = 0; k < buckets_count; ++k)
                if (equals(keys[k], key)) {
                    bucket = k;
                    break;
                }
            if (bucket == buckets_count) continue;
        }
        std::vector<double> &rows = buckets[bucket];
        std::size_t offset = rows.size();
        // Adds a row of zeros, so a feature that the explanation does not mention counts as weight
        // 0 in the mean. With width 3, the second record of a bucket starts at offset 3. This
        // comes after the last check that can drop the record, so rows.size() stays equal to
        // filed[bucket] * width.
        rows.resize(offset + width, 0.0);
        for (py::handle feature : features_of) {
            py::object name = dict_get(feature, "feature_name");
            py::object weight = dict_get(feature, "raw_weight");
            if (name.is_none() || weight.is_none()) continue;
            PyObject *found = PyDict_GetItemWithError(positions.ptr(), name.ptr());
            // Null means either an unknown name or a failed lookup, such as an unhashable name.
            // Clearing covers both; an error left set would surface in a later, unrelated Python
            // call.
            if (found == nullptr) {
                PyErr_Clear();
                continue;
            }
            double number = PyFloat_AsDouble(weight.ptr());
            // -1.0 is also the error result of PyFloat_AsDouble, so only a pending error marks a
            // failure and a real weight of -1.0 is kept. A weight that is not a number leaves its
            // cell at 0.
            if (number == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
            rows[offset + PyLong_AsSize_t(found)] = number;
        }
        ++filed[bucket];
        ++summarised;
    }

    py::dict result;
    result["feature_names"] = config.attr("features"_id);
    result["explanation_method"] = member_value(module.attr("ExplainabilityMetricType"_id).attr("LIME"_id));
    result["class_labels"] = label_texts;
    // Counts the explanations filed in a bucket, which can be fewer than were passed in.
    result["total_records"] = py::int_(summarised);
    py::list methods;
    py::dict importance;
    py::object mean_abs = module.attr("GlobalAggregationMethod"_id).attr("MEAN_ABS"_id);
    for (py::handle method : self.attr("aggregation_methods"_id)) {
        py::object value = member_value(method);
        methods.append(value);
        // Each configured method is listed in the result, but only MEAN_ABS gets an entry in the
        // importance dict.
        if (!method.is(mean_abs)) continue;
        py::list vectors;
        for (std::size_t k = 0; k < buckets_count; ++k) {
            std::vector<double> &rows = buckets[k];
            std::size_t count = filed[k];
            if (count == 0) {
                // Keeps the vectors lined up with the class labels and avoids a division by zero
                // rows. With classes "no" and "yes" and no record for "yes", the list is a vector
                // followed by NaN.
                vectors.append(py::float_(std::nan("")));
                continue;
            }
            std::vector<double> means;
            {
                // The kernel receives only C++ memory, so other Python threads may run meanwhile.
                // The inner block ends before the Python list is built, which needs the GIL again.
                py::gil_scoped_release release;
                means = limekernels::mean_absolute(rows.data(), count, width);
            }
            py::list vector;
            for (double mean : means) vector.append(mean);
            vectors.append(vector);
        }
        importance[value] = vectors;
    }
    py::dict counts;
    // Classes without records appear with 0; for regression the dict stays empty.
    if (!regression)
        for (std::size_t k = 0; k < buckets_count; ++k) counts[keys[k]] = py::int_(filed[k]);
    result["aggregation_methods"] = methods;
    result["features_importance"] = importance;
    result["class_labels_count"] = counts;
    return result;
}

}  // namespace orvanta_native::lime
