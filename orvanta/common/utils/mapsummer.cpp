// Spark accumulator for the library's nested result dictionaries: numbers add up, dictionaries merge, the rest is
// taken from the value added last.
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Numeric in NumPy's sense (booleans are not); the common plain types skip the NumPy call.
bool is_number(py::handle np, py::handle value) {
    PyObject *raw = value.ptr();
    if (PyBool_Check(raw) || value.is_none() || PyUnicode_Check(raw) || PyList_Check(raw) || PyDict_Check(raw))
        return false;
    if (PyLong_CheckExact(raw) || PyFloat_CheckExact(raw) || PyComplex_CheckExact(raw)) return true;
    py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(raw)));
    return np.attr("issubdtype")(type, np.attr("number")).cast<bool>();
}

bool is_mapping(py::handle module, py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    return nat::is_instance(value, module.attr("Mapping"));
}

py::object merge_two_dicts(py::handle module, py::object dict1, py::object dict2) {
    nat::RecursionGuard guard(" in merge_two_dicts");
    py::object np = module.attr("np");
    py::object result = dict1.attr("copy")();
    py::object items = dict2.attr("items")();
    for (py::handle item : items) {
        py::object key = item[py::int_(0)];
        py::object second = item[py::int_(1)];
        py::object merged = second;
        if (nat::contains(dict1, key)) {
            py::object first = py::reinterpret_steal<py::object>(PyObject_GetItem(dict1.ptr(), key.ptr()));
            if (!first) throw py::error_already_set();
            // A null from one evaluation must not cost the values that others accumulated: it contributes nothing.
            if (second.is_none()) continue;
            if (PyDict_Check(first.ptr())) {
                // A dictionary followed by something else is replaced rather than failing the whole accumulator.
                if (is_mapping(module, second)) merged = merge_two_dicts(module, first, second);
            } else if (is_number(np, first)) {
                PyObject *sum = PyNumber_Add(first.ptr(), second.ptr());
                if (sum != nullptr) {
                    merged = py::reinterpret_steal<py::object>(sum);
                } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    // A number followed by a value that does not add to it: the later value replaces it.
                    PyErr_Clear();
                } else {
                    throw py::error_already_set();
                }
            }
        }
        if (PyObject_SetItem(result.ptr(), key.ptr(), merged.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// The accumulator's merge goes through the module, so that it is the same merge_two_dicts that callers see.
py::object add_in_place(py::handle module, py::object, py::object dict1, py::object dict2) {
    return module.attr("merge_two_dicts")(dict1, dict2);
}

}  // namespace

ORVANTA_MODULE(mapsummer, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}, {"collections.abc", "Mapping", "Mapping"}});
    // The accumulator class cannot be defined without Spark: loading fails with NameError, as without the base.
    nat::guarded_imports(m, {{"pyspark", "AccumulatorParam", "AccumulatorParam"}});

    m.def("merge_two_dicts", nat::with_module(m, &merge_two_dicts),
          "A new dictionary: numbers under the same key add up, dictionaries merge the same way, any other value (and "
          "a value that does not add) is taken from dict2; None in dict2 keeps dict1's value.\n\n"
          "dict1: the earlier result.\n"
          "dict2: the later result.",
          py::arg("dict1"), py::arg("dict2"));

    nat::ClassBuilder("DictParam", m)
        .base(nat::bound(m, "AccumulatorParam"))
        .method(
            "zero", [](py::object, py::object) { return py::dict(); },
            "The accumulator's starting value, an empty dictionary.\n\nvalue: the initial value, not used.",
            py::arg("self"), py::arg("value") = py::dict())
        .method("addInPlace", nat::module_function(&add_in_place),
                "The merge of two results, as merge_two_dicts.\n\n"
                "dict1: the value accumulated so far.\n"
                "dict2: the value being added.",
                py::arg("self"), py::arg("dict1"), py::arg("dict2"))
        .build();
}
