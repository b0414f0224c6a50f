#include "interop/pandasframes.hpp"

#include <pybind11/numpy.h>

#include <string>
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
    for (py::handle dtype : py::list(frame.attr("dtypes").attr("tolist")())) {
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

py::list frame_records(py::handle frame) {
    auto pandas_records = [&]() -> py::list { return frame.attr("to_dict")(py::arg("orient") = "records"); };
    std::vector<char> kinds = numpy_kinds(frame);
    if (kinds.empty()) return pandas_records();
    for (char kind : kinds)
        if (std::string("biufcO").find(kind) == std::string::npos) return pandas_records();
    py::list columns = frame.attr("columns").attr("tolist")();
    // An object conversion of a NumPy column gives the interpreter's values, as iterating the column does.
    py::list rows = frame.attr("to_numpy")(py::arg("dtype") = "object").attr("tolist")();
    py::list records;
    ScalarTypes types;
    bool unsupported = false;
    for (py::handle row : rows) {
        py::dict record;
        py::list cells = py::reinterpret_borrow<py::list>(row);
        for (std::size_t c = 0; c < kinds.size(); ++c) {
            py::object cell = cells[c];
            record[columns[c]] = kinds[c] == 'O' ? native_cell(cell, types, unsupported) : cell;
        }
        if (unsupported) return pandas_records();
        records.append(record);
    }
    return records;
}

py::object column_subset(py::handle frame, py::list columns) {
    auto reindexable = [&]() {
        // Late import: as in numpy_kinds.
        if (!py::isinstance(frame, py::module_::import("pandas").attr("DataFrame"))) return false;
        py::object labels = frame.attr("columns");
        if (labels.attr("nlevels").cast<int>() != 1 || !truth(labels.attr("is_unique"))) return false;
        py::set seen;
        for (py::handle name : columns) {
            if (PyObject_Hash(name.ptr()) == -1) {
                PyErr_Clear();
                return false;
            }
            if (seen.contains(name) || !contains(labels, name)) return false;
            seen.add(name);
        }
        return true;
    };
    // The frame holds exactly these columns, in this order (labels of the same types, in a plain object Index as
    // reindexing builds): its copy is the reindexed frame, for a fraction of the cost that a small frame pays.
    auto already_these = [&]() {
        py::object labels = frame.attr("columns");
        // Late import: as in numpy_kinds.
        if (!py::type::of(labels).is(py::module_::import("pandas").attr("Index")) ||
            !equals(labels.attr("dtype").attr("kind"), py::str("O")) || py::len(labels) != py::len(columns))
            return false;
        py::list present = labels.attr("tolist")();
        for (std::size_t i = 0; i < py::len(columns); ++i)
            if (Py_TYPE(present[i].ptr()) != Py_TYPE(columns[i].ptr()) || !equals(present[i], columns[i])) return false;
        return true;
    };
    // The selection marks its result as a view of the caller's frame and copies only afterwards; reindexing builds
    // the new frame at once.
    if (reindexable())
        return already_these() ? frame.attr("copy")() : frame.attr("reindex")(py::arg("columns") = columns);
    return py::object(py::reinterpret_borrow<py::object>(frame)[columns]).attr("copy")();
}

py::object fill_missing(py::handle frame, py::dict fills) {
    auto fill = [&](py::handle values) { return frame.attr("fillna")(values); };
    if (py::len(fills) == 0) return py::reinterpret_borrow<py::object>(frame);
    std::vector<char> kinds = numpy_kinds(frame);
    if (kinds.empty()) return fill(fills);
    py::list columns = frame.attr("columns").attr("tolist")();
    py::dict positions;
    for (std::size_t c = 0; c < kinds.size(); ++c) positions[columns[c]] = py::int_(c);
    py::dict needed;
    py::object cells;  // the frame as objects, read once for the NaN checks of float columns
    for (auto item : fills) {
        if (!positions.contains(item.first)) {
            needed[item.first] = item.second;  // pandas passes over labels that are not columns
            continue;
        }
        std::size_t c = positions[item.first].cast<std::size_t>();
        if (kinds[c] == 'i' || kinds[c] == 'u' || kinds[c] == 'b') continue;
        if (kinds[c] == 'f') {
            if (!cells) cells = frame.attr("to_numpy")(py::arg("dtype") = "object");
            // pandas hands the matrix out transposed: walk it by its strides.
            py::array matrix = cells;
            const char *column =
                static_cast<const char *>(matrix.data()) + static_cast<py::ssize_t>(c) * matrix.strides(1);
            bool missing = false;
            for (py::ssize_t r = 0; r < matrix.shape(0) && !missing; ++r)
                missing = is_nan_value(*reinterpret_cast<PyObject *const *>(column + r * matrix.strides(0)));
            if (!missing) continue;
        }
        needed[item.first] = item.second;
    }
    if (py::len(needed) == 0) return py::reinterpret_borrow<py::object>(frame);
    return fill(needed);
}

}  // namespace orvanta_native
