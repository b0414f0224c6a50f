// Column expressions over names that callers give: built through the Column API, never as SQL text, so a name with
// blanks, dots or backquotes stays one name.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace orvanta_native::sparkcolumns {

namespace py = pybind11;

// The name as Spark's name parser reads one literal column name: in backquotes, inner backquotes doubled. For the
// calls that parse the names they take (`F.col`, `df[...]`, `na.drop`'s subset, `groupBy`, `select`); the calls
// that take a name as it is (`drop`, `withColumn`, `withColumnRenamed`) get the caller's name unchanged. ValueError
// naming the column for a name that Spark's gateway cannot carry (see Sendable).
py::str quoted(py::handle name);

// `F.col` of the name, quoted so that Spark reads it as one column name.
py::object column(py::handle name);

// `df.na.drop(subset=names)` with every name quoted: the rows with a null (or NaN) in any of the named columns go.
py::object drop_null_rows(py::handle df, py::handle names);

// Spark's gateway sends every text as UTF-8, which a name holding a lone surrogate cannot be written in; yet Spark
// holds such columns (a schema travels as JSON, where the surrogate is escaped), so Python sees the name and no call
// can name the column. `sendable` renames those columns by position, which never sends their names, to names no
// column uses; `name` and `names` give the frame's name for a caller's column name (others come back unchanged).
struct Sendable {
    py::object frame;
    py::dict renamed;  // a caller's name -> the frame's name, for the renamed columns only

    py::object name(py::handle caller) const;
    py::list names(py::handle callers) const;
    // The caller's name of one of the frame's names (a result keyed by the frame's names goes back this way).
    py::object caller_name(py::handle frame_name) const;
};
Sendable sendable(py::handle df);
// False when a column name of the frame (Spark's or pandas') is a text holding a lone surrogate, which neither the
// gateway nor Arrow can carry.
bool names_sendable(py::handle df);

// Functions that Spark's higher-order column functions (`transform`, `aggregate`, `filter`) accept: they take one
// or two Column arguments and return a Column.
py::object lambda1(std::function<py::object(py::object)> body);
py::object lambda2(std::function<py::object(py::object, py::object)> body);

}  // namespace orvanta_native::sparkcolumns
