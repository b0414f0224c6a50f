// The skeleton that every metric plug-in module shares, whatever its family: registration with the service
// locator, the one-entry result, the argument checks of `evaluate`, the outer guard that logs and re-raises, and
// the guard that contains one computation's failure.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <source_location>

namespace orvanta_native {

namespace py = pybind11;

// Applies service_provider(contract) to the class and binds what it returns under the class's name. The module
// must have bound `service_provider` (its import table does so).
py::object register_class(py::module_ &m, py::object cls, py::handle contract);

// {self.get_metric_type(): value}, the one-entry result of a plug-in.
py::dict keyed_result(py::handle self, py::handle value);

// `configuration` and `evaluation_request` exactly dict or None, `sources` exactly list or None.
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
