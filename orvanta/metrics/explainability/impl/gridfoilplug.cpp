// ContrastiveTabularMetric: the contrastive tabular plug-in of the explainability group. Checks that a scoring
// function was given, brings the data to pandas and returns the explainer's rows under "local_explanations"; it
// catches nothing.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

// Rejects an absent scoring_fn, None and an object whose truth value is false. Takes the keyword
// arguments as one dict and returns None on success; the result lies in whether it raises.
py::object validate_params(py::object, py::object kwargs) {
    py::object scoring_fn = kwargs.attr("get")("scoring_fn");
    if (scoring_fn.is_none() || !nat::truth(scoring_fn))
        nat::raise(PyExc_ValueError, "The scoring function is required for executing Contrastive explainer.");
    return py::none();
}

// The callback checks the arguments first, then builds the explainer and only then converts the
// data. A request without a scoring function therefore fails before a Spark frame is gathered.
py::object evaluate(py::handle module, py::object self, py::object, py::object configuration, py::object data_frame,
                    py::object, py::object, py::kwargs kwargs) {
    // The null second string is the failure message that the plug-ins with an error entry supply;
    // here exceptions reach the caller.
    return parts::run_plugin(module, self, configuration, {"Computing contrastive explanation.", nullptr, nullptr},
                             [&](py::object config) -> py::object {
                                 // Refers to the same Python dict as kwargs, not to a copy. It is
                                 // passed on as one positional argument, not spread out with **.
                                 py::dict given(kwargs);
                                 // Found by class name and method name at run time, so renaming
                                 // either one means changing this call and the registration below
                                 // together.
                                 nat::private_attr(self, "ContrastiveTabularMetric", "validate_params")(given);
                                 py::object explainer = module.attr("ContrastiveTabularExplainer")(config);
                                 // A pandas frame goes through as the same object. Everything else
                                 // must offer toPandas, which for a Spark frame brings all rows
                                 // into the driver's memory.
                                 py::object data = nat::is_instance(data_frame, module.attr("pd").attr("DataFrame"))
                                                       ? data_frame
                                                       : data_frame.attr("toPandas")();
                                 py::dict response;
                                 response["local_explanations"] = explainer.attr("explain")(
                                     py::arg("data") = data, py::arg("scoring_fn") = given.attr("get")("scoring_fn"));
                                 return response;
                             });
}

}  // namespace

// The pandas module is bound as pd because evaluate needs its DataFrame type for the instance
// check.
ORVANTA_MODULE(gridfoilplug, m) {
    const char *common = "orvanta.common.utils.constants";
    nat::imports(m, {{"pandas", nullptr, "pd"}});
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    nat::imports(m, {{"servicelocator.lookup", "service_provider", "service_provider"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.core.metric", "Metric", "Metric"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {common, "MetricGroupType", "MetricGroupType"},
                     {"orvanta.metrics.explainability.explainers.contrastive.gridfoil", "ContrastiveTabularExplainer",
                      "ContrastiveTabularExplainer"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::PluginClass plugin(m, "ContrastiveTabularMetric", {"MetricGroupType", "EXPLAINABILITY"},
                            {"ExplainabilityMetricType", "CONTRASTIVE"});
    // Registered directly because validate_params takes self as its first parameter and needs
    // nothing from the module. The leading double underscore makes it a private name of the class,
    // which is why evaluate goes through private_attr.
    plugin.builder().private_method("__validate_params", &validate_params, nullptr, py::arg("self"), py::arg("kwargs"));
    plugin.evaluate(&evaluate,
                    "Contrastive explanations of every row through the host's scoring_fn, as {'local_explanations': "
                    "rows}; failures propagate.");
}
