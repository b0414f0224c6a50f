// ContrastiveTextMetric: the contrastive text plug-in. It is not registered (discovery never returns it), and no
// contrastive text explainer exists: once the configuration record loads it answers that such explanations are not
// supported; a record that does not load gives the error entry.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

py::object evaluate(py::handle module, py::object self, py::object, py::object configuration, py::object,
                    py::object evaluation_request, py::object sources, py::kwargs) {
    nat::check_evaluate_args(configuration, evaluation_request, sources);
    return parts::run_plugin(module, self, configuration,
                             {"Evaluating Contrastive Text explainer",
                              "Unable to run contrastive text explainer.Reason:{}", "CONTRASTIVE_TEXT"},
                             [](py::object) -> py::object {
                                 py::dict answer;
                                 answer["error_msg"] = "Contrastive text explanations are not supported.";
                                 return answer;
                             });
}

}  // namespace

ORVANTA_MODULE(prosefoilplug, m) {
    const char *common = "orvanta.common.utils.constants";
    nat::imports(m, {{"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {"servicelocator.lookup", "service_provider", "service_provider"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {common, "MetricGroupType", "MetricGroupType"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.core.metric", "Metric", "Metric"},
                     {"orvanta.metrics.explainability.entity.constants", "ExplanationType", "ExplanationType"}});
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // Built like the other plug-ins but left unregistered: service_provider is bound and not applied.
    nat::ClassBuilder builder("ContrastiveTextMetric", m);
    builder.base(m.attr("Metric"));
    nat::enum_value_method(builder, m, "get_measurebundle_type", {"MetricGroupType", "EXPLAINABILITY"});
    nat::enum_value_method(builder, m, "get_metric_type", {"ExplainabilityMetricType", "CONTRASTIVE_TEXT"});
    nat::enum_value_method(builder, m, "get_explanation_type", {"ExplanationType", "LOCAL"});
    builder.method("evaluate", nat::module_function(&evaluate),
                   "Loads the configuration record; answers that contrastive text explanations are not supported.",
                   py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
                   py::arg("evaluation_request") = py::dict(), py::arg("sources") = py::list());
    builder.build();
}
