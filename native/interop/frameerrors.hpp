// The library's errors about the data a caller hands in: data that is no data frame, and a configured column that
// the data lacks. Each is one class for the whole library: corehelpers defines both when it loads, and every module
// that raises one binds that same class through its import table, so an `except` of one module's name catches the
// raise of any other.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

// Defines on `module` (corehelpers, once per process):
// - FrameTypeError: data that is no data frame. A TypeError, and also the AttributeError that the missing toPandas()
//   of such an object gives, which is what a caller of a Spark or pandas entry point catches.
// - MissingColumnError: a configured column that the data lacks. The KeyError that selecting the column from the
//   frame raises, which a caller may catch, and a ValueError, as the library's other refusals of the data; it shows
//   its message as it is (a KeyError alone would show it quoted).
void define_frame_errors(py::handle module);

}  // namespace orvanta_native
