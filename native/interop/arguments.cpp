#include "interop/arguments.hpp"

#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace orvanta_native {

std::string utf8_text(py::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError,
              format("argument '{}' must be str, not {}", name, py::type::handle_of(value).attr("__name__")));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
        py::error_already_set error;
        HandlingError handling(error);
        py::object refusal = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            format("argument '{}' is not valid text: {}", name, py::str(error.value())));
        PyException_SetCause(refusal.ptr(), error.value().inc_ref().ptr());
        raise(PyExc_ValueError, refusal);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

void check_bare_file_name(py::handle name, py::handle error, const py::str &subject) {
    const char *why = nullptr;
    if (!PyUnicode_Check(name.ptr())) why = "it is not a str";
    else if (py::len(name) == 0) why = "it is empty";
    // An absolute path holds a separator on every platform ("/x", "C:\\x", "\\\\host\\x"), so this refuses it too.
    else if (contains(name, py::str("/")) || contains(name, py::str("\\"))) why = "it holds a path separator";
    else if (contains(name, py::str(std::string(1, '\0')))) why = "it holds a NUL character";
    else if (equals(name, py::str(".")) || equals(name, py::str(".."))) why = "it names a folder, not a file";
    if (why != nullptr) raise(error, format("{} must be a bare file name: {}", subject, why));
}

std::string utf8_passing(py::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError,
              format("argument '{}' must be str, not {}", name, py::type::handle_of(value).attr("__name__")));
    PyObject *bytes = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

py::str text_from_passing(std::string_view bytes) {
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void raise_array_error(py::error_already_set &error, const char *name, const char *what) {
    bool named =
        error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError) || error.matches(PyExc_OverflowError);
    if (!named) throw;
    HandlingError handling(error);
    py::object type = py::reinterpret_borrow<py::object>(error.type());
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError))
        type = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    py::object refusal = type(format("argument '{}' cannot be read as {}: {}", name, what, py::str(error.value())));
    PyException_SetCause(refusal.ptr(), error.value().inc_ref().ptr());
    raise(type, refusal);
}

void check_ndim(py::handle array, const char *name, int ndim) {
    int got = static_cast<int>(py::reinterpret_borrow<py::array>(array).ndim());
    if (got != ndim)
        raise(PyExc_ValueError,
              format("argument '{}' must have {} dimension{}, not {}", name, ndim, ndim == 1 ? "" : "s", got));
}

void check_allocation(std::initializer_list<std::size_t> shape, std::size_t item_bytes, const char *name) {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    std::size_t memory = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                               : std::numeric_limits<std::size_t>::max();
    std::size_t bytes = item_bytes;
    bool fits = true;
    py::list sizes;
    for (std::size_t extent : shape) {
        sizes.append(extent);
        if (extent != 0 && bytes > memory / extent) fits = false;
        bytes = fits ? bytes * extent : memory;
    }
    for (std::size_t extent : shape)
        if (extent == 0) fits = true;
    if (!fits)
        raise(PyExc_ValueError,
              format("argument '{}' asks for {} elements of {} bytes, more than this machine's memory", name,
                     py::str(" x ").attr("join")(builtin("map")(builtin("str"), sizes)), item_bytes));
}

namespace {

// The integer operator.index gives, with the interpreter's TypeError for a value that is none.
py::int_ index_of(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(index);
}

// The bounds are printed, never the value: str() of an int of more than 4300 digits raises. The interpreter's
// OverflowError, where one is set, becomes the cause.
[[noreturn]] void raise_out_of_range(const char *name, long long lowest, unsigned long long highest) {
    std::optional<py::error_already_set> cause;
    if (PyErr_Occurred()) cause.emplace();  // fetches it, so that the message below is built with no error set
    py::object refusal = py::reinterpret_borrow<py::object>(PyExc_OverflowError)(
        format("argument '{}' must be an integer from {} to {}", name, lowest, highest));
    if (cause) {
        HandlingError handling(*cause);
        PyException_SetCause(refusal.ptr(), cause->value().inc_ref().ptr());
        raise(PyExc_OverflowError, refusal);
    }
    raise(PyExc_OverflowError, refusal);
}

}  // namespace

long long integer_in_range(py::handle value, const char *name, long long lowest, long long highest) {
    py::int_ index = index_of(value);
    long long result = PyLong_AsLongLong(index.ptr());
    bool failed = result == -1 && PyErr_Occurred();
    if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    if (!failed && result >= lowest && result <= highest) return result;
    raise_out_of_range(name, lowest, static_cast<unsigned long long>(highest));
}

unsigned long long unsigned_integer(py::handle value, const char *name, unsigned long long highest) {
    py::int_ index = index_of(value);
    unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
    bool failed = result == static_cast<unsigned long long>(-1) && PyErr_Occurred();
    if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    if (!failed && result <= highest) return result;
    raise_out_of_range(name, 0, highest);
}

py::ssize_t sized_length(py::handle value, std::size_t item_bytes, const char *name) {
    Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) throw py::error_already_set();
    check_allocation({static_cast<std::size_t>(length)}, item_bytes, name);
    return length;
}

std::function<bool()> interrupt_check() {
    // Signal handlers run only in the main thread: elsewhere there is nothing to look for, and taking the GIL would
    // only slow the kernel down.
    py::gil_scoped_acquire acquire;  // a binding may call it where it has released the GIL for the kernel
    // Late import: an interop helper that the kernels' bindings call without a module to hand it.
    py::module_ threading = py::module_::import("threading");
    py::object main_ident = threading.attr("main_thread")().attr("ident"), this_ident = threading.attr("get_ident")();
    if (!equals(main_ident, this_ident)) return {};
    // At most one look every 20 ms: a kernel may call it in a tight loop at no cost.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [last] {
        auto now = std::chrono::steady_clock::now();
        if (now - *last < std::chrono::milliseconds(20)) return false;
        *last = now;
        py::gil_scoped_acquire acquire;
        return PyErr_CheckSignals() != 0;
    };
}

}  // namespace orvanta_native
