// Client error types: the errors that tell the caller its input is wrong.
#include "interop/clienterror.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

ORVANTA_MODULE(faultcodes, m) {
    nat::imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"}});
    py::handle module = m;

    py::object client_error = nat::build_client_error(m, [module](py::object self, py::object text) {
        py::object logger = module.attr("MetricLogger")(module.attr("__name__"));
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
                nullptr, py::arg("self"), py::arg("msg"), py::arg("reason") = py::none())
            .build();
    }
}
