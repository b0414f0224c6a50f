/*
 * Moves values between Python or NumPy objects and the doubles, indexes and object arrays used by
 * native code, and looks keys up in mappings so that one NaN finds another. Numbers come in
 * through a contiguous double array and go out as new arrays, while object arrays start with empty
 * slots and are filled one slot at a time. The NaN-aware lookups try the ordinary lookup first and
 * scan the keys after a miss, and then just for a key that is itself NaN. Failed conversions leave
 * as Python exceptions.
 */
#include "interop/ndarrays.hpp"

#include "interop/interop.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace orvanta_native {

DoubleArray as_doubles(py::handle value) { return DoubleArray(py::reinterpret_borrow<py::object>(value)); }

std::vector<double> double_vector(py::handle value) {
    DoubleArray array = as_doubles(value);
    return std::vector<double>(array.data(), array.data() + array.size());
}

py::array_t<double> double_array(const std::vector<double> &values, std::vector<py::ssize_t> shape) {
    py::array_t<double> out(shape);
    double *data = out.mutable_data();
    // The loop runs over `values`, so the product of `shape` must equal their number: a smaller
    // array would be overrun, and a larger one would keep uninitialised entries.
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return out;
}

py::array object_matrix(py::ssize_t rows, py::ssize_t cols) {
    // NumPy zero-fills new object arrays: every slot starts as NULL, which NumPy reads as None.
    auto &api = py::detail::npy_api::get();
    PyObject *descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_OBJECT_);
    if (descr == nullptr) throw py::error_already_set();
    return py::array(py::reinterpret_steal<py::dtype>(descr), std::vector<py::ssize_t>{rows, cols});
}

void set_object(py::array &array, py::ssize_t flat, py::handle value) {
    PyObject **slots = reinterpret_cast<PyObject **>(array.mutable_data());
    PyObject *old = slots[flat];
    // The new reference is taken before the old one is dropped, so storing the object a slot
    // already holds cannot free it. A slot not yet set is NULL, hence Py_XDECREF.
    Py_INCREF(value.ptr());
    slots[flat] = value.ptr();
    Py_XDECREF(old);
}

namespace {

// Whether `value` is a float or a NumPy floating scalar, and then its value in `out`.
bool floating_value(py::handle value, double &out) {
    if (PyFloat_Check(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    // NumPy's other floating scalars (float16, float32, longdouble) by their type names, without an import per call.
    std::string_view type = Py_TYPE(value.ptr())->tp_name;
    if (!type.starts_with("numpy.float") && type != "numpy.longdouble" && type != "numpy.half") return false;
    out = as_double(value);
    return true;
}

}  // namespace

bool is_nan_value(py::handle value) {
    double number = 0;
    return floating_value(value, number) && std::isnan(number);
}

bool is_non_finite_value(py::handle value) {
    double number = 0;
    return floating_value(value, number) && !std::isfinite(number);
}

py::object missing_aware_item(py::handle counts, py::handle value) {
    if (!PyDict_Check(counts.ptr())) {
        try {
            return py::reinterpret_borrow<py::object>(counts)[value];
        } catch (py::error_already_set &error) {
            // A KeyError for a NaN key leads on to the scan; other errors, and misses of ordinary
            // keys, are rethrown unchanged.
            if (!error.matches(PyExc_KeyError) || !is_nan_value(value)) throw;
            for (py::handle key : counts)
                if (is_nan_value(key)) return py::reinterpret_borrow<py::object>(counts)[key];
            throw;
        }
    }
    py::dict mapping = py::reinterpret_borrow<py::dict>(counts);
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), value.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    // A null result means either an absent key or a failed lookup, such as an unhashable key, so
    // the error flag is read before the miss is handled.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (is_nan_value(value))
        for (auto item : mapping)
            if (is_nan_value(item.first)) return py::reinterpret_borrow<py::object>(item.second);
    PyErr_SetObject(PyExc_KeyError, value.ptr());
    throw py::error_already_set();
}

bool missing_aware_contains(py::handle counts, py::handle key) {
    if (contains(counts, key)) return true;
    if (!is_nan_value(key)) return false;
    for (py::handle existing : counts)
        if (is_nan_value(existing)) return true;
    return false;
}

double as_double(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid result, so the error flag decides whether the conversion failed.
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
