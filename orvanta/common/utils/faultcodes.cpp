// Client error types: the errors that tell the caller its input is wrong.
#include "interop/clienterror.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

void write_debug(py::handle module, py::object self, py::object text) {
    py::object logger = module.attr("MetricLogger")(module.attr("__name__"));
    self.attr("logger") = logger;
    nat::log(logger, "debug", "__init__", text);
}

}  // namespace

ORVANTA_MODULE(faultcodes, m) {
    nat::imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"}});

    py::object client_error = nat::build_client_error(m, &write_debug);

    // Both subclasses only hand their arguments to the ClientError constructor.
    for (const char *name : {"AuthorizationError", "ArgumentsError"}) {
        nat::ClassBuilder(name, m)
            .base(client_error)
            .base(PyExc_ValueError)
            .method("__init__", nat::module_function(&nat::init_client_error),
                    "msg: the message shown to the caller.\n"
                    "reason: an optional text kept on the error as its reason.",
                    py::arg("self"), py::arg("msg"), py::arg("reason") = py::none())
            .build();
    }

    // Not a client error: the Parts give a pandas frame without a session the AttributeError of a None session's
    // missing createDataFrame, and the library's earlier refusal was a ValueError; this class is both, with words
    // that name the argument and the fix. Every conversion of a pandas frame raises it (sparkframes.hpp).
    nat::ClassBuilder("MissingSessionError", m,
                      "A pandas frame given without the Spark session that converts it: a ValueError, and the "
                      "AttributeError that the missing createDataFrame of a None session gives.")
        .base(py::handle(PyExc_ValueError))
        .base(py::handle(PyExc_AttributeError))
        .build();
}
