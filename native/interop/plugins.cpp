#include "interop/plugins.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

py::object register_class(py::module_ &m, py::object cls, py::handle contract) {
    py::object registered = m.attr("service_provider")(contract)(cls);
    m.attr(cls.attr("__name__")) = registered;
    return registered;
}

py::dict keyed_result(py::handle self, py::handle value) {
    py::dict out;
    out[self.attr("get_metric_type")()] = value;
    return out;
}

void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources) {
    check_dict_arg(configuration, "configuration");
    check_dict_arg(evaluation_request, "evaluation_request");
    check_list_arg(sources, "sources");
}

void reraise_guarded(py::handle logger, py::error_already_set &error, bool attribute_errors_pass,
                     std::source_location where) {
    if (!error.matches(PyExc_Exception)) throw error;
    HandlingError handling(error);
    py::str text(error.value());
    log(logger, "error", "evaluate", text, py::kwargs(), where);
    if (error.matches(PyExc_ValueError) || (attribute_errors_pass && error.matches(PyExc_AttributeError))) throw error;
    raise(PyExc_Exception, text);
}

void log_contained(py::handle logger, py::error_already_set &error, const char *message, py::handle subject,
                   std::source_location where) {
    HandlingError handling(error);
    py::str text(error.value());
    py::str filled = subject ? format(message, subject, text) : format(message, text);
    log(logger, "error", "evaluate", filled, py::kwargs(), where);
}

}  // namespace orvanta_native
