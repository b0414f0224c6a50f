// NumPy array helpers for modules that hand plain buffers to the kernels and object arrays to Python callbacks.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace orvanta_native {

namespace py = pybind11;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// numpy.asarray(value, dtype=float) as a C-contiguous array (a copy only where needed).
DoubleArray as_doubles(py::handle value);
// The values of `value` as a flat vector of doubles.
std::vector<double> double_vector(py::handle value);
// A new float64 array of the given shape holding `values` (row-major).
py::array_t<double> double_array(const std::vector<double> &values, std::vector<py::ssize_t> shape);
// A new object array of shape (rows, cols), every entry None (held as NULL until set).
py::array object_matrix(py::ssize_t rows, py::ssize_t cols);
// Sets entry `flat` (row-major) of an object array.
void set_object(py::array &array, py::ssize_t flat, py::handle value);
// A float or NumPy floating NaN (a missing value); false for everything else.
bool is_nan_value(py::handle value);
// A float or NumPy floating NaN, inf or -inf; false for everything else.
bool is_non_finite_value(py::handle value);
// mapping[key] and `key in mapping`, where a missing value (NaN) finds a NaN key: NaN never equals itself, so a
// plain lookup would miss the very category it was registered as. KeyError carrying the key when absent.
py::object missing_aware_item(py::handle mapping, py::handle key);
bool missing_aware_contains(py::handle mapping, py::handle key);
// float(value) as the interpreter's own conversion gives it (TypeError "must be real number, not str").
double as_double(py::handle value);
// A Python int as a C++ index (operator.index: TypeError for anything that is not an integer).
py::ssize_t as_index(py::handle value);

}  // namespace orvanta_native
