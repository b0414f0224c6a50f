#include "interop/reductionparts.hpp"

#include "interop/explainerparts.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native::reduction {

py::object probabilities(py::handle module, py::handle answer, py::ssize_t rows, const char *unit) {
    return explainer_parts::scored_array(module, unpack(answer, 2)[0], rows,
                                         {"probability function", "row of class probabilities", unit, 2});
}

py::ssize_t argmax(py::handle values) { return py::int_(values.attr("argmax")()).cast<py::ssize_t>(); }

}  // namespace orvanta_native::reduction
