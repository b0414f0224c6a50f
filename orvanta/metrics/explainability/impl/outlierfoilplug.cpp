// ContrastiveAnamoly: the contrastive anomaly plug-in of the explainability group. Builds the explainer for its own
// metric type and returns the per-row attributions; it catches nothing, so any failure ends the evaluation.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

// Passes data_frame to the explainer as received, with no conversion to pandas at this point. The
// callback borrows the arguments of this call by reference, so it is valid only until evaluate
// returns.
py::object evaluate(py::handle module, py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object, py::object, py::kwargs kwargs) {
    // The null second string means that there is no failure message to build an error entry from,
    // unlike in the prototype plug-in.
    return parts::run_plugin(
        module, self, configuration, {"Evaluating Contrastive Anamoly explainer", nullptr, "CONTRASTIVE_ANAMOLY"},
        [&](py::object config) {
            py::object explainer = module.attr("ContrastiveAnomalyExplainer")(py::arg("explain_config") = config);
            // The get lookup hands over None when the host gave no scoring_fn, so the explainer
            // sees the absence as a value.
            return explainer.attr("explain")(py::arg("data") = data_frame,
                                             py::arg("scoring_fn") = kwargs.attr("get")("scoring_fn"));
        });
}

}  // namespace

// The explainer is bound under its own name, which evaluate looks up on each call.
ORVANTA_MODULE(outlierfoilplug, m) {
    const char *common = "orvanta.common.utils.constants";
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    nat::imports(m, {{"servicelocator.lookup", "service_provider", "service_provider"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {"orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil",
                      "ContrastiveAnomalyExplainer", "ContrastiveAnomalyExplainer"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {common, "MetricGroupType", "MetricGroupType"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.core.metric", "Metric", "Metric"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // These strings are resolved at run time, so ANAMOLY must match the enum member letter for
    // letter; the compiler cannot catch a difference.
    nat::PluginClass plugin(m, "ContrastiveAnamoly", {"MetricGroupType", "EXPLAINABILITY"},
                            {"ExplainabilityMetricType", "CONTRASTIVE_ANAMOLY"});
    plugin.evaluate(&evaluate,
                    "Contrastive anomaly attributions of every row through the host's scoring_fn; failures propagate.");
}
