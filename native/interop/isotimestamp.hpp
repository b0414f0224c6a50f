// Strict ISO 8601 timestamps, the form the interpreter's date-time type writes:
//     YYYY-MM-DD[<any one character>HH[:MM[:SS[.fff|.ffffff]]][(+|-)HH:MM[:SS[.ffffff]]]]
// A missing time is midnight; with an offset the result is time-zone aware, without one it is naive. Nothing
// else passes, a trailing "Z" included (Python 3.11's datetime.fromisoformat takes it and more, so it is not used).
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

// A datetime.datetime for the text. TypeError when the value is not a str; ValueError "Invalid isoformat string:
// '<text>'" when it does not follow the form, or the date-time error when a field is out of range.
py::object parse_iso_timestamp(py::handle text);

}  // namespace orvanta_native
