// ModelWrapper: adapts the host's scoring callback, which returns (predictions, probabilities), to the input
// reduction algorithms, which take (probabilities, predictions).
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

void construct(py::object self, py::object score_fn, py::kwargs kwargs) {
    self.attr("score_fn") = score_fn;
    for (const char *name : {"feature_columns", "meta_fields"})
        self.attr(name) = kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
}

py::tuple score(py::object self, py::object df) {
    // Called as it is: a callback that cannot be called raises the interpreter's own TypeError, which the input
    // reduction explainer writes into each row's error entry.
    std::vector<py::object> pair = nat::unpack(self.attr("score_fn")(df), 2);
    return py::make_tuple(pair[1], pair[0]);
}

}  // namespace

ORVANTA_MODULE(predictorshell, m) {
    nat::ClassBuilder("ModelWrapper", m, "Model Wrapper class to wrap user provided details related to black box model")
        .method("__init__", &construct,
                "Keeps score_fn and the keyword arguments feature_columns and meta_fields (None when absent); other "
                "keyword arguments are dropped.",
                py::arg("self"), py::arg("score_fn"))
        .method("score", &score, "Calls score_fn(df) and returns its two items swapped: (probabilities, predictions).",
                py::arg("self"), py::arg("df"))
        .build();
}
