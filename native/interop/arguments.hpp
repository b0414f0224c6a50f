// Checked conversions of caller arguments into what C++ code and the kernels hold: UTF-8 text, NumPy arrays of a
// given element type, and sizes that decide an allocation. Every refusal is a Python exception that names the
// argument; no C++ type name or library text reaches the caller.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

namespace py = pybind11;

// The UTF-8 bytes of a Python str. TypeError "argument 'name' must be str, not bytes" for anything else;
// ValueError "argument 'name' is not valid text: <the interpreter's UnicodeEncodeError>" (caused by it) for a str
// holding a lone surrogate. Prefer keeping caller text as Python text; convert only where C++ must compare or
// store it.
std::string utf8_text(py::handle value, const char *name);

// For code that parses or compares caller text byte by byte and hands pieces back: the UTF-8 bytes of a str with
// lone surrogates kept as their three-byte forms ("surrogatepass"), and the way back to the very same text. Text
// thus passes through unchanged instead of being refused. TypeError naming the argument for a non-str.
std::string utf8_passing(py::handle value, const char *name);
py::str text_from_passing(std::string_view bytes);

// Re-raises a failed NumPy conversion of argument `name`: a TypeError, ValueError or OverflowError keeps its type
// and gets the text "argument 'name' cannot be read as <what>: <NumPy's message>" (caused by the original); other
// errors (MemoryError, KeyboardInterrupt, ...) pass unchanged.
[[noreturn]] void raise_array_error(py::error_already_set &error, const char *name, const char *what);

// ValueError "argument 'name' must have <ndim> dimension(s), not <got>" unless the array has `ndim` dimensions.
void check_ndim(py::handle array, const char *name, int ndim);

// numpy.asarray(value, dtype=T) as a C-contiguous array (a copy only where needed), with the conversion's own error
// named after the argument instead of pybind11's "error_already_set called while Python error indicator not set".
// `ndim` >= 0 also checks the number of dimensions: ValueError "argument 'name' must have <ndim> dimension(s), not
// <got>".
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> array_arg(py::handle value, const char *name, int ndim = -1) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    py::object converted;
    try {
        converted = Array(py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set &error) {
        raise_array_error(error, name, py::dtype::of<T>().attr("name").template cast<std::string>().c_str());
    }
    if (ndim >= 0) check_ndim(converted, name, ndim);
    return py::reinterpret_steal<Array>(converted.release());
}

// Before allocating an array of shape `shape` with elements of `item_bytes` each, sized by argument `name`:
// ValueError "argument 'name' asks for 60000 x 60000 elements of 8 bytes, more than this machine's memory" where
// the product overflows or exceeds the physical memory (an allocation that could never succeed).
void check_allocation(std::initializer_list<std::size_t> shape, std::size_t item_bytes, const char *name);

// A name that the library turns into a file of a folder it chose (a metadata copy, an archive member) must stay one
// entry of that folder. Raises `error` (ValueError or a subclass of it) "<subject> must be a bare file name: <why>"
// for anything but a non-empty str without "/", "\\" or NUL that is neither "." nor ".."; an absolute path holds a
// separator. Callers check before they write anything; `subject` names whose name it is ("Protected attribute 'x'").
void check_bare_file_name(py::handle name, py::handle error, const py::str &subject);

// The C++ object of `self`, an instance of the py::class_ type bound for T whose __init__ has run. TypeError "<name>
// object is not initialized" for a bare instance made by `<name>.__new__(<name>)`, which holds no C++ object (its
// methods would read unset memory), and TypeError for a self of another type.
template <typename T>
T &initialized(py::handle self, const char *name) {
    py::detail::type_info *info = py::detail::get_type_info(typeid(T));
    if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type))
        raise(PyExc_TypeError, format("a '{}' object is required", name));
    auto *instance = reinterpret_cast<py::detail::instance *>(self.ptr());
    py::detail::value_and_holder holder = instance->get_value_and_holder(info);
    if (!holder.holder_constructed() || holder.value_ptr() == nullptr)
        raise(PyExc_TypeError, format("{0} object is not initialized: create it by calling {0}(...)", name));
    return *holder.value_ptr<T>();
}

// operator.index(value) as a C++ integer of type T (at most 64 bits): the interpreter's TypeError ("'float' object
// cannot be interpreted as an integer") for a value that is no integer, OverflowError "argument 'name' must be an
// integer from <min> to <max>" (caused by the interpreter's error where there is one) for one that T cannot hold, where
// pybind11's own cast would show "Unable to cast Python instance of type <class 'int'> to C++ type".
long long integer_in_range(py::handle value, const char *name, long long lowest, long long highest);
unsigned long long unsigned_integer(py::handle value, const char *name, unsigned long long highest);
template <typename T>
T integer_arg(py::handle value, const char *name) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long), "integer_arg takes integers of 64 bits");
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(
            integer_in_range(value, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else {
        return static_cast<T>(unsigned_integer(value, name, std::numeric_limits<T>::max()));
    }
}

// len(value) of a caller's object whose items C++ is about to copy into slots of `item_bytes` each: the interpreter's
// TypeError for an object without a length, and the ValueError of check_allocation where
// no memory could hold that many (a range, or an object whose __len__ claims more than it holds), before anything is
// reserved.
py::ssize_t sized_length(py::handle value, std::size_t item_bytes, const char *name);

// A check for Ctrl-C (and other signal handlers) that a kernel running with the GIL released may call between
// restarts or blocks: it takes the GIL briefly, runs the interpreter's signal handlers and answers true when one of
// them raised (the error stays set; the binding then throws py::error_already_set). Kernels see only the
// std::function, never Python. Outside the main thread, where no signal handler runs, the function is empty.
std::function<bool()> interrupt_check();

// The same check for a loop that runs with the GIL held over a caller's sequence, whose length only the caller
// bounds (a range(10**12) or an object whose __len__ claims as much): call it once per iteration; it throws
// py::error_already_set (KeyboardInterrupt for Ctrl-C) when a signal handler raised. C++ loops run no signal
// handlers of their own, so without it such a loop would ignore Ctrl-C until it ends.
class InterruptPoll {
public:
    InterruptPoll() : check_(interrupt_check()) {}
    void operator()() const {
        if (check_ && check_()) throw py::error_already_set();
    }

private:
    std::function<bool()> check_;
};

}  // namespace orvanta_native
