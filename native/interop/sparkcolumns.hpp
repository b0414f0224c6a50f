// Column expressions over names that callers give: built through the Column API, never as SQL text, so a name with
// blanks, dots or backquotes stays one name.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace orvanta_native::sparkcolumns {

namespace py = pybind11;

// `F.col` of the name, quoted so that Spark reads it as one column name.
py::object column(py::handle name);

// Functions that Spark's higher-order column functions (`transform`, `aggregate`, `filter`) accept: they take one
// or two Column arguments and return a Column.
py::object lambda1(std::function<py::object(py::object)> body);
py::object lambda2(std::function<py::object(py::object, py::object)> body);

}  // namespace orvanta_native::sparkcolumns
