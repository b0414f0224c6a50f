// FairnessMetricUtils: label recoding and the column test in the narrower form that fairness plug-ins once used.
// It lies in a plug-in folder, so discovery imports it: it must load without Spark and registers nothing.
#include "interop/interop.hpp"
#include "interop/sparkframes.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace frames = orvanta_native::sparkframes;

namespace {

py::object process_favorable(py::object df, py::object label, py::object favorable) {
    return frames::recode_favorable(df, label, favorable, py::int_(1), py::int_(0), "favorable");
}

}  // namespace

ORVANTA_MODULE(equityhelpers, m) {
    nat::ClassBuilder("FairnessMetricUtils", m)
        .static_method("process_favorable", &process_favorable,
                       "Recodes the label column to 1 where it holds a favourable value and 0 elsewhere.",
                       py::arg("df"), py::arg("label"), py::arg("favorable"))
        .static_method("has_column", &frames::has_column, "True when the frame has a column of exactly this name.",
                       py::arg("df"), py::arg("column"))
        .build();
}
