// Reads the fairness part of a run configuration, checking each element's presence, type and non-emptiness before
// handing it on, so that a plug-in fails on a bad configuration with a message that names the element.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// validate_elem with its default flags: a failure is a ValueError naming the element.
void check(py::handle module, py::handle element, const char *name, const char *class_name) {
    // The expected class is given by the name of a Python builtin, such as "dict", "list" or
    // "str", and looked up on each call, so a class that is not a builtin cannot be named here.
    module.attr("validate_elem")(element, name, nat::builtin(class_name));
}

// Goes down one level at a time and checks each level before reading from it. For
// measurebundle_type "fairness", the entries "problem_type", "label_column" and "fairness" of the
// inner "configuration" dict come back in that order.
py::tuple parse_configuration(py::handle module, py::object configuration, py::object measurebundle_type) {
    check(module, configuration, "configuration", "dict");
    py::object body = configuration.attr("get")("configuration");
    check(module, body, "configuration body", "dict");
    // A missing key gives None here rather than a KeyError, so the checks below see it and can
    // report it under the element's name.
    py::object get = body.attr("get");
    py::object problem_type = get("problem_type");
    py::object label_column = get("label_column");
    py::object measurebundle_body = get(measurebundle_type);
    check(module, problem_type, "problem_type", "str");
    check(module, label_column, "label_column", "str");
    check(module, measurebundle_body, "measurebundle body", "dict");
    return py::make_tuple(problem_type, label_column, measurebundle_body);
}

// The length of the result depends on the flags: two entries with both off, three with the
// defaults, four with both on. With only the unfavourable list enabled, that list stands at index
// 2, where the favourable one stands otherwise, so callers must unpack according to the flags they
// passed.
py::tuple parse_fairness(py::handle module, py::object fairness_body, py::object favourable_label_enabled,
                         py::object unfavourable_label_enabled) {
    check(module, fairness_body, "fairness body", "dict");
    orvanta_native::fairplugins::warn_unknown_body_keys(fairness_body);
    py::object get = fairness_body.attr("get");
    py::object metrics_configuration = get("metrics_configuration");
    py::object protected_attributes = get("protected_attributes");
    py::object favourable = get("favourable_label");
    py::object unfavourable = get("unfavourable_label");
    check(module, metrics_configuration, "metrics_configuration", "dict");
    check(module, protected_attributes, "protected_attributes", "list");
    py::list result;
    result.append(metrics_configuration);
    result.append(protected_attributes);
    // The flag is converted by Python truthiness, so any object will do. When it is off, the label
    // list is neither checked nor returned, even if the body holds one.
    if (py::bool_(favourable_label_enabled)) {
        check(module, favourable, "favourable_label", "list");
        result.append(favourable);
    }
    if (py::bool_(unfavourable_label_enabled)) {
        check(module, unfavourable, "unfavourable_label", "list");
        result.append(unfavourable);
    }
    return py::tuple(result);
}

// Only the container is checked, not the entry found in it: a metric type that is not configured
// gives None, which the caller has to handle.
py::object parse_metrics_configuration(py::handle module, py::object metrics_configuration, py::object metric_type) {
    check(module, metrics_configuration, "metrics_configuration", "dict");
    return metrics_configuration.attr("get")(metric_type);
}

}  // namespace

ORVANTA_MODULE(settingsreader, m) {
    nat::imports(m, {{"orvanta.common.utils.inputchecks", "validate_elem", "validate_elem"}});

    m.def("parse_configuration", nat::with_module(m, &parse_configuration),
          "Returns (problem type, label column, metric-group body) of a checked run configuration.",
          py::arg("configuration"), py::arg("measurebundle_type"));
    // By default a fairness body must have a favourable label list, while an unfavourable one is
    // required only when asked for.
    m.def("parse_fairness", nat::with_module(m, &parse_fairness),
          "Returns the metrics configuration, the protected attributes and the enabled label lists of a checked "
          "fairness body.",
          py::arg("fairness_body"), py::arg("favourable_label_enabled") = true,
          py::arg("unfavourable_label_enabled") = false);
    m.def("parse_metrics_configuration", nat::with_module(m, &parse_metrics_configuration),
          "Returns the entry of a checked metrics configuration for the metric type, or None.",
          py::arg("metrics_configuration"), py::arg("metric_type"));
}
