// pandas frame operations in one pass over the frame instead of one pandas call per column: the records of a frame
// and the filling of missing cells. Both give exactly what the pandas call they replace gives.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

// frame.to_dict(orient="records"): one dictionary per row, column label to cell, the cells as the interpreter's
// own values (NumPy scalars become int/float/bool, pandas' NA becomes None). Frames of NumPy numeric and object
// columns are read in one conversion; other column types take pandas' own path.
py::list frame_records(py::handle frame);

// frame[columns].copy(): a new frame of those columns in that order. Taken in one reindexing step when the frame's
// column labels are unique and hold every one of `columns` (once); otherwise by pandas' selection, with its errors.
py::object column_subset(py::handle frame, py::list columns);

// frame.fillna(fills) (`fills`: column label to fill value), skipping the columns where filling changes nothing: a
// NumPy integer or bool column, and a NumPy float column without NaN. Every other column in `fills` is filled as
// pandas fills it (object columns are re-inferred even when nothing is missing). Returns a new frame, or `frame`
// itself when no column needs filling.
py::object fill_missing(py::handle frame, py::dict fills);

}  // namespace orvanta_native
