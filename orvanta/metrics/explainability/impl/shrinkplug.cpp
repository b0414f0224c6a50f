// InputReductionMetric: the input-reduction plug-in of the explainability group. Runs the text input-reduction
// explainer for its own metric type; a failed run becomes the entry {"error_msg": ...} under the metric type.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

// The second string given to run_plugin is the template for the error entry, with {} standing for
// the reason. Because the explainer is both built and run inside the callback, a failure in either
// step falls within the guarded run.
py::object evaluate(py::handle module, py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object, py::object, py::kwargs kwargs) {
    return parts::run_plugin(
        module, self, configuration,
        {"Evaluating Input Reduction explainer", "Unable to run input reduction explainer.Reason:{}",
         "INPUT_REDUCTION"},
        [&](py::object config) {
            // The config goes in by keyword, so the explainer's parameter must keep the name
            // explain_config.
            py::object explainer = module.attr("InputReductionTextExplainer")(py::arg("explain_config") = config);
            // The frame is passed on unconverted, and an absent scoring_fn arrives as None instead
            // of raising a KeyError here.
            return explainer.attr("explain")(py::arg("data") = data_frame,
                                             py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
        });
}

}  // namespace

// Imports come first, then the logger, then the class, since each later step reads names that the
// earlier ones bound on the module.
ORVANTA_MODULE(shrinkplug, m) {
    const char *common = "orvanta.common.utils.constants";
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    nat::imports(m, {{"servicelocator.lookup", "service_provider", "service_provider"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {"orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer",
                      "InputReductionTextExplainer", "InputReductionTextExplainer"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {common, "MetricGroupType", "MetricGroupType"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.core.metric", "Metric", "Metric"},
                     {"orvanta.metrics.explainability.entity.constants", "ExplanationType", "ExplanationType"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // The class answers for INPUT_REDUCTION, the same name evaluate gives to run_plugin; keep the
    // two equal when changing either.
    nat::PluginClass plugin(m, "InputReductionMetric", {"MetricGroupType", "EXPLAINABILITY"},
                            {"ExplainabilityMetricType", "INPUT_REDUCTION"});
    // Adds a method that returns ExplanationType.LOCAL, which is why this module also imports
    // ExplanationType.
    nat::enum_value_method(plugin.builder(), m, "get_explanation_type", {"ExplanationType", "LOCAL"});
    plugin.evaluate(&evaluate, "Input reduction of every text row through the host's scoring_fn, or an error entry.");
}
