// ShapExplanation: the SHAP response of one run (local records, record ids, global importances) built from the
// run's rows and class-first SHAP values, and shap Explanation objects rebuilt from a stored response.
#include "interop/imports.hpp"
#include "interop/arguments.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"
#include "kernels/explain/shapkernels.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sk = orvanta_native::shapkernels;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

using nat::is_set;

// The answer fixes the form in which the SHAP values are read: rows x features for regression,
// classes x rows x features for anything that is not this very enum member.
bool regression(py::handle module, py::handle self) {
    return self.attr("config").attr("problem_type").is(module.attr("ProblemType").attr("REGRESSION"));
}

// The labels as texts, or the value itself when it is empty (None stays None, [] stays []).
py::object label_texts(py::handle labels) {
    if (!nat::truth(labels)) return py::reinterpret_borrow<py::object>(labels);
    py::list texts;
    for (py::handle label : labels) texts.append(py::str(label));
    return texts;
}

// A column's values as plain interpreter values, read once: NumPy scalars (object columns) become numbers, texts
// or truth values, arrays and tuples (probability vectors) become lists.
py::list column_values(py::handle frame, py::handle name) {
    py::object column = frame[name];
    py::list values = column.attr("tolist")();
    // For number and truth-value columns tolist already gives plain Python values; an object
    // column can hold anything, so its cells are converted one by one.
    if (nat::equals(column.attr("dtype").attr("kind"), py::str("O"))) {
        py::list out;
        for (py::handle value : values) out.append(nat::plain(value));
        return out;
    }
    return values;
}

// Whether a configured column (a non-empty text) is one of the frame's columns.
bool has_column(py::handle frame, py::handle column) {
    // The type test comes first, so a column setting of None means that the column is absent and
    // is no error. A name that the frame lacks is treated the same way.
    return PyUnicode_Check(column.ptr()) && nat::truth(column) && nat::contains(frame.attr("columns"), column);
}

// Returns the record ids and the records as a pair, both in the order of the frame's rows; the ids
// stay empty without a record id column. A record holds its SHAP values as classes x features,
// with regression as one class.
py::tuple local_explanations(py::handle module, py::object self) {
    py::object config = self.attr("config");
    py::object frame = self.attr("data_rows");
    bool is_regression = regression(module, self);
    py::ssize_t n = py::len(frame);
    py::list features(config.attr("features"));
    py::list ids, records;
    // Has to come before the axis check: a run without rows carries None as its SHAP values, which
    // construct turns into an array without axes.
    if (n == 0) return py::make_tuple(ids, records);

    // Row-major SHAP values: rows x features (regression) or rows x classes x features.
    py::object values = self.attr("shap_values");
    int ndim = values.attr("ndim").cast<int>();
    if (is_regression ? ndim != 2 : ndim != 3)
        nat::raise(PyExc_ValueError, nat::format("The SHAP values must have {} axes for this problem type, not {}.",
                                                 is_regression ? 2 : 3, ndim));
    // Swapping the first two axes lets one index give a whole record: 3 classes x 5 rows x 4
    // features becomes 5 x 3 x 4.
    py::object rows_first =
        is_regression ? values : module.attr("np").attr("transpose")(values, py::make_tuple(1, 0, 2));
    py::ssize_t held = rows_first.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    // Keeps the loop below from running past the end of shap_rows. Surplus SHAP rows pass here and
    // are not read, while global_explanation asks for equal numbers.
    if (held < n)
        nat::raise(PyExc_ValueError,
                   nat::format("There are {} rows to explain but SHAP values for {} rows only.", n, held));
    py::list shap_rows = rows_first.attr("tolist")();

    py::object base = self.attr("base_values");
    // Regression has a single number here; putting it in a list gives the records one form, a base
    // value per class.
    py::object base_list =
        is_regression ? py::object(py::list(py::make_tuple(py::float_(base)))) : nat::plain(py::list(base));
    py::object labels = label_texts(self.attr("class_labels"));

    // Each column read once.
    std::vector<py::list> feature_columns;
    // Reading whole columns up front replaces a pandas lookup per cell by list indexing in the
    // loop. The columns keep the order of the configured features, so values and feature_names
    // match by position.
    for (py::handle name : features) feature_columns.push_back(column_values(frame, name));
    py::object prediction_column = config.attr("prediction_column");
    py::object probability_column = config.attr("probability_column");
    py::object record_id_column = config.attr("record_id_column");
    bool has_prediction = has_column(frame, prediction_column), has_probability = has_column(frame, probability_column),
         has_ids = has_column(frame, record_id_column);
    py::list predictions = has_prediction ? column_values(frame, prediction_column) : py::list();
    py::list probabilities = has_probability ? column_values(frame, probability_column) : py::list();
    py::list record_ids = has_ids ? column_values(frame, record_id_column) : py::list();

    py::object explanation_type = module.attr("ExplainabilityMetricType").attr("SHAP").attr("value");
    py::object algorithm = self.attr("algorithm");
    // This object, base_list and labels are fetched or built once and shared by the records, so a
    // change made in place through one record shows in the others.
    py::object feature_names = config.attr("features");
    py::object argmax = module.attr("np").attr("argmax");
    for (py::ssize_t i = 0; i < n; ++i) {
        py::list feature_values;
        for (py::list &column : feature_columns) feature_values.append(column[i]);
        py::dict record;
        record["explanation_type"] = explanation_type;
        record["algorithm"] = algorithm;
        record["feature_names"] = feature_names;
        record["feature_values"] = feature_values;
        record["base_values"] = base_list;
        record["class_labels"] = labels;
        // The prediction comes from its column if there is one. If it is missing or None and there
        // are probabilities, the number of the highest-scoring class stands in: [0.1, 0.7, 0.2]
        // gives 1, stored as "1". With neither column the record holds the text "None".
        py::object prediction = has_prediction ? py::object(predictions[i]) : py::object(py::none());
        if (has_probability) {
            py::object probability = probabilities[i];
            record["probabilities"] = probability;
            if (prediction.is_none()) prediction = py::int_(argmax(probability));
        }
        record["prediction"] = py::str(prediction);
        // For 4 features, regression turns a list of 4 numbers into a 1 x 4 list, which
        // get_creditledger reads as one class.
        record["shap_values"] = is_regression ? py::object(py::list(py::make_tuple(shap_rows[i]))) : shap_rows[i];
        records.append(record);
        if (has_ids) ids.append(record_ids[i]);
    }
    return py::make_tuple(ids, records);
}

// Reduces the rows away and returns classes x features as nested lists. blocks must hold classes x
// rows x cols doubles in row-major order, since just its pointer and these sizes go to the kernel;
// global_explanation checks the sizes beforehand.
py::list importance(const Doubles &blocks, py::ssize_t classes, py::ssize_t rows, py::ssize_t cols,
                    sk::Reduction reduction) {
    py::list matrix;
    if (rows == 0) return matrix;  // no rows, no importances: the record keeps its form with empty lists
    std::vector<double> out;
    {
        // The kernel is handed a raw pointer and plain sizes, no Python object, so other threads
        // may run meanwhile; the caller's array keeps the memory alive. The block ends before the
        // lists are built, because that needs the lock again.
        py::gil_scoped_release release;
        out = sk::reduce_blocks(blocks.data(), static_cast<std::size_t>(classes), static_cast<std::size_t>(rows),
                                static_cast<std::size_t>(cols), reduction);
    }
    for (py::ssize_t k = 0; k < classes; ++k) {
        py::list entry;
        // out is flat with cols numbers per class: for 4 features, class 2 and feature 1 sit at 2
        // * 4 + 1 = 9.
        for (py::ssize_t c = 0; c < cols; ++c) entry.append(out[static_cast<std::size_t>(k * cols + c)]);
        matrix.append(entry);
    }
    return matrix;
}

// Builds one record for the whole run. The SHAP values are converted and checked once, then
// reduced anew for each requested aggregation method.
py::dict global_explanation(py::handle module, py::object self) {
    py::object config = self.attr("config");
    bool is_regression = regression(module, self);
    py::ssize_t n = py::len(self.attr("data_rows"));
    py::ssize_t width = py::len(config.attr("features"));
    py::dict record;
    record["feature_names"] = config.attr("features");
    record["explanation_method"] = module.attr("ExplainabilityMetricType").attr("SHAP").attr("value");
    record["algorithm"] = self.attr("algorithm");
    record["class_labels"] = label_texts(self.attr("class_labels"));
    record["total_records"] = py::int_(n);

    // Without rows the array stays empty and classes stays 0; importance then returns an empty
    // list for each method before it reads the array.
    Doubles blocks;
    py::ssize_t classes = 0;
    if (n > 0) {
        blocks = nat::array_arg<double>(self.attr("shap_values"), "shap_values");
        int ndim = static_cast<int>(blocks.ndim());
        if (is_regression ? ndim != 2 : ndim != 3)
            nat::raise(PyExc_ValueError, nat::format("The SHAP values must have {} axes for this problem type, not {}.",
                                                     is_regression ? 2 : 3, ndim));
        // Regression values of rows x features have the same memory layout as 1 x rows x features,
        // so the reduction needs no case of its own.
        classes = is_regression ? 1 : blocks.shape(0);
        py::ssize_t held = blocks.shape(is_regression ? 0 : 1), cols = blocks.shape(ndim - 1);
        // Both sizes must match exactly, because the kernel gets n and width as the extents of the
        // buffer. With 5 rows of 4 features a class takes 20 numbers; a wrong size would shift
        // where the next class starts or run past the end.
        if (held != n || cols != width)
            nat::raise(PyExc_ValueError,
                       nat::format("The SHAP values hold {} rows of {} features for {} rows of {} features.", held,
                                   cols, n, width));
    }
    py::object methods_enum = module.attr("ShapAggregationMethod");
    py::list methods;
    py::dict importances;
    for (py::handle method : self.attr("aggregation_methods")) {
        sk::Reduction reduction;
        if (nat::equals(method, methods_enum.attr("MEAN_ABS"))) reduction = sk::Reduction::mean_abs;
        else if (nat::equals(method, methods_enum.attr("MAX_ABS"))) reduction = sk::Reduction::max_abs;
        else if (nat::equals(method, methods_enum.attr("MEAN_SQ"))) reduction = sk::Reduction::mean_sq;
        else nat::raise(PyExc_ValueError, nat::format("The aggregation method {!r} is unknown.", method));
        // Calling the enum with a member or with its value gives the member, so the key is the
        // plain value in both cases.
        py::object value = methods_enum(method).attr("value");
        methods.append(value);
        importances[value] = importance(blocks, classes, n, width, reduction);
    }
    record["aggregation_methods"] = methods;
    record["features_importance"] = importances;
    return record;
}

void construct(py::handle module, py::object self, py::object data_rows, py::object shap_values, py::object base_values,
               py::object config, py::object algorithm, py::object aggregation_methods, py::object class_labels,
               py::object explanation_types) {
    // Nothing is checked here; axes and sizes are checked when the response is built. Turning the
    // SHAP values into an array gives that later code an ndim and a shape, whether lists or arrays
    // come in.
    self.attr("data_rows") = data_rows;
    self.attr("shap_values") = module.attr("np").attr("asarray")(shap_values);
    self.attr("base_values") = base_values;
    self.attr("config") = config;
    self.attr("algorithm") = algorithm;
    self.attr("aggregation_methods") = aggregation_methods;
    self.attr("class_labels") = class_labels;
    self.attr("explanation_types") = explanation_types;
}

py::dict get_response(py::handle module, py::object self) {
    // The local records are built even if just the global part is asked for, because the record
    // ids come out of the same pass.
    py::tuple parts = nat::private_attr(self, "ShapExplanation", "get_local_explanations")();
    py::object types = self.attr("explanation_types");
    py::object explanation_type = module.attr("ExplanationType");
    py::dict response;
    if (nat::contains(types, explanation_type.attr("LOCAL"))) response["local_explanations"] = parts[1];
    if (nat::contains(types, explanation_type.attr("GLOBAL")))
        response["global_explanation"] = nat::private_attr(self, "ShapExplanation", "get_global_explanation")();
    if (py::len(parts[0]) > 0) response["record_ids"] = parts[0];
    return response;
}

py::dict get_creditledger(py::handle module, py::object, py::object metrics_result) {
    if (!PyDict_Check(metrics_result.ptr()))
        nat::raise(PyExc_TypeError,
                   nat::format("metrics_result must be a dictionary, not {}", py::str(nat::type_name(metrics_result))));
    // Late import: shap takes about 1.5 s to load; only the calls that use it pay for it.
    py::module_ shap = py::module_::import("shap");
    py::object np = module.attr("np");
    py::object explanation = shap.attr("Explanation");
    py::object types = module.attr("ExplanationType");
    py::list local_objects;
    py::dict global_objects;

    py::object local = metrics_result.attr("get")("local_explanations");
    if (is_set(local)) {
        py::object names = local[py::int_(0)]["feature_names"];
        py::list values, bases, data;
        for (py::handle record : local) {
            values.append(record.attr("get")("shap_values"));
            bases.append(record.attr("get")("base_values"));
            data.append(record.attr("get")("feature_values"));
        }
        // For 5 rows, 3 classes and 4 features these are 5 x 3 x 4 values, 5 x 3 base values and 5
        // x 4 feature values.
        py::object v = np.attr("asarray")(values), b = np.attr("asarray")(bases), d = np.attr("asarray")(data);
        if (v.attr("ndim").cast<int>() == 3) {
            // Swapping the first two axes makes a class one matrix: in the example above
            // by_class[1] is 5 x 4, and column 1 of the base values holds the 5 numbers that go
            // with it.
            py::object by_class = np.attr("swapaxes")(v, 0, 1);
            py::ssize_t classes = v.attr("shape")[py::int_(1)].cast<py::ssize_t>();
            for (py::ssize_t c = 0; c < classes; ++c)
                local_objects.append(
                    explanation(py::arg("values") = by_class[py::int_(c)],
                                py::arg("base_values") = b[py::make_tuple(py::slice(0, py::len(bases), 1), c)],
                                py::arg("data") = d, py::arg("feature_names") = names));
        } else {
            local_objects.append(explanation(py::arg("values") = v, py::arg("base_values") = b, py::arg("data") = d,
                                             py::arg("feature_names") = names));
        }
    }

    py::object global = metrics_result.attr("get")("global_explanation");
    if (is_set(global)) {
        py::object importances = global.attr("get")("features_importance");
        if (!PyDict_Check(importances.ptr()))
            nat::raise(PyExc_ValueError, "The global explanation holds no 'features_importance' dictionary.");
        // Goes by the enum and not by the stored dictionary: the order is the enum's, methods that
        // the response lacks are skipped and keys unknown to the enum are not read.
        for (py::handle method : module.attr("ShapAggregationMethod").attr("values")()) {
            py::object entries = importances.attr("get")(method);
            if (!is_set(entries)) continue;
            py::list arrays;
            // The first entry tells the two accepted forms apart: a list means one list per class,
            // anything else a single flat list. Wrapping in a tuple of one adds the leading axis,
            // so 4 importances become a 1 x 4 array.
            if (PyList_Check(entries[py::int_(0)].ptr())) {
                for (py::handle entry : entries) arrays.append(np.attr("array")(py::make_tuple(entry)));
            } else {
                arrays.append(np.attr("array")(py::make_tuple(entries)));
            }
            // A list of 1 x features arrays, one per class, which callers index as values[class][0]. shap sees it
            // as classes x 1 x features: explanation[:, 0] is classes x features under the feature names, which its
            // bar plot draws, and explanation[:, 0][c] one class.
            global_objects[method] =
                explanation(py::arg("values") = arrays, py::arg("feature_names") = global.attr("get")("feature_names"));
        }
        // Sits beside the methods in the same dictionary, so code that loops over the keys has to
        // tell it from them.
        global_objects["class_labels"] = global.attr("get")("class_labels");
    }

    py::dict result;
    result["shap"] = shap;
    result[types.attr("LOCAL").attr("value")] = local_objects;
    result[types.attr("GLOBAL").attr("value")] = global_objects;
    return result;
}

}  // namespace

ORVANTA_MODULE(creditledger, m) {
    const char *common = "orvanta.common.utils.constants",
               *constants = "orvanta.metrics.explainability.entity.constants";
    // The functions above fetch these names from the module at run time, so a name they newly use
    // through module.attr has to be added here. shap is not among them, as get_creditledger loads
    // it itself.
    nat::imports(m, {{"numpy", nullptr, "np"},
                     {common, "ProblemType", "ProblemType"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {constants, "ExplanationType", "ExplanationType"},
                     {constants, "ShapAggregationMethod", "ShapAggregationMethod"}});

    nat::ClassBuilder("ShapExplanation", m,
                      "The SHAP response of one run: local records, record ids, global importances.\n\n"
                      "The SHAP explainers build it; a user needs its class method get_creditledger(response), "
                      "which turns a SHAP response into shap.Explanation objects for shap's plots.")
        .method("__init__", nat::module_function(&construct), nullptr, py::arg("self"), py::arg("data_rows"),
                py::arg("shap_values"), py::arg("base_values"), py::arg("config"), py::arg("algorithm"),
                py::arg("aggregation_methods"), py::arg("class_labels"), py::arg("explanation_types"))
        .method("get_response", nat::module_function(&get_response),
                "The response: the requested local and global explanations and the collected record ids.",
                py::arg("self"))
        .private_method("__get_local_explanations", nat::module_function(&local_explanations), nullptr, py::arg("self"))
        .private_method("__get_global_explanation", nat::module_function(&global_explanation), nullptr, py::arg("self"))
        .class_method("get_creditledger", nat::module_function(&get_creditledger),
                      "shap.Explanation objects of a SHAP response (as an explainer returned it, or read back from "
                      "JSON), for shap's plots.\n\n"
                      "metrics_result: the SHAP response, a dict with \"local_explanations\" and/or "
                      "\"global_explanation\".\n\n"
                      "Returns {\"shap\": the shap module, \"local_explanation\": [one Explanation per class: rows x "
                      "features values, base values, data and feature names], \"global_explanation\": {aggregation "
                      "method: an Explanation whose values are a list of one 1 x features array per class (one for "
                      "regression), with the feature names, ..., \"class_labels\": the class labels}}. "
                      "shap.plots.bar(objects[\"global_explanation\"][\"mean_abs\"][:, 0][0]) draws the first "
                      "class's importances, [:, 0] all classes; shap.plots.beeswarm(objects[\"local_explanation\"][0]) "
                      "the first class's rows.",
                      py::arg("cls"), py::arg("metrics_result"))
        .build();
}
