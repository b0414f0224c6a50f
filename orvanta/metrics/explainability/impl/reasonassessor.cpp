// ExplainabilityMetricsEvaluator: the explainability metric group; runs the configured explainability plug-ins one
// after another and collects one entry per metric type.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// The keys of the "configuration" body that the explainers read (docs/explainability-group.md).
const std::vector<std::string> kBodyKeys = {"input_data_type",      "problem_type",       "features",
                                            "categorical_features", "numeric_features",   "features_schema",
                                            "prediction_column",    "probability_column", "label_column",
                                            "meta_fields",          "class_labels",       "record_id_column",
                                            "training_statistics",  "explainability"};

// A misspelt key leaves its setting out without a word: "prediction_col" lets LIME report the position of the largest
// probability as the decision, "training_stats" says only that statistics are required. The body is every group's,
// so only a key spelt nearly as one of these is named (one that resembles none may be another group's setting).
void warn_misspelt_settings(py::handle configuration) {
    if (!PyDict_Check(configuration.ptr())) return;  // discovery has read it; anything else failed there
    nat::warn_near_keys(configuration.attr("get")("configuration"), kBodyKeys, "configuration", 0.8);
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::kwargs kwargs) {
    py::object logger = module.attr("logger");
    py::object start_time = module.attr("DateTimeUtil").attr("current_milli_time")();
    py::object group_type = self.attr("get_measurebundle_type")();
    py::object plugins = module.attr("discover_metrics")(configuration, group_type);
    nat::warn_unclaimed(logger, group_type, nat::unclaimed_metric_types(configuration, group_type, plugins));
    warn_misspelt_settings(configuration);
    py::dict results;
    py::kwargs timing;
    timing["start_time"] = start_time;
    nat::log(logger, "info", "evaluate", py::str("Evaluating explainability metrics.."), timing);
    for (py::handle plugin : plugins) {
        py::object metric_type = plugin.attr("get_metric_type")();
        nat::log(logger, "info", "evaluate", nat::format("Evaluating Explainer: '{}'...", metric_type));
        // `**kwargs` hands every plug-in its own copy of the keyword arguments.
        py::object result =
            plugin.attr("compute_metrics")(spark, configuration, data_frame, evaluation_request, **kwargs);
        results[metric_type] = result[metric_type];
    }
    return results;
}

}  // namespace

ORVANTA_MODULE(reasonassessor, m) {
    nat::imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.common.utils.clockhelpers", "DateTimeUtil", "DateTimeUtil"},
                     {"orvanta.common.utils.constants", "MetricGroupType", "MetricGroupType"},
                     {"orvanta.core.measurebundle", "MetricGroup", "MetricGroup"},
                     {"orvanta.common.utils.providerscanner", "discover_metrics", "discover_metrics"},
                     {"servicelocator.lookup", "service_provider", "service_provider"}});
    nat::guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::ClassBuilder builder("ExplainabilityMetricsEvaluator", m,
                              "The explainability metric group: runs the configured explainability plug-ins.");
    builder.base(m.attr("MetricGroup"));
    nat::enum_value_method(builder, m, "get_measurebundle_type", {"MetricGroupType", "EXPLAINABILITY"});
    builder.method("evaluate", nat::module_function(&evaluate),
                   "Runs the configured explainability plug-ins and returns their entries by metric type.",
                   py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
                   py::arg("evaluation_request") = py::dict());
    nat::register_class(m, builder.build(), m.attr("MetricGroup"));
}
