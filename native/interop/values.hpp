// Values as the interpreter shows them: texts filled with Python's own `str.format`, the text form of a value, and
// plain (JSON-ready) copies of results that hold NumPy values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orvanta_native {

namespace py = pybind11;

// `template.format(args...)`, the interpreter's text forms filling the placeholders in order. Use it for every
// message that holds a caller's value: it never fails on text that is not valid UTF-8, as std::string joining can.
template <typename... Args>
py::str format(const char *text, Args &&...args) {
    return py::str(text).attr("format")(std::forward<Args>(args)...);
}

// The interpreter's text form of a value.
std::string printed(py::handle value);

// Plain interpreter values for JSON: NumPy scalars become int/float/bool, tuples and NumPy arrays become lists,
// recursively through lists and dictionary values (dictionary keys only lose their NumPy scalar types, so that
// they stay hashable). NaN stays a float NaN.
py::object plain(py::handle value);

// copy.deepcopy(value), `deepcopy` being that function: made here, without a Python call per element, where `value`
// holds only dicts and lists (exactly those types) of str, int, float, bool and None; the new containers share
// among themselves what the original's share, as deepcopy's memo keeps them. Anything else goes to `deepcopy`.
py::object deep_copy(py::handle deepcopy, py::handle value);

// True for a Python int or float that is no bool and is finite.
bool finite_number(py::handle value);

// The Python int that a count or length given as `value` stands for: what operator.index takes (an int, a NumPy
// integer, a 0-d NumPy integer array), except Python's and NumPy's booleans, which the index protocol reads as 1
// and 0 but which are no count. None for anything else.
py::object as_whole_number(py::handle value);

// A count or length that as_whole_number refused, as the end of the refusal's message says it: the value as repr
// shows it, and what it is where its text does not tell (NumPy's repr of np.True_ or np.float32(64.0) is "True" or
// "64.0"): "True, a boolean (booleans are refused)", "64.0, a NumPy float32", "64.0, a float", "array(1.e+09), a
// NumPy array of float64", "Decimal('64'), a Decimal"; an int, a text or None as repr shows it.
py::str refused_number_text(py::handle value);

// The elements of `value` as `a, b, c = value` takes them, with Python's own errors: TypeError "cannot unpack
// non-iterable <type> object", ValueError "too many values to unpack (expected <count>)" or "not enough values to
// unpack (expected <count>, got <n>)". Reads at most count + 1 elements, so an endless iterator fails cleanly.
std::vector<py::object> unpack(py::handle value, std::size_t count);

}  // namespace orvanta_native
