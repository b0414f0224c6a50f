// LimeMetric: the LIME plug-in of the explainability group; picks the tabular, text or image LIME explainer that
// supports the configuration and returns its response. LimeMetricAccumulator merges partial global LIME
// explanations class by class.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/shapparts.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sh = orvanta_native::shap;
namespace explainer_parts = orvanta_native::explainer_parts;

namespace {

using nat::is_set;

// Structured input may do without a scoring function if parameters["lime"]["scored_perturbations"]
// is set; other input types may not. For example, a text request that has scored perturbations but
// no scoring_fn still raises.
void validate_params(py::handle module, py::object, py::object config, py::object kwargs) {
    py::object scoring_fn = kwargs.attr("get")("scoring_fn");
    // Compares by identity, which works for enum members because each exists once; a plain string
    // with the same text would not match.
    if (config.attr("input_data_type").is(module.attr("InputDataType").attr("STRUCTURED"))) {
        py::object parameters = config.attr("parameters");
        // Each level is read only if the one above it is set, so absent parameters or an absent
        // lime section end as None instead of an attribute error.
        py::object lime = is_set(parameters) ? parameters.attr("get")("lime") : py::object(py::none());
        py::object scored = is_set(lime) ? lime.attr("get")("scored_perturbations") : py::object(py::none());
        if (!is_set(scored) && !is_set(scoring_fn))
            nat::raise(PyExc_ValueError,
                       "The scoring function or scored perturbations are required for executing LIME explainer.");
        return;
    }
    if (!is_set(scoring_fn))
        nat::raise(PyExc_ValueError, "The scoring function is required for executing LIME explainer.");
}

// Builds all three explainers before asking any of them, so an error in one constructor ends the
// search even if another would fit. The order of the names decides when several support the
// config: tabular, then text, then image. Returns None when none does.
py::object get_explainer(py::handle module, py::object, py::object config) {
    py::list candidates;
    for (const char *name : {"LimeTabularExplainer", "LimeTextExplainer", "LimeImageExplainer"})
        candidates.append(module.attr(name)(config));
    for (py::handle candidate : candidates)
        if (nat::truth(candidate.attr("is_supported")())) return py::reinterpret_borrow<py::object>(candidate);
    return py::none();
}

// Loads the config itself instead of going through run_plugin. Cheap refusals come first
// (arguments, explainer choice, columns), and the costly conversion to pandas follows.
py::object evaluate(py::handle module, py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object, py::object, py::kwargs kwargs) {
    nat::log(module.attr("logger"), "info", "evaluate", py::str("Computing lime explanation."));
    py::object config = module.attr("ExplainConfig").attr("load")(configuration);
    // Checked before the rows are gathered: a refused request must not first bring a Spark frame to the driver.
    nat::private_attr(self, "LimeMetric", "validate_params")(config, kwargs);
    py::object explainer = nat::private_attr(self, "LimeMetric", "get_explainer")(config);
    if (explainer.is_none())
        nat::raise(PyExc_ValueError,
                   nat::format("No LIME explainer supports the input data type {} (LIME must be among the metric "
                               "types, and the input structured, text or image).",
                               py::repr(config.attr("input_data_type"))));
    // The KeyError that selecting a missing feature column raises, in the configuration's words and before a Spark
    // frame is collected.
    explainer_parts::require_columns(module, data_frame, config.attr("features"), "The data to explain", "feature");
    py::object data =
        nat::is_instance(data_frame, module.attr("pd").attr("DataFrame")) ? data_frame : data_frame.attr("toPandas")();
    py::object response =
        explainer.attr("explain")(py::arg("data") = data, py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
    // The group evaluator indexes each plug-in's result by metric type, so the bare response would
    // not do.
    return nat::keyed_result(self, response);
}

// ------------------------------------------------------------------------------------------------------------
// Accumulator

py::object deep_copy(py::handle module, py::handle value) { return module.attr("copy").attr("deepcopy")(value); }

// True only for a Python float, or a subclass of it, that holds NaN. Vectors and None give false
// without a conversion being tried.
bool is_nan(py::handle value) { return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr())); }

// The class-weighted merge of one method's per-class vectors, class label by class label: the second side's
// labels first, then those only the first side has. A class's vector is the count-weighted mean of the sides that
// hold one; its count is the sum. Sets the result's class labels and counts; returns the method's vectors.
py::list merge_by_label(py::handle module, py::handle dict1, py::handle dict2, py::handle l1, py::handle l2,
                        py::handle result, py::handle method) {
    py::list labels1(dict1.attr("get")("class_labels")), labels2(dict2.attr("get")("class_labels"));
    py::object counts1 = dict1.attr("get")("class_labels_count"), counts2 = dict2.attr("get")("class_labels_count");
    // Missing counts become an empty dict, so every label on that side then counts 0.
    if (!PyDict_Check(counts1.ptr())) counts1 = py::dict();
    if (!PyDict_Check(counts2.ptr())) counts2 = py::dict();
    // A fresh list, so neither input's labels are altered. With second-side labels [a, b] and
    // first-side labels [b, c], the order is [a, b, c].
    py::list order;
    for (py::handle label : labels2) order.append(label);
    for (py::handle label : labels1)
        if (!nat::contains(order, label)) order.append(label);
    py::list merged;
    py::dict counts;
    for (py::handle label : order) {
        // Finds one side's vector and count for the current label. Vectors are matched by
        // position, so each side's list must run parallel to its own labels; if a label occurs
        // twice, the last position wins. None and NaN both mean that the side has no vector.
        auto side = [&](py::list &labels, py::handle vectors, py::handle side_counts) {
            py::object vector = py::none();
            for (std::size_t i = 0; i < py::len(labels); ++i)
                if (nat::equals(labels[i], label)) vector = vectors[py::int_(i)];
            if (vector.is_none() || is_nan(vector)) vector = py::none();
            py::object count = side_counts.attr("get")(label, py::int_(0));
            return std::make_pair(vector, count);
        };
        auto [v1, c1] = side(labels1, l1, counts1);
        auto [v2, c2] = side(labels2, l2, counts2);
        // Summed even when only one side has a vector, so a count can include rows that added
        // nothing to the merged vector.
        counts[label] = c1 + c2;
        if (!v1.is_none() && !v2.is_none()) {
            double w1 = c1.cast<double>(), w2 = c2.cast<double>();
            // With counts 3 and 1, values 2.0 and 6.0 merge to (3*2.0 + 1*6.0) / 4 = 3.0. With 0
            // and 0 the total weight would be zero, hence the switch to equal weights; with 5 and
            // 0 the first side decides alone.
            if (w1 + w2 <= 0) w1 = w2 = 1.0;  // no counts recorded: the plain mean
            merged.append(sh::weighted_merge(module, v1, w1, v2, w2, method));
        } else if (!v1.is_none()) {
            // Copied so that the merged result shares no mutable vector with its input.
            merged.append(deep_copy(module, v1));
        } else if (!v2.is_none()) {
            merged.append(deep_copy(module, v2));
        } else {
            // Keeps the vectors aligned with the labels. A later merge reads this NaN as an absent
            // vector, so a side that does hold one replaces it.
            merged.append(py::float_(std::nan("")));
        }
    }
    result["class_labels"] = order;
    result["class_labels_count"] = counts;
    return merged;
}

// Supplies two callbacks to merge_partials: one for a method's importances present on both sides,
// one that carries over the first side's classes.
py::object add_in_place(py::handle module, py::object, py::object dict1, py::object dict2) {
    py::object methods = module.attr("GlobalAggregationMethod");
    py::object mean_abs = methods.attr("MEAN_ABS").attr("value");
    auto both = [&](py::handle method, py::handle l1, py::handle l2, py::handle r1, py::handle r2,
                    py::handle result) -> py::object {
        // Only the mean of absolute weights is merged; other methods keep the second side's.
        if (!nat::equals(method, mean_abs)) return py::object();
        // Merging by label needs labels on both sides. Otherwise the importances are merged whole,
        // with r1 and r2 as weights: 30 and 10 give the first side three quarters.
        bool labelled = is_set(dict1.attr("get")("class_labels")) && is_set(dict2.attr("get")("class_labels"));
        if (labelled) return merge_by_label(module, dict1, dict2, l1, l2, result, method);
        return sh::weighted_merge(module, l1, r1.cast<double>(), l2, r2.cast<double>(), method);
    };
    // The first side's classes come with its importances.
    auto first_only = [&](py::handle result) {
        // Deep copies keep the result independent of dict1. An absent key is stored as None.
        result["class_labels"] = deep_copy(module, dict1.attr("get")("class_labels"));
        result["class_labels_count"] = deep_copy(module, dict1.attr("get")("class_labels_count"));
    };
    return sh::merge_partials(module, dict1, dict2, methods.attr("values")(), both, first_only);
}

}  // namespace

// The three explainer classes must be bound under exactly the names that get_explainer lists.
ORVANTA_MODULE(surrogateplug, m) {
    const char *common = "orvanta.common.utils.constants";
    nat::imports(
        m, {{"copy", nullptr, "copy"},
            {"numpy", nullptr, "np"},
            {"pandas", nullptr, "pd"},
            {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
            {common, "MetricGroupType", "MetricGroupType"},
            {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
            {common, "InputDataType", "InputDataType"},
            {"orvanta.metrics.explainability.entity.constants", "GlobalAggregationMethod", "GlobalAggregationMethod"},
            {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
            {"orvanta.metrics.explainability.explainers.lime.gridsurrogate", "LimeTabularExplainer",
             "LimeTabularExplainer"},
            {"orvanta.metrics.explainability.explainers.lime.wordsurrogate", "LimeTextExplainer", "LimeTextExplainer"},
            {"orvanta.metrics.explainability.explainers.lime.picturesurrogate", "LimeImageExplainer",
             "LimeImageExplainer"},
            {"orvanta.core.metric", "Metric", "Metric"},
            {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
            {"servicelocator.lookup", "service_provider", "service_provider"}});
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::PluginClass plugin(m, "LimeMetric", {"MetricGroupType", "EXPLAINABILITY"},
                            {"ExplainabilityMetricType", "LIME"});
    // module_function serves functions whose first parameter is the module, so the Python
    // signatures start at self.
    plugin.builder()
        .private_method("__validate_params", nat::module_function(&validate_params), nullptr, py::arg("self"),
                        py::arg("config"), py::arg("kwargs"))
        .private_method("__get_explainer", nat::module_function(&get_explainer), nullptr, py::arg("self"),
                        py::arg("config"));
    plugin.evaluate(&evaluate, "LIME explanations of tabular, text or image rows through the chosen explainer.");

    // This one dict is the default for every call, and zero returns its argument itself.
    // addInPlace must therefore keep building a new result instead of writing into an argument.
    py::dict zero_default;
    // The names zero and addInPlace are the ones Spark calls on an accumulator parameter, so they
    // cannot be renamed freely.
    nat::ClassBuilder("LimeMetricAccumulator", m, "Merges partial global LIME explanations, class by class.")
        .method(
            "zero", [](py::object, py::object value) { return value; }, "The starting value, unchanged.",
            py::arg("self"), py::arg("value") = zero_default)
        .method("addInPlace", nat::module_function(&add_in_place),
                "A new merge of two partial explanations; neither argument changes.", py::arg("self"), py::arg("dict1"),
                py::arg("dict2"))
        .build();
}
