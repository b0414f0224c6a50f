#include "interop/explainerparts.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "interop/arguments.hpp"
#include "interop/errorentry.hpp"
#include "interop/imports.hpp"
#include "interop/pandasframes.hpp"
#include "interop/plugins.hpp"
#include "interop/values.hpp"
#include "kernels/explain/limekernels.hpp"

namespace orvanta_native::explainer_parts {

namespace {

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

// ---------------------------------------------------------------------------------------------------------------
// Row guard and run loop

py::object row_error_entry(py::handle module, py::error_already_set &error, const char *function,
                           const RowError &row_error, std::source_location where) {
    return error_entry(
        module.attr("logger"), error, nullptr, py::tuple(), function, {"error", false},
        [&](const py::str &text) {
            py::object target = module.attr("ErrorTarget")(
                "field", module.attr("ExplainabilityMetricType").attr(row_error.metric).attr("value"));
            py::list vals;
            vals.append(text);
            return module.attr("Error")(py::arg("code") = row_error.code,
                                        py::arg("message") = format(row_error.message, text),
                                        py::arg("target") = target, py::arg("vals") = vals);
        },
        where);
}

namespace {

// Where a preparation leaves the records it read on its way, beside the frame they describe.
constexpr const char *kPreparedRecords = "_prepared_records";

// Whether __prepare_data is the class's own: an override (in a subclass or on the instance) may change the frame
// after the class's preparation has read it, so only the frame it returns tells its records then.
bool own_preparation(py::handle self, const char *class_name) {
    py::str name("_" + std::string(class_name) + "__prepare_data");
    py::object instance = py::getattr(self, "__dict__", py::none());
    if (!instance.is_none() && contains(instance, name)) return false;
    for (py::handle cls : py::type::of(self).attr("__mro__"))
        if (contains(cls.attr("__dict__"), name)) return equals(cls.attr("__name__"), py::str(class_name));
    return false;
}

// The records of the prepared frame: those its preparation kept, when they describe this very frame, or the
// frame's own. Either way nothing stays kept once the rows are under way.
py::list prepared_records(py::handle self, py::handle frame, const char *class_name) {
    py::object kept = py::getattr(self, kPreparedRecords, py::none());
    if (kept.is_none()) return frame_records(frame);
    self.attr(kPreparedRecords) = py::none();
    py::tuple pair = kept;
    if (pair[0].ptr() != frame.ptr() || !own_preparation(self, class_name)) return frame_records(frame);
    return py::list(pair[1]);
}

}  // namespace

void keep_prepared_records(py::handle self, py::handle frame, py::list records) {
    self.attr(kPreparedRecords) = py::make_tuple(frame, records);
}

py::list explain_rows(py::handle self, py::handle data, py::handle scoring_fn, const char *class_name) {
    py::list local;
    self.attr("scoring_fn") = scoring_fn;
    py::object frame = private_attr(self, class_name, "prepare_data")(py::arg("data") = data);
    py::object explain = private_attr(self, class_name, "explain_row");
    for (py::handle row : prepared_records(self, frame, class_name)) local.append(explain(row));
    return local;
}

// ---------------------------------------------------------------------------------------------------------------
// The caller's arguments

void require_pandas_frame(py::handle module, py::handle data, const char *what) {
    if (!is_instance(data, module.attr("pd").attr("DataFrame")))
        raise(PyExc_TypeError, format("{} must be a pandas DataFrame, not {}.", what, py::str(type_name(data))));
}

py::object pandas_frame(py::handle module, py::object frame, const char *what) {
    if (!is_instance(frame, module.attr("pd").attr("DataFrame")) && !py::hasattr(frame, "toPandas"))
        raise(module.attr("FrameTypeError"),
              format("{} must be a pandas DataFrame or a Spark DataFrame; got {} {!r:.80}", what, type_name(frame),
                     frame));
    return module.attr("convert_to_pandas")(frame);
}

void require_columns(py::handle module, py::handle frame, py::handle columns, const char *what, const char *role) {
    py::list present = list_of(frame.attr("columns"));
    py::list missing;
    for (py::handle name : list_of(columns))
        if (!contains(present, name)) missing.append(name);
    if (py::len(missing) == 0) return;
    raise(module.attr("MissingColumnError"),
          format("{} lacks the configured {} column{} {}; it has {}.", what, role, py::len(missing) == 1 ? "" : "s",
                 listed(missing), listed(present)));
}

void require_configured_columns(py::handle module, py::handle frame, py::handle config, const char *what,
                                const char *feature_role) {
    require_columns(module, frame, config.attr("features"), what, feature_role);
    for (auto [key, role] : {std::pair{"prediction_column", "prediction"}, {"probability_column", "probability"}}) {
        py::object column = config.attr(key);
        if (is_set(column)) require_columns(module, frame, py::make_tuple(column), what, role);
    }
    py::object meta = config.attr("meta_fields");
    if (is_set(meta)) require_columns(module, frame, meta, what, "meta");
}

void require_callable(py::handle value, const char *what) {
    if (!PyCallable_Check(value.ptr()))
        raise(PyExc_TypeError, format("{} must be callable (a function of the rows to score), not {}.", what,
                                      py::str(type_name(value))));
}

py::object scored_array(py::handle module, py::handle values, py::ssize_t rows, const ScoredShape &shape) {
    auto refuse = [&](const py::str &got) {
        raise(PyExc_ValueError, format("The {} must return one {} per {} ({} rows); got {}", shape.source, shape.entry,
                                       shape.unit, rows, got));
    };
    if (values.is_none()) refuse(py::str("None"));
    py::object array;
    except_exception([&] { array = module.attr("np").attr("asarray")(values, py::arg("dtype") = "float64"); },
                     [&](py::error_already_set &error) {
                         if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
                         HandlingError handling(error);
                         refuse(format("values that are not numbers: {}", py::str(error.value())));
                     });
    py::tuple extent = array.attr("shape");
    int ndim = static_cast<int>(py::len(extent));
    bool column = shape.ndim == 1 && ndim == 2 && equals(extent[1], py::int_(1));
    if ((ndim != shape.ndim && !column) || !equals(extent[0], py::int_(rows))) refuse(format("shape {}", extent));
    return array;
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
        if (truth(text.attr("isdecimal")())) return text;
    }
    return py::none();
}

}  // namespace

py::object stats_entry_problem(py::handle entries, const char *key, py::ssize_t position, py::handle name,
                               bool mapping_only) {
    if (entries.is_none())
        return format("The training statistics have no '{}' entry; it is needed for the feature '{}'.", key, name);
    if (PyList_Check(entries.ptr()) && !mapping_only) {
        if (position >= 0 && position < static_cast<py::ssize_t>(py::len(entries))) return py::none();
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

py::object meta_values(py::handle module, py::handle self, py::handle data_row) {
    py::object meta = config(self).attr("meta_fields");
    if (!is_set(meta)) return py::none();
    py::list cells;
    for (py::handle name : meta) cells.append(data_row[name]);
    if (py::len(cells) == 0) return py::none();
    return module.attr("pd").attr("DataFrame")(py::make_tuple(cells), py::arg("columns") = py::list(meta));
}

py::object count_setting(py::handle value, long fallback, bool absolute) {
    if (!truth(value)) return py::int_(fallback);
    py::object number = builtin("int")(value);
    return absolute ? builtin("abs")(number) : number;
}

py::object member_value(py::handle member) {
    PyObject *value = PyObject_GetAttr(member.ptr(), "_value_"_id.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return member.attr("value"_id);
}

py::list member_values(py::handle enumeration) {
    py::list values;
    for (py::handle member : enumeration) values.append(member_value(member));
    return values;
}

py::object member_setting(py::handle enumeration, py::handle value, const char *message) {
    // A member's value text (the usual setting) is a key of the enumeration's value map, whose member is what the
    // walk below ends with: no walk over the members and their values.
    py::object by_value = PyUnicode_CheckExact(value.ptr()) ? py::getattr(enumeration, "_value2member_map_", py::none())
                                                            : py::object(py::none());
    if (PyDict_Check(by_value.ptr())) {
        PyObject *member = PyDict_GetItemWithError(by_value.ptr(), value.ptr());
        if (member != nullptr) return py::reinterpret_borrow<py::object>(member);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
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
        return format("[{}]", py::str(", ").attr("join")(shown));
    }
    return py::str(value);
}

void add_setting(ClassBuilder &builder, const char *name, const char *doc, SettingRule rule) {
    // The field's name is made (and interned) once: explainers set their settings on every run.
    PyObject *interned = PyUnicode_InternFromString((std::string("_") + name).c_str());
    if (interned == nullptr) throw py::error_already_set();
    py::str field = py::reinterpret_steal<py::str>(interned);
    py::cpp_function getter([field](py::object self) { return self.attr(field); }, py::arg("self"));
    py::cpp_function setter([field, rule](py::object self, py::object value) { self.attr(field) = rule(self, value); },
                            py::arg("self"), py::arg("value"));
    builder.property(name, std::move(getter), std::move(setter), doc);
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

void record_latest_tops(py::handle label_map, const std::int64_t *labels, const std::ptrdiff_t *maxima,
                        std::size_t rows) {
    std::vector<std::pair<std::int64_t, std::ptrdiff_t>> latest;
    {
        py::gil_scoped_release release;
        latest = limekernels::latest_top_positions(labels, maxima, rows);
    }
    for (auto &[value, index] : latest) label_map[py::int_(value)] = py::int_(index);
}

void update_label_map(py::handle module, py::handle label_map, py::handle predictions, py::handle probabilities) {
    if (predictions.is_none()) return;
    if (py::len(probabilities) != py::len(predictions)) return;
    py::object np = module.attr("np");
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
        record_latest_tops(label_map, array_arg<std::int64_t>(predictions, "predictions").data(), maxima.data(), rows);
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
        for (std::size_t k = 0; k < py::len(values); ++k)
            label_map[values[k]] = py::int_(maxima[out(firsts[k].cast<py::ssize_t>())]);
        return;
    }
    py::list labels = label_list();
    for (std::size_t r = 0; r < rows; ++r)
        if (maxima[r] >= 0) label_map[labels[static_cast<py::ssize_t>(r)]] = py::int_(maxima[r]);
}

// ---------------------------------------------------------------------------------------------------------------
// Thin explainability plug-ins

py::dict run_plugin(py::handle module, py::handle self, py::handle configuration, const PluginRun &run,
                    const std::function<py::object(py::object config)> &explain, std::source_location where) {
    py::object logger = module.attr("logger");
    log(logger, "info", "evaluate", py::str(run.start_message), py::kwargs(), where);
    auto body = [&]() -> py::object {
        py::object config = module.attr("ExplainConfig").attr("load")(configuration);
        if (run.metric_member != nullptr) {
            py::list metric_types;
            metric_types.append(module.attr("ExplainabilityMetricType").attr(run.metric_member).attr("value"));
            config.attr("metric_types") = metric_types;
        }
        return explain(config);
    };
    py::object response =
        run.failure_message == nullptr ? body() : entry_on_error(logger, run.failure_message, "evaluate", body, where);
    return keyed_result(self, response);
}

}  // namespace orvanta_native::explainer_parts
