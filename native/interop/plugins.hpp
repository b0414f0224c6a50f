// The skeleton that every metric plug-in module shares, whatever its family (fairness, explainability, drift,
// custom quality): the plug-in class with its two type getters and `evaluate`, registration with the service
// locator, the one-entry result, the argument checks of `evaluate`, the outer guard that logs and re-raises, and
// the guard that contains one computation's failure.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace orvanta_native {

namespace py = pybind11;

// A member of an enumeration that the plug-in module binds (its import table does): `<enumeration>.<member>`,
// both names as bound on the module. Static texts (literals): the getters keep them.
struct EnumMember {
    const char *enumeration;  // e.g. "MetricGroupType"
    const char *member;       // e.g. "FAIRNESS"
};

// Adds `name(self)` returning the member's value, read through the module's bound enumeration when called (so a
// test that replaces the enumeration on the module sees its own value); `doc` is its docstring.
ClassBuilder &enum_value_method(ClassBuilder &builder, py::handle module, const char *name, EnumMember value,
                                const char *doc = nullptr);

// The body of a plug-in's evaluate, called once the argument types have passed.
using EvaluateBody = py::object (*)(py::handle module, py::object self, py::object spark, py::object configuration,
                                    py::object data_frame, py::object evaluation_request, py::object sources);

// The same body with the caller's keyword arguments (scoring callbacks, background data, run switches).
using EvaluateKwargsBody = py::object (*)(py::handle module, py::object self, py::object spark,
                                          py::object configuration, py::object data_frame,
                                          py::object evaluation_request, py::object sources, py::kwargs kwargs);

// The class of a metric plug-in on the module's `Metric`, with no constructor and no fields, for any family: it
// starts with get_measurebundle_type (the value of `group`) and get_metric_type (the value of `metric`); the
// plug-in adds its own methods through `builder()` and ends with `evaluate`. The module binds `Metric`,
// `service_provider` and both enumerations before (its import table does).
//
//     nat::PluginClass plugin(m, "DriftEvaluator", {"MetricGroupType", "DRIFT"}, {"DriftMetricType", "DRIFT"});
//     plugin.builder().method(...);
//     plugin.evaluate(&evaluate, "What it measures.");
class PluginClass {
public:
    PluginClass(py::module_ &m, const char *name, EnumMember group, EnumMember metric);
    // A plug-in class on a family base class (a subclass of `Metric` that answers the group type itself), without
    // the two getters: the plug-in adds what its base does not answer through `builder()`.
    PluginClass(py::module_ &m, const char *name, py::handle family_base);

    ClassBuilder &builder() { return builder_; }

    // Adds evaluate(self, spark, configuration, data_frame, evaluation_request={}, sources=[], **kwargs) (with
    // `data_frame_default_none`, data_frame=None), which checks the argument types before `body` runs and ignores
    // the keyword arguments; then builds the class and registers it with service_provider(Metric).
    py::object evaluate(EvaluateBody body, const char *doc, bool data_frame_default_none = false);
    // The same for a body that reads the keyword arguments.
    py::object evaluate(EvaluateKwargsBody body, const char *doc, bool data_frame_default_none = false);

private:
    using EvaluateKwargsSignature = py::object(py::handle, py::object, py::object, py::object, py::object, py::object,
                                               py::object, py::kwargs);
    py::object add_evaluate(std::function<EvaluateKwargsSignature> body, const char *doc, bool data_frame_default_none);

    py::module_ module_;
    ClassBuilder builder_;
};

// Applies service_provider(contract) to the class and binds what it returns under the class's name. The module
// must have bound `service_provider` (its import table does so).
py::object register_class(py::module_ &m, py::object cls, py::handle contract);

// {self.get_metric_type(): value}, the one-entry result of a plug-in.
py::dict keyed_result(py::handle self, py::handle value);

// The argument checks of a metric group's evaluate (the MetricGroup contract): `configuration` and
// `evaluation_request` exactly dict or None.
void check_group_evaluate_args(py::handle configuration, py::handle evaluation_request);

// Those of a metric's evaluate (the Metric contract): the group's, and `sources` exactly list or None.
void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources);

// The outer guard of an evaluation: any error of the Exception family is logged at ERROR with its text while it is
// handled (so the record carries its trace); ValueError, and AttributeError when `attribute_errors_pass`, propagate
// unchanged, anything else is replaced by a plain Exception with the same text.
[[noreturn]] void reraise_guarded(py::handle logger, py::error_already_set &error, bool attribute_errors_pass,
                                  std::source_location where = std::source_location::current());

// The error record names the plug-in's call of `guarded` as its source.
template <typename Body>
py::object guarded(py::handle logger, bool attribute_errors_pass, Body &&body,
                   std::source_location where = std::source_location::current()) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        reraise_guarded(logger, error, attribute_errors_pass, where);
    }
}

// The keys of a group's "metrics_configuration" (under `configuration["configuration"][group_type]`, which discovery
// has read already) that no plug-in of `plugins` (the group's discovered plug-ins) answers as its metric type: a
// misspelt or unknown metric name, which discovery passes over without a word. In the configuration's order.
py::list unclaimed_metric_types(py::handle configuration, py::handle group_type, py::handle plugins);

// One WARNING record through the group's logger naming `keys` when there are any, so that a configured metric that
// never ran does not pass for an evaluation that succeeded, and the UserWarnings of warn_unknown_metrics, which
// reach a caller who does not read the log. The record names the group's call as its source.
void warn_unclaimed(py::handle logger, py::handle group_type, py::handle keys,
                    std::source_location where = std::source_location::current());

// The names a run configuration may use, from the registry (so a plug-in registered by the host counts): the metric
// types of the registered metric plug-ins of `group_type`, and the group types of every registered group and metric
// plug-in (a group that discovery does not run, such as custom quality, still has its metrics registered).
std::vector<std::string> registered_metric_types(py::handle group_type);
std::vector<std::string> registered_group_types();

// One UserWarning for each of `keys` (metric types under the group's "metrics_configuration" that no plug-in
// answers), naming the registered metric type it most likely meant: "configuration.<group>.metrics_configuration:
// unknown metric 'limee' is ignored; did you mean 'lime'?". warn_unclaimed calls it as well.
void warn_unknown_metrics(py::handle group_type, py::handle keys);

// Logs a contained failure at ERROR while `error` is handled: `message` filled with `subject` (when given) and the
// error's text.
void log_contained(py::handle logger, py::error_already_set &error, const char *message, py::handle subject,
                   std::source_location where);

// One computation whose failure must not end the evaluation: `body`'s result, or nothing when it raised an error of
// the Exception family, which is then logged at ERROR (see log_contained) for the caller to record its failure
// marker. Errors outside that family pass.
template <typename Body>
std::optional<py::object> contained(py::handle logger, const char *message, py::handle subject, Body &&body,
                                    std::source_location where = std::source_location::current()) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        log_contained(logger, error, message, subject, where);
        return std::nullopt;
    }
}

}  // namespace orvanta_native
