// Small shared helpers: dotted-path reads of nested dictionaries, null clean-up, NumPy-to-plain conversion, and a
// pandas view of either kind of data frame; also the home of the library's errors about the data a caller hands in.
#include "interop/frameerrors.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"

#include <utility>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

py::object get(py::object obj, py::object path, py::object default_value) {
    nat::check_dict_arg(obj, "obj");
    if (PyUnicode_Check(path.ptr())) path = path.attr("split")(".");
    if (obj.is_none()) nat::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    // The walk starts from a one-level copy, so an empty path hands back a new dictionary.
    py::object current = py::reinterpret_steal<py::object>(PyDict_Copy(obj.ptr()));
    if (!current) throw py::error_already_set();
    for (py::handle key : path) {
        if (!nat::truth(current)) return default_value;
        if (!nat::contains(current.attr("keys")(), key)) return default_value;
        current = current.attr("get")(key);
    }
    return current;
}

void cleanup_null_values(py::object json_obj) {
    nat::RecursionGuard guard(" in cleanup_null_values");
    py::list keys(json_obj.attr("keys")());
    for (py::handle key : keys) {
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(json_obj.ptr(), key.ptr()));
        if (!value) throw py::error_already_set();
        if (value.is_none()) {
            if (PyObject_DelItem(json_obj.ptr(), key.ptr()) < 0) throw py::error_already_set();
        } else if (PyDict_CheckExact(value.ptr())) {
            cleanup_null_values(value);
        }
    }
}

py::object get_python_types(py::handle module, py::object obj) {
    nat::RecursionGuard guard(" in get_python_types");
    py::object np = module.attr("np");
    if (PyList_Check(obj.ptr()) || nat::is_instance(obj, np.attr("ndarray"))) {
        py::list result;
        for (py::handle item : obj) result.append(get_python_types(module, py::reinterpret_borrow<py::object>(item)));
        return result;
    }
    if (PyDict_Check(obj.ptr())) {
        // A snapshot of the items: converting a value runs Python code, which must not pull entries from under us.
        py::dict result;
        for (py::handle item : py::list(obj.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            result[pair[0]] = get_python_types(module, pair[1]);
        }
        return result;
    }
    if (PyLong_CheckExact(obj.ptr()) || PyFloat_CheckExact(obj.ptr())) return obj;
    if (nat::is_instance(obj, np.attr("bool_")) || nat::is_instance(obj, np.attr("number"))) return obj.attr("item")();
    return obj;
}

py::object convert_to_pandas(py::handle module, py::object df) {
    if (nat::is_instance(df, module.attr("pd").attr("DataFrame"))) return df;
    return df.attr("toPandas")();
}

}  // namespace

ORVANTA_MODULE(corehelpers, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}});
    // The library's one FrameTypeError and MissingColumnError: every module that raises them binds these.
    nat::define_frame_errors(m);

    m.def("get", &get,
          "Value at a path of nested dictionaries.\n\n"
          "obj: the outer dictionary.\n"
          "path: the keys, as one dotted text (\"a.b.c\") or a sequence of keys.\n"
          "default: returned when a key along the path is missing or a level is empty.",
          py::arg("obj"), py::arg("path"), py::arg("default") = py::none());
    m.def("cleanup_null_values", &cleanup_null_values,
          "Removes the keys whose value is None, in place, also in nested dictionaries.\n\n"
          "json_obj: the dictionary to clean.",
          py::arg("json_obj"), py::pos_only());
    m.def("get_python_types", nat::with_module(m, &get_python_types),
          "Copy with NumPy scalars and arrays turned into plain Python numbers and lists.\n\n"
          "obj: a value, list, array or dictionary, converted all the way down.",
          py::arg("obj"), py::pos_only());
    m.def("convert_to_pandas", nat::with_module(m, &convert_to_pandas),
          "The frame as a pandas DataFrame.\n\n"
          "df: a pandas DataFrame (returned as it is) or a Spark DataFrame (collected with toPandas()).",
          py::arg("df"), py::pos_only());
}
