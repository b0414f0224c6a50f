#include "interop/values.hpp"

#include <cmath>
#include <unordered_map>

#include "interop/interop.hpp"

namespace orvanta_native {

std::string printed(py::handle value) { return py::str(value).cast<std::string>(); }

namespace {

py::object plain_with(py::handle value, py::handle generic, py::handle ndarray) {
    // A container that holds itself ends in RecursionError, not in an exhausted C stack.
    RecursionGuard guard(" while converting a result to plain values");
    if (py::isinstance(value, generic) || py::isinstance(value, ndarray))
        return plain_with(value.attr("tolist")(), generic, ndarray);
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            // Keys must stay hashable: only NumPy scalars among them become plain values, a tuple stays a tuple.
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (py::isinstance(key, generic)) key = key.attr("item")();
            out[key] = plain_with(item.second, generic, ndarray);
        }
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(plain_with(item, generic, ndarray));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object plain(py::handle value) {
    // Late import: an interop helper that modules of every family call without a module to hand it. Once per
    // conversion, not once per element.
    py::module_ np = py::module_::import("numpy");
    return plain_with(value, np.attr("generic"), np.attr("ndarray"));
}

bool finite_number(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyLong_Check(value.ptr())) return true;
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AsDouble(value.ptr()));
    return false;
}

namespace {

bool is_boolean(py::handle value) {
    if (PyBool_Check(value.ptr())) return true;
    if (PyLong_Check(value.ptr())) return false;
    // Late import: reached only for a value that is neither an int nor a bool.
    return py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

}  // namespace

namespace {

bool immutable_scalar(PyObject *value) {
    return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyBool_Check(value);
}

// Deeper containers than this are left to deepcopy, which keeps Python's recursion limit.
constexpr int kCopyDepth = 64;

// The copy of a dict, a list or an immutable scalar; an empty object where another type (or too deep a nesting)
// means that deepcopy must do it all.
py::object plain_copy(py::handle value, std::unordered_map<PyObject *, py::object> &memo, int depth) {
    PyObject *object = value.ptr();
    if (immutable_scalar(object)) return py::reinterpret_borrow<py::object>(value);
    if (depth > kCopyDepth) return py::object();
    auto seen = memo.find(object);
    if (seen != memo.end()) return seen->second;
    if (PyList_CheckExact(object)) {
        py::list copy;
        memo.emplace(object, copy);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            py::object item =
                plain_copy(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(object, i)), memo, depth + 1);
            if (!item) return item;
            copy.append(item);
        }
        return copy;
    }
    if (PyDict_CheckExact(object)) {
        py::dict copy;
        memo.emplace(object, copy);
        for (auto &[key, item] : dict_items(object)) {
            if (!immutable_scalar(key.ptr())) return py::object();
            py::object copied = plain_copy(item, memo, depth + 1);
            if (!copied) return copied;
            copy[key] = copied;
        }
        return copy;
    }
    return py::object();
}

}  // namespace

py::object deep_copy(py::handle deepcopy, py::handle value) {
    std::unordered_map<PyObject *, py::object> memo;
    py::object copy = plain_copy(value, memo, 0);
    return copy ? copy : deepcopy(value);
}

py::object as_whole_number(py::handle value) {
    if (!PyIndex_Check(value.ptr()) || is_boolean(value)) return py::none();
    PyObject *whole = PyNumber_Index(value.ptr());
    if (whole == nullptr) {
        // NumPy arrays answer the index protocol with TypeError unless they hold one integer (a boolean array too).
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(whole);
}

py::str refused_number_text(py::handle value) {
    if (is_boolean(value)) return format("{!r}, a boolean (booleans are refused)", value);
    if (PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || value.is_none()) return format("{!r}", value);
    // Late import: as in is_boolean, only a value of some other type gets here.
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(value, np.attr("ndarray"))) {
        py::object dtype = value.attr("dtype");
        if (py::str(dtype.attr("kind")).equal(py::str("b")))
            return format("{!r}, a NumPy array of bool (booleans are refused)", value);
        return format("{!r}, a NumPy array of {}", value, dtype);
    }
    if (py::isinstance(value, np.attr("generic"))) return format("{!r}, a NumPy {}", value, value.attr("dtype"));
    return format("{!r}, a {}", value, type_name(value));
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
