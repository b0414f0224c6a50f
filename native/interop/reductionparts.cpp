#include "interop/reductionparts.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native::reduction {

py::object probabilities(py::handle module, py::handle answer, py::ssize_t rows, const char *unit) {
    py::object probs = module.attr("np").attr("asarray")(unpack(answer, 2)[0]);
    py::object shape = probs.attr("shape");
    if (py::len(shape) != 2 || !equals(shape[py::int_(0)], py::int_(rows)))
        raise(PyExc_ValueError,
              format("The probability function must return one row of class probabilities per {} ({} rows); got "
                     "shape {}",
                     unit, rows, shape));
    return probs;
}

py::ssize_t argmax(py::handle values) { return py::int_(values.attr("argmax")()).cast<py::ssize_t>(); }

}  // namespace orvanta_native::reduction
