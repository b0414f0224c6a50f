#include "interop/imports.hpp"

#include "interop/interop.hpp"

namespace orvanta_native {

namespace {

void bind(py::module_ &m, const ModuleName &name) {
    py::object module = py::module_::import(name.module);
    m.attr(name.as) = name.attr ? module.attr(name.attr) : module;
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

py::object bound(py::handle module, const char *name) {
    if (!py::hasattr(module, name)) raise_format(PyExc_NameError, "name '%.200s' is not defined", name);
    return module.attr(name);
}

py::object builtin(const char *name) {
    PyObject *value = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed; no error set when absent
    if (value == nullptr) raise_format(PyExc_NameError, "name '%.200s' is not defined", name);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace orvanta_native
