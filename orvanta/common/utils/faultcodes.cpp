// Client error types: the errors that tell the caller its input is wrong.
#include "orvanta_native/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kLoggerName = "orvanta.common.utils.faultcodes";

py::str with_reason(py::handle message, py::handle reason) {
    return py::str(py::str(message).cast<std::string>() + "\nReason: " + py::str(reason).cast<std::string>());
}

void init_client_error(py::handle module, py::object self, py::object error_msg, py::object reason) {
    self.attr("error_msg") = error_msg;
    self.attr("reason") = reason;
    py::object logger = module.attr("MetricLogger")(kLoggerName);
    self.attr("logger") = logger;
    // The reason only goes into the debug record while another exception is being handled.
    py::object text = nat::exception_being_handled() ? py::object(with_reason(error_msg, reason))
                                                     : py::object(py::str(error_msg));
    nat::log(logger, "debug", "__init__", text);
}

}  // namespace

ORVANTA_MODULE(faultcodes, m) {
    m.attr("MetricLogger") = py::module_::import("orvanta.common.utils.tracewriter").attr("MetricLogger");
    py::handle module = m;

    py::object client_error =
        nat::ClassBuilder("ClientError", m)
            .base(PyExc_Exception)
            .method(
                "__init__",
                [module](py::object self, py::object error_msg, py::object reason) {
                    init_client_error(module, self, error_msg, reason);
                },
                nullptr, py::arg("self"), py::arg("error_msg"), py::arg("reason") = py::none())
            .method(
                "__str__",
                [](py::object self) -> py::str {
                    py::object reason = self.attr("reason");
                    if (reason.is_none()) return py::str(self.attr("error_msg"));
                    return with_reason(self.attr("error_msg"), reason);
                },
                nullptr, py::arg("self"))
            .build();

    // Both subclasses only hand their arguments to the ClientError constructor.
    for (const char *name : {"AuthorizationError", "ArgumentsError"}) {
        nat::ClassBuilder(name, m)
            .base(client_error)
            .base(PyExc_ValueError)
            .method(
                "__init__",
                [module](py::object self, py::object msg, py::object reason) {
                    init_client_error(module, self, msg, reason);
                },
                nullptr, py::arg("self"), py::arg("msg"), py::arg("reason") = py::none())
            .build();
    }
}
