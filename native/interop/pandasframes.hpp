// pandas frame operations in one pass over the frame instead of one pandas call per column: the records of a frame,
// the filling of missing cells and the column reads of a preparation. Each gives exactly what the pandas call it
// replaces gives.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace orvanta_native {

namespace py = pybind11;

// One conversion of a frame to objects (frame.to_numpy(dtype=object)), read by every step that needs the frame's
// cells: the records, the NaN checks of fill_missing, the category columns of a preparation. On a small frame each
// pandas call costs more than the whole pass, so the steps share it instead of asking pandas again each.
// Plain frames only: unique column labels and NumPy dtypes; otherwise plain() is false and callers take pandas' own
// path. A column can be replaced (after the frame's own column was replaced with the same values), so that later
// readers see the frame as it now is.
class FrameCells {
public:
    explicit FrameCells(py::handle frame);
    bool plain() const { return !kinds_.empty(); }
    py::ssize_t rows();
    char kind(std::size_t column) const { return kinds_[column]; }
    // Whether the object conversion gives the column's cells as pandas' own readers (to_dict, tolist) give them:
    // NumPy numbers, booleans and objects; not dates and durations, which pandas boxes in its own types.
    bool readable(std::size_t column) const;
    // The position of a column label (-1 when the frame has no such column).
    py::ssize_t position(py::handle label);
    // The cell as to_numpy(dtype=object) gives it.
    py::object cell(py::ssize_t row, std::size_t column);
    py::list column(std::size_t column);
    // Whether a float column holds NaN.
    bool has_nan(std::size_t column);
    // The frame's column now holds `cells` (as objects), of NumPy kind `kind`.
    void replace(std::size_t column, char kind, py::list cells);
    // frame.to_dict(orient="records"), as frame_records gives it.
    py::list records();

private:
    py::array &matrix();
    py::object frame_;
    py::list columns_;
    std::vector<char> kinds_;
    std::optional<py::array> matrix_;
    py::object positions_;
    std::vector<py::object> replaced_;
};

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
// itself when no column needs filling. `cells` is the frame's read.
py::object fill_missing(py::handle frame, py::dict fills, FrameCells &cells);

}  // namespace orvanta_native
