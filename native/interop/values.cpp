#include "interop/values.hpp"

#include <cmath>

#include "interop/interop.hpp"

namespace orvanta_native {

std::string printed(py::handle value) { return py::str(value).cast<std::string>(); }

py::object plain(py::handle value) {
    // A container that holds itself ends in RecursionError, not in an exhausted C stack.
    RecursionGuard guard(" while converting a result to plain values");
    // Late import: an interop helper that modules of every family call without a module to hand it.
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(value, np.attr("generic")) || py::isinstance(value, np.attr("ndarray")))
        return plain(value.attr("tolist")());
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            // Keys must stay hashable: only NumPy scalars among them become plain values, a tuple stays a tuple.
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (py::isinstance(key, np.attr("generic"))) key = key.attr("item")();
            out[key] = plain(item.second);
        }
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(plain(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool finite_number(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyLong_Check(value.ptr())) return true;
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AsDouble(value.ptr()));
    return false;
}

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // As the interpreter does: only a value with no way to iterate gets the unpacking message.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(value.ptr())->tp_iter != nullptr ||
            PySequence_Check(value.ptr()))
            throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, format("cannot unpack non-iterable {} object", type_name(value)));
    }
    py::iterator items = py::reinterpret_steal<py::iterator>(iterator);
    std::vector<py::object> out;
    for (py::handle item : items) {
        if (out.size() == count) raise(PyExc_ValueError, format("too many values to unpack (expected {})", count));
        out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (out.size() < count)
        raise(PyExc_ValueError, format("not enough values to unpack (expected {}, got {})", count, out.size()));
    return out;
}

}  // namespace orvanta_native
