#include "interop/pandasframes.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"

namespace orvanta_native {

namespace {

// The kind letters of a frame's columns ('f', 'i', 'O', ...), or an empty list when a column has a dtype of pandas'
// own (categorical, nullable, timezone-aware) or the column labels repeat.
std::vector<char> numpy_kinds(py::handle frame) {
    if (!truth(frame.attr("columns").attr("is_unique"))) return {};
    // Late import: an interop helper that the explainers call without a module to hand it.
    py::object numpy_dtype = py::module_::import("numpy").attr("dtype");
    std::vector<char> kinds;
    // The block manager's own list of column types, where pandas has one: frame.dtypes builds a Series around it,
    // which costs a small frame more than the rest of its reading.
    py::object manager = py::getattr(frame, "_mgr", py::none());
    py::object get_dtypes = manager.is_none() ? py::object(py::none()) : py::getattr(manager, "get_dtypes", py::none());
    py::object dtypes = get_dtypes.is_none() ? py::object(py::none()) : get_dtypes();
    if (dtypes.is_none() || py::len(dtypes) != py::len(frame.attr("columns"))) dtypes = frame.attr("dtypes");
    for (py::handle dtype : py::list(dtypes.attr("tolist")())) {
        if (!py::isinstance(dtype, numpy_dtype)) return {};
        kinds.push_back(dtype.attr("kind").cast<std::string>().at(0));
    }
    return kinds;
}

bool plain_type(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    return value == Py_None || type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type ||
           type == &PyUnicode_Type || type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type;
}

// The scalar types an object column's cells are told apart by, looked up once per frame, not per cell.
struct ScalarTypes {
    py::object datetime64, timedelta64, floating, bool_, integer, na;
    ScalarTypes() {
        // Late import: as in numpy_kinds, once per frame.
        py::module_ np = py::module_::import("numpy");
        datetime64 = np.attr("datetime64"), timedelta64 = np.attr("timedelta64"), floating = np.attr("floating");
        // Late import: as above.
        bool_ = np.attr("bool_"), integer = np.attr("integer"), na = py::module_::import("pandas").attr("NA");
    }
};

// An object column's cell as to_dict gives it: floats (NumPy's too) as float, integers as int, bools as bool, NA as
// None. Sets `unsupported` for NumPy dates and durations, which pandas turns into its own timestamps.
py::object native_cell(py::handle cell, const ScalarTypes &types, bool &unsupported) {
    if (plain_type(cell.ptr())) return py::reinterpret_borrow<py::object>(cell);
    if (py::isinstance(cell, types.datetime64) || py::isinstance(cell, types.timedelta64)) {
        unsupported = true;
        return py::reinterpret_borrow<py::object>(cell);
    }
    if (PyFloat_Check(cell.ptr()) || py::isinstance(cell, types.floating))
        return py::reinterpret_steal<py::object>(PyNumber_Float(cell.ptr()));
    if (PyBool_Check(cell.ptr()) || py::isinstance(cell, types.bool_)) return py::bool_(truth(cell));
    if (PyLong_Check(cell.ptr()) || py::isinstance(cell, types.integer))
        return py::reinterpret_steal<py::object>(PyNumber_Long(cell.ptr()));
    if (cell.is(types.na)) return py::none();
    return py::reinterpret_borrow<py::object>(cell);
}

}  // namespace

FrameCells::FrameCells(py::handle frame)
    : frame_(py::reinterpret_borrow<py::object>(frame)), kinds_(numpy_kinds(frame)) {
    if (kinds_.empty()) return;
    columns_ = frame.attr("columns").attr("tolist")();
    replaced_.resize(kinds_.size());
}

py::array &FrameCells::matrix() {
    if (!matrix_) matrix_ = py::array(frame_.attr("to_numpy")(py::arg("dtype") = "object"));
    return *matrix_;
}

py::ssize_t FrameCells::rows() { return matrix().shape(0); }

bool FrameCells::readable(std::size_t column) const {
    return std::string_view("biufcO").find(kinds_[column]) != std::string_view::npos;
}

py::ssize_t FrameCells::position(py::handle label) {
    if (!positions_) {
        py::dict positions;
        for (std::size_t c = 0; c < kinds_.size(); ++c) positions[columns_[c]] = py::int_(c);
        positions_ = positions;
    }
    PyObject *found = PyDict_GetItemWithError(positions_.ptr(), label.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    return PyLong_AsSsize_t(found);
}

py::object FrameCells::cell(py::ssize_t row, std::size_t column) {
    if (replaced_[column]) return py::reinterpret_borrow<py::list>(replaced_[column])[static_cast<std::size_t>(row)];
    py::array &cells = matrix();
    // pandas hands the matrix out transposed: walk it by its strides.
    const char *at = static_cast<const char *>(cells.data()) + row * cells.strides(0) +
                     static_cast<py::ssize_t>(column) * cells.strides(1);
    return py::reinterpret_borrow<py::object>(*reinterpret_cast<PyObject *const *>(at));
}

py::list FrameCells::column(std::size_t column) {
    if (replaced_[column]) return py::reinterpret_borrow<py::list>(replaced_[column]);
    py::ssize_t n = rows();
    py::list cells(n);
    for (py::ssize_t r = 0; r < n; ++r) cells[static_cast<std::size_t>(r)] = cell(r, column);
    return cells;
}

bool FrameCells::has_nan(std::size_t column) {
    py::ssize_t n = rows();
    for (py::ssize_t r = 0; r < n; ++r)
        if (is_nan_value(cell(r, column))) return true;
    return false;
}

void FrameCells::replace(std::size_t column, char kind, py::list cells) {
    kinds_[column] = kind;
    replaced_[column] = std::move(cells);
}

py::list FrameCells::records() {
    auto pandas_records = [&]() -> py::list { return frame_.attr("to_dict")(py::arg("orient") = "records"); };
    if (kinds_.empty()) return pandas_records();
    for (std::size_t c = 0; c < kinds_.size(); ++c)
        if (!readable(c)) return pandas_records();
    py::ssize_t n = rows();
    py::list records(n);
    ScalarTypes types;
    bool unsupported = false;
    for (py::ssize_t r = 0; r < n; ++r) {
        py::dict record;
        for (std::size_t c = 0; c < kinds_.size(); ++c) {
            py::object value = cell(r, c);
            // An object conversion of a NumPy column gives the interpreter's values, as iterating the column does.
            record[columns_[c]] = kinds_[c] == 'O' ? native_cell(value, types, unsupported) : value;
        }
        if (unsupported) return pandas_records();
        records[static_cast<std::size_t>(r)] = record;
    }
    return records;
}

py::list frame_records(py::handle frame) { return FrameCells(frame).records(); }

py::object column_subset(py::handle frame, py::list columns) {
    // Late import: as in numpy_kinds.
    py::module_ pd = py::module_::import("pandas");
    if (!py::isinstance(frame, pd.attr("DataFrame")))
        return py::object(py::reinterpret_borrow<py::object>(frame)[columns]).attr("copy")();
    py::object labels = frame.attr("columns");
    py::set seen;
    for (py::handle name : columns) {
        if (PyObject_Hash(name.ptr()) == -1) {
            PyErr_Clear();
            return py::object(py::reinterpret_borrow<py::object>(frame)[columns]).attr("copy")();
        }
        if (seen.contains(name)) break;
        seen.add(name);
    }
    bool distinct = py::len(seen) == py::len(columns);
    // The frame holds exactly these distinct columns, in this order (labels of the same types, in a plain object
    // Index as reindexing builds): its copy is the reindexed frame, for a fraction of the cost that a small frame pays.
    auto already_these = [&]() {
        if (!distinct || !py::type::of(labels).is(pd.attr("Index")) ||
            !equals(labels.attr("dtype").attr("kind"), py::str("O")) || py::len(labels) != py::len(columns))
            return false;
        py::list present = labels.attr("tolist")();
        for (std::size_t i = 0; i < py::len(columns); ++i)
            if (Py_TYPE(present[i].ptr()) != Py_TYPE(columns[i].ptr()) || !equals(present[i], columns[i])) return false;
        return true;
    };
    if (already_these()) return frame.attr("copy")();
    auto reindexable = [&]() {
        if (!distinct || labels.attr("nlevels").cast<int>() != 1 || !truth(labels.attr("is_unique"))) return false;
        for (py::handle name : columns)
            if (!contains(labels, name)) return false;
        return true;
    };
    // The selection marks its result as a view of the caller's frame and copies only afterwards; reindexing builds
    // the new frame at once.
    if (reindexable()) return frame.attr("reindex")(py::arg("columns") = columns);
    return py::object(py::reinterpret_borrow<py::object>(frame)[columns]).attr("copy")();
}

py::object fill_missing(py::handle frame, py::dict fills, FrameCells &cells) {
    if (py::len(fills) == 0) return py::reinterpret_borrow<py::object>(frame);
    if (!cells.plain()) return frame.attr("fillna")(fills);
    py::dict needed;
    for (auto item : fills) {
        py::ssize_t c = cells.position(item.first);
        if (c < 0) {
            needed[item.first] = item.second;  // pandas passes over labels that are not columns
            continue;
        }
        char kind = cells.kind(static_cast<std::size_t>(c));
        if (kind == 'i' || kind == 'u' || kind == 'b') continue;
        if (kind == 'f' && !cells.has_nan(static_cast<std::size_t>(c))) continue;
        needed[item.first] = item.second;
    }
    if (py::len(needed) == 0) return py::reinterpret_borrow<py::object>(frame);
    return frame.attr("fillna")(needed);
}

}  // namespace orvanta_native
