/*
 * Reads the SHAP settings, brings shap's outputs to one layout and merges partial global
 * explanations. The functions take numpy, copy and the enumerations from the module handed to
 * them, so that module must have bound the ones a function reads before it is called. In a merge,
 * merge_partials reads both sides through records_of and importance_map, decides method by method
 * which side counts, and leaves pairs to the caller's callback. weighted_merge and maximum_merge
 * can serve that callback: both pass their inputs through same_shape, so the kernels get buffers
 * of equal shape and layout.
 */
#include "interop/shapparts.hpp"

#include <pybind11/numpy.h>

#include <vector>

#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"
#include "kernels/explain/shapkernels.hpp"

namespace orvanta_native::shap {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A ragged or non-numeric value fails in asarray, and that error's text becomes part of a
// ValueError naming `what`.
Doubles doubles(py::handle module, py::handle value, py::handle what) {
    py::object array;
    except_exception([&] { array = module.attr("np").attr("asarray")(value, py::arg("dtype") = "float64"); },
                     [&](py::error_already_set &error) {
                         HandlingError handling(error);
                         raise(PyExc_ValueError,
                               format("The importances of {} are not numbers: {}", what, py::str(error.value())));
                     });
    // The Doubles type asks for C order, so a transposed or strided array is copied into one
    // contiguous block that the kernels can walk by a flat index.
    return Doubles::ensure(array);
}

// Shapes must match exactly, with no broadcasting: 2 x 3 against 3 x 2 is refused although both
// hold six numbers, since a flat walk would pair the wrong cells.
std::pair<Doubles, Doubles> same_shape(py::handle module, py::handle a, py::handle b, py::handle what) {
    Doubles left = doubles(module, a, what), right = doubles(module, b, what);
    bool same = left.ndim() == right.ndim();
    // `same` starts false when the numbers of axes differ, so the loop never asks `right` for an
    // axis it lacks.
    for (py::ssize_t d = 0; same && d < left.ndim(); ++d) same = left.shape(d) == right.shape(d);
    if (!same)
        raise(PyExc_ValueError, format("The importances of {} cannot be merged: shapes {} and {} differ.", what,
                                       py::tuple(left.attr("shape")), py::tuple(right.attr("shape"))));
    return {left, right};
}

}  // namespace

// A dictionary found here is the configuration's own object, not a copy, so writing to it changes
// the configuration; the empty one is new at each call and attached to nothing.
py::object parameters(py::handle module, py::handle config) {
    py::object all = config.attr("parameters");
    py::object key = module.attr("ExplainabilityMetricType").attr("SHAP").attr("value");
    py::object found = is_set(all) ? all.attr("get")(key) : py::object(py::none());
    return is_set(found) ? found : py::object(py::dict());
}

// A parameter that some reader starts to use must be added to this list too, or the warning will
// call it ignored while it takes effect.
void warn_unknown_parameters(py::handle parameters) {
    // Explainers' settings, then what the plug-in reads and writes, then job mode's files and chunks.
    warn_unknown_keys(parameters,
                      {"explanation_types",
                       "aggregation_methods",
                       "class_labels",
                       "background_data",
                       "link",
                       "perturbations_count",
                       "l1_reg",
                       "silent",
                       "model_output",
                       "feature_perturbation",
                       "tree_limit",
                       "approximate",
                       "check_additivity",
                       "algorithm",
                       "scoring_fn",
                       "model",
                       "model_class",
                       "background_data_file",
                       "model_file",
                       "data_chunk_size"},
                      kParametersBlock);
}

void refuse_arguments(py::handle others) {
    if (py::len(others) == 0) return;
    raise(PyExc_TypeError,
          format("The SHAP explainers take only the rows to explain (data); unexpected argument(s) {}. The scoring "
                 "function, the model and the background data are SHAP parameters: parameters['shap'] holds "
                 "'scoring_fn', 'model' and 'background_data' (MetricManager.evaluate passes them as keyword "
                 "arguments).",
                 explainer_parts::listed(py::list(others.attr("keys")()))));
}

// The frame check must come before the column check, which looks for the configured features in
// `data` as a frame.
py::object checked_config(py::handle module, py::handle self, py::handle data, py::handle others) {
    refuse_arguments(others);
    explainer_parts::require_pandas_frame(module, data, "The data to explain");
    py::object cfg = config(self);
    explainer_parts::require_columns(module, data, cfg.attr("features"), "The data to explain", "feature");
    return cfg;
}

bool supports(py::handle module, py::handle self, const char *algorithm_member) {
    py::object config = self.attr("config");
    py::object algorithm = parameters(module, config).attr("get")("algorithm");
    if (!config.attr("input_data_type").is(module.attr("InputDataType").attr("STRUCTURED"))) return false;
    if (!contains(config.attr("metric_types"), module.attr("ExplainabilityMetricType").attr("SHAP"))) return false;
    return equals(algorithm, module.attr("ShapAlgorithm").attr(algorithm_member).attr("value"));
}

// The lambdas capture `module` as a plain handle, which owns no reference, so the module has to
// outlive the class being built.
void add_list_settings(ClassBuilder &builder, py::handle module) {
    explainer_parts::add_setting(
        builder, "explanation_types",
        "Explanation types to produce: a list of ExplanationType members (empty: LOCAL and GLOBAL).",
        [module](py::object, py::object value) -> py::object {
            py::object enumeration = module.attr("ExplanationType");
            // None and an empty list both end here, and each run builds a new list, so changing
            // one default list does not affect another.
            if (!truth(value)) return py::list(py::make_tuple(enumeration.attr("LOCAL"), enumeration.attr("GLOBAL")));
            return explainer_parts::member_list(
                enumeration, value, "The explanation types {0} are invalid. Valid explanation types are {1}");
        });
    explainer_parts::add_setting(
        builder, "aggregation_methods",
        "Global aggregations to compute: a list of ShapAggregationMethod members (empty: MEAN_ABS).",
        [module](py::object, py::object value) -> py::object {
            py::object enumeration = module.attr("ShapAggregationMethod");
            if (!truth(value)) return py::list(py::make_tuple(enumeration.attr("MEAN_ABS")));
            return explainer_parts::member_list(enumeration, value,
                                                "The aggregation methods {0} are invalid. Valid methods are {1}");
        });
}

std::pair<py::object, py::object> class_first(py::handle module, py::handle values, py::handle base, bool regression) {
    py::object np = module.attr("np");
    // Noted before asarray erases the difference: a list of 3 arrays of 100 x 5 and one array of
    // 100 x 5 x 3 both come out with three axes, but only the second has its classes last.
    bool listed_per_class = PyList_Check(values.ptr()) || PyTuple_Check(values.ptr());
    py::object array = np.attr("asarray")(values);
    int ndim = array.attr("ndim").cast<int>();
    if (regression) {
        // A single output that shap kept on a trailing axis of one.
        if (ndim == 3 && !listed_per_class && array.attr("shape")[py::int_(2)].cast<py::ssize_t>() == 1)
            array = array[py::make_tuple(py::ellipsis(), 0)];
        // ravel lets a scalar base and a one-element array give the same single value: 0.3 and
        // [0.3] both yield 0.3.
        return {array, base.is_none() ? py::object(py::none()) : py::object(np.attr("ravel")(base)[py::int_(0)])};
    }
    // A scalar base of 0.3 becomes [0.3], and a missing one an empty list, so callers can count on
    // a list here.
    py::object bases =
        base.is_none() ? py::object(py::list()) : py::object(np.attr("atleast_1d")(base).attr("tolist")());
    // A single output gains a leading class axis: 100 x 5 becomes 1 x 100 x 5.
    if (ndim == 2) return {array[py::make_tuple(py::none(), py::ellipsis())], bases};
    // Moves the class axis to the front: 100 x 5 x 3 becomes 3 x 100 x 5, and the value at [row,
    // feature, class] is then found at [class, row, feature]. The transpose alone is a strided
    // view; ascontiguousarray lays each class's rows out in one block.
    if (ndim == 3 && !listed_per_class)
        return {np.attr("ascontiguousarray")(np.attr("transpose")(array, py::make_tuple(2, 0, 1))), bases};
    return {array, bases};
}

// The count-only share still matters in merge_partials: it raises the total while the other side's
// importances are taken over unweighted. "local_explanations" is read only when there is no global
// explanation, and must be present then.
py::object accumulated_share(py::handle response) {
    py::object global = response.attr("get")("global_explanation");
    if (is_set(global)) return global;
    py::dict share;
    share["total_records"] = py::int_(py::len(response["local_explanations"]));
    return share;
}

void explainer_imports(py::module_ &m) {
    const char *common = "orvanta.common.utils.constants",
               *constants = "orvanta.metrics.explainability.entity.constants";
    imports(m, {{"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                {"orvanta.metrics.explainability.explainers.shap.creditledger", "ShapExplanation", "ShapExplanation"},
                {common, "ProblemType", "ProblemType"},
                {common, "InputDataType", "InputDataType"},
                {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                {constants, "ExplanationType", "ExplanationType"},
                {constants, "ShapAlgorithm", "ShapAlgorithm"},
                {constants, "ShapAggregationMethod", "ShapAggregationMethod"},
                {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                {"logging", nullptr, "logging"}});
    // Has to follow the imports call, which binds `logging` on the module.
    py::object logging = m.attr("logging");
    logging.attr("getLogger")("shap").attr("setLevel")(logging.attr("WARNING"));
}

// A side that is no dictionary is refused here with the same ValueError, so this must run before
// importance_map, which calls `get` on the side unchecked.
py::object records_of(py::handle side, const char *which) {
    py::object count = PyDict_Check(side.ptr()) ? side.attr("get")("total_records") : py::object(py::none());
    if (!finite_number(count))
        raise(PyExc_ValueError,
              format("The {} partial explanation has no number under 'total_records': {!r}", which, count));
    return count;
}

py::object importance_map(py::handle side) {
    py::object map = side.attr("get")("features_importance");
    return PyDict_Check(map.ptr()) ? map : py::object(py::dict());
}

py::object weighted_merge(py::handle module, py::handle a, double wa, py::handle b, double wb, py::handle what) {
    auto [left, right] = same_shape(module, a, b, what);
    // A separate output array is needed because asarray may hand back the caller's own array, and
    // writing into that would change a partial.
    Doubles out(left.request().shape);
    std::size_t n = static_cast<std::size_t>(left.size());
    {
        // The kernel works on raw buffers that the three local arrays keep alive, so it can run
        // without the GIL; the Python lists are built after the lock is back. With weights 1 and
        // 3, the values 2 and 6 give (2 + 18) / 4 = 5.
        py::gil_scoped_release release;
        shapkernels::weighted_mean(left.data(), wa, right.data(), wb, n, out.mutable_data());
    }
    return out.attr("tolist")();
}

py::object maximum_merge(py::handle module, py::handle a, py::handle b, py::handle what) {
    auto [left, right] = same_shape(module, a, b, what);
    Doubles out(left.request().shape);
    std::size_t n = static_cast<std::size_t>(left.size());
    {
        py::gil_scoped_release release;
        shapkernels::elementwise_max(left.data(), right.data(), n, out.mutable_data());
    }
    return out.attr("tolist")();
}

// Example: 10 records with [1, 2] and 30 records with [3, 4] total 40, and a `both` that weights
// by the counts gives [2.5, 3.5]. Other keys of `dict1` do not reach the result unless a callback
// adds them.
py::object merge_partials(py::handle module, py::handle dict1, py::handle dict2, py::handle methods,
                          const BothSidesMerge &both, const FirstSideTaken &first_only) {
    py::object r1 = records_of(dict1, "first"), r2 = records_of(dict2, "second");
    py::object copy = module.attr("copy").attr("deepcopy");
    py::object result = copy(dict2);
    result["total_records"] = r1 + r2;
    // Both maps come from the original sides, not from the copy, so writes to the result cannot
    // alter what later methods read.
    py::object map1 = importance_map(dict1), map2 = importance_map(dict2);
    if (!PyDict_Check(py::object(result.attr("get")("features_importance")).ptr()))
        result["features_importance"] = py::dict();
    // This is the dictionary inside `result`, not a copy of it, so the writes below land in the
    // result.
    py::object target = result["features_importance"];
    // A side without records holds no importances worth a weight (a NaN would poison the mean): it is skipped.
    bool skip1 = equals(r1, py::int_(0)), skip2 = equals(r2, py::int_(0));
    for (py::handle method : methods) {
        py::object l1 = skip1 ? py::list() : map1.attr("get")(method, py::list());
        py::object l2 = skip2 ? py::list() : map2.attr("get")(method, py::list());
        bool has1 = is_set(l1), has2 = is_set(l2);
        if (has1 && !has2) {
            target[method] = copy(l1);
            // Runs once for each method taken this way, so it may run several times in one merge
            // and has to tolerate that.
            if (first_only) first_only(result);
        } else if (has1 && has2) {
            py::object merged = both(method, l1, l2, r1, r2, result);
            if (merged) target[method] = merged;
        } else if (!has1 && !has2 && contains(target, method)) {
            // Also clears what a second side without records brought in through the copy: with r2
            // = 0 and [NaN] under the method, the result holds an empty list.
            target[method] = py::list();
        }
        // Only the second side: the copy of it holds its importances already.
    }
    return result;
}

}  // namespace orvanta_native::shap
