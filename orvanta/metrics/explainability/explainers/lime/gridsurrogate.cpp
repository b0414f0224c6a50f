// LimeTabularExplainer: LIME explanations of tabular rows through the caller's scoring callback, driven by training
// statistics instead of training rows; LimeTabularResponse turns lime's explanation of one row into predictions.
#include "interop/interop.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kModuleName = "orvanta.metrics.explainability.explainers.lime.gridsurrogate";
constexpr const char *kExplainer = "_LimeTabularExplainer__";
constexpr const char *kResponse = "_LimeTabularResponse__";
constexpr const char *kErrorCode = "QVXES1001E";
constexpr const char *kErrorMessage = "There was an error while computing the explanation. ";
constexpr const char *kNoStats = "The training statistics are required for executing LIME explainer.";
constexpr const char *kNoMeaning =
    "Local explanation could not be generated. An attempt to learn the model behavior around the transaction did "
    "not provide any meaningful insights.";
constexpr const char *kRequiredStats[] = {"d_means",
                                          "d_maxs",
                                          "d_mins",
                                          "d_stds",
                                          "d_bins",
                                          "feature_values",
                                          "feature_frequencies",
                                          "class_labels",
                                          "stds",
                                          "maxs",
                                          "categorical_counts",
                                          "categorical_columns_encoding_mapping"};

py::module_ imp(const char *name) { return py::module_::import(name); }
py::object builtin(const char *name) { return imp("builtins").attr(name); }

// A new list of the elements (py::list(x) on a list would be the same list).
py::list copy_list(py::handle value) {
    PyObject *list = PySequence_List(value.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// A list renders with each text element in single quotes, as the messages show configured values.
std::string render(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return text(value);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        std::string out = "[";
        bool first = true;
        for (py::handle item : value) {
            if (!first) out += ", ";
            first = false;
            out += PyUnicode_Check(item.ptr()) ? "'" + text(item) + "'" : text(item);
        }
        return out + "]";
    }
    return text(value);
}

std::string replace_all(std::string pattern, const std::vector<std::string> &values) {
    for (size_t i = 0; i < values.size(); ++i) {
        std::string key = "{" + std::to_string(i) + "}";
        size_t at = pattern.find(key);
        if (at != std::string::npos) pattern.replace(at, key.size(), values[i]);
    }
    return pattern;
}

py::object config(py::handle self) { return self.attr("config"); }

py::object call_private(py::handle self, const char *prefix, const char *name) {
    return self.attr((std::string(prefix) + name).c_str());
}

// Entry `index` of a per-feature statistic held as a mapping or a list (KeyError or IndexError when absent).
py::object stat_entry(py::handle container, py::ssize_t index) { return container[py::int_(index)]; }

bool has_entry(py::handle container, py::ssize_t index) {
    if (container.is_none()) return false;
    if (PyList_Check(container.ptr()) || PyTuple_Check(container.ptr()))
        return index >= 0 && index < py::len(container);
    return nat::contains(container, py::int_(index));
}

// Runs `body`; C++ exceptions that pybind11 would translate become Python errors here already.
template <typename F>
void as_python(F &&body) {
    try {
        body();
    } catch (py::error_already_set &) {
        throw;
    } catch (py::builtin_exception &error) {
        error.set_error();
        throw py::error_already_set();
    } catch (std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        throw py::error_already_set();
    }
}

// ------------------------------------------------------------------------------------------------------------
// Settings

py::object to_int(py::handle value) { return builtin("abs")(builtin("int")(value)); }

py::object valid_values(py::handle enumeration) {
    py::list values;
    for (py::handle member : enumeration) values.append(member.attr("value"));
    return values;
}

py::list members_of(py::handle enumeration, py::handle values, const std::string &message) {
    py::object valid = valid_values(enumeration);
    // Walked once: a one-shot iterable must give the same elements to the check and to the members.
    py::list items = copy_list(values);
    for (py::handle value : items) {
        bool known = false;
        for (py::handle candidate : valid) known = known || nat::equals(value, candidate);
        if (!known) nat::raise(PyExc_ValueError, replace_all(message, {render(values), render(valid)}));
    }
    py::list members;
    for (py::handle value : items) members.append(enumeration(value));
    return members;
}

void add_properties(nat::ClassBuilder &builder, py::handle mod) {
    py::object property = builtin("property");
    auto add = [&](const char *name, std::function<py::object(py::object, py::object)> rule) {
        std::string field = std::string("_") + name;
        py::cpp_function getter([field](py::object self) { return self.attr(field.c_str()); }, py::arg("self"));
        py::cpp_function setter(
            [field, rule](py::object self, py::object value) { self.attr(field.c_str()) = rule(self, value); },
            py::arg("self"), py::arg("value"));
        builder.attr(name, property(getter, setter));
    };
    add("features_count", [](py::object self, py::object value) -> py::object {
        py::int_ n(py::len(config(self).attr("features")));
        py::object count;
        if (!nat::truth(value)) {
            count = builtin("min")(n, 10);
        } else {
            py::object a = to_int(value);
            count = (n < a) ? py::object(n) : a;
        }
        // Below one feature lime explains nothing and every row would fail.
        if (count < py::int_(1))
            nat::raise(PyExc_ValueError, "The features count must be at least 1, but it resolves to " + text(count) +
                                             " (configured value: " + render(value) + ").");
        return count;
    });
    add("perturbations_count", [](py::object, py::object value) -> py::object {
        py::object count = nat::truth(value) ? to_int(value) : py::object(py::int_(5000));
        if (count < py::int_(1))
            nat::raise(PyExc_ValueError, "The perturbations count must be at least 1, but it resolves to " +
                                             text(count) + " (configured value: " + render(value) + ").");
        return count;
    });
    add("sample_around_instance", [](py::object, py::object value) -> py::object {
        return py::bool_(value.is_none() ? false : nat::truth(value));
    });
    add("discretize_continuous", [](py::object, py::object value) -> py::object {
        return py::bool_(value.is_none() ? true : nat::truth(value));
    });
    add("feature_selection", [mod](py::object, py::object value) -> py::object {
        py::object enumeration = mod.attr("LimeFeatureSelection");
        if (value.is_none()) value = py::str("lasso_path");
        py::object valid = valid_values(enumeration);
        bool known = false;
        for (py::handle candidate : valid) known = known || nat::equals(value, candidate);
        if (!known)
            nat::raise(PyExc_ValueError,
                       replace_all("The feature selection value '{0}' is invalid. Valid values are {1}",
                                   {render(value), render(valid)}));
        return enumeration(value);
    });
    add("aggregation_methods", [mod](py::object, py::object value) -> py::object {
        py::object enumeration = mod.attr("GlobalAggregationMethod");
        if (!nat::truth(value)) return py::list(py::make_tuple(enumeration.attr("MEAN_ABS")));
        return members_of(enumeration, value, "The aggregation methods {0} are invalid. Valid methods are {1}");
    });
    add("explanation_types", [mod](py::object, py::object value) -> py::object {
        py::object enumeration = mod.attr("ExplanationType");
        if (!nat::truth(value)) return py::list(py::make_tuple(enumeration.attr("LOCAL"), enumeration.attr("GLOBAL")));
        return members_of(enumeration, value, "The explanation types {0} are invalid. Valid explanation types are {1}");
    });
}

// ------------------------------------------------------------------------------------------------------------
// Initialisation

void validate_stats(py::handle self) {
    py::object stats = config(self).attr("training_stats");
    if (stats.is_none() || !nat::truth(stats)) nat::raise(PyExc_ValueError, kNoStats);
    py::list provided(stats.attr("keys")());
    py::list missing, required;
    for (const char *key : kRequiredStats) {
        required.append(py::str(key));
        if (!nat::contains(provided, py::str(key))) missing.append(py::str(key));
    }
    if (py::len(missing))
        nat::raise(PyExc_ValueError,
                   replace_all("The training statistics does not have mandatory attributes. Missing attributes are "
                               "{0}. Provided attributes: {1}, Required attributes: {2}",
                               {render(missing), render(provided), render(required)}));
    for (const char *key : kRequiredStats)
        if (stats[key].is_none())
            nat::raise(PyExc_ValueError,
                       std::string("The value of attribute ") + key + " in training stats is invalid.");
}

// Without discretisation lime draws numeric features from a normal around the mean of its training rows with their
// spread. Two rows, mean - std and mean + std, hand it exactly those; they come from the per-bin means weighted by
// the bin frequencies and from the feature's standard deviation.
py::object training_rows(py::handle self, py::handle stats) {
    py::module_ np = imp("numpy");
    py::list features(config(self).attr("features"));
    py::ssize_t n = py::len(features);
    if (nat::truth(self.attr("discretize_continuous"))) return np.attr("zeros")(py::make_tuple(1, n));
    py::list categorical = self.attr("cat_col_indexes");
    py::object rows = np.attr("zeros")(py::make_tuple(2, n));
    py::object means = stats["d_means"], frequencies = stats["feature_frequencies"], stds = stats["stds"];
    for (py::ssize_t i = 0; i < n; ++i) {
        if (nat::contains(categorical, py::int_(i))) continue;
        auto refuse = [&]() {
            nat::raise(PyExc_ValueError,
                       "LIME without discretisation needs the mean and the standard deviation of every numeric "
                       "feature in the training statistics; they cannot be derived for the feature '" +
                           text(features[i]) + "'.");
        };
        if (!has_entry(means, i) || !has_entry(stds, i)) refuse();
        py::object bin_means = np.attr("atleast_1d")(np.attr("asarray")(stat_entry(means, i), "float64"));
        double mean;
        if (py::len(bin_means) == 1) {
            mean = bin_means[py::int_(0)].cast<double>();
        } else {
            if (!has_entry(frequencies, i)) refuse();
            py::object weights = np.attr("atleast_1d")(np.attr("asarray")(stat_entry(frequencies, i), "float64"));
            if (!nat::equals(weights.attr("shape"), bin_means.attr("shape"))) refuse();
            double total = weights.attr("sum")().cast<double>();
            if (!(total > 0.0)) refuse();
            mean = (bin_means * weights).attr("sum")().cast<double>() / total;
        }
        double std = py::float_(stat_entry(stds, i)).cast<double>();
        if (!std::isfinite(mean) || !std::isfinite(std)) refuse();
        rows[py::make_tuple(0, i)] = mean - std;
        rows[py::make_tuple(1, i)] = mean + std;
    }
    return rows;
}

void initialize(py::handle mod, py::object self) {
    self.attr("possible_predictions") = py::list();
    self.attr("label_map") = py::dict();
    py::object cfg = config(self);
    py::object parameters = cfg.attr("parameters");
    py::object lime =
        (parameters.is_none() || !nat::truth(parameters)) ? py::object(py::none()) : parameters.attr("get")("lime");
    if (lime.is_none() || !nat::truth(lime)) lime = py::dict();
    auto get = [&](const char *key) { return lime.attr("get")(key); };
    for (const char *key : {"features_count", "perturbations_count", "sample_around_instance", "discretize_continuous",
                            "kernel_width", "feature_selection", "scored_perturbations"})
        self.attr(key) = get(key);
    self.attr("force_perturb") = py::bool_(nat::truth(get("force_perturb")));
    self.attr("explanation_types") = get("explanation_types");
    self.attr("aggregation_methods") = get("aggregation_methods");

    call_private(self, kExplainer, "validate_stats")();
    py::object stats = cfg.attr("training_stats");
    py::dict lime_stats;
    const char *pairs[][2] = {{"means", "d_means"},
                              {"stds", "d_stds"},
                              {"mins", "d_mins"},
                              {"maxs", "d_maxs"},
                              {"bins", "d_bins"},
                              {"feature_values", "feature_values"},
                              {"feature_frequencies", "feature_frequencies"},
                              {"class_labels", "class_labels"}};
    for (auto &pair : pairs) lime_stats[pair[0]] = stats[pair[1]];
    self.attr("lime_stats") = lime_stats;
    self.attr("stds") = stats["stds"];
    self.attr("maxs") = stats["maxs"];
    py::object features = cfg.attr("features");
    self.attr("feature_names") = imp("numpy").attr("array")(features);
    py::list indexes;
    for (py::handle name : cfg.attr("categorical_features")) indexes.append(features.attr("index")(name));
    self.attr("cat_col_indexes") = indexes;
    // Copies: preparing a batch adds unseen categories, which must not leak into the caller's configuration.
    py::object deepcopy = imp("copy").attr("deepcopy");
    self.attr("cat_cols_encoding_map") = deepcopy(stats["categorical_columns_encoding_mapping"]);
    self.attr("categorical_counts") = deepcopy(stats["categorical_counts"]);
    self.attr("class_labels") = stats["class_labels"];
    self.attr("_training_rows") = training_rows(self, stats);
}

// ------------------------------------------------------------------------------------------------------------
// Category codes follow the position in the category list, as lime's category names and the training
// statistics do.

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AsDouble(value.ptr()));
    if (py::hasattr(value, "dtype") && py::hasattr(value, "item")) return is_missing(value.attr("item")());
    return false;
}

py::object plain(py::handle value) {
    if (py::isinstance(value, imp("numpy").attr("generic"))) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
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
    py::module_ np = imp("numpy");
    py::array_t<int64_t> codes(py::len(cells));
    auto out = codes.mutable_unchecked<1>();
    py::ssize_t row = 0;
    for (py::handle cell : cells) {
        py::object key = is_missing(cell) ? missing_key : py::reinterpret_borrow<py::object>(cell);
        PyObject *found = PyDict_GetItemWithError(positions.ptr(), key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            nat::raise(PyExc_ValueError, "The value " + text(py::repr(cell)) + " of the categorical feature '" +
                                             text(name) + "' is not among its categories.");
        }
        out(row++) = PyLong_AsLongLong(found);
    }
    return codes;
}

py::object make_encoder(py::object categories) {
    py::module_ np = imp("numpy");
    py::object encoder = imp("sklearn.preprocessing").attr("LabelEncoder")();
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

py::object prepare_data(py::handle mod, py::object self, py::object data) {
    py::object cfg = config(self);
    py::list columns = copy_list(cfg.attr("features"));
    for (const char *key : {"prediction_column", "probability_column"}) {
        py::object column = cfg.attr(key);
        if (!column.is_none() && nat::truth(column)) columns.append(column);
    }
    py::object meta = cfg.attr("meta_fields");
    if (!meta.is_none() && nat::truth(meta))
        for (py::handle name : meta) columns.append(name);
    py::object frame = data[columns].attr("copy")();

    bool regression = cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
    py::object probability_column = cfg.attr("probability_column");
    // An empty batch has no first cell to look at, and nothing to parse. A classification batch without a
    // configured probability column fails here (KeyError), as no row of it could be explained.
    if (!regression && py::len(frame) > 0) {
        py::object column = frame[probability_column];
        if (PyUnicode_Check(column.attr("iloc")[py::int_(0)].ptr())) {
            py::object loads = imp("json").attr("loads");
            py::list parsed;
            for (py::handle cell : column.attr("tolist")()) parsed.append(loads(cell));
            py::object series = imp("pandas").attr("Series")(parsed, py::arg("index") = frame.attr("index"),
                                                             py::arg("dtype") = "object");
            frame.attr("__setitem__")(probability_column, series);
        }
    }

    py::object features = cfg.attr("features");
    py::object categorical = cfg.attr("categorical_features");
    py::object counts_by_feature = self.attr("categorical_counts");
    py::object encoding_map = self.attr("cat_cols_encoding_map");
    py::object maxs = self.attr("maxs");
    py::object scoring_fn = self.attr("scoring_fn");
    py::object pd_unique = imp("pandas").attr("unique");
    py::ssize_t position = 0;
    for (py::handle name : features) {
        py::ssize_t i = position++;
        py::object column = frame[name];
        if (nat::contains(categorical, name)) {
            py::object counts = counts_by_feature[py::int_(i)];
            py::list unseen;
            for (py::handle value : pd_unique(column))
                if (!nat::contains(counts, value)) unseen.append(plain(value));
            if (py::len(unseen) == 0) continue;
            if (!scoring_fn.is_none() && nat::truth(scoring_fn)) {
                py::object categories = encoding_map[py::int_(i)];
                for (py::handle value : unseen) {
                    counts[value] = py::int_(1);
                    categories.attr("append")(value);
                }
                self.attr("force_perturb") = py::bool_(true);
            } else {
                // The least frequent training category (first among equals) stands in for unseen values.
                py::object replacement = py::none();
                py::object smallest = py::none();
                for (py::handle key : py::list(counts.attr("keys")())) {
                    py::object count = counts[key];
                    if (smallest.is_none() || count < smallest) {
                        smallest = count;
                        replacement = py::reinterpret_borrow<py::object>(key);
                    }
                }
                py::object mask = column.attr("isin")(unseen);
                frame.attr("__setitem__")(name, column.attr("mask")(mask, replacement));
            }
        } else if (has_entry(maxs, i)) {
            frame.attr("__setitem__")(name, column.attr("fillna")(stat_entry(maxs, i)));
        }
    }

    py::dict encoders;
    for (auto item : py::dict(encoding_map)) {
        py::object name = features[builtin("int")(item.first)];
        py::object encoder = make_encoder(py::reinterpret_borrow<py::object>(item.second));
        frame.attr("__setitem__")(name, encode_column(mod, frame[name], item.second, name));
        encoders[name] = encoder;
    }
    self.attr("cat_col_encoders") = encoders;
    return frame;
}

py::object meta_values(py::object self, py::object data_row) {
    py::object meta = config(self).attr("meta_fields");
    if (meta.is_none() || !nat::truth(meta)) return py::none();
    py::list cells;
    for (py::handle name : meta) cells.append(data_row[name]);
    return imp("pandas").attr("DataFrame")(py::make_tuple(cells), py::arg("columns") = py::list(meta));
}

// ------------------------------------------------------------------------------------------------------------
// Scoring adapter

py::object decode(py::object encoder, py::object codes) {
    // Code k is the k-th class; anything else is a code the encoder never gave out.
    py::object classes = encoder.attr("classes_");
    py::ssize_t n = py::len(classes);
    if (py::len(codes) > 0 &&
        (codes.attr("min")().cast<py::ssize_t>() < 0 || codes.attr("max")().cast<py::ssize_t>() >= n))
        nat::raise(PyExc_ValueError, "y contains previously unseen labels: codes outside 0.." + std::to_string(n - 1));
    return classes.attr("take")(codes);
}

py::object convert_data(py::object self, py::object data) {
    py::object cfg = config(self);
    py::object features = cfg.attr("features");
    py::object frame = imp("pandas").attr("DataFrame")(data, py::arg("columns") = features);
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
        if (type.is_none() || !nat::truth(type)) continue;
        std::string lower = py::str(type).attr("lower")().cast<std::string>();
        if (lower.find("int") != std::string::npos || lower.find("long") != std::string::npos)
            frame.attr("__setitem__")(name, frame[name].attr("astype")("int64"));
    }
    return frame;
}

void set_possible_predictions(py::handle mod, py::object self, py::object predictions) {
    py::module_ np = imp("numpy");
    py::object array = np.attr("asarray")(predictions);
    if (text(array.attr("dtype").attr("kind")) == "O") {
        py::list kept;
        for (py::handle value : predictions)
            if (!value.is_none()) kept.append(value);
        array = np.attr("array")(kept);
    }
    py::object possible = np.attr("unique")(array);
    if (py::len(possible) <= 1 && config(self).attr("problem_type").is(mod.attr("ProblemType").attr("BINARY")))
        possible = self.attr("class_labels");
    self.attr("possible_predictions") = possible;
}

// Position of the unique largest entry of each row, -1 when the largest is shared; the largest is found as
// Python's max finds it (the first element, then any strictly larger one).
std::vector<py::ssize_t> unique_maxima(const double *values, py::ssize_t rows, py::ssize_t cols) {
    std::vector<py::ssize_t> result(rows, -1);
    for (py::ssize_t r = 0; r < rows; ++r) {
        const double *row = values + r * cols;
        if (cols == 0) continue;
        double top = row[0];
        for (py::ssize_t c = 1; c < cols; ++c)
            if (row[c] > top) top = row[c];
        py::ssize_t found = -1, count = 0;
        for (py::ssize_t c = 0; c < cols; ++c)
            if (row[c] == top) {
                ++count;
                found = c;
            }
        if (count == 1) result[r] = found;
    }
    return result;
}

void set_label_map(py::object self, py::object predictions, py::object probabilities) {
    if (predictions.is_none()) return;
    if (py::len(probabilities) != py::len(predictions)) return;
    py::dict label_map = self.attr("label_map");
    py::module_ np = imp("numpy");
    auto label_list = [&]() {
        return py::hasattr(predictions, "tolist") ? py::list(predictions.attr("tolist")()) : copy_list(predictions);
    };
    bool numeric_matrix = py::isinstance(probabilities, np.attr("ndarray")) &&
                          probabilities.attr("ndim").cast<int>() == 2 &&
                          nat::contains(py::str("biuf"), probabilities.attr("dtype").attr("kind"));
    if (numeric_matrix) {
        using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Matrix matrix = Matrix::ensure(probabilities);
        if (!matrix) throw py::error_already_set();
        py::ssize_t rows = matrix.shape(0), cols = matrix.shape(1);
        std::vector<py::ssize_t> maxima;
        {
            py::gil_scoped_release release;
            maxima = unique_maxima(matrix.data(), rows, cols);
        }
        bool plain_labels = py::isinstance(predictions, np.attr("ndarray")) &&
                            predictions.attr("ndim").cast<int>() == 1 &&
                            text(predictions.attr("dtype").attr("kind")) != "O";
        if (plain_labels && text(predictions.attr("dtype").attr("kind")) == "i") {
            // Integer labels (class indexes, the usual case): one backward pass finds each label's latest sample
            // with a unique maximum.
            using Labels = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
            Labels ints = Labels::ensure(predictions);
            if (!ints) throw py::error_already_set();
            std::map<int64_t, py::ssize_t> latest;
            {
                py::gil_scoped_release release;
                const int64_t *label = ints.data();
                // Class indexes are small: a direct table, the map only for other integers.
                constexpr int64_t kSmall = 64;
                std::vector<py::ssize_t> small(kSmall, -1);
                for (py::ssize_t r = rows; r-- > 0;) {
                    if (maxima[r] < 0) continue;
                    int64_t value = label[r];
                    if (value >= 0 && value < kSmall) {
                        if (small[value] < 0) small[value] = maxima[r];
                    } else {
                        latest.try_emplace(value, maxima[r]);
                    }
                }
                for (int64_t value = 0; value < kSmall; ++value)
                    if (small[value] >= 0) latest.emplace(value, small[value]);
            }
            for (auto &[value, index] : latest) label_map[py::int_(value)] = py::int_(index);
            return;
        }
        if (plain_labels) {
            // Only the latest sample with a unique maximum counts for each label: find it by array operations.
            py::array_t<int64_t> valid_rows(rows);
            py::ssize_t count = 0;
            auto out = valid_rows.mutable_unchecked<1>();
            for (py::ssize_t r = rows; r-- > 0;)
                if (maxima[r] >= 0) out(count++) = r;
            py::object chosen = valid_rows[py::slice(0, count, 1)];
            py::tuple unique = np.attr("unique")(predictions[chosen], py::arg("return_index") = true);
            py::list values = unique[0].attr("tolist")();
            py::list firsts = unique[1].attr("tolist")();
            for (py::ssize_t k = 0; k < py::len(values); ++k)
                label_map[values[k]] = py::int_(maxima[out(firsts[k].cast<py::ssize_t>())]);
            return;
        }
        py::list labels = label_list();
        for (py::ssize_t r = 0; r < rows; ++r)
            if (maxima[r] >= 0) label_map[labels[r]] = py::int_(maxima[r]);
        return;
    }
    py::list labels = label_list();
    py::ssize_t r = 0;
    for (py::handle vector : probabilities) {
        py::object label = labels[r++];
        if (vector.is_none() || py::len(vector) == 0) continue;
        py::list values(py::reinterpret_borrow<py::object>(vector));
        py::object top = values[0];
        for (py::handle value : values)
            if (value > top) top = py::reinterpret_borrow<py::object>(value);
        py::ssize_t found = -1, count = 0, index = 0;
        for (py::handle value : values) {
            if (nat::equals(value, top)) {
                ++count;
                found = index;
            }
            ++index;
        }
        if (count == 1) label_map[label] = py::int_(found);
    }
}

std::pair<py::object, py::object> unpack_pair(py::object result) {
    py::list items(result);
    if (py::len(items) != 2)
        nat::raise(PyExc_ValueError, py::len(items) > 2 ? "too many values to unpack (expected 2)"
                                                        : "not enough values to unpack (expected 2, got " +
                                                              std::to_string(py::len(items)) + ")");
    return {items[0], items[1]};
}

py::object score(py::handle mod, py::object self, py::object data) {
    py::object scored = self.attr("scored_perturbations");
    py::object predictions, probabilities;
    if (!scored.is_none() && nat::truth(scored) && !nat::truth(self.attr("force_perturb"))) {
        // Copies: the configured scores must stay as the caller gave them.
        py::object copy = imp("copy").attr("copy");
        predictions = scored.attr("get")("predictions");
        probabilities = scored.attr("get")("probabilities");
        if (!predictions.is_none()) predictions = copy(predictions);
        if (!probabilities.is_none()) probabilities = copy(probabilities);
    } else {
        py::object frame = convert_data(self, data);
        py::object meta = self.attr("meta_values");
        py::object scoring_fn = self.attr("scoring_fn");
        py::object result = meta.is_none() ? scoring_fn(frame) : scoring_fn(frame, meta);
        std::tie(predictions, probabilities) = unpack_pair(result);
    }
    py::module_ np = imp("numpy");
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
    if (config(self).attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"))) return predictions;
    if (predictions.is_none()) predictions = np.attr("argmax")(probabilities, py::arg("axis") = 1);
    set_possible_predictions(mod, self, predictions);
    set_label_map(self, predictions, probabilities);
    return probabilities;
}

// ------------------------------------------------------------------------------------------------------------
// Row explanation

py::object row_cell(py::object row, py::object column) {
    if (column.is_none() || !nat::truth(column)) return py::none();
    return row[column];
}

py::object row_get(py::object row, py::object column) {
    if (column.is_none() || !nat::truth(column)) return py::none();
    return row.attr("get")(column);
}

py::object row_vector(py::object self, py::object row) {
    py::list cells;
    for (py::handle name : config(self).attr("features")) cells.append(row[name]);
    return imp("numpy").attr("array")(cells);
}

py::object lime_explainer(py::handle mod, py::object self, py::object mode) {
    return mod.attr("lime_tabular")
        .attr("LimeTabularExplainer")(py::arg("training_data") = self.attr("_training_rows"),
                                      py::arg("feature_names") = self.attr("feature_names"),
                                      py::arg("categorical_features") = self.attr("cat_col_indexes"),
                                      py::arg("categorical_names") = self.attr("cat_cols_encoding_map"),
                                      py::arg("mode") = mode, py::arg("random_state") = 10,
                                      py::arg("training_data_stats") = self.attr("lime_stats"),
                                      py::arg("discretize_continuous") = self.attr("discretize_continuous"),
                                      py::arg("sample_around_instance") = self.attr("sample_around_instance"),
                                      py::arg("kernel_width") = self.attr("kernel_width"),
                                      py::arg("feature_selection") = self.attr("feature_selection").attr("value"));
}

py::object build_response(py::handle mod, py::object self, py::object lime_explanation, py::object row,
                          py::object labels, bool classification) {
    py::object cfg = config(self);
    py::dict kwargs;
    kwargs["lime_explanation"] = lime_explanation;
    kwargs["problem_type"] = cfg.attr("problem_type");
    kwargs["features"] = cfg.attr("features");
    kwargs["categorical_features"] = cfg.attr("categorical_features");
    kwargs["numeric_features"] = cfg.attr("numeric_features");
    kwargs["prediction"] = row_get(row, cfg.attr("prediction_column"));
    if (classification) kwargs["probability"] = row_get(row, cfg.attr("probability_column"));
    kwargs["possible_predictions"] = self.attr("possible_predictions");
    kwargs["label_map"] = self.attr("label_map");
    if (classification) kwargs["labels"] = labels;
    kwargs["discretize_continuous"] = self.attr("discretize_continuous");
    return mod.attr("LimeTabularResponse")(**kwargs);
}

py::object classification_explanation(py::handle mod, py::object self, py::object row) {
    py::object get_explainer = call_private(self, kExplainer, "get_lime_explainer");
    py::object explainer = get_explainer("classification");
    py::object vector = row_vector(self, row);
    py::object labels = call_private(self, kExplainer, "get_labels")(row);
    py::object predict_fn = call_private(self, kExplainer, "scoring_fn");
    py::object explanation = explainer.attr("explain_instance")(
        py::arg("data_row") = vector, py::arg("predict_fn") = predict_fn,
        py::arg("num_features") = self.attr("features_count"),
        py::arg("num_samples") = self.attr("perturbations_count"), py::arg("labels") = labels);
    py::object response = build_response(mod, self, explanation, row, labels, true);
    if (nat::truth(response.attr("negative_weights_dominate")())) {
        py::object refit = get_explainer("classification");
        try {
            as_python([&] {
                py::object second = refit.attr("explain_instance")(
                    py::arg("data_row") = vector, py::arg("predict_fn") = predict_fn, py::arg("labels") = labels,
                    py::arg("model_regressor") = mod.attr("PositiveCoefficientsRegressor")(),
                    py::arg("num_features") = self.attr("features_count"),
                    py::arg("num_samples") = self.attr("perturbations_count"));
                response = build_response(mod, self, second, row, labels, true);
            });
        } catch (py::error_already_set &error) {
            // The first explanation stands when the refit fails.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    return response;
}

py::object explanation_features(py::object predictions) {
    py::list names;
    for (py::handle prediction : predictions) {
        py::object features = prediction.attr("explanation_features");
        if (features.is_none() || !nat::truth(features)) continue;
        for (py::handle feature : features) names.append(feature.attr("feature_name"));
        break;
    }
    return names;
}

py::object positive_features(py::object self, py::object response, py::object row) {
    py::object cfg = config(self);
    py::list explained = call_private(self, kExplainer, "get_explanation_features")(response.attr("predictions"));
    py::object converted =
        call_private(self, kExplainer, "convert_data")(py::arg("data") = py::list(py::make_tuple(row)));
    py::list decoded = converted.attr("values").attr("tolist")()[py::int_(0)];
    py::object features = cfg.attr("features");
    py::object categorical = cfg.attr("categorical_features");
    py::list probes;
    for (py::handle name : explained) {
        py::list probe = copy_list(decoded);
        py::object i = features.attr("index")(name);
        if (nat::contains(categorical, name)) {
            py::list categories = copy_list(self.attr("cat_cols_encoding_map")[i]);
            categories.attr("remove")(probe[i]);
            probe[i] = categories[py::int_(0)];
        } else {
            probe[i] = py::object(probe[i]) + py::object(self.attr("stds")[i]) * py::float_(0.1);
        }
        probes.append(probe);
    }
    py::object frame = imp("pandas").attr("DataFrame")(probes, py::arg("columns") = features);
    py::object meta = self.attr("meta_values");
    py::object scoring_fn = self.attr("scoring_fn");
    py::object predictions = unpack_pair(meta.is_none() ? scoring_fn(frame) : scoring_fn(frame, meta)).first;
    py::object recorded = response.attr("prediction");
    py::list positives;
    py::ssize_t k = 0;
    for (py::handle name : explained) {
        py::object change = py::object(predictions[py::int_(k++)]) - recorded;
        // lime weighs a categorical feature by being in the row's category, so leaving the category lowers the
        // prediction exactly when that feature pushes it up; a numeric feature pushes up when raising it does.
        bool up = nat::contains(categorical, name) ? change < py::int_(0) : change > py::int_(0);
        if (up) positives.append(name);
    }
    return positives;
}

py::object regression_explanation(py::handle mod, py::object self, py::object row) {
    py::object explainer = call_private(self, kExplainer, "get_lime_explainer")("regression");
    py::object explanation =
        explainer.attr("explain_instance")(py::arg("data_row") = row_vector(self, row),
                                           py::arg("predict_fn") = call_private(self, kExplainer, "scoring_fn"),
                                           py::arg("num_features") = self.attr("features_count"),
                                           py::arg("num_samples") = self.attr("perturbations_count"));
    py::object response = build_response(mod, self, explanation, row, py::none(), false);
    if (!self.attr("scoring_fn").is_none() && nat::truth(response.attr("negative_weights_dominate")())) {
        py::list positives = call_private(self, kExplainer, "get_positive_features")(
            py::arg("lime_response") = response, py::arg("data_row") = row);
        py::object abs = builtin("abs");
        for (py::handle prediction : response.attr("predictions")) {
            py::object features = prediction.attr("explanation_features");
            if (features.is_none() || !nat::truth(features)) continue;
            for (py::handle feature : features) {
                bool positive = nat::contains(positives, feature.attr("feature_name"));
                for (const char *field : {"weight", "raw_weight"}) {
                    if (!py::hasattr(feature, field)) continue;
                    py::object magnitude = abs(feature.attr(field));
                    feature.attr(field) = positive ? magnitude : -magnitude;
                }
            }
        }
    }
    return response;
}

py::object explain_row(py::handle mod, py::object self, py::object row) {
    py::object explanation;
    try {
        as_python([&] {
            py::object cfg = config(self);
            self.attr("meta_values") = call_private(self, kExplainer, "get_meta_values")(py::arg("data_row") = row);
            self.attr("row_pred") = row_cell(row, cfg.attr("prediction_column"));
            self.attr("row_prob") = row_cell(row, cfg.attr("probability_column"));
            bool regression = cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
            py::object response = call_private(
                self, kExplainer, regression ? "get_regression_explanation" : "get_classification_explanation")(
                py::arg("data_row") = row);
            explanation = mod.attr("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
        });
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nat::HandlingError handling(error);
        py::str message = py::str(error.value());
        nat::log(mod.attr("logger"), "error", "__explain_row", message);
        py::object target =
            mod.attr("ErrorTarget")("field", mod.attr("ExplainabilityMetricType").attr("LIME").attr("value"));
        py::list vals;
        vals.append(message);
        py::object entry =
            mod.attr("Error")(py::arg("code") = kErrorCode, py::arg("message") = py::str(kErrorMessage + text(message)),
                              py::arg("target") = target, py::arg("vals") = vals);
        explanation = mod.attr("LimeExplanation")(py::arg("error") = entry);
    }
    return mod.attr("LimeExplanationSchema")().attr("dump")(explanation);
}

// ------------------------------------------------------------------------------------------------------------
// Global explanation. Entries that cannot be filed (failed rows, unknown labels) are left out and not counted, so
// that one failed row never costs the batch its explanations.

py::object dict_get(py::handle value, const char *key) {
    if (!PyDict_Check(value.ptr())) return py::none();
    PyObject *found = PyDict_GetItemString(value.ptr(), key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

py::object global_explanation(py::handle mod, py::object self, py::object explanations) {
    py::object types = self.attr("explanation_types");
    if (!nat::contains(types, mod.attr("ExplanationType").attr("GLOBAL"))) return py::dict();
    py::object cfg = config(self);
    bool regression = cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
    py::object class_labels = self.attr("class_labels");
    py::object label_texts = class_labels;
    if (!class_labels.is_none() && nat::truth(class_labels)) {
        py::list texts;
        for (py::handle label : class_labels) texts.append(py::str(label));
        label_texts = texts;
    }
    py::list features(cfg.attr("features"));
    size_t width = static_cast<size_t>(py::len(features));
    py::dict positions;
    for (size_t i = 0; i < width; ++i) positions[features[i]] = py::int_(i);

    std::vector<std::string> keys;
    if (regression) {
        keys.push_back("label");
    } else if (!label_texts.is_none()) {
        for (py::handle label : label_texts) keys.push_back(text(label));
    }
    std::vector<std::vector<std::vector<double>>> buckets(keys.size());
    size_t summarised = 0;
    for (py::handle entry : explanations) {
        py::object predictions = dict_get(entry, "predictions");
        if (!PyList_Check(predictions.ptr()) || py::len(predictions) == 0) continue;
        py::object first = predictions[py::int_(0)];
        py::object features_of = dict_get(first, "explanation_features");
        if (!PyList_Check(features_of.ptr())) continue;
        size_t bucket = 0;
        if (!regression) {
            py::object value = dict_get(first, "value");
            std::string key = value.is_none() ? std::string() : text(value);
            bucket = keys.size();
            for (size_t k = 0; k < keys.size(); ++k)
                if (keys[k] == key && !value.is_none()) {
                    bucket = k;
                    break;
                }
            if (bucket == keys.size()) continue;
        }
        std::vector<double> row(width, 0.0);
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
            row[PyLong_AsSize_t(found)] = number;
        }
        buckets[bucket].push_back(std::move(row));
        ++summarised;
    }

    py::dict result;
    result["feature_names"] = cfg.attr("features");
    result["explanation_method"] = mod.attr("ExplainabilityMetricType").attr("LIME").attr("value");
    result["class_labels"] = label_texts;
    result["total_records"] = py::int_(summarised);
    py::list methods;
    py::dict importance;
    py::object mean_abs = mod.attr("GlobalAggregationMethod").attr("MEAN_ABS");
    for (py::handle method : self.attr("aggregation_methods")) {
        methods.append(method.attr("value"));
        if (!method.is(mean_abs)) continue;
        py::list vectors;
        for (auto &rows : buckets) {
            if (rows.empty()) {
                vectors.append(py::float_(std::nan("")));
                continue;
            }
            std::vector<double> sums(width, 0.0);
            for (auto &row : rows)
                for (size_t j = 0; j < width; ++j) sums[j] += std::abs(row[j]);
            py::list vector;
            for (double sum : sums) vector.append(sum / static_cast<double>(rows.size()));
            vectors.append(vector);
        }
        importance[method.attr("value")] = vectors;
    }
    py::dict counts;
    if (!regression)
        for (size_t k = 0; k < keys.size(); ++k) counts[py::str(keys[k])] = py::int_(buckets[k].size());
    result["aggregation_methods"] = methods;
    result["features_importance"] = importance;
    result["class_labels_count"] = counts;
    return result;
}

// ------------------------------------------------------------------------------------------------------------
// LimeTabularResponse

bool response_regression(py::handle mod, py::object self) {
    return self.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
}

py::object first_max_index(py::object values) {
    py::list list(values);
    py::ssize_t best = 0;
    for (py::ssize_t i = 1; i < py::len(list); ++i)
        if (list[i] > list[best]) best = i;
    if (py::len(list) == 0) builtin("max")(list);  // raises the usual error for an empty vector
    return py::int_(best);
}

void response_init(py::handle mod, py::object self, py::dict args) {
    for (const char *key :
         {"lime_explanation", "problem_type", "features", "categorical_features", "numeric_features", "probability"})
        self.attr(key) = args[key];
    self.attr("prediction") = call_private(self, kResponse, "get_prediction")(args["prediction"]);
    for (const char *key : {"possible_predictions", "label_map", "labels", "discretize_continuous"})
        self.attr(key) = args[key];
    self.attr("raw_features") = call_private(self, kResponse, "get_raw_features")();
    self.attr("weighted_features") = call_private(self, kResponse, "get_weighted_features")();
    self.attr("predictions") = call_private(self, kResponse, "get_predictions")();
}

py::object response_raw_features(py::handle mod, py::object self) {
    py::object explanation = self.attr("lime_explanation");
    if (response_regression(mod, self)) return explanation.attr("as_list")();
    py::object label = call_private(self, kResponse, "get_label")();
    try {
        return explanation.attr("as_list")(py::arg("label") = label);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        nat::HandlingError handling(error);
        nat::raise(PyExc_Exception, "Could not find explanation for the label " + text(label));
    }
}

py::object response_label(py::object self) {
    py::object labels = self.attr("labels");
    if (py::len(labels) == 1) return labels[py::int_(0)];
    py::object found = self.attr("label_map").attr("get")(self.attr("prediction"));
    if (!found.is_none()) return found;
    return py::list(self.attr("lime_explanation").attr("available_labels")())[0];
}

py::object response_weighted_features(py::object self) {
    py::object raw = self.attr("raw_features");
    py::object weighted = raw;
    if (!nat::truth(self.attr("discretize_continuous"))) {
        py::list features(self.attr("features"));
        py::object numeric = self.attr("numeric_features");
        py::object scaled = self.attr("lime_explanation").attr("domain_mapper").attr("scaled_row");
        py::list entries;
        for (py::handle entry : raw) {
            py::object expression = entry[py::int_(0)];
            if (nat::contains(numeric, expression)) {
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
    call_private(self, kResponse, "validate_feature_weights")(weighted);
    return weighted;
}

void response_validate(py::object weighted) {
    bool meaningful = false;
    for (py::handle entry : weighted)
        if (!nat::equals(entry[py::int_(1)], py::int_(0))) meaningful = true;
    if (!meaningful) nat::raise(PyExc_Exception, kNoMeaning);
}

py::object response_explanation_features(py::handle mod, py::object self) {
    py::object parser = mod.attr("FeatureObjectParser");
    py::list normalized = parser.attr("normalize_feature_weights")(self.attr("weighted_features"));
    py::list raw(self.attr("raw_features"));
    bool discretized = nat::truth(self.attr("discretize_continuous"));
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
            py::arg("weighted_feature") = entry, py::arg("is_categorical") = nat::contains(categorical, name),
            py::arg("discretize_continuous") = discretized, py::arg("raw_feature") = raw_entry));
    }
    return result;
}

py::object response_predictions(py::handle mod, py::object self) {
    py::object features = call_private(self, kResponse, "get_explanation_from_weighted_features")();
    py::object probability = self.attr("probability");
    py::object top =
        (!probability.is_none() && py::len(probability) > 0) ? builtin("max")(probability) : py::object(py::none());
    py::object prediction_cls = mod.attr("Prediction");
    py::list predictions;
    predictions.append(prediction_cls(py::arg("value") = py::str(self.attr("prediction")),
                                      py::arg("explanation_features") = features, py::arg("probability") = top));
    if (response_regression(mod, self)) return predictions;
    py::object others = call_private(self, kResponse, "get_others_label")();
    predictions.append(prediction_cls(py::arg("value") = py::str(others), py::arg("explanation_features") = py::none(),
                                      py::arg("probability") = py::int_(1) - top));
    return predictions;
}

py::object response_others(py::handle mod, py::object self) {
    py::object prediction = self.attr("prediction");
    py::object possible = self.attr("possible_predictions");
    if (!self.attr("problem_type").is(mod.attr("ProblemType").attr("BINARY"))) return py::str("Others");
    bool known = false;
    for (py::handle value : possible) known = known || nat::equals(value, prediction);
    if (!known) return py::str("Others");
    for (py::handle value : possible)
        if (!nat::equals(value, prediction)) return py::reinterpret_borrow<py::object>(value);
    return py::str("Others");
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

}  // namespace

ORVANTA_MODULE(gridsurrogate, m) {
    py::handle mod = m;
    m.attr("logger") = py::module_::import("orvanta.common.utils.tracewriter").attr("MetricLogger")(kModuleName);
    m.attr("BaseExplainer") =
        py::module_::import("orvanta.metrics.explainability.explainers.reasonerroot").attr("BaseExplainer");
    m.attr("FeatureObjectParser") =
        py::module_::import("orvanta.metrics.explainability.explainers.lime.fieldspecreader")
            .attr("FeatureObjectParser");
    m.attr("PositiveCoefficientsRegressor") =
        py::module_::import("orvanta.metrics.explainability.explainers.lime.nonnegfitter")
            .attr("PositiveCoefficientsRegressor");
    py::module_ common = py::module_::import("orvanta.common.utils.constants");
    for (const char *name : {"ProblemType", "InputDataType", "ExplainabilityMetricType"})
        m.attr(name) = common.attr(name);
    py::module_ constants = py::module_::import("orvanta.metrics.explainability.entity.constants");
    for (const char *name : {"LimeFeatureSelection", "GlobalAggregationMethod", "ExplanationType"})
        m.attr(name) = constants.attr(name);
    py::module_ records = py::module_::import("orvanta.metrics.explainability.entity.explain_response");
    for (const char *name : {"Prediction", "LimeExplanation", "Error", "ErrorTarget", "LimeExplanationSchema"})
        m.attr(name) = records.attr(name);
    m.attr("lime_tabular") = py::module_::import("lime.lime_tabular");
    // Key under which missing category values (NaN, None) meet, since NaN never equals itself.
    m.attr("_MISSING") = py::module_::import("builtins").attr("object")();

    nat::ClassBuilder explainer("LimeTabularExplainer", m, "LIME explanations of structured rows.");
    explainer.base(m.attr("BaseExplainer"))
        .method(
            "__init__",
            [mod](py::object self, py::object explain_config) {
                mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
            },
            nullptr, py::arg("self"), py::arg("explain_config"))
        .method(
            "is_supported",
            [mod](py::object self) {
                py::object cfg = config(self);
                if (!cfg.attr("input_data_type").is(mod.attr("InputDataType").attr("STRUCTURED"))) return false;
                return nat::contains(cfg.attr("metric_types"), mod.attr("ExplainabilityMetricType").attr("LIME"));
            },
            "Whether the configuration asks for LIME on structured rows.", py::arg("self"))
        .method(
            "initialize", [mod](py::object self) { initialize(mod, self); },
            "Reads the LIME settings and the training statistics.", py::arg("self"));
    add_properties(explainer, mod);
    explainer
        .private_method(
            "__validate_stats", [](py::object self) { validate_stats(self); }, nullptr, py::arg("self"))
        .method(
            "explain_data",
            [mod](py::object self, py::object data, py::object scoring_fn) {
                py::list local;
                self.attr("scoring_fn") = scoring_fn;
                py::object frame = call_private(self, kExplainer, "prepare_data")(py::arg("data") = data);
                py::object explain = call_private(self, kExplainer, "explain_row");
                for (py::handle row : frame.attr("to_dict")(py::arg("orient") = "records")) local.append(explain(row));
                py::dict response;
                response["local_explanations"] = local;
                response["global_explanation"] = call_private(self, kExplainer, "get_global_explanation")(local);
                return response;
            },
            "Explains every row of the frame and summarises the explanations.", py::arg("self"), py::arg("data"),
            py::arg("scoring_fn") = py::none())
        .private_method(
            "__explain_row", [mod](py::object self, py::object data_row) { return explain_row(mod, self, data_row); },
            nullptr, py::arg("self"), py::arg("data_row"))
        .private_method(
            "__get_regression_explanation",
            [mod](py::object self, py::object data_row) { return regression_explanation(mod, self, data_row); },
            nullptr, py::arg("self"), py::arg("data_row"))
        .private_method(
            "__get_classification_explanation",
            [mod](py::object self, py::object data_row) { return classification_explanation(mod, self, data_row); },
            nullptr, py::arg("self"), py::arg("data_row"))
        .private_method(
            "__get_lime_explainer", [mod](py::object self, py::object mode) { return lime_explainer(mod, self, mode); },
            nullptr, py::arg("self"), py::arg("mode"))
        .private_method(
            "__scoring_fn", [mod](py::object self, py::object data) { return score(mod, self, data); }, nullptr,
            py::arg("self"), py::arg("data"))
        .private_method(
            "__convert_data", [](py::object self, py::object data) { return convert_data(self, data); }, nullptr,
            py::arg("self"), py::arg("data"))
        .private_method(
            "__set_possible_predictions",
            [mod](py::object self, py::object predictions) { set_possible_predictions(mod, self, predictions); },
            nullptr, py::arg("self"), py::arg("predictions"))
        .private_method(
            "__set_label_map",
            [](py::object self, py::object predictions, py::object probabilities) {
                set_label_map(self, predictions, probabilities);
            },
            nullptr, py::arg("self"), py::arg("predictions"), py::arg("probabilities"))
        .private_method(
            "__get_positive_features",
            [](py::object self, py::object lime_response, py::object data_row) {
                return positive_features(self, lime_response, data_row);
            },
            nullptr, py::arg("self"), py::arg("lime_response"), py::arg("data_row"))
        .private_method(
            "__get_explanation_features",
            [](py::object, py::object lime_predictions) { return explanation_features(lime_predictions); }, nullptr,
            py::arg("self"), py::arg("lime_predictions"))
        .private_method(
            "__prepare_data", [mod](py::object self, py::object data) { return prepare_data(mod, self, data); },
            nullptr, py::arg("self"), py::arg("data"))
        .private_method(
            "__get_labels",
            [](py::object self, py::object data_row) {
                py::object probs = row_get(data_row, config(self).attr("probability_column"));
                py::object top = builtin("max")(probs);
                py::list labels;
                py::ssize_t index = 0;
                for (py::handle p : probs) {
                    if (nat::equals(p, top)) labels.append(py::int_(index));
                    ++index;
                }
                return labels;
            },
            nullptr, py::arg("self"), py::arg("data_row"))
        .private_method(
            "__get_meta_values", [](py::object self, py::object data_row) { return meta_values(self, data_row); },
            nullptr, py::arg("self"), py::arg("data_row"))
        .private_method(
            "__get_global_explanation",
            [mod](py::object self, py::object explanations) { return global_explanation(mod, self, explanations); },
            nullptr, py::arg("self"), py::arg("explanations"))
        .build();

    nat::ClassBuilder("LimeTabularResponse", m, "The prediction entries of one row's LIME explanation.")
        .method(
            "__init__",
            [mod](py::object self, py::object lime_explanation, py::object problem_type, py::object features,
                  py::object categorical_features, py::object numeric_features, py::object prediction,
                  py::object possible_predictions, py::object label_map, py::object discretize_continuous,
                  py::object probability, py::object labels) {
                py::dict args;
                args["lime_explanation"] = lime_explanation;
                args["problem_type"] = problem_type;
                args["features"] = features;
                args["categorical_features"] = categorical_features;
                args["numeric_features"] = numeric_features;
                args["prediction"] = prediction;
                args["possible_predictions"] = possible_predictions;
                args["label_map"] = label_map;
                args["discretize_continuous"] = discretize_continuous;
                args["probability"] = probability;
                args["labels"] = labels;
                response_init(mod, self, args);
            },
            nullptr, py::arg("self"), py::arg("lime_explanation"), py::arg("problem_type"), py::arg("features"),
            py::arg("categorical_features"), py::arg("numeric_features"), py::arg("prediction"),
            py::arg("possible_predictions"), py::arg("label_map"), py::arg("discretize_continuous"),
            py::arg("probability") = py::none(), py::arg("labels") = py::none())
        .private_method(
            "__get_prediction",
            [mod](py::object self, py::object prediction) -> py::object {
                if (!prediction.is_none() || response_regression(mod, self)) return prediction;
                return first_max_index(self.attr("probability"));
            },
            nullptr, py::arg("self"), py::arg("prediction"))
        .method(
            "negative_weights_dominate", [](py::object self) { return negative_dominates(self); },
            "Whether the negative weights outweigh the others.", py::arg("self"))
        .private_method(
            "__get_raw_features", [mod](py::object self) { return response_raw_features(mod, self); }, nullptr,
            py::arg("self"))
        .private_method(
            "__get_weighted_features", [](py::object self) { return response_weighted_features(self); }, nullptr,
            py::arg("self"))
        .private_method(
            "__get_predictions", [mod](py::object self) { return response_predictions(mod, self); }, nullptr,
            py::arg("self"))
        .private_method(
            "__get_label", [](py::object self) { return response_label(self); }, nullptr, py::arg("self"))
        .private_method(
            "__validate_feature_weights", [](py::object, py::object weighted) { response_validate(weighted); }, nullptr,
            py::arg("self"), py::arg("weighted_features"))
        .private_method(
            "__get_explanation_from_weighted_features",
            [mod](py::object self) { return response_explanation_features(mod, self); }, nullptr, py::arg("self"))
        .private_method(
            "__get_others_label", [mod](py::object self) { return response_others(mod, self); }, nullptr,
            py::arg("self"))
        .build();
}
