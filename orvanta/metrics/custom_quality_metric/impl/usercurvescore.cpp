// CustomAreaUnderROCEvaluator: a sample custom quality plug-in of the metric type "usercurvescore", which returns
// a fixed value.
#include "interop/interop.hpp"
#include "interop/qualityplugins.hpp"

namespace py = pybind11;
namespace qp = orvanta_native::qualityplugins;

namespace {

py::object evaluate(py::handle module, py::object self, py::object, py::object, py::object, py::object, py::object) {
    return qp::sample_result(module, self, "Custom Area under ROC evaluated", 0.96496);
}

}  // namespace

ORVANTA_MODULE(usercurvescore, m) {
    qp::sample_imports(m);
    qp::sample_class(m, "CustomAreaUnderROCEvaluator", "usercurvescore", &evaluate);
}
