// What the fairness metric plug-ins share: guarded imports, the evaluate argument checks, the guard that logs and
// re-raises configuration errors, registration with the service locator and JSON-ready result values.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <source_location>
#include <utility>

#include "orvanta_native/interop.hpp"

namespace orvanta_native::fairplugins {

namespace py = pybind11;

struct OptionalName {
    const char *module;  // dotted module path
    const char *attr;    // attribute of that module, or nullptr for the module itself
    const char *as;      // name bound on the plug-in module
};

// Binds the names in order inside one guard: the first ImportError ends the block silently, leaving that name and
// every later one unbound, so the plug-in still loads and registers.
void guarded_imports(py::module_ &m, std::initializer_list<OptionalName> names);

// A name bound by guarded_imports; NameError "name '<name>' is not defined" when the guard left it unbound.
py::object bound(py::handle module, const char *name);

// `configuration` and `evaluation_request` exactly dict or None, `sources` exactly list or None.
void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources);

// `template.format(args...)`, the interpreter's text forms filling the placeholders in order.
template <typename... Args>
py::str format(const char *text, Args &&...args) {
    return py::str(text).attr("format")(std::forward<Args>(args)...);
}

// Plain interpreter values for JSON: NumPy scalars become int/float/bool, tuples and NumPy arrays become lists,
// recursively through lists and dictionaries. NaN stays a float NaN.
py::object plain(py::handle value);

// Applies service_provider(contract) to the class and binds what it returns under the class's name.
py::object register_class(py::module_ &m, py::object cls, py::handle contract);

// The outer guard of an evaluation: any error of the Exception family is logged at ERROR with its text while it is
// handled (so the record carries its trace); ValueError, and AttributeError when `attribute_errors_pass`, propagate
// unchanged, anything else is replaced by a plain Exception with the same text.
[[noreturn]] void reraise_guarded(py::handle logger, py::error_already_set &error, bool attribute_errors_pass,
                     std::source_location where = std::source_location::current());

// The error record names the plug-in's call of `guarded` as its source.
template <typename Body>
py::object guarded(py::handle logger, bool attribute_errors_pass, Body &&body,
                   std::source_location where = std::source_location::current()) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        reraise_guarded(logger, error, attribute_errors_pass, where);
    }
}

// True for a Python int or float that is no bool and is finite.
bool finite_number(py::handle value);

}  // namespace orvanta_native::fairplugins
