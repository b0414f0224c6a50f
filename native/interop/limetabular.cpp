// The tabular LIME explainer's scoring adapter (lime's samples decoded into the caller's frame, scored, checked,
// with the possible predictions and the label map recorded), its response record (LimeTabularResponse) and the
// category codes of its prepared frame. Declared in limeparts.hpp under lime::tabular.
#include "interop/limeparts.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "interop/arguments.hpp"
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/values.hpp"
#include "kernels/explain/limekernels.hpp"

namespace orvanta_native::lime::tabular {

// The response record's class: its private methods are looked up on the record, so that a subclass or a test can
// replace one.
constexpr const char *kResponse = "LimeTabularResponse";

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

namespace {

// The integer cast of a numeric feature whose configured type names an integer type ("int", "integer", "long" in
// any case), as lime hands every value over as a float.
bool integer_typed(py::handle schema, py::handle name) {
    py::object type = schema.is_none() ? py::object(py::none()) : schema.attr("get")(name);
    if (!is_set(type)) return false;
    py::object lower = py::str(type).attr("lower")();
    return contains(lower, py::str("int")) || contains(lower, py::str("long"));
}

// lime's sample matrix as the converted frame, built from its columns in one step: the same frame as
// DataFrame(data, columns=features) with the categorical columns decoded and the integer-typed ones cast, without
// pandas splitting its block once per decoded column (a copy of every sample each time), and with the numeric
// columns in one contiguous block, which the caller's column selections read faster. Returns None when the
// matrix is not plain numbers, the features repeat or pandas lacks the constructor: the public path then.
py::object frame_of_samples(py::handle mod, py::handle self, py::handle cfg, py::handle data) {
    py::object data_frame = mod.attr("pd").attr("DataFrame");
    if (!py::isinstance<py::array>(data) || data.attr("ndim").cast<int>() != 2 ||
        !contains(py::str("biuf"), data.attr("dtype").attr("kind")) ||
        !PyObject_HasAttrString(data_frame.ptr(), "_from_arrays"))
        return py::none();
    py::list features(cfg.attr("features"));
    py::ssize_t width = data.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    if (width != static_cast<py::ssize_t>(py::len(features))) return py::none();
    py::set distinct;
    for (py::handle name : features) distinct.add(name);
    if (py::len(distinct) != py::len(features)) return py::none();
    py::list arrays;
    py::slice all{py::none(), py::none(), py::none()};
    for (py::ssize_t i = 0; i < width; ++i) arrays.append(data[py::make_tuple(all, py::int_(i))]);
    py::object encoders = self.attr("cat_col_encoders");
    for (py::handle name : cfg.attr("categorical_features")) {
        py::object position = features.attr("index")(name);
        arrays[position] = decode(encoders[name], py::object(arrays[position]).attr("astype")("int64"));
    }
    py::object schema = cfg.attr("features_schema");
    for (py::handle name : cfg.attr("numeric_features")) {
        if (!integer_typed(schema, name)) continue;
        py::object position = features.attr("index")(name);
        arrays[position] = py::object(arrays[position]).attr("astype")("int64");
    }
    py::object pd = mod.attr("pd");
    // The column index is made once for the feature list, not for every row's samples; each frame has its own view
    // of it, so a callback that names its frame's columns names no other frame's.
    py::object kept = py::getattr(self, "_sample_columns", py::none());
    if (kept.is_none() || !equals(py::tuple(kept)[0], features)) {
        kept = py::make_tuple(py::list(features.attr("copy")()), pd.attr("Index")(features));
        self.attr("_sample_columns") = kept;
    }
    return data_frame.attr("_from_arrays")(arrays, py::arg("columns") = py::tuple(kept)[1].attr("view")(),
                                           py::arg("index") = pd.attr("RangeIndex")(data.attr("shape")[py::int_(0)]),
                                           py::arg("verify_integrity") = false);
}

}  // namespace

py::object convert_data(py::handle mod, py::object self, py::object data) {
    py::object cfg = self.attr("config");
    py::object built = frame_of_samples(mod, self, cfg, data);
    if (!built.is_none()) return built;
    py::object features = cfg.attr("features");
    py::object frame = mod.attr("pd").attr("DataFrame")(data, py::arg("columns") = features);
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
    for (py::handle name : cfg.attr("numeric_features"))
        if (integer_typed(schema, name)) frame.attr("__setitem__")(name, frame[name].attr("astype")("int64"));
    return frame;
}

namespace {

// The distinct integer labels, ascending, as an array.
py::object distinct_labels(const std::int64_t *labels, std::size_t count) {
    std::vector<std::int64_t> distinct;
    {
        py::gil_scoped_release release;
        distinct = limekernels::distinct_sorted(labels, count);
    }
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(distinct.size()), distinct.data());
}

// A binary model that predicted one label for every sample still offers both class labels.
void keep_possible(py::handle mod, py::object self, py::object possible) {
    if (py::len(possible) <= 1 && self.attr("config").attr("problem_type").is(mod.attr("ProblemType").attr("BINARY")))
        possible = self.attr("class_labels");
    self.attr("possible_predictions") = possible;
}

}  // namespace

void set_possible_predictions(py::handle mod, py::object self, py::object predictions) {
    py::object np = mod.attr("np");
    py::object pd_unique = mod.attr("pd").attr("unique");
    py::object array = np.attr("asarray")(predictions);
    if (equals(array.attr("dtype").attr("kind"), py::str("O"))) {
        py::list kept;
        for (py::handle value : predictions)
            if (!value.is_none()) kept.append(value);
        array = np.attr("array")(kept);
    }
    // A vector of integer or bool labels: pandas' hashing unique, then sorted, gives np.unique's result without
    // sorting every sample; 64-bit integer labels (class indexes, the usual case) are found in one native pass.
    bool labels = array.attr("ndim").cast<int>() == 1 && contains(py::str("iub"), array.attr("dtype").attr("kind"));
    if (labels && py::isinstance<py::array_t<std::int64_t>>(array)) {
        auto values = array_arg<std::int64_t>(array, "predictions");
        keep_possible(mod, self, distinct_labels(values.data(), static_cast<std::size_t>(values.size())));
    } else {
        keep_possible(mod, self, labels ? np.attr("sort")(pd_unique(array)) : np.attr("unique")(array));
    }
}

// lime fits its local model to one score per sample: a result of another length, or probability vectors over other
// classes than the row's recorded ones, would fail inside NumPy ("Axis must be specified when shapes of a and
// weights differ", "setting an array element with a sequence").
void check_scores(py::handle mod, py::object self, py::handle data, py::handle predictions, py::handle probabilities,
                  bool from_callback) {
    const char *source = from_callback ? "the scoring function returned" : "the scored perturbations hold";
    py::ssize_t samples = static_cast<py::ssize_t>(py::len(data));
    std::pair<py::handle, const char *> results[] = {{predictions, "predictions"},
                                                     {probabilities, "probability vectors"}};
    for (auto &[values, what] : results) {
        if (values.is_none()) continue;
        py::ssize_t n = static_cast<py::ssize_t>(py::len(values));
        if (n != samples)
            raise(PyExc_ValueError,
                  format("{}: {} {} {} for {} perturbed samples of the row; there must be one per sample.",
                         row_name(self), source, n, what, samples));
    }
    if (probabilities.is_none() ||
        self.attr("config").attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION")))
        return;
    py::object row_prob = self.attr("row_prob");
    py::object column = self.attr("config").attr("probability_column");
    py::object matrix;
    except_exception(
        [&] { matrix = mod.attr("np").attr("asarray")(probabilities, py::arg("dtype") = "float64"); },
        [&](py::error_already_set &error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
            HandlingError handling(error);
            raise(PyExc_ValueError,
                  format("{}: {} probability vectors that are not all lists of numbers of one length; each sample "
                         "needs one probability per class, as the row's recorded probabilities (column {!r}) hold.",
                         row_name(self), source, column));
        });
    bool vectors = matrix.attr("ndim").cast<int>() == 2;
    if (vectors && (row_prob.is_none() || matrix.attr("shape")[py::int_(1)].cast<py::ssize_t>() ==
                                              static_cast<py::ssize_t>(py::len(row_prob))))
        return;
    raise(PyExc_ValueError,
          format("{}: {} {!r} for the first perturbed sample, but the row's recorded probabilities (column {!r}) are "
                 "{!r}; each sample needs a probability vector over the same classes, in the same order.",
                 row_name(self), source, plain(probabilities[py::int_(0)]), column, plain(row_prob)));
}

namespace {

// A matrix of float probabilities with integer class indexes as predictions (given, or its rows' largest entries):
// the model's usual answer, whose bookkeeping (the finite check, the possible predictions, the label map) is done on
// one read of each array, with what the general steps give. False for any other answer, left to those steps.
bool class_index_bookkeeping(py::handle mod, py::object self, py::object &predictions, py::handle probabilities) {
    if (!py::isinstance<py::array_t<double>>(probabilities) || probabilities.attr("ndim").cast<int>() != 2)
        return false;
    auto matrix = array_arg<double>(probabilities, "probabilities");
    std::size_t rows = static_cast<std::size_t>(matrix.shape(0)), cols = static_cast<std::size_t>(matrix.shape(1));
    bool given = !predictions.is_none();
    if (given && (!py::isinstance<py::array_t<std::int64_t>>(predictions) ||
                  predictions.attr("ndim").cast<int>() != 1 || static_cast<std::size_t>(py::len(predictions)) != rows))
        return false;
    bool finite = true;
    std::vector<std::ptrdiff_t> maxima;
    {
        py::gil_scoped_release release;
        const double *values = matrix.data();
        for (std::size_t i = 0; i < rows * cols && finite; ++i) finite = std::isfinite(values[i]);
        if (finite) maxima = limekernels::unique_maxima(values, rows, cols);
    }
    if (!finite) refuse_non_finite_probabilities(mod.attr("np"), probabilities);
    if (!given) predictions = mod.attr("np").attr("argmax")(probabilities, py::arg("axis") = 1);
    auto labels = array_arg<std::int64_t>(predictions, "predictions");
    keep_possible(mod, self, distinct_labels(labels.data(), rows));
    record_latest_tops(self.attr("label_map"), labels.data(), maxima.data(), rows);
    return true;
}

}  // namespace

py::object score(py::handle mod, py::object self, py::object data) {
    py::object scored = self.attr("scored_perturbations");
    py::object predictions, probabilities;
    bool configured = is_set(scored) && !truth(self.attr("force_perturb"));
    if (configured) {
        // Copies: the configured scores must stay as the caller gave them.
        py::object copy = mod.attr("copy");
        predictions = scored.attr("get")("predictions");
        probabilities = scored.attr("get")("probabilities");
        if (!predictions.is_none()) predictions = copy(predictions);
        if (!probabilities.is_none()) probabilities = copy(probabilities);
    } else {
        std::tie(predictions, probabilities) = call_scoring(self, convert_data(mod, self, data));
    }
    check_scores(mod, self, data, predictions, probabilities, !configured);
    py::object np = mod.attr("np");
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
    if (!probabilities.is_none() && class_index_bookkeeping(mod, self, predictions, probabilities))
        return probabilities;
    refuse_non_finite_probabilities(np, probabilities);
    if (predictions.is_none()) predictions = np.attr("argmax")(probabilities, py::arg("axis") = 1);
    set_possible_predictions(mod, self, predictions);
    set_label_map(mod, self, predictions, probabilities);
    return probabilities;
}

// ------------------------------------------------------------------------------------------------------------
// LimeTabularResponse

bool response_regression(py::handle mod, py::object self) {
    return self.attr("problem_type"_id).is(mod.attr("ProblemType"_id).attr("REGRESSION"_id));
}

void response_init(py::handle, py::object self, py::object lime_explanation, py::object problem_type,
                   py::object features, py::object categorical_features, py::object numeric_features,
                   py::object prediction, py::object possible_predictions, py::object label_map,
                   py::object discretize_continuous, py::object probability, py::object labels) {
    self.attr("lime_explanation"_id) = lime_explanation;
    self.attr("problem_type"_id) = problem_type;
    self.attr("features"_id) = features;
    self.attr("categorical_features"_id) = categorical_features;
    self.attr("numeric_features"_id) = numeric_features;
    self.attr("probability"_id) = probability;
    self.attr("prediction"_id) = private_attr(self, kResponse, "get_prediction")(prediction);
    self.attr("possible_predictions"_id) = possible_predictions;
    self.attr("label_map"_id) = label_map;
    self.attr("labels"_id) = labels;
    self.attr("discretize_continuous"_id) = discretize_continuous;
    self.attr("raw_features"_id) = private_attr(self, kResponse, "get_raw_features")();
    self.attr("weighted_features"_id) = private_attr(self, kResponse, "get_weighted_features")();
    self.attr("predictions"_id) = private_attr(self, kResponse, "get_predictions")();
}

py::object response_prediction(py::handle mod, py::object self, py::object prediction) {
    if (!prediction.is_none() || response_regression(mod, self)) return prediction;
    py::list list(self.attr("probability"_id));
    if (py::len(list) == 0) builtin("max")(list);  // raises the usual error for an empty vector
    std::size_t best = 0;
    for (std::size_t i = 1; i < py::len(list); ++i)
        if (list[i] > list[best]) best = i;
    return py::int_(best);
}

py::object response_raw_features(py::handle mod, py::object self) {
    py::object explanation = self.attr("lime_explanation"_id);
    if (response_regression(mod, self)) return explanation.attr("as_list"_id)();
    py::object label = private_attr(self, kResponse, "get_label")();
    py::object raw;
    except_exception([&] { raw = explanation.attr("as_list"_id)(py::arg("label") = label); },
                     [&](py::error_already_set &error) {
                         if (!error.matches(PyExc_KeyError)) throw;
                         HandlingError handling(error);
                         raise(PyExc_Exception, format("Could not find explanation for the label {}", label));
                     });
    return raw;
}

py::object response_label(py::object self) {
    py::object found = chosen_label(self.attr("labels"_id), self.attr("label_map"_id), self.attr("prediction"_id));
    if (!found.is_none()) return found;
    return py::list(self.attr("lime_explanation"_id).attr("available_labels"_id)())[0];
}

namespace {

// The entries ordered by the absolute value of their weights, largest first, equal ones in their given order:
// sorted(entries, key=abs weight, reverse=True). Floating-point weights (lime's, and NumPy's float64, which is one)
// are ordered natively; any other weight, or a NaN, which orders nothing, goes through sorted itself.
py::list by_magnitude(const py::list &entries) {
    std::vector<double> weights;
    bool plain = true;
    for (py::handle entry : entries) {
        py::object weight = entry[py::int_(1)];
        plain = PyFloat_Check(weight.ptr()) && !std::isnan(PyFloat_AS_DOUBLE(weight.ptr()));
        if (!plain) break;
        weights.push_back(PyFloat_AS_DOUBLE(weight.ptr()));
    }
    if (!plain) {
        py::object abs = builtin("abs");
        py::cpp_function key([abs](py::object entry) { return abs(entry[py::int_(1)]); }, py::arg("entry"));
        return builtin("sorted")(entries, py::arg("key") = key, py::arg("reverse") = true);
    }
    std::vector<std::size_t> order;
    {
        py::gil_scoped_release release;
        order = limekernels::largest_magnitude_first(weights.data(), weights.size());
    }
    py::list sorted;
    for (std::size_t position : order) sorted.append(entries[position]);
    return sorted;
}

}  // namespace

py::object response_weighted_features(py::object self) {
    py::object raw = self.attr("raw_features"_id);
    py::object weighted = raw;
    if (!truth(self.attr("discretize_continuous"_id))) {
        py::list features(self.attr("features"_id));
        py::object numeric = self.attr("numeric_features"_id);
        py::object scaled = self.attr("lime_explanation"_id).attr("domain_mapper"_id).attr("scaled_row"_id);
        py::list entries;
        for (py::handle entry : raw) {
            py::object expression = entry[py::int_(0)];
            if (contains(numeric, expression)) {
                py::object position = features.attr("index"_id)(expression);
                entries.append(
                    py::make_tuple(expression, py::object(entry[py::int_(1)]) * py::object(scaled[position])));
            } else {
                entries.append(entry);
            }
        }
        weighted = by_magnitude(entries);
    }
    private_attr(self, kResponse, "validate_feature_weights")(weighted);
    return weighted;
}

namespace {

// The feature an expression names: the text before its first "=" (all of it without one), white space stripped.
py::object expression_name(py::handle expression) {
    py::str text(expression);
    if (!PyUnicode_CheckExact(text.ptr())) return text.attr("split"_id)("=")[py::int_(0)].attr("strip"_id)();
    Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), '=', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (cut == -2) throw py::error_already_set();
    if (cut < 0) return text.attr("strip"_id)();
    PyObject *head = PyUnicode_Substring(text.ptr(), 0, cut);
    if (head == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(head).attr("strip"_id)();
}

}  // namespace

void response_validate(py::object, py::object weighted) { refuse_zero_weights(weighted, kNoMeaningfulWeights); }

py::object response_explanation_features(py::handle mod, py::object self) {
    py::object parser = mod.attr("FeatureObjectParser"_id);
    py::list normalized = parser.attr("normalize_feature_weights"_id)(self.attr("weighted_features"_id));
    py::list raw(self.attr("raw_features"_id));
    bool discretized = truth(self.attr("discretize_continuous"_id));
    // Discretised entries pair by position; only the re-sorted ones are looked up by expression.
    py::dict raw_by_expression;
    if (!discretized)
        for (py::handle entry : raw)
            if (!raw_by_expression.contains(entry[py::int_(0)])) raw_by_expression[entry[py::int_(0)]] = entry;
    py::object categorical = self.attr("categorical_features"_id);
    py::object feature_object = parser.attr("get_feature_object"_id);
    py::list result;
    std::size_t position = 0;
    for (py::handle entry : normalized) {
        py::object expression = entry[py::int_(0)];
        py::object raw_entry = discretized
                                   ? (position < py::len(raw) ? py::object(raw[position]) : py::object(py::none()))
                                   : raw_by_expression.attr("get"_id)(expression);
        ++position;
        result.append(feature_object(py::arg("weighted_feature") = entry,
                                     py::arg("is_categorical") = contains(categorical, expression_name(expression)),
                                     py::arg("discretize_continuous") = discretized,
                                     py::arg("raw_feature") = raw_entry));
    }
    return result;
}

py::object response_predictions(py::handle mod, py::object self) {
    py::object features = private_attr(self, kResponse, "get_explanation_from_weighted_features")();
    py::object probability = self.attr("probability"_id);
    py::object top =
        (!probability.is_none() && py::len(probability) > 0) ? builtin("max")(probability) : py::object(py::none());
    if (response_regression(mod, self)) {
        py::list predictions;
        predictions.append(mod.attr("Prediction"_id)(py::arg("value") = py::str(self.attr("prediction"_id)),
                                                     py::arg("explanation_features") = features,
                                                     py::arg("probability") = top));
        return predictions;
    }
    py::object others = private_attr(self, kResponse, "get_others_label")();
    return two_predictions(mod, self.attr("prediction"_id), features, top, others);
}

py::object response_others(py::handle mod, py::object self) {
    return others_label(mod, self.attr("problem_type"_id), self.attr("prediction"_id),
                        self.attr("possible_predictions"_id), true);
}

bool negative_dominates(py::object self) {
    double negative = 0.0, positive = 0.0;
    for (py::handle entry : self.attr("weighted_features"_id)) {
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

py::object encode_column(py::handle mod, py::list cells, py::handle categories, py::handle name) {
    py::dict positions;
    py::object missing_key = mod.attr("_MISSING");
    py::ssize_t index = 0;
    for (py::handle category : categories) {
        py::object key = is_missing(category) ? missing_key : py::reinterpret_borrow<py::object>(category);
        if (!positions.contains(key)) positions[key] = py::int_(index);
        ++index;
    }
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

py::object make_encoder(py::handle mod, py::object categories) {
    py::object np = mod.attr("np");
    py::object encoder = mod.attr("LabelEncoder")();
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

}  // namespace orvanta_native::lime::tabular
