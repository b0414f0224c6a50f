// What the fairness metric plug-ins share: load-time imports (required and guarded), the plug-in class with its
// type getters, evaluate signature and registration, the evaluate argument checks, the guard that logs and
// re-raises configuration errors, the guard that contains one computation's failure, and JSON-ready result values.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "interop/interop.hpp"

namespace orvanta_native::fairplugins {

namespace py = pybind11;

struct ModuleName {
    const char *module;  // dotted module path
    const char *attr;    // attribute of that module, or nullptr for the module itself
    const char *as;      // name bound on the plug-in module
};
using OptionalName = ModuleName;

// Binds the names in order; an import that fails fails the loading of the module.
void imports(py::module_ &m, std::initializer_list<ModuleName> names);

// What every plug-in module binds of the contracts around it: MetricLogger, MetricGroupType, FairnessMetricType,
// Metric and service_provider.
void contract_imports(py::module_ &m);

// What the plug-ins that read the fairness body through the configuration readers bind: parse_configuration,
// parse_fairness, validate_elem and the column preparation module as `processor`.
void settings_imports(py::module_ &m);

// Binds the names in order inside one guard: the first ImportError ends the block silently, leaving that name and
// every later one unbound, so the plug-in still loads and registers.
void guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names);

// A name bound by guarded_imports; NameError "name '<name>' is not defined" when the guard left it unbound.
py::object bound(py::handle module, const char *name);

// `configuration` and `evaluation_request` exactly dict or None, `sources` exactly list or None.
void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources);

// `template.format(args...)`, the interpreter's text forms filling the placeholders in order.
template <typename... Args>
py::str format(const char *text, Args &&...args) {
    return py::str(text).attr("format")(std::forward<Args>(args)...);
}

// The interpreter's text form of a value.
std::string printed(py::handle value);

// Plain interpreter values for JSON: NumPy scalars become int/float/bool, tuples and NumPy arrays become lists,
// recursively through lists and dictionary values (dictionary keys only lose their NumPy scalar types, so that
// they stay hashable). NaN stays a float NaN.
py::object plain(py::handle value);

// Applies service_provider(contract) to the class and binds what it returns under the class's name.
py::object register_class(py::module_ &m, py::object cls, py::handle contract);

// Adds get_measurebundle_type to a fairness class: the value of MetricGroupType.FAIRNESS, read through the
// module's bound enumeration when called.
ClassBuilder &fairness_group_type(ClassBuilder &builder, py::handle module);

// The body of a plug-in's evaluate, called once the argument types have passed.
using EvaluateBody = py::object (*)(py::handle module, py::object self, py::object spark, py::object configuration,
                                    py::object data_frame, py::object evaluation_request, py::object sources);

// The class of a fairness metric plug-in on the module's `Metric`, with no constructor and no fields. It starts
// with get_measurebundle_type (the value of MetricGroupType.FAIRNESS) and get_metric_type (the value of the given
// FairnessMetricType member), both read through the module's bound enumerations when called; the plug-in adds its
// own methods through `builder()` and ends with `evaluate`.
class PluginClass {
public:
    PluginClass(py::module_ &m, const char *name, const char *metric_member);

    ClassBuilder &builder() { return builder_; }

    // Adds evaluate(self, spark, configuration, data_frame, evaluation_request={}, sources=[], **kwargs) (with
    // `data_frame_default_none`, data_frame=None), which checks the argument types before `body` runs and ignores
    // the keyword arguments; then builds the class and registers it with service_provider(Metric).
    py::object evaluate(EvaluateBody body, const char *doc, bool data_frame_default_none = false);

private:
    py::module_ module_;
    ClassBuilder builder_;
};

// The "features" of the plug-in's own entry in `metrics_to_evaluate`, unchecked, or an empty list when there are
// no metrics or the entry has no "features". A missing entry is a KeyError with `entry_required`; otherwise it
// reads as None, whose `in` test then fails as a TypeError.
py::object features_parameter(py::object self, py::object metrics_to_evaluate, bool entry_required);

// What the label-based plug-ins read first, in this order: the frame made sure of as Spark
// (processor.dataframe_transformation), the label column and fairness body (parse_configuration with the
// plug-in's group type), the metrics configuration and favourable labels (parse_fairness without the unfavourable
// labels). Uses the module's bound `processor`, `parse_configuration` and `parse_fairness`; errors pass.
struct LabelSettings {
    py::object frame, label, body, metrics_configuration, favourable;
};
LabelSettings read_label_settings(py::handle module, py::handle self, py::handle spark, py::handle configuration,
                                  py::handle data_frame);

// {self.get_metric_type(): value}, the one-entry result of a plug-in.
py::dict keyed_result(py::handle self, py::handle value);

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

// True for a Python int or float that is no bool and is finite.
bool finite_number(py::handle value);

}  // namespace orvanta_native::fairplugins
