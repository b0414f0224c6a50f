/*
 * Defines metric plug-in classes for Python and supports their evaluate calls at run time. A
 * PluginClass gathers methods in its builder; both evaluate overloads meet in add_evaluate, which
 * puts the argument checks in front of the body, builds the class and registers it, so other
 * methods have to be added before that call. During an evaluation, a failure is either logged and
 * raised again by reraise_guarded or only logged by log_contained. Configured metric names that no
 * plug-in answers go from unclaimed_metric_types to warn_unclaimed, which compares them with the
 * registry, read afresh on each call.
 */
#include "interop/plugins.hpp"

#include <string_view>

#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

// Whatever the service_provider decorator returns, not the class passed in, is what the module
// exposes and the caller receives.
py::object register_class(py::module_ &m, py::object cls, py::handle contract) {
    py::object registered = m.attr("service_provider")(contract)(cls);
    m.attr(cls.attr("__name__")) = registered;
    return registered;
}

ClassBuilder &enum_value_method(ClassBuilder &builder, py::handle module, const char *name, EnumMember value,
                                const char *doc) {
    return builder.method(
        name, [module, value](py::object) { return module.attr(value.enumeration).attr(value.member).attr("value"); },
        doc, py::arg("self"));
}

PluginClass::PluginClass(py::module_ &m, const char *name, EnumMember group, EnumMember metric)
    : module_(m), builder_(name, m) {
    builder_.base(module_.attr("Metric"));
    enum_value_method(builder_, module_, "get_measurebundle_type", group);
    enum_value_method(builder_, module_, "get_metric_type", metric);
}

PluginClass::PluginClass(py::module_ &m, const char *name, py::handle family_base) : module_(m), builder_(name, m) {
    builder_.base(family_base);
}

py::object PluginClass::evaluate(EvaluateBody body, const char *doc, bool data_frame_default_none) {
    // The trailing unnamed kwargs parameter is dropped here, which lets a body without keyword
    // arguments share the wrapper of add_evaluate.
    return add_evaluate(
        [body](py::handle module, py::object self, py::object spark, py::object configuration, py::object data_frame,
               py::object evaluation_request, py::object sources, py::kwargs) {
            return body(module, self, spark, configuration, data_frame, evaluation_request, sources);
        },
        doc, data_frame_default_none);
}

py::object PluginClass::evaluate(EvaluateKwargsBody body, const char *doc, bool data_frame_default_none) {
    return add_evaluate(body, doc, data_frame_default_none);
}

py::object PluginClass::add_evaluate(std::function<EvaluateKwargsSignature> body, const char *doc,
                                     bool data_frame_default_none) {
    // The wrapper captures a copy of the module handle rather than `this`, because the Python
    // method outlives the PluginClass object that defined it. The handle owns no reference to the
    // module.
    py::handle module = module_;
    auto run = [module, body](py::object self, py::object spark, py::object configuration, py::object data_frame,
                              py::object evaluation_request, py::object sources, py::kwargs kwargs) {
        // Runs before the body, so a wrongly typed argument raises outside whatever guard the body
        // sets up and is not logged by it.
        check_evaluate_args(configuration, evaluation_request, sources);
        return body(module, self, spark, configuration, data_frame, evaluation_request, sources, kwargs);
    };
    // The two branches differ only in whether data_frame has a default. The default dict and list
    // are created once, here, not once per call, so a body must not modify them.
    if (data_frame_default_none)
        builder_.method("evaluate", run, doc, py::arg("self"), py::arg("spark"), py::arg("configuration"),
                        py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
                        py::arg("sources") = py::list());
    else
        builder_.method("evaluate", run, doc, py::arg("self"), py::arg("spark"), py::arg("configuration"),
                        py::arg("data_frame"), py::arg("evaluation_request") = py::dict(),
                        py::arg("sources") = py::list());
    return register_class(module_, builder_.build(), module_.attr("Metric"));
}

py::dict keyed_result(py::handle self, py::handle value) {
    py::dict out;
    out[self.attr("get_metric_type")()] = value;
    return out;
}

void check_group_evaluate_args(py::handle configuration, py::handle evaluation_request) {
    check_dict_arg(configuration, "configuration");
    check_dict_arg(evaluation_request, "evaluation_request");
}

void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources) {
    check_group_evaluate_args(configuration, evaluation_request);
    check_list_arg(sources, "sources");
}

void reraise_guarded(py::handle logger, py::error_already_set &error, bool attribute_errors_pass,
                     std::source_location where) {
    // KeyboardInterrupt and SystemExit are not in the Exception family, so they leave here without
    // a log record.
    if (!error.matches(PyExc_Exception)) throw error;
    HandlingError handling(error);
    py::str text(error.value());
    log(logger, "error", "evaluate", text, py::kwargs(), where);
    // Matching includes subclasses: a UnicodeDecodeError passes as a ValueError, while a KeyError
    // for 'limit' becomes a plain Exception whose text is 'limit' with its quotes.
    if (error.matches(PyExc_ValueError) || (attribute_errors_pass && error.matches(PyExc_AttributeError))) throw error;
    raise(PyExc_Exception, text);
}

// With configured keys lime and limee and a single plug-in answering lime, the result is [limee].
// A missing level in the configuration raises a KeyError instead of giving an empty list.
py::list unclaimed_metric_types(py::handle configuration, py::handle group_type, py::handle plugins) {
    py::list taken;
    for (py::handle plugin : plugins) taken.append(plugin.attr("get_metric_type")());
    py::object metrics = configuration[py::str("configuration")][group_type][py::str("metrics_configuration")];
    py::list unclaimed;
    for (py::handle key : metrics.attr("keys")())
        if (!contains(taken, key)) unclaimed.append(key);
    return unclaimed;
}

namespace {

// The registered plug-ins under `contract` ("Metric" or "MetricGroup").
py::object registered(const char *contract) {
    // Late import: only a configuration that names something unknown asks, and the plug-in modules that link this
    // file load before the registry is complete.
    py::object lookup = py::module_::import("servicelocator.lookup").attr("global_lookup");
    // The string_view compares the characters; comparing two const char pointers would compare
    // addresses. Any contract other than "Metric" is looked up in the group module.
    const char *module = std::string_view(contract) == "Metric" ? "orvanta.core.metric" : "orvanta.core.measurebundle";
    // Late import: as above.
    return lookup.attr("lookup_all")(py::module_::import(module).attr(contract));
}

}  // namespace

std::vector<std::string> registered_metric_types(py::handle group_type) {
    py::list types;
    for (py::handle plugin : registered("Metric"))
        if (plugin.attr("get_measurebundle_type")().equal(group_type)) types.append(plugin.attr("get_metric_type")());
    return names_of(types);
}

// A type is appended once per group and once per metric plug-in, so the list handed to names_of
// can hold duplicates.
std::vector<std::string> registered_group_types() {
    py::list types;
    for (py::handle group : registered("MetricGroup")) types.append(group.attr("get_measurebundle_type")());
    for (py::handle plugin : registered("Metric")) types.append(plugin.attr("get_measurebundle_type")());
    return names_of(types);
}

void warn_unknown_metrics(py::handle group_type, py::handle keys) {
    // Returning early also spares the registry lookup and its imports when nothing is unknown.
    if (py::len(keys) == 0) return;
    std::vector<std::string> known = registered_metric_types(group_type);
    // For the group type fairness this gives configuration.fairness.metrics_configuration. The
    // string stays alive through the loop, which passes its c_str.
    std::string block = format("configuration.{}.metrics_configuration", group_type).cast<std::string>();
    for (py::handle key : keys) warn_unknown_name(key, known, "metric", block.c_str());
}

void warn_unclaimed(py::handle logger, py::handle group_type, py::handle keys, std::source_location where) {
    if (py::len(keys) == 0) return;
    log(logger, "warning", "evaluate",
        format("No {} metric is registered under the metrics_configuration keys {}: they were not evaluated. Check "
               "the metric names.",
               group_type, keys),
        py::kwargs(), where);
    // Comes after the log call, so the record is already written if a Python warning filter turns
    // the UserWarning into an exception.
    warn_unknown_metrics(group_type, keys);
}

void log_contained(py::handle logger, py::error_already_set &error, const char *message, py::handle subject,
                   std::source_location where) {
    HandlingError handling(error);
    py::str text(error.value());
    // The message needs two placeholders with a subject, in the order subject then error text, and
    // one without. Only a null handle counts as no subject; Python's None is a non-null handle and
    // would be filled in as None.
    py::str filled = subject ? format(message, subject, text) : format(message, text);
    log(logger, "error", "evaluate", filled, py::kwargs(), where);
}

}  // namespace orvanta_native
