/*
 * Creates two exception classes from pairs of built-in bases; build() also binds each class on the
 * module, so its return value is dropped.
 */
#include "interop/frameerrors.hpp"

#include "interop/interop.hpp"

namespace orvanta_native {

void define_frame_errors(py::handle module) {
    ClassBuilder("FrameTypeError", module,
                 "Data that is no data frame. A TypeError, and an AttributeError as the missing toPandas() of such an "
                 "object gives.")
        .base(py::handle(PyExc_TypeError))
        .base(py::handle(PyExc_AttributeError))
        .build();
    // KeyError precedes ValueError in method lookup, and its __str__ gives the repr of a lone
    // argument; BaseException's, set on the class itself, wins over it.
    ClassBuilder("MissingColumnError", module,
                 "A configured column that the data lacks. A KeyError, as selecting the column raises, and a "
                 "ValueError.")
        .base(py::handle(PyExc_KeyError))
        .base(py::handle(PyExc_ValueError))
        .attr("__str__", py::handle(PyExc_BaseException).attr("__str__"))
        .build();
}

}  // namespace orvanta_native
