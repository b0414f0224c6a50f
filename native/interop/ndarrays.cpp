#include "interop/ndarrays.hpp"

#include "interop/interop.hpp"

#include <string>

namespace orvanta_native {

DoubleArray as_doubles(py::handle value) { return DoubleArray(py::reinterpret_borrow<py::object>(value)); }

std::vector<double> double_vector(py::handle value) {
    DoubleArray array = as_doubles(value);
    return std::vector<double>(array.data(), array.data() + array.size());
}

py::array_t<double> double_array(const std::vector<double> &values, std::vector<py::ssize_t> shape) {
    py::array_t<double> out(shape);
    double *data = out.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return out;
}

py::array object_matrix(py::ssize_t rows, py::ssize_t cols) {
    return py::module_::import("numpy").attr("empty")(py::make_tuple(rows, cols), py::arg("dtype") = "object");
}

void set_object(py::array &array, py::ssize_t flat, py::handle value) {
    PyObject **slots = reinterpret_cast<PyObject **>(array.mutable_data());
    PyObject *old = slots[flat];
    Py_INCREF(value.ptr());
    slots[flat] = value.ptr();
    Py_XDECREF(old);
}

double as_double(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

py::ssize_t as_index(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    py::ssize_t result = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

}  // namespace orvanta_native
