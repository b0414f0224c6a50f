#include "interop/errorentry.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

py::object error_entry(py::handle logger, py::error_already_set &error, const char *message, const py::tuple &leading,
                       const char *function, FailureRecord record, const EntryBuilder &build,
                       std::source_location where) {
    HandlingError handling(error);
    if (record.print_traceback) {
        // Late import: an interop helper with no module of its own; reached only when a unit or run fails.
        py::module_::import("traceback").attr("print_exc")();
    }
    py::str text;
    if (message == nullptr) {
        text = py::str(error.value());
    } else {
        py::list values(leading);
        values.append(error.value());
        text = py::str(message).attr("format")(*values);
    }
    log(logger, record.level, function, text, py::kwargs(), where);
    return build(text);
}

namespace {

py::object message_entry(const py::str &text) {
    py::dict entry;
    entry["error_msg"] = text;
    return entry;
}

}  // namespace

py::dict error_entry(py::handle logger, py::error_already_set &error, const char *message, const char *function,
                     std::source_location where) {
    return error_entry(logger, error, message, py::tuple(), function, where);
}

py::dict error_entry(py::handle logger, py::error_already_set &error, const char *message, const py::tuple &leading,
                     const char *function, std::source_location where) {
    return error_entry(logger, error, message, leading, function, kWarningWithTraceback, message_entry, where);
}

}  // namespace orvanta_native
