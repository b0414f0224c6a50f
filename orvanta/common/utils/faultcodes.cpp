// Client error types: the errors that tell the caller its input is wrong.
#include "interop/clienterror.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kLoggerName = "orvanta.common.utils.faultcodes";

}  // namespace

ORVANTA_MODULE(faultcodes, m) {
    m.attr("MetricLogger") = py::module_::import("orvanta.common.utils.tracewriter").attr("MetricLogger");
    py::handle module = m;

    py::object client_error = nat::build_client_error(m, [module](py::object self, py::object text) {
        py::object logger = module.attr("MetricLogger")(kLoggerName);
        self.attr("logger") = logger;
        nat::log(logger, "debug", "__init__", text);
    });

    // Both subclasses only hand their arguments to the ClientError constructor.
    for (const char *name : {"AuthorizationError", "ArgumentsError"}) {
        nat::ClassBuilder(name, m)
            .base(client_error)
            .base(PyExc_ValueError)
            .method(
                "__init__",
                [module](py::object self, py::object msg, py::object reason) {
                    nat::init_client_error(module, self, msg, reason);
                },
                "msg: the message shown to the caller.\n"
                "reason: an optional text kept on the error as its reason.",
                py::arg("self"), py::arg("msg"), py::arg("reason") = py::none())
            .build();
    }
}
