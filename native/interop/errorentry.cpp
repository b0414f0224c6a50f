#include "interop/errorentry.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

py::dict error_entry(py::handle logger, py::error_already_set &error, const char *message, const char *function,
                     std::source_location where) {
    HandlingError handling(error);
    py::module_::import("traceback").attr("print_exc")();
    py::str text = format(message, error.value());
    log(logger, "warning", function, text, py::kwargs(), where);
    py::dict entry;
    entry["error_msg"] = text;
    return entry;
}

}  // namespace orvanta_native
