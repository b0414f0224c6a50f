// Metric: the contract of one metric plug-in. Plug-ins in Python and in C++ subclass it and inherit compute_metrics.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"

#include <utility>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Defines the abstract Python base class Metric, whose concrete compute_metrics wraps the abstract
// evaluate. It checks the arguments, runs the subclass's evaluate, then checks the result against
// dict before handing it back. Calling evaluate directly bypasses this wrapper.
constexpr const char *kGroupTypeDoc = "Returns the metric group type to which this metric belongs.";
constexpr const char *kMetricTypeDoc = "Returns the metric type.";
// Serves both evaluate and compute_metrics, so an edit changes the help text of both.
constexpr const char *kEvaluateDoc = "Evaluates the metric.";


}  // namespace

ORVANTA_MODULE(metric, m) {
    // Must come before the builder, which reads ABC back from the module as the base class.
    nat::imports(m, {{"abc", "ABC", "ABC"}});

    nat::ClassBuilder("Metric", m)
        .base(m.attr("ABC"))
        .abstract_method("get_measurebundle_type", [](py::object) { return py::none(); }, kGroupTypeDoc,
                         py::arg("self"))
        .abstract_method("get_metric_type", [](py::object) { return py::none(); }, kMetricTypeDoc, py::arg("self"))
        .abstract_method(
            "evaluate",
            [](py::object, py::object, py::object configuration, py::object, py::object evaluation_request,
               py::object sources, py::kwargs) {
                // Reached only when an override calls up to the base; compute_metrics makes the
                // same check itself.
                nat::check_evaluate_args(configuration, evaluation_request, sources);
                return py::none();
            },
            kEvaluateDoc, py::arg("self"), py::arg("spark") = py::none(), py::arg("configuration") = py::dict(),
            py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
            py::arg("sources") = py::list())
        .method(
            "compute_metrics",
            [](py::object self, py::object spark, py::object configuration, py::object data_frame,
               py::object evaluation_request, py::object sources, py::kwargs kwargs) {
                // Comes first, so that arguments it rejects raise before any plug-in code runs.
                // Omitted arguments arrive here as the defaults declared below, which are built
                // once at registration, so an override should not modify them.
                nat::check_evaluate_args(configuration, evaluation_request, sources);
                // Looked up on the instance, so that the plug-in's override runs.
                py::object result =
                    self.attr("evaluate")(spark, configuration, data_frame, evaluation_request, sources, **kwargs);
                // The override's return value is checked here, at the boundary, because plug-ins
                // may return any Python object.
                return nat::check_result(std::move(result), &PyDict_Type);
            },
            kEvaluateDoc, py::arg("self"), py::arg("spark"), py::arg("configuration"),
            py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
            py::arg("sources") = py::list())
        .build();
}
