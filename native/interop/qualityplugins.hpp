// What the custom quality sample plug-ins share: the class on the family base `CustomQualityMetric` with its
// metric type in the class attribute TYPE, and the evaluation that logs one message and returns a fixed value.
#pragma once

#include <pybind11/pybind11.h>

#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace orvanta_native::qualityplugins {

namespace py = pybind11;

// Binds what a sample module loads: pandas, the logger, the metric contract, service_provider and
// CustomQualityMetric, and (when Spark is installed) SparkSession and DataFrame.
void sample_imports(py::module_ &m);

// The sample class `name` on CustomQualityMetric with TYPE = `metric_type` and get_metric_type (the instance's
// TYPE, a text or None); `evaluate` is the module's own function, which calls sample_result. Registered under
// Metric; the module binds the class name to what the registration returns.
void sample_class(py::module_ &m, const char *name, const char *metric_type, EvaluateBody body);

// Logs `message` through a new MetricLogger named after the module and returns {get_metric_type(): value}.
py::dict sample_result(py::handle module, py::handle self, const char *message, double value);

}  // namespace orvanta_native::qualityplugins
