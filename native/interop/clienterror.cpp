/*
 * Builds an exception class whose constructor stores a message and a reason, then passes a debug
 * text to a writer kept as an attribute of the module. build_client_error puts the writer there,
 * and init_client_error looks it up by name at each construction, so the attribute must exist
 * before the constructor step runs. The text of __str__ is put together on demand from the stored
 * fields.
 */
#include "interop/clienterror.hpp"

namespace orvanta_native {

namespace {

py::object add(py::handle left, py::handle right) {
    PyObject *result = PyNumber_Add(left.ptr(), right.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

constexpr const char *kDebugWriterAttr = "__client_error_debug__";

}  // namespace

py::object text_with_reason(py::handle message, py::handle reason) {
    return add(add(py::str(message), py::str("\nReason: ")), py::str(reason));
}

void init_client_error(py::handle module, py::object self, py::object error_msg, py::object reason) {
    // Both fields are set before the writer is called, so it can already read them from self.
    self.attr("error_msg") = error_msg;
    self.attr("reason") = reason;
    py::object text = exception_being_handled() ? text_with_reason(error_msg, reason) : py::object(py::str(error_msg));
    module.attr(kDebugWriterAttr)(self, text);
}

py::object build_client_error(py::handle module, DebugWriter write_debug) {
    // Kept on the module, so that subclasses built later in the same module reach it without a C++ static.
    module.attr(kDebugWriterAttr) = py::cpp_function(with_module(module, write_debug));
    return ClassBuilder("ClientError", module)
        .base(PyExc_Exception)
        .method("__init__", module_function(&init_client_error), nullptr, py::arg("self"), py::arg("error_msg"),
                py::arg("reason") = py::none())
        .method(
            "__str__",
            [](py::object self) -> py::object {
                py::object reason = self.attr("reason");
                if (reason.is_none()) return py::str(self.attr("error_msg"));
                return text_with_reason(self.attr("error_msg"), reason);
            },
            nullptr, py::arg("self"))
        .build();
}

}  // namespace orvanta_native
