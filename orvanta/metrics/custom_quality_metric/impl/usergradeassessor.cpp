// CustomQualityMetricEvaluator: the custom quality metric group, which a host calls directly. It runs the registered
// custom quality plug-ins that the run configuration names and collects their values with a list of sources. The
// class is deliberately not registered, so group discovery never returns it.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Arguments are checked, a sources list is made, and discovery returns the plug-ins for this
// group's type. Each one is then run in turn with the same inputs and the same list, and its value
// is filed under its metric type. The collected values and the list are finally wrapped under the
// group's name. An exception from one plug-in ends the whole evaluation, so no partial result is
// returned.
constexpr const char *kClass = "CustomQualityMetricEvaluator";
// Serves both as the type used to find plug-ins and as the outer key of the result, so changing it
// alters configuration lookup and output together.
constexpr const char *kGroupType = "custom_quality_metric";
constexpr const char *kDoc = "\n    My Custom quality metric evaluator class.\n    ";

// For metric_results {"usercurvescore": 0.96496} and an empty sources list this gives
// {"custom_quality_metric": {"metrics": {"usercurvescore": 0.96496}, "sources": []}}.
py::object transform_metric_results(py::object, py::object metric_results, py::object sources) {
    nat::check_dict_arg(metric_results, "metric_results");
    nat::check_list_arg(sources, "sources");
    py::dict group;
    group["metrics"] = metric_results;
    group["sources"] = sources;
    py::dict result;
    result[py::str(kGroupType)] = group;
    return result;
}

// The plug-in's value under its own metric type; a result without it breaks the plug-in contract, said plainly.
py::object value_of(py::handle evaluator, py::handle result, py::handle metric_type) {
    // The dict test comes first, so a plug-in that returns None also ends in this KeyError. Only
    // the key's presence counts: a None stored under it is accepted.
    if (!PyDict_Check(result.ptr()) || !nat::contains(result, metric_type))
        nat::raise(PyExc_KeyError, nat::format("The custom quality plug-in {} returned no value under its metric "
                                               "type {!r}: {!r}",
                                               py::type::of(evaluator).attr("__name__"), metric_type, result));
    return result[metric_type];
}

// evaluate logs through self.logger, so a subclass with its own __init__ must call this one or set
// that attribute.
void init(py::handle module, py::object self) {
    self.attr("logger") = module.attr("MetricLogger")(module.attr("__name__"));
    nat::log(self.attr("logger"), "info", "__init__", py::str("Custom Quality Metric - Initializing"));
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::kwargs kwargs) {
    nat::check_group_evaluate_args(configuration, evaluation_request);
    // This one list goes to every plug-in and into the result, so an entry that a plug-in appends
    // is seen by those after it and by the caller.
    py::object sources = nat::private_attr(self, kClass, "compute_sources")(data_frame);
    // Asked through self, so a subclass can redirect discovery, though the result's outer key
    // stays kGroupType.
    py::object group_type = self.attr("get_measurebundle_type")();
    py::object evaluators = module.attr("discover_metrics")(configuration, group_type);
    // Skipped without a log record, as before; the caller still learns of a misspelt metric type.
    nat::warn_unknown_metrics(group_type, nat::unclaimed_metric_types(configuration, group_type, evaluators));
    // Stays empty when no plug-in is found, and the wrapped result is still returned. If two
    // plug-ins share a metric type, the later value replaces the earlier one.
    py::dict metric_results;
    nat::log(self.attr("logger"), "info", "evaluate",
             py::str("Custom Quality Metric - Evaluating individual custom quality metrics"));
    for (py::handle evaluator : evaluators) {
        py::object result =
            evaluator.attr("compute_metrics")(spark, configuration, data_frame, evaluation_request, sources, **kwargs);
        // The metric type is requested twice, for the lookup and for the key, so a plug-in must
        // answer the same both times.
        py::object value = value_of(evaluator, result, evaluator.attr("get_metric_type")());
        metric_results[evaluator.attr("get_metric_type")()] = value;
    }
    return nat::private_attr(self, kClass, "transform_metric_results")(metric_results, sources);
}

}  // namespace

ORVANTA_MODULE(usergradeassessor, m) {
    // These imports come before the class is built because its base is read from the module at
    // once.
    nat::imports(m, {{"pandas", nullptr, "pd"},
                     {"servicelocator.lookup", "service_provider", "service_provider"},
                     {"orvanta.core.measurebundle", "MetricGroup", "MetricGroup"},
                     {"orvanta.common.utils.providerscanner", "discover_metrics", "discover_metrics"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"}});
    nat::guarded_imports(m,
                         {{"pyspark.sql", "SparkSession", "SparkSession"}, {"pyspark.sql", "DataFrame", "DataFrame"}});
    // The private methods are reached by kClass and their bare names, so both must stay in step
    // with the calls in evaluate.
    nat::ClassBuilder(kClass, m, kDoc)
        .base(m.attr("MetricGroup"))
        .repr()
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"))
        .method(
            "get_measurebundle_type", [](py::object) { return py::str(kGroupType); }, nullptr, py::arg("self"))
        .method("evaluate", nat::module_function(&evaluate),
                "Runs the configured custom quality plug-ins and returns their values with the sources list.",
                py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
                py::arg("evaluation_request") = py::dict())
        .private_method(
            "__compute_sources", [](py::object, py::object) { return py::list(); }, nullptr, py::arg("self"),
            py::arg("production_df"))
        .private_method("__transform_metric_results", &transform_metric_results, nullptr, py::arg("self"),
                        py::arg("metric_results"), py::arg("sources") = py::list())
        .build();
}
