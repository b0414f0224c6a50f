/*
 * Helpers that prepare a Python module and guard calls into it: optional names are bound as module
 * attributes, values are reduced to plain Python data, and errors are logged and raised again. The
 * passed-in module is the shared state. A name that guarded_imports could not bind goes unnoticed
 * until bound looks it up, and register_class needs service_provider on the module beforehand.
 */
#include "orvanta_native/fairplugins.hpp"

#include <cmath>

namespace orvanta_native::fairplugins {

void guarded_imports(py::module_ &m, std::initializer_list<OptionalName> names) {
    try {
        for (const OptionalName &name : names) {
            py::object module = py::module_::import(name.module);
            m.attr(name.as) = name.attr ? module.attr(name.attr) : module;
        }
    } catch (py::error_already_set &error) {
        // A failed import ends the loop quietly: names bound before it stay, it and the later ones
        // are absent.
        if (!error.matches(PyExc_ImportError)) throw;
    }
}

py::object bound(py::handle module, const char *name) {
    if (!py::hasattr(module, name)) raise_format(PyExc_NameError, "name '%.200s' is not defined", name);
    return module.attr(name);
}

void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources) {
    check_dict_arg(configuration, "configuration");
    check_dict_arg(evaluation_request, "evaluation_request");
    check_list_arg(sources, "sources");
}

py::object plain(py::handle value) {
    py::module_ np = py::module_::import("numpy");
    // The list goes through plain again, since an object array can still hold NumPy scalars:
    // {np.int64(1): (np.float64(0.5),)} ends as {1: [0.5]}.
    if (py::isinstance(value, np.attr("generic")) || py::isinstance(value, np.attr("ndarray")))
        return plain(value.attr("tolist")());
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[plain(item.first)] = plain(item.second);
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(plain(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object register_class(py::module_ &m, py::object cls, py::handle contract) {
    py::object registered = m.attr("service_provider")(contract)(cls);
    m.attr(cls.attr("__name__")) = registered;
    return registered;
}

void reraise_guarded(py::handle logger, py::error_already_set &error, bool attribute_errors_pass,
                     std::source_location where) {
    // KeyboardInterrupt and SystemExit are no Exception, so they leave here unlogged.
    if (!error.matches(PyExc_Exception)) throw error;
    HandlingError handling(error);
    py::str text(error.value());
    log(logger, "error", "evaluate", text, py::kwargs(), where);
    if (error.matches(PyExc_ValueError) || (attribute_errors_pass && error.matches(PyExc_AttributeError))) throw error;
    raise(PyExc_Exception, text);
}

bool finite_number(py::handle value) {
    // bool is a subclass of int, so it must be turned away before the integer test.
    if (PyBool_Check(value.ptr())) return false;
    if (PyLong_Check(value.ptr())) return true;
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AsDouble(value.ptr()));
    return false;
}

}  // namespace orvanta_native::fairplugins
