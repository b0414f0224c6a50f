/*
 * Turns callers' column names into forms that Spark calls accept, and wraps C++ callbacks as
 * Python functions with a readable parameter count. Names are tested for a UTF-8 form first:
 * quoted refuses one without it, while sendable renames such columns and records the mapping that
 * Sendable's methods use in both directions.
 */
#include "interop/sparkcolumns.hpp"

#include "interop/interop.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

#include <string>

namespace orvanta_native::sparkcolumns {

namespace {

// False for text that has no UTF-8 form (a lone surrogate); the error of the attempt is cleared.
bool utf8_encodable(py::handle text) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), &size) != nullptr) return true;
    // Only the encoding failure means "not encodable"; another error, such as one for lack of
    // memory, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace

py::str quoted(py::handle name) {
    py::str text(name);
    // Sent anyway, the name would make the gateway retry until the interpreter's recursion limit, for minutes.
    if (!utf8_encodable(text))
        raise(PyExc_ValueError,
              format("column {!r}: Spark cannot be sent a column name holding a lone surrogate", text));
    // A name made of a, a backquote and b comes back as six characters: the inner backquote twice
    // and one at each end.
    return py::str("`") + text.attr("replace")("`", "``") + py::str("`");
}

py::object column(py::handle name) { return sparkframes::functions().attr("col")(quoted(name)); }

py::object drop_null_rows(py::handle df, py::handle names) {
    py::list subset;
    for (py::handle name : names) subset.append(quoted(name));
    return df.attr("na").attr("drop")(py::arg("subset") = subset);
}

Sendable sendable(py::handle df) {
    Sendable result{py::reinterpret_borrow<py::object>(df), py::dict()};
    py::list columns(df.attr("columns"));
    py::list targets;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(columns.size()); ++i) {
        py::object name = columns[i];
        if (!PyUnicode_Check(name.ptr()) || utf8_encodable(name)) {
            targets.append(name);
            continue;
        }
        // The third column becomes __column_2, or __column_2_1 if the frame already uses that
        // name.
        py::str fresh(sparkframes::unused_column_name(df, "__column_" + std::to_string(i)));
        result.renamed[name] = fresh;
        targets.append(fresh);
    }
    // toDF takes one name per column in order, which is why targets also holds the unchanged
    // names. With nothing renamed, the caller's own frame is returned.
    if (py::len(result.renamed) > 0) result.frame = df.attr("toDF")(*targets);
    return result;
}

bool names_sendable(py::handle df) {
    for (py::handle name : df.attr("columns"))
        if (PyUnicode_Check(name.ptr()) && !utf8_encodable(name)) return false;
    return true;
}

py::object Sendable::name(py::handle caller) const {
    // The text check comes first so that an unhashable value, such as a list, never reaches the
    // dict lookup.
    if (PyUnicode_Check(caller.ptr()) && renamed.contains(caller)) return renamed[caller];
    return py::reinterpret_borrow<py::object>(caller);
}

py::list Sendable::names(py::handle callers) const {
    py::list out;
    for (py::handle caller : callers) out.append(name(caller));
    return out;
}

py::object Sendable::caller_name(py::handle frame_name) const {
    // The dict maps the other way, so its values are searched one by one.
    for (auto item : renamed)
        if (equals(item.second, frame_name)) return py::reinterpret_borrow<py::object>(item.first);
    return py::reinterpret_borrow<py::object>(frame_name);
}

// Spark reads the number of a function's parameters from its signature; a C++ function shows one through the
// "name(x)\n--\n\n" docstring head that the interpreter turns into __text_signature__.
template <typename Func>
py::object with_signature(Func &&body, const char *head) {
    py::options options;
    // pybind11 would otherwise put its own signature line before the head, and the interpreter
    // finds a head only at the start of the docstring, after the function's exact name.
    options.disable_function_signatures();
    return py::cpp_function(std::forward<Func>(body), py::name("column_function"), py::doc(head));
}

py::object lambda1(std::function<py::object(py::object)> body) {
    // The callback is captured by value, so the Python function can outlive this call.
    return with_signature([body](py::object x) { return body(x); }, "column_function(x)\n--\n\n");
}

py::object lambda2(std::function<py::object(py::object, py::object)> body) {
    return with_signature([body](py::object x, py::object y) { return body(x, y); }, "column_function(x, y)\n--\n\n");
}

}  // namespace orvanta_native::sparkcolumns
