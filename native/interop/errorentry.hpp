// The error entry that explainers and plug-ins put in place of a failed unit, row or run. It is written while the
// error is handled: the failure's text goes to one log record (with the traceback on standard error first, for the
// {"error_msg": ...} entries), and the entry is built from that text. Every error entry of the system is made here.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <source_location>

#include "interop/interop.hpp"

namespace orvanta_native {

namespace py = pybind11;

// How the failure is written down: the level of its one record, and whether the traceback goes to standard error
// (traceback.print_exc()) before it.
struct FailureRecord {
    const char *level;
    bool print_traceback;
};
// What the {"error_msg": ...} entries write: the traceback, then a WARNING record.
inline constexpr FailureRecord kWarningWithTraceback{"warning", true};

// The entry as the caller builds it from the failure's text, while the error is still handled.
using EntryBuilder = std::function<py::object(const py::str &text)>;

// The general form. The failure's text is `message` (a str.format template) filled with `leading` and then the
// exception's text in its last placeholder, or the exception's text alone (str(error)) when `message` is null.
// Writes it through `logger` as `record` says, naming `function` (a Python-visible name) and the C++ call site, and
// returns `build(text)`.
py::object error_entry(py::handle logger, py::error_already_set &error, const char *message, const py::tuple &leading,
                       const char *function, FailureRecord record, const EntryBuilder &build,
                       std::source_location where = std::source_location::current());

// {"error_msg": <text>}, the text being `message` with the exception's text in its one placeholder ("Unable to run
// ... explainer.Reason:{}"); traceback and a WARNING record.
py::dict error_entry(py::handle logger, py::error_already_set &error, const char *message, const char *function,
                     std::source_location where = std::source_location::current());

// The same with values before the exception's text: "Unable to get prototype for index:{}.Reason:{}" with
// leading = (index,).
py::dict error_entry(py::handle logger, py::error_already_set &error, const char *message, const py::tuple &leading,
                     const char *function, std::source_location where = std::source_location::current());

// Runs `body`; an error of the Exception family becomes its {"error_msg": ...} entry, anything else passes.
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
