#include "interop/imports.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

namespace {

// The one place where an import table loads a module.
py::module_ load(const char *dotted) { return py::module_::import(dotted); }

void bind(py::module_ &m, const ModuleName &name) {
    py::object module = load(name.module);
    m.attr(name.as) = name.attr ? module.attr(name.attr) : module;
}

[[noreturn]] void raise_undefined(const char *name) {
    raise(PyExc_NameError, format("name '{}' is not defined", name));
}

}  // namespace

void imports(py::module_ &m, std::initializer_list<ModuleName> names) {
    for (const ModuleName &name : names) bind(m, name);
}

void guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names) {
    try {
        for (const ModuleName &name : names) bind(m, name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
}

void public_names(py::module_ &m, const char *module_name) {
    py::module_ module = load(module_name);
    py::object names;
    if (py::hasattr(module, "__all__")) {
        names = module.attr("__all__");
    } else {
        py::list visible;
        for (py::handle name : module.attr("__dir__")())
            if (!truth(name.attr("startswith")("_"))) visible.append(name);
        names = visible;
    }
    for (py::handle name : names) m.attr(name) = module.attr(name);
}

py::object bound(py::handle module, const char *name) {
    if (!py::hasattr(module, name)) raise_undefined(name);
    return module.attr(name);
}

py::object builtin(const char *name) {
    PyObject *value = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed; no error set when absent
    if (value == nullptr) raise_undefined(name);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace orvanta_native
