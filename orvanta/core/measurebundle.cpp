// MetricGroup: the contract of a metric group plug-in, which the engine runs and which runs its own metrics.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

// Defines the abstract Python base class MetricGroup. MetricManager calls evaluate on each
// discovered group with spark, configuration, data_frame and evaluation_request by position, then
// stores the result under the key that get_measurebundle_type returns, so overrides must keep that
// argument order.
ORVANTA_MODULE(measurebundle, m) {
    nat::imports(m, {{"abc", "ABC", "ABC"}});

    nat::ClassBuilder("MetricGroup", m)
        .base(m.attr("ABC"))
        .abstract_method(
            "get_measurebundle_type", [](py::object) { return py::none(); },
            "Returns the metric group type to which this metric belongs.", py::arg("self"))
        .abstract_method(
            "evaluate",
            [](py::object, py::object, py::object configuration, py::object, py::object evaluation_request,
               py::kwargs) {
                // An override replaces this body, so the check runs here only when a subclass
                // calls up to it.
                nat::check_group_evaluate_args(configuration, evaluation_request);
                return py::none();
            },
            "Dispatches the metric evaluation to the individual metric evaluators.", py::arg("self"),
            py::arg("spark") = py::none(), py::arg("configuration") = py::dict(), py::arg("data_frame") = py::none(),
            py::arg("evaluation_request") = py::dict())
        .build();
}
