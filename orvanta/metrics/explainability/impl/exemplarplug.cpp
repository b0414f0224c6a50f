// ProtoDashMetric: the prototype plug-in of the explainability group. Runs the prototype explainer with the host's
// training data for its own metric type; a failed run becomes the entry {"error_msg": ...} under the metric type.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

// Hands its work to run_plugin as a callback that takes the config object run_plugin supplies. The
// callback captures kwargs, module and data_frame by reference, so it may run only while this call
// is on the stack and must not be stored.
py::object evaluate(py::handle module, py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object, py::object, py::kwargs kwargs) {
    return parts::run_plugin(
        module, self, configuration,
        {"Evaluating protodash explainer", "Unable to run protodash explainer.Reason:{}", "PROTODASH"},
        [&](py::object config) {
            // Has to come before the constructor call, since the explainer gets its training rows
            // through config and not as an argument. The lookup with get stores None when the
            // keyword is absent, so no KeyError arises here.
            config.attr("training_data") = kwargs.attr("get")("training_data");
            py::object explainer = module.attr("ProtoDashExplainer")(py::arg("explain_config") = config);
            return explainer.attr("explain")(data_frame);
        });
}

}  // namespace

// Binds on the module the names that evaluate later fetches with module.attr, ProtoDashExplainer
// among them; the third string of a triple is the bound name.
ORVANTA_MODULE(exemplarplug, m) {
    const char *common = "orvanta.common.utils.constants";
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    nat::imports(m, {{"servicelocator.lookup", "service_provider", "service_provider"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.core.metric", "Metric", "Metric"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {common, "MetricGroupType", "MetricGroupType"},
                     {"orvanta.metrics.explainability.explainers.protodash.exemplarpicker", "ProtoDashExplainer",
                      "ProtoDashExplainer"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {"orvanta.metrics.explainability.entity.constants", "ExplanationType", "ExplanationType"}});
    // Must follow the imports, because MetricLogger is read back from the module.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // Both pairs name an enum and its member as bound on the module, so the enum imports have to
    // come first.
    nat::PluginClass plugin(m, "ProtoDashMetric", {"MetricGroupType", "EXPLAINABILITY"},
                            {"ExplainabilityMetricType", "PROTODASH"});
    nat::enum_value_method(plugin.builder(), m, "get_explanation_type", {"ExplanationType", "LOCAL"});
    plugin.evaluate(&evaluate, "Prototype explanations of the rows from the host's training_data, or an error entry.");
}
