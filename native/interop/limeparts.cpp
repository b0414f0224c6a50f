#include "interop/limeparts.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "interop/arguments.hpp"
#include "interop/pandasframes.hpp"
#include "interop/values.hpp"
#include "kernels/explain/limekernels.hpp"

namespace orvanta_native::lime {

namespace {

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object config_of(py::handle self) { return self.attr("config"); }

bool is_set(py::handle value) { return !value.is_none() && truth(value); }

// A new list of the elements: a one-shot iterable is walked once.
py::list list_of(py::handle value) {
    PyObject *list = PySequence_List(value.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

bool numeric_kind(py::handle array, const char *kinds) {
    return contains(py::str(kinds), array.attr("dtype").attr("kind"));
}

}  // namespace

const char *const kNoMeaningfulWeights =
    "Local explanation could not be generated. An attempt to learn the model behavior around the transaction did "
    "not provide any meaningful insights.";

// ---------------------------------------------------------------------------------------------------------------
// Row guard

py::object error_entry(py::handle module, py::error_already_set &error, const char *function, const RowError &row_error,
                       std::source_location where) {
    HandlingError handling(error);
    py::str text = py::str(error.value());
    log(module.attr("logger"), "error", function, text, py::kwargs(), where);
    py::object target = module.attr("ErrorTarget")(
        "field", module.attr("ExplainabilityMetricType").attr(row_error.metric).attr("value"));
    py::list vals;
    vals.append(text);
    return module.attr("Error")(py::arg("code") = row_error.code, py::arg("message") = format(row_error.message, text),
                                py::arg("target") = target, py::arg("vals") = vals);
}

// ---------------------------------------------------------------------------------------------------------------
// Training statistics

namespace {

constexpr const char *kTypeStats =
    "a statistics document read from JSON keys them by texts and must be typed first: "
    "TrainingStatsReader(document, features_schema).training_stats "
    "(orvanta.metrics.explainability.util.baselinefetch) turns them into integer positions.";

bool is_mapping(py::handle value) { return PyDict_Check(value.ptr()) || py::hasattr(value, "keys"); }

// The first key of `entries` that is a text spelling a whole number ("0", "12"), or None.
py::object text_position(py::handle entries) {
    for (py::handle key : list_of(entries.attr("keys")())) {
        if (!PyUnicode_Check(key.ptr())) continue;
        py::str text = py::reinterpret_borrow<py::str>(key);
        if (truth(text.attr("isdecimal")())) return std::move(text);
    }
    return py::none();
}

}  // namespace

py::object stats_entry_problem(py::handle entries, const char *key, py::ssize_t position, py::handle name,
                               bool mapping_only) {
    if (entries.is_none())
        return format("The training statistics have no '{}' entry; it is needed for the feature '{}'.", key, name);
    if (PyList_Check(entries.ptr()) && !mapping_only) {
        if (position < py::len(entries)) return py::none();
    } else if (is_mapping(entries)) {
        if (contains(entries, py::int_(position))) return py::none();
        py::object text = text_position(entries);
        if (!text.is_none())
            return format(
                "The training statistics entry '{}' has no entry for the feature '{}' at position {}: "
                "its keys are texts such as '{}', and the explainers look a feature up by its integer "
                "position; {}",
                key, name, position, text, kTypeStats);
    } else {
        return format(
            "The training statistics entry '{}' must be a mapping from feature position to the "
            "feature's entry, not {}.",
            key, py::type::of(entries).attr("__name__"));
    }
    return format(
        "The training statistics entry '{}' has no entry for the feature '{}' (position {} in the "
        "configured features); a per-feature statistic holds one entry per feature, keyed by the "
        "feature's position.",
        key, name, position);
}

py::object stats_entry(py::handle entries, const char *key, py::ssize_t position, py::handle name,
                       py::handle error_type) {
    py::object problem = stats_entry_problem(entries, key, position, name);
    if (!problem.is_none()) raise(error_type, problem);
    return entries[py::int_(position)];
}

void refuse_text_positions(py::handle entries, const char *key) {
    if (entries.is_none() || !is_mapping(entries)) return;
    py::object text = text_position(entries);
    if (text.is_none()) return;
    for (py::handle entry_key : list_of(entries.attr("keys")()))
        if (PyLong_Check(entry_key.ptr())) return;
    raise(PyExc_ValueError, format("The training statistics entry '{}' is keyed by texts such as '{}', but the "
                                   "explainers look a feature up by its integer position; {}",
                                   key, text, kTypeStats));
}

// ---------------------------------------------------------------------------------------------------------------
// Settings

bool supports(py::handle module, py::handle self, const char *input_type_member) {
    py::object config = config_of(self);
    if (!config.attr("input_data_type").is(module.attr("InputDataType").attr(input_type_member))) return false;
    return contains(config.attr("metric_types"), module.attr("ExplainabilityMetricType").attr("LIME"));
}

py::object lime_parameters(py::handle config) {
    py::object parameters = config.attr("parameters");
    py::object lime = is_set(parameters) ? parameters.attr("get")("lime") : py::object(py::none());
    return is_set(lime) ? lime : py::object(py::dict());
}

py::list configured_columns(py::handle config) {
    py::list columns = list_of(config.attr("features"));
    for (const char *key : {"prediction_column", "probability_column"}) {
        py::object column = config.attr(key);
        if (is_set(column)) columns.append(column);
    }
    py::object meta = config.attr("meta_fields");
    if (is_set(meta))
        for (py::handle name : meta) columns.append(name);
    return columns;
}

py::object meta_values(py::handle self, py::handle data_row) {
    py::object meta = config_of(self).attr("meta_fields");
    if (!is_set(meta)) return py::none();
    py::list cells;
    for (py::handle name : meta) cells.append(data_row[name]);
    if (py::len(cells) == 0) return py::none();
    return py::module_::import("pandas").attr("DataFrame")(py::make_tuple(cells), py::arg("columns") = py::list(meta));
}

py::object count_setting(py::handle value, long fallback, bool absolute) {
    if (!truth(value)) return py::int_(fallback);
    py::object number = builtin("int")(value);
    return absolute ? builtin("abs")(number) : number;
}

py::list member_values(py::handle enumeration) {
    py::list values;
    for (py::handle member : enumeration) values.append(member.attr("value"));
    return values;
}

py::object member_setting(py::handle enumeration, py::handle value, const char *message) {
    py::list valid = member_values(enumeration);
    for (py::handle candidate : valid)
        if (equals(value, candidate)) return enumeration(value);
    raise(PyExc_ValueError, format(message, listed(value), listed(valid)));
}

py::list member_list(py::handle enumeration, py::handle values, const char *message) {
    py::list valid = member_values(enumeration);
    py::list items = list_of(values);
    for (py::handle value : items) {
        bool known = false;
        for (py::handle candidate : valid) known = known || equals(value, candidate);
        if (!known) raise(PyExc_ValueError, format(message, listed(values), listed(valid)));
    }
    py::list members;
    for (py::handle value : items) members.append(enumeration(value));
    return members;
}

py::str listed(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::str(value);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list shown;
        for (py::handle item : value) shown.append(PyUnicode_Check(item.ptr()) ? format("'{}'", item) : py::str(item));
        return py::str("[{}]").format(py::str(", ").attr("join")(shown));
    }
    return py::str(value);
}

void add_setting(ClassBuilder &builder, const char *name, SettingRule rule) {
    std::string field = std::string("_") + name;
    py::cpp_function getter([field](py::object self) { return self.attr(field.c_str()); }, py::arg("self"));
    py::cpp_function setter(
        [field, rule](py::object self, py::object value) { self.attr(field.c_str()) = rule(self, value); },
        py::arg("self"), py::arg("value"));
    builder.attr(name, builtin("property")(getter, setter));
}

py::list explain_rows(py::handle self, py::handle data, py::handle scoring_fn, const char *private_prefix) {
    std::string prefix(private_prefix);
    py::list local;
    self.attr("scoring_fn") = scoring_fn;
    py::object frame = self.attr((prefix + "prepare_data").c_str())(py::arg("data") = data);
    py::object explain = self.attr((prefix + "explain_row").c_str());
    for (py::handle row : frame_records(frame)) local.append(explain(row));
    return local;
}

// ---------------------------------------------------------------------------------------------------------------
// Scoring adapter

std::pair<py::object, py::object> call_scoring(py::handle self, py::handle inputs) {
    py::object meta = self.attr("meta_values");
    py::object scoring_fn = self.attr("scoring_fn");
    py::object result = meta.is_none() ? scoring_fn(inputs) : scoring_fn(inputs, meta);
    std::vector<py::object> items = unpack(result, 2);
    return {items[0], items[1]};
}

void update_label_map(py::handle label_map, py::handle predictions, py::handle probabilities) {
    if (predictions.is_none()) return;
    if (py::len(probabilities) != py::len(predictions)) return;
    py::module_ np = py::module_::import("numpy");
    py::object ndarray = np.attr("ndarray");
    auto label_list = [&]() {
        return py::hasattr(predictions, "tolist") ? py::list(predictions.attr("tolist")()) : list_of(predictions);
    };
    bool numeric_matrix = py::isinstance(probabilities, ndarray) && probabilities.attr("ndim").cast<int>() == 2 &&
                          numeric_kind(probabilities, "biuf");
    if (!numeric_matrix) {
        py::list labels = label_list();
        py::ssize_t r = 0;
        for (py::handle vector : probabilities) {
            py::object label = labels[r++];
            if (vector.is_none() || py::len(vector) == 0) continue;
            py::list values = list_of(vector);
            py::object top = values[0];
            for (py::handle value : values)
                if (value > top) top = py::reinterpret_borrow<py::object>(value);
            py::ssize_t found = -1, count = 0, index = 0;
            for (py::handle value : values) {
                if (equals(value, top)) {
                    ++count;
                    found = index;
                }
                ++index;
            }
            if (count == 1) label_map[label] = py::int_(found);
        }
        return;
    }
    using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Matrix matrix = array_arg<double>(probabilities, "probabilities");
    std::size_t rows = static_cast<std::size_t>(matrix.shape(0)), cols = static_cast<std::size_t>(matrix.shape(1));
    std::vector<std::ptrdiff_t> maxima;
    {
        py::gil_scoped_release release;
        maxima = limekernels::unique_maxima(matrix.data(), rows, cols);
    }
    bool plain_labels = py::isinstance(predictions, ndarray) && predictions.attr("ndim").cast<int>() == 1 &&
                        !numeric_kind(predictions, "O");
    if (plain_labels && numeric_kind(predictions, "i")) {
        // Integer labels (class indexes, the usual case): one backward pass finds each label's latest input with a
        // unique maximum.
        using Labels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
        Labels ints = array_arg<std::int64_t>(predictions, "predictions");
        std::vector<std::pair<std::int64_t, std::ptrdiff_t>> latest;
        {
            py::gil_scoped_release release;
            latest = limekernels::latest_top_positions(ints.data(), maxima.data(), rows);
        }
        for (auto &[value, index] : latest) label_map[py::int_(value)] = py::int_(index);
        return;
    }
    if (plain_labels) {
        // Only the latest input with a unique maximum counts for each label: found by array operations.
        py::array_t<std::int64_t> valid_rows(static_cast<py::ssize_t>(rows));
        py::ssize_t count = 0;
        auto out = valid_rows.mutable_unchecked<1>();
        for (std::size_t r = rows; r-- > 0;)
            if (maxima[r] >= 0) out(count++) = static_cast<std::int64_t>(r);
        py::object chosen = valid_rows[py::slice(0, count, 1)];
        py::tuple unique = np.attr("unique")(predictions[chosen], py::arg("return_index") = true);
        py::list values = unique[0].attr("tolist")();
        py::list firsts = unique[1].attr("tolist")();
        for (py::ssize_t k = 0; k < py::len(values); ++k)
            label_map[values[k]] = py::int_(maxima[out(firsts[k].cast<py::ssize_t>())]);
        return;
    }
    py::list labels = label_list();
    for (std::size_t r = 0; r < rows; ++r)
        if (maxima[r] >= 0) label_map[labels[static_cast<py::ssize_t>(r)]] = py::int_(maxima[r]);
}

py::list top_labels(py::handle probabilities) {
    py::object top = builtin("max")(probabilities);
    py::list labels;
    py::ssize_t index = 0;
    for (py::handle p : probabilities) {
        if (equals(p, top)) labels.append(py::int_(index));
        ++index;
    }
    return labels;
}

// ---------------------------------------------------------------------------------------------------------------
// Response parts

py::object chosen_label(py::handle labels, py::handle label_map, py::handle prediction) {
    if (py::len(labels) == 1) return labels[py::int_(0)];
    return label_map.attr("get")(prediction);
}

void refuse_zero_weights(py::handle weighted, const char *message) {
    for (py::handle entry : weighted)
        if (!equals(entry[py::int_(1)], py::int_(0))) return;
    raise(PyExc_Exception, message);
}

py::object others_label(py::handle module, py::handle problem_type, py::handle prediction, py::handle possible,
                        bool prediction_must_be_known) {
    if (!problem_type.is(module.attr("ProblemType").attr("BINARY"))) return py::str("Others");
    if (prediction_must_be_known) {
        bool known = false;
        for (py::handle value : possible) known = known || equals(value, prediction);
        if (!known) return py::str("Others");
    }
    for (py::handle value : possible)
        if (!equals(value, prediction)) return py::reinterpret_borrow<py::object>(value);
    return py::str("Others");
}

py::list two_predictions(py::handle module, py::handle prediction, py::handle features, py::handle top,
                         py::handle others) {
    py::object record = module.attr("Prediction");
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

py::object dict_get(py::handle value, const char *key) {
    if (!PyDict_Check(value.ptr())) return py::none();
    PyObject *found = PyDict_GetItemString(value.ptr(), key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

}  // namespace

py::object global_summary(py::handle module, py::handle self, py::handle explanations) {
    py::object types = self.attr("explanation_types");
    if (!contains(types, module.attr("ExplanationType").attr("GLOBAL"))) return py::dict();
    py::object config = config_of(self);
    bool regression = config.attr("problem_type").is(module.attr("ProblemType").attr("REGRESSION"));
    py::object class_labels = self.attr("class_labels");
    py::object label_texts = class_labels;
    if (is_set(class_labels)) {
        py::list texts;
        for (py::handle label : class_labels) texts.append(py::str(label));
        label_texts = texts;
    }
    py::list features(config.attr("features"));
    std::size_t width = static_cast<std::size_t>(py::len(features));
    py::dict positions;
    for (std::size_t i = 0; i < width; ++i) positions[features[i]] = py::int_(i);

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
        rows.resize(offset + width, 0.0);
        for (py::handle feature : features_of) {
            py::object name = dict_get(feature, "feature_name");
            py::object weight = dict_get(feature, "raw_weight");
            if (name.is_none() || weight.is_none()) continue;
            PyObject *found = PyDict_GetItemWithError(positions.ptr(), name.ptr());
            if (found == nullptr) {
                PyErr_Clear();
                continue;
            }
            double number = PyFloat_AsDouble(weight.ptr());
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
    result["feature_names"] = config.attr("features");
    result["explanation_method"] = module.attr("ExplainabilityMetricType").attr("LIME").attr("value");
    result["class_labels"] = label_texts;
    result["total_records"] = py::int_(summarised);
    py::list methods;
    py::dict importance;
    py::object mean_abs = module.attr("GlobalAggregationMethod").attr("MEAN_ABS");
    for (py::handle method : self.attr("aggregation_methods")) {
        methods.append(method.attr("value"));
        if (!method.is(mean_abs)) continue;
        py::list vectors;
        for (std::size_t k = 0; k < buckets_count; ++k) {
            std::vector<double> &rows = buckets[k];
            std::size_t count = filed[k];
            if (count == 0) {
                vectors.append(py::float_(std::nan("")));
                continue;
            }
            std::vector<double> means;
            {
                py::gil_scoped_release release;
                means = limekernels::mean_absolute(rows.data(), count, width);
            }
            py::list vector;
            for (double mean : means) vector.append(mean);
            vectors.append(vector);
        }
        importance[method.attr("value")] = vectors;
    }
    py::dict counts;
    if (!regression)
        for (std::size_t k = 0; k < buckets_count; ++k) counts[keys[k]] = py::int_(filed[k]);
    result["aggregation_methods"] = methods;
    result["features_importance"] = importance;
    result["class_labels_count"] = counts;
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Tabular scoring adapter and response record

namespace tabular {

namespace {

py::object response_private(py::handle self, const char *name) {
    return self.attr((std::string("_LimeTabularResponse__") + name).c_str());
}

}  // namespace

// ------------------------------------------------------------------------------------------------------------
// Scoring adapter

py::object decode(py::object encoder, py::object codes) {
    // Code k is the k-th class; anything else is a code the encoder never gave out.
    py::object classes = encoder.attr("classes_");
    py::ssize_t n = py::len(classes);
    if (py::len(codes) > 0 &&
        (codes.attr("min")().cast<py::ssize_t>() < 0 || codes.attr("max")().cast<py::ssize_t>() >= n))
        raise(PyExc_ValueError, format("y contains previously unseen labels: codes outside 0..{}", n - 1));
    return classes.attr("take")(codes);
}

py::object convert_data(py::object self, py::object data) {
    py::object cfg = self.attr("config");
    py::object features = cfg.attr("features");
    py::object frame = py::module_::import("pandas").attr("DataFrame")(data, py::arg("columns") = features);
    py::object encoders = self.attr("cat_col_encoders");
    // lime's sample matrix holds the codes itself: no detour through the frame's column.
    bool matrix = py::isinstance<py::array>(data) && data.attr("ndim").cast<int>() == 2;
    for (py::handle name : cfg.attr("categorical_features")) {
        py::object position = features.attr("index")(name);
        py::object column = matrix ? data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)]
                                   : frame[name].attr("to_numpy")();
        frame.attr("isetitem")(position, decode(encoders[name], column.attr("astype")("int64")));
    }
    py::object schema = cfg.attr("features_schema");
    for (py::handle name : cfg.attr("numeric_features")) {
        py::object type = schema.is_none() ? py::object(py::none()) : schema.attr("get")(name);
        if (!is_set(type)) continue;
        py::object lower = py::str(type).attr("lower")();
        if (contains(lower, py::str("int")) || contains(lower, py::str("long")))
            frame.attr("__setitem__")(name, frame[name].attr("astype")("int64"));
    }
    return frame;
}

void set_possible_predictions(py::handle mod, py::object self, py::object predictions) {
    py::module_ np = py::module_::import("numpy");
    py::object array = np.attr("asarray")(predictions);
    if (equals(array.attr("dtype").attr("kind"), py::str("O"))) {
        py::list kept;
        for (py::handle value : predictions)
            if (!value.is_none()) kept.append(value);
        array = np.attr("array")(kept);
    }
    // A vector of integer or bool labels: pandas' hashing unique, then sorted, gives np.unique's result without
    // sorting every sample.
    bool labels = array.attr("ndim").cast<int>() == 1 && contains(py::str("iub"), array.attr("dtype").attr("kind"));
    py::object possible =
        labels ? np.attr("sort")(py::module_::import("pandas").attr("unique")(array)) : np.attr("unique")(array);
    if (py::len(possible) <= 1 && self.attr("config").attr("problem_type").is(mod.attr("ProblemType").attr("BINARY")))
        possible = self.attr("class_labels");
    self.attr("possible_predictions") = possible;
}

void set_label_map(py::object self, py::object predictions, py::object probabilities) {
    update_label_map(self.attr("label_map"), predictions, probabilities);
}

py::object score(py::handle mod, py::object self, py::object data) {
    py::object scored = self.attr("scored_perturbations");
    py::object predictions, probabilities;
    if (is_set(scored) && !truth(self.attr("force_perturb"))) {
        // Copies: the configured scores must stay as the caller gave them.
        py::object copy = py::module_::import("copy").attr("copy");
        predictions = scored.attr("get")("predictions");
        probabilities = scored.attr("get")("probabilities");
        if (!predictions.is_none()) predictions = copy(predictions);
        if (!probabilities.is_none()) probabilities = copy(probabilities);
    } else {
        std::tie(predictions, probabilities) = call_scoring(self, convert_data(self, data));
    }
    py::module_ np = py::module_::import("numpy");
    // Sample 0 is the explained row: its recorded scores win, where they were recorded.
    py::object row_pred = self.attr("row_pred"), row_prob = self.attr("row_prob");
    if (!predictions.is_none()) {
        if (!row_pred.is_none()) predictions[py::int_(0)] = row_pred;
        predictions = np.attr("array")(predictions);
    }
    if (!probabilities.is_none()) {
        if (!row_prob.is_none()) probabilities[py::int_(0)] = row_prob;
        probabilities = np.attr("array")(probabilities);
    }
    if (self.attr("config").attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"))) return predictions;
    if (predictions.is_none()) predictions = np.attr("argmax")(probabilities, py::arg("axis") = 1);
    set_possible_predictions(mod, self, predictions);
    set_label_map(self, predictions, probabilities);
    return probabilities;
}

// ------------------------------------------------------------------------------------------------------------
// LimeTabularResponse

bool response_regression(py::handle mod, py::object self) {
    return self.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
}

void response_init(py::handle, py::object self, py::object lime_explanation, py::object problem_type,
                   py::object features, py::object categorical_features, py::object numeric_features,
                   py::object prediction, py::object possible_predictions, py::object label_map,
                   py::object discretize_continuous, py::object probability, py::object labels) {
    self.attr("lime_explanation") = lime_explanation;
    self.attr("problem_type") = problem_type;
    self.attr("features") = features;
    self.attr("categorical_features") = categorical_features;
    self.attr("numeric_features") = numeric_features;
    self.attr("probability") = probability;
    self.attr("prediction") = response_private(self, "get_prediction")(prediction);
    self.attr("possible_predictions") = possible_predictions;
    self.attr("label_map") = label_map;
    self.attr("labels") = labels;
    self.attr("discretize_continuous") = discretize_continuous;
    self.attr("raw_features") = response_private(self, "get_raw_features")();
    self.attr("weighted_features") = response_private(self, "get_weighted_features")();
    self.attr("predictions") = response_private(self, "get_predictions")();
}

py::object response_prediction(py::handle mod, py::object self, py::object prediction) {
    if (!prediction.is_none() || response_regression(mod, self)) return prediction;
    py::list list(self.attr("probability"));
    if (py::len(list) == 0) builtin("max")(list);  // raises the usual error for an empty vector
    py::ssize_t best = 0;
    for (py::ssize_t i = 1; i < py::len(list); ++i)
        if (list[i] > list[best]) best = i;
    return py::int_(best);
}

py::object response_raw_features(py::handle mod, py::object self) {
    py::object explanation = self.attr("lime_explanation");
    if (response_regression(mod, self)) return explanation.attr("as_list")();
    py::object label = response_private(self, "get_label")();
    py::object raw;
    except_exception([&] { raw = explanation.attr("as_list")(py::arg("label") = label); },
                     [&](py::error_already_set &error) {
                         if (!error.matches(PyExc_KeyError)) throw;
                         HandlingError handling(error);
                         raise(PyExc_Exception, format("Could not find explanation for the label {}", label));
                     });
    return raw;
}

py::object response_label(py::object self) {
    py::object found = chosen_label(self.attr("labels"), self.attr("label_map"), self.attr("prediction"));
    if (!found.is_none()) return found;
    return py::list(self.attr("lime_explanation").attr("available_labels")())[0];
}

py::object response_weighted_features(py::object self) {
    py::object raw = self.attr("raw_features");
    py::object weighted = raw;
    if (!truth(self.attr("discretize_continuous"))) {
        py::list features(self.attr("features"));
        py::object numeric = self.attr("numeric_features");
        py::object scaled = self.attr("lime_explanation").attr("domain_mapper").attr("scaled_row");
        py::list entries;
        for (py::handle entry : raw) {
            py::object expression = entry[py::int_(0)];
            if (contains(numeric, expression)) {
                py::object position = features.attr("index")(expression);
                entries.append(
                    py::make_tuple(expression, py::object(entry[py::int_(1)]) * py::object(scaled[position])));
            } else {
                entries.append(entry);
            }
        }
        py::object abs = builtin("abs");
        py::cpp_function key([abs](py::object entry) { return abs(entry[py::int_(1)]); }, py::arg("entry"));
        weighted = builtin("sorted")(entries, py::arg("key") = key, py::arg("reverse") = true);
    }
    response_private(self, "validate_feature_weights")(weighted);
    return weighted;
}

void response_validate(py::object, py::object weighted) { refuse_zero_weights(weighted, kNoMeaningfulWeights); }

py::object response_explanation_features(py::handle mod, py::object self) {
    py::object parser = mod.attr("FeatureObjectParser");
    py::list normalized = parser.attr("normalize_feature_weights")(self.attr("weighted_features"));
    py::list raw(self.attr("raw_features"));
    bool discretized = truth(self.attr("discretize_continuous"));
    py::dict raw_by_expression;
    for (py::handle entry : raw)
        if (!raw_by_expression.contains(entry[py::int_(0)])) raw_by_expression[entry[py::int_(0)]] = entry;
    py::object categorical = self.attr("categorical_features");
    py::list result;
    py::ssize_t position = 0;
    for (py::handle entry : normalized) {
        py::object expression = entry[py::int_(0)];
        py::object raw_entry = discretized
                                   ? (position < py::len(raw) ? py::object(raw[position]) : py::object(py::none()))
                                   : raw_by_expression.attr("get")(expression);
        ++position;
        py::object name = py::str(expression).attr("split")("=")[py::int_(0)].attr("strip")();
        result.append(parser.attr("get_feature_object")(
            py::arg("weighted_feature") = entry, py::arg("is_categorical") = contains(categorical, name),
            py::arg("discretize_continuous") = discretized, py::arg("raw_feature") = raw_entry));
    }
    return result;
}

py::object response_predictions(py::handle mod, py::object self) {
    py::object features = response_private(self, "get_explanation_from_weighted_features")();
    py::object probability = self.attr("probability");
    py::object top =
        (!probability.is_none() && py::len(probability) > 0) ? builtin("max")(probability) : py::object(py::none());
    if (response_regression(mod, self)) {
        py::list predictions;
        predictions.append(mod.attr("Prediction")(py::arg("value") = py::str(self.attr("prediction")),
                                                  py::arg("explanation_features") = features,
                                                  py::arg("probability") = top));
        return predictions;
    }
    py::object others = response_private(self, "get_others_label")();
    return two_predictions(mod, self.attr("prediction"), features, top, others);
}

py::object response_others(py::handle mod, py::object self) {
    return others_label(mod, self.attr("problem_type"), self.attr("prediction"), self.attr("possible_predictions"),
                        true);
}

bool negative_dominates(py::object self) {
    double negative = 0.0, positive = 0.0;
    for (py::handle entry : self.attr("weighted_features")) {
        double weight = py::float_(entry[py::int_(1)]).cast<double>();
        if (weight < 0) negative += -weight;
        else positive += weight;
    }
    return negative > positive;
}

// Category codes follow the position in the category list, as lime's category names and the training
// statistics do.

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AsDouble(value.ptr()));
    if (py::hasattr(value, "dtype") && py::hasattr(value, "item")) return is_missing(value.attr("item")());
    return false;
}

py::object encode_column(py::handle mod, py::object values, py::handle categories, py::handle name) {
    py::dict positions;
    py::object missing_key = mod.attr("_MISSING");
    py::ssize_t index = 0;
    for (py::handle category : categories) {
        py::object key = is_missing(category) ? missing_key : py::reinterpret_borrow<py::object>(category);
        if (!positions.contains(key)) positions[key] = py::int_(index);
        ++index;
    }
    py::list cells = values.attr("tolist")();
    py::array_t<int64_t> codes(py::len(cells));
    auto out = codes.mutable_unchecked<1>();
    py::ssize_t row = 0;
    for (py::handle cell : cells) {
        py::object key = is_missing(cell) ? missing_key : py::reinterpret_borrow<py::object>(cell);
        PyObject *found = PyDict_GetItemWithError(positions.ptr(), key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError,
                  format("The value {!r} of the categorical feature '{}' is not among its categories.", cell, name));
        }
        out(row++) = PyLong_AsLongLong(found);
    }
    return codes;
}

py::object make_encoder(py::object categories) {
    py::module_ np = py::module_::import("numpy");
    py::object encoder = py::module_::import("sklearn.preprocessing").attr("LabelEncoder")();
    py::list values(categories);
    bool same_type = true;
    bool all_text = true;
    for (py::handle value : values) {
        same_type = same_type && Py_TYPE(value.ptr()) == Py_TYPE(values[0].ptr());
        all_text = all_text && PyUnicode_Check(value.ptr());
    }
    // Classes in list order: code k is the k-th category.
    encoder.attr("classes_") =
        (same_type && !all_text) ? np.attr("asarray")(values) : np.attr("array")(values, py::arg("dtype") = "object");
    return encoder;
}

}  // namespace tabular

}  // namespace orvanta_native::lime
