// The error entry that explainers and plug-ins put in place of a failed unit or run: {"error_msg": <text>}, the text
// being a fixed prefix ending in "Reason:" filled with the exception's text. Written while the error is handled:
// the traceback goes to standard error and the text to a WARNING record.
#pragma once

#include <pybind11/pybind11.h>

#include <source_location>

#include "interop/interop.hpp"

namespace orvanta_native {

namespace py = pybind11;

// `message` is a str.format template whose one placeholder takes the exception's text; `function` names the
// Python-visible operation in the log record.
py::dict error_entry(py::handle logger, py::error_already_set &error, const char *message, const char *function,
                     std::source_location where = std::source_location::current());

// Runs `body`; an error of the Exception family becomes its error entry, anything else passes.
template <typename Body>
py::object entry_on_error(py::handle logger, const char *message, const char *function, Body &&body,
                          std::source_location where = std::source_location::current()) {
    py::object result;
    except_exception(
        [&] { result = body(); },
        [&](py::error_already_set &error) { result = error_entry(logger, error, message, function, where); });
    return result;
}

}  // namespace orvanta_native
