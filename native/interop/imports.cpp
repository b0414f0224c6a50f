#include "interop/imports.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <string>
#include <utility>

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

// Where a module keeps its deferred names: name -> (build, errors that leave the name unbound).
constexpr const char *kDeferred = "_orvanta_deferred";

[[noreturn]] void raise_no_attribute(py::handle m, py::handle name) {
    raise(PyExc_AttributeError, format("module '{}' has no attribute '{}'", m.attr("__name__"), name));
}

// The module's `__getattr__`, which Python calls only for a name missing from the module's dictionary.
py::object first_read(py::module_ &m, py::str name) {
    py::dict table = m.attr(kDeferred);
    if (!table.contains(name)) raise_no_attribute(m, name);
    py::tuple entry = table[name];
    py::object value;
    try {
        value = entry[0]();
    } catch (py::error_already_set &error) {
        if (!error.matches(py::object(entry[1]))) throw;
        raise_no_attribute(m, name);
    }
    // Another thread may have bound it while the import let go of the GIL: every reader gets one object.
    py::dict names = m.attr("__dict__");
    if (names.contains(name)) return names[name];
    names[name] = value;
    return value;
}

py::dict deferred_table(py::module_ &m) {
    py::dict names = m.attr("__dict__");
    if (names.contains(kDeferred)) return names[kDeferred];
    py::dict table;
    names[kDeferred] = table;
    m.def(
        "__getattr__", [m](py::str name) mutable { return first_read(m, std::move(name)); }, py::arg("name"));
    return table;
}

void defer(py::module_ &m, const char *as, py::object build, py::handle unbound_on) {
    deferred_table(m)[as] = py::make_tuple(std::move(build), unbound_on);
}

py::object import_later(const ModuleName &name) {
    std::string module = name.module, attr = name.attr ? name.attr : "";
    return py::cpp_function([module, attr]() -> py::object {
        py::object loaded = load(module.c_str());
        return attr.empty() ? loaded : loaded.attr(attr.c_str());
    });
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

void deferred_imports(py::module_ &m, std::initializer_list<ModuleName> names) {
    // No error leaves the name unbound: an empty tuple matches none.
    for (const ModuleName &name : names) defer(m, name.as, import_later(name), py::tuple());
}

void deferred_guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names) {
    deferred_guarded_imports(m, names, PyExc_ImportError);
}

void deferred_guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names, py::handle unbound_on) {
    for (const ModuleName &name : names) defer(m, name.as, import_later(name), unbound_on);
}

void deferred_value(py::module_ &m, const char *name, std::function<py::object(py::module_ &)> build) {
    defer(m, name, py::cpp_function([m, build]() mutable {
              // Built after the loading, whose options have ended: functions made now would carry pybind11's record
              // text in their docstrings instead of the plain ones that the loading gives.
              py::options options;
              options.disable_function_signatures();
              return build(m);
          }),
          PyExc_NameError);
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
    // Not hasattr: it would turn a deferred import's failure into "not defined".
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_undefined(name);
}

py::object builtin(const char *name) {
    PyObject *value = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed; no error set when absent
    if (value == nullptr) raise_undefined(name);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace orvanta_native
