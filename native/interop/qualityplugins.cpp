#include "interop/qualityplugins.hpp"

#include "interop/imports.hpp"
#include "interop/plugins.hpp"

namespace orvanta_native::qualityplugins {

void sample_imports(py::module_ &m) {
    imports(m, {{"pandas", nullptr, "pd"},
                {"servicelocator.lookup", "service_provider", "service_provider"},
                {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                {"orvanta.core.metric", "Metric", "Metric"},
                {"orvanta.metrics.custom_quality_metric.impl.custom_quality_metrics", "CustomQualityMetric",
                 "CustomQualityMetric"}});
    guarded_imports(m, {{"pyspark.sql", "SparkSession", "SparkSession"}, {"pyspark.sql", "DataFrame", "DataFrame"}});
}

void sample_class(py::module_ &m, const char *name, const char *metric_type, EvaluateBody body) {
    PluginClass plugin(m, name, m.attr("CustomQualityMetric"));
    plugin.builder()
        .attr("TYPE", py::str(metric_type))
        .method(
            "get_metric_type", [](py::object self) { return check_result(self.attr("TYPE"), &PyUnicode_Type); },
            nullptr, py::arg("self"));
    plugin.evaluate(body, nullptr, true);
}

py::dict sample_result(py::handle module, py::handle self, const char *message, double value) {
    py::object logger = module.attr("MetricLogger")(module.attr("__name__"));
    log(logger, "info", "evaluate", py::str(message));
    return keyed_result(self, py::float_(value));
}

}  // namespace orvanta_native::qualityplugins
