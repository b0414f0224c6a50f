// Checks that a Spark frame has the columns a caller needs, converts text and array columns to arrays of doubles
// or ML vectors where that is possible, and drops the rows left with nulls in them. All of it stays lazy: the
// conversions are Spark column functions that run where Spark evaluates the frame.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <utility>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sc = orvanta_native::sparkcolumns;

namespace {

constexpr const char *kColumnMissError = "\nColumn {} not found in DataFrame.\n";
constexpr const char *kDataTypeError =
    "\nColumn {} does not have the required data type {} and can not convert it to required data type.\n";

// The cell's list literal as a list of doubles. A column declared as an array of doubles would silently turn any
// other element into a null inside the array, so a list that is not all numbers gives null for the whole cell.
py::object str2array(py::handle module, py::object v) {
    py::object value;
    try {
        value = module.attr("literal_eval")(v);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nat::log(module.attr("logger"), "warning", "str2Array", nat::format("Failed to convert [{}] to array", v));
        return py::none();
    }
    if (!PyList_Check(value.ptr())) return py::none();
    py::list numbers;
    for (py::handle element : value) {
        PyObject *raw = element.ptr();
        if (PyBool_Check(raw) || !(PyLong_Check(raw) || PyFloat_Check(raw))) return py::none();
        double number = PyFloat_Check(raw) ? PyFloat_AsDouble(raw) : PyLong_AsDouble(raw);
        if (number == -1.0 && PyErr_Occurred()) {
            // An integer too large for a double is not a usable score either.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        numbers.append(py::float_(number));
    }
    return numbers;
}

// A null array, or one holding a null, has no vector form: null lets the final null drop remove the row instead
// of failing the Spark task.
py::object arr2vector(py::handle module, py::object v) {
    if (v.is_none()) return py::none();
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        for (py::handle element : v)
            if (element.is_none()) return py::none();
    }
    return nat::bound(module, "Vectors").attr("dense")(v);
}

py::object str2vector(py::handle module, py::object v) {
    py::object array = str2array(module, v);
    if (array.is_none()) return py::none();
    return arr2vector(module, array);
}

[[noreturn]] void raise_arguments_error(py::handle module, py::str message) {
    nat::raise(module.attr("ArgumentsError"), message);
}

// The frame's schema. Anything without one (None, a list, a dict, an array, a pandas frame) fails as reading it
// does, with the AttributeError, but in words that name the argument and what it must be.
py::object schema_of(py::handle data_frame) {
    try {
        return data_frame.attr("schema");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        nat::HandlingError handling(error);
        nat::raise(PyExc_AttributeError,
                   nat::format("argument 'data_frame' must be a Spark DataFrame (MetricManager.fit_transformer also "
                               "takes a pandas one, which it converts), got {} {!r:.80}",
                               nat::type_name(data_frame), data_frame));
    }
}

py::object validate_transform_dataframe(py::handle module, py::object data_frame, py::object fields) {
    py::object schema = schema_of(data_frame);
    py::object names = schema.attr("fieldNames")();
    // Every named column must exist before any type is looked at.
    for (py::handle name : fields.attr("keys")()) {
        if (!nat::contains(names, name)) raise_arguments_error(module, nat::format(kColumnMissError, name));
    }
    py::object frame = data_frame;
    for (py::handle item : fields.attr("items")()) {
        py::object name = item[py::int_(0)], wanted = item[py::int_(1)];
        py::object type_text = schema[name].attr("dataType").attr("simpleString")();
        if (nat::contains(type_text, wanted) || wanted.equal(py::str("any"))) continue;
        const char *function = nullptr;
        if (wanted.equal(py::str("array"))) {
            if (type_text.equal(py::str("string"))) function = "udf_str2Array";
        } else if (wanted.equal(py::str("vector"))) {
            if (type_text.equal(py::str("array<double>"))) function = "udf_arr2Vector";
            else if (type_text.equal(py::str("string"))) function = "udf_str2Vector";
        }
        if (function == nullptr) raise_arguments_error(module, nat::format(kDataTypeError, name, wanted));
        frame = frame.attr("withColumn")(name, nat::bound(module, function)(sc::column(name)));
    }
    return sc::drop_null_rows(frame, fields.attr("keys")());
}

// The Spark column functions are built once (the vector ones on first use, with Spark's ML module); without Spark
// (or its ML module) the ones that cannot be built stay undefined and a conversion that needs them fails with
// NameError.
void build_column_functions(py::module_ &m) {
    try {
        m.attr("udf_str2Array") =
            nat::bound(m, "udf")(m.attr("str2Array"), nat::bound(m, "ArrayType")(nat::bound(m, "DoubleType")()));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_NameError)) throw;
        return;
    }
    for (auto [name, function] :
         {std::pair{"udf_str2Vector", "str2vector"}, std::pair{"udf_arr2Vector", "arr2vector"}}) {
        nat::deferred_value(m, name, [function](py::module_ &module) {
            return nat::bound(module, "udf")(module.attr(function), nat::bound(module, "VectorUDT")());
        });
    }
}

}  // namespace

ORVANTA_MODULE(tablehelpers, m) {
    nat::imports(m, {{"ast", "literal_eval", "literal_eval"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.common.utils.faultcodes", "ArgumentsError", "ArgumentsError"}});
    nat::guarded_imports(m, {{"pyspark.sql.functions", nullptr, "F"},
                             {"pyspark.sql.functions", "udf", "udf"},
                             {"pyspark.sql.types", "ArrayType", "ArrayType"},
                             {"pyspark.sql.types", "DoubleType", "DoubleType"}});
    // Spark's ML module needs NumPy as well: without it the text-to-array conversion still works. Loading it loads
    // all of Spark ML, and only the vector conversions need it.
    nat::deferred_guarded_imports(
        m, {{"pyspark.ml.linalg", "Vectors", "Vectors"}, {"pyspark.ml.linalg", "VectorUDT", "VectorUDT"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
    m.attr("COLUMN_MISS_ERROR") = py::str(kColumnMissError);
    m.attr("DATA_TYPE_ERROR") = py::str(kDataTypeError);

    // Defined with m.def so that Spark can pickle them by reference and import this module on its workers.
    m.def("str2Array", nat::with_module(m, &str2array),
          "The list literal of a text cell as a list of doubles, or None when it is not a list of numbers.",
          py::arg("v"), py::pos_only());
    m.def("arr2vector", nat::with_module(m, &arr2vector),
          "A dense ML vector of the list, or None for a null list or a null element.", py::arg("v"), py::pos_only());
    m.def("str2vector", nat::with_module(m, &str2vector),
          "A dense ML vector of the list literal of a text cell, or None when there is none.", py::arg("v"),
          py::pos_only());
    build_column_functions(m);
    m.def("validate_transform_dataframe", nat::with_module(m, &validate_transform_dataframe),
          "Checks and converts the named columns to their wanted types and drops the rows with nulls in them.",
          py::arg("data_frame"), py::arg("fields"));
}
