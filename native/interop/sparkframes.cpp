#include "interop/sparkframes.hpp"

#include "interop/arguments.hpp"
#include "interop/interop.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/values.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

namespace orvanta_native::sparkframes {

void unpersist(const std::vector<py::object> &frames, const char *what, bool quietly) {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        try {
            frame->attr("unpersist")();
        } catch (py::error_already_set &error) {
            if (!quietly) throw;
            error.discard_as_unraisable(what);
        }
    }
}

py::object functions() {
    try {
        // Late import: an interop helper with no module of its own, and Spark may be missing.
        return py::module_::import("pyspark.sql.functions");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
    raise(PyExc_NameError, format("name '{}' is not defined", "F"));
}

py::object session_functions(const char *name) {
    py::object F = functions();
    // Late import: as in functions(); pyspark is loaded once its functions module is.
    if (py::module_::import("pyspark").attr("SparkContext").attr("_active_spark_context").is_none())
        raise(PyExc_RuntimeError,
              format("argument '{}': the Spark column functions need an active Spark session, and none is running",
                     name));
    return F;
}

bool has_column(py::handle df, py::handle column) { return contains(df.attr("columns"), column); }

namespace {
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

std::string unused_column_name(py::handle df, const std::string &base) {
    std::set<std::string> taken;
    for (py::handle name : df.attr("columns")) {
        if (PyUnicode_Check(name.ptr())) taken.insert(lower(utf8_passing(name, "columns")));
    }
    std::string candidate = base;
    for (int suffix = 1; taken.count(lower(candidate)) != 0; ++suffix) candidate = base + "_" + std::to_string(suffix);
    return candidate;
}

py::object equals(py::handle column, py::handle value) {
    PyObject *equal = PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ);
    if (equal == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(equal);
}

namespace {
bool is_range_bound(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }
}  // namespace

std::pair<py::object, py::object> range_bounds(py::handle range) {
    // Messages joined as Python joins texts, so a range holding text that is not valid UTF-8 still reads well.
    auto refuse = [&range](const char *prefix) { raise(PyExc_ValueError, format("{}{}", py::str(prefix), range)); };
    py::object low = range[py::int_(0)], high = range[py::int_(1)];
    if (!is_range_bound(low) || !is_range_bound(high)) refuse("non-numeric type found for a range: ");
    int greater = PyObject_RichCompareBool(low.ptr(), high.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    if (greater == 1) refuse("invalid boundary for a range: ");
    return {low, high};
}

py::object range_condition(py::handle column, py::handle range) {
    auto [low, high] = range_bounds(range);
    return column.attr("between")(low, high);
}

void refuse_string_list(py::handle values, const char *argument_name) {
    if (PyUnicode_Check(values.ptr()))
        raise(PyExc_ValueError, format("Parameters invalid: {} must be a list, not a string.", argument_name));
}

std::optional<py::object> group_item_condition(py::handle column, py::handle item) {
    if (!PyList_Check(item.ptr())) return equals(column, item);
    if (py::len(item) != 2) return std::nullopt;
    return range_condition(column, item);
}

py::object favorable_code(py::handle column, py::handle favorable, py::handle favorable_value,
                          py::handle unfavorable_value) {
    py::object F = functions();
    py::object code = F.attr("lit")(unfavorable_value);
    for (py::handle value : favorable)
        code = F.attr("when")(equals(column, value), favorable_value).attr("otherwise")(code);
    return code;
}

py::object recode_favorable(py::handle df, py::handle label, py::handle favorable, py::handle favorable_value,
                            py::handle unfavorable_value, const char *favorable_name) {
    refuse_string_list(favorable, favorable_name);
    session_functions("df");
    py::str fixed(unused_column_name(df, "_fixed_favorable"));
    py::object code = favorable_code(sparkcolumns::column(label), favorable, favorable_value, unfavorable_value);
    return df.attr("withColumn")(fixed, code).attr("drop")(label).attr("withColumnRenamed")(fixed, label);
}

namespace {

// A cell as Spark's row conversion can read it: NumPy scalars become the interpreter's numbers, texts and booleans
// (`item()`) and NumPy arrays lists (`tolist()`), through lists, tuples and dictionaries, whose kinds stay (a tuple
// is a struct to Spark, a list an array). NumPy dates and durations stay, as Spark converts them itself. `changed`
// turns true when anything was replaced.
py::object row_cell(py::handle np, py::handle value, bool &changed) {
    RecursionGuard guard(" while converting a pandas cell for Spark");
    if (py::isinstance(value, np.attr("ndarray"))) {
        changed = true;
        return value.attr("tolist")();
    }
    if (py::isinstance(value, np.attr("generic"))) {
        if (py::isinstance(value, np.attr("datetime64")) || py::isinstance(value, np.attr("timedelta64")))
            return py::reinterpret_borrow<py::object>(value);
        changed = true;
        return value.attr("item")();
    }
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        py::list items;
        for (py::handle item : value) items.append(row_cell(np, item, changed));
        if (PyList_CheckExact(value.ptr())) return items;
        return py::tuple(items);
    }
    if (PyDict_CheckExact(value.ptr())) {
        py::dict items;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            items[row_cell(np, item.first, changed)] = row_cell(np, item.second, changed);
        return items;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// With Arrow off (Spark's default) a pandas frame reaches Spark as rows, and Spark infers each column's type from
// the cells' exact Python types: a NumPy value in an object column (a float64 score, an array of probabilities) is
// refused ([CANNOT_INFER_TYPE_FOR_FIELD]), where Arrow would take it. Such columns are replaced, in a copy, by plain
// cells. With Arrow on, or for a session without `conf`, the frame is used as it is, unless a column name holds a
// lone surrogate: Arrow cannot carry that name, and Spark falls back to rows.
// True when Spark will read the frame by rows: Arrow off (Spark's default), or a column name that Arrow cannot
// carry. A session without `conf` (a stand-in) gets the frame as it is.
bool goes_by_rows(py::handle spark, py::handle frame) {
    py::object conf = py::getattr(spark, "conf", py::none());
    if (conf.is_none()) return false;
    py::object arrow = conf.attr("get")("spark.sql.execution.arrow.pyspark.enabled", "false");
    return !orvanta_native::equals(py::str(arrow).attr("lower")(), py::str("true")) ||
           !sparkcolumns::names_sendable(frame);
}

py::object row_ready(py::handle spark, py::handle pandas_frame) {
    py::object frame = py::reinterpret_borrow<py::object>(pandas_frame);
    if (!goes_by_rows(spark, frame)) return frame;
    // Late import: an interop helper that the plug-ins call without a module to hand it.
    py::module_ np = py::module_::import("numpy");
    // Late import: as above.
    py::object series_type = py::module_::import("pandas").attr("Series");
    py::object object_type = np.attr("dtype")("O");
    py::object copy = py::none();
    py::list dtypes(frame.attr("dtypes"));
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(dtypes.size()); ++i) {
        if (!orvanta_native::equals(dtypes[i], object_type)) continue;
        py::object series = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        bool changed = false;
        py::list cells;
        for (py::handle cell : series.attr("tolist")()) cells.append(row_cell(np, cell, changed));
        if (!changed) continue;
        if (copy.is_none()) copy = frame.attr("copy")(py::arg("deep") = false);
        copy.attr("isetitem")(
            i, series_type(cells, py::arg("index") = frame.attr("index"), py::arg("dtype") = object_type));
    }
    return copy.is_none() ? frame : copy;
}

}  // namespace

void require_session(py::handle spark, const char *message) {
    if (!spark.is_none()) return;
    // Late import: an interop helper without a module of its own; the class is the library's one.
    raise(py::module_::import("orvanta.common.utils.faultcodes").attr("MissingSessionError"), message);
}

py::object spark_value_error() {
    // Late import: needed only when a conversion is refused, and Spark is there when a frame is converted.
    return py::module_::import("pyspark.errors").attr("PySparkValueError");
}

namespace {

// Every missing cell of a text column (dtype kind "O": object, pandas' "string" dtype, categories) as None, in a copy
// when there is any: Spark's row conversion would make the text "NaN" of a NaN among texts (a value where the caller
// had none) and cannot infer a type for pd.NA or pd.NaT, which Arrow also refuses among texts before it falls back to
// rows. A text column without any value in a frame with rows, which Spark's row conversion cannot take a type from
// (Arrow gives it one), is refused with Spark's PySparkValueError naming it. Other columns stay as they are.
py::object missing_texts_as_none(py::handle spark, py::handle pandas_frame) {
    py::object frame = py::reinterpret_borrow<py::object>(pandas_frame);
    bool by_rows = goes_by_rows(spark, frame);
    py::object copy = py::none();
    py::list dtypes(frame.attr("dtypes"));
    py::ssize_t rows = static_cast<py::ssize_t>(py::len(frame.attr("index")));
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(dtypes.size()); ++i) {
        // Kind "O": object columns, pandas' "string" dtype and categories of texts alike.
        if (!orvanta_native::equals(dtypes[i].attr("kind"), py::str("O"))) continue;
        py::object series = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        py::object missing = series.attr("isna")();
        if (!truth(missing.attr("any")())) continue;
        if (by_rows && rows > 0 && truth(missing.attr("all")())) {
            raise(spark_value_error(),
                  format("column {!r} of the pandas DataFrame holds no value in any of its {} rows (every cell is "
                         "missing), so Spark cannot take the column's type from it; drop the column or give it values",
                         py::list(frame.attr("columns"))[static_cast<std::size_t>(i)], rows));
        }
        if (copy.is_none()) copy = frame.attr("copy")(py::arg("deep") = false);
        py::object cells = series.attr("astype")(py::str("object"));
        copy.attr("isetitem")(i, cells.attr("where")(missing.attr("__invert__")(), py::none()));
    }
    return copy.is_none() ? frame : copy;
}

}  // namespace

py::object from_pandas(py::handle spark, py::handle pandas_frame) {
    require_session(spark);
    return spark.attr("createDataFrame")(row_ready(spark, missing_texts_as_none(spark, pandas_frame)));
}

py::object distributed_frame(py::handle spark, py::handle pandas_frame) {
    require_session(spark);
    py::object create = spark.attr("createDataFrame");
    py::object prepared = missing_texts_as_none(spark, pandas_frame);
    py::object conf = py::getattr(spark, "conf", py::none());
    if (conf.is_none()) return create(prepared);
    py::object rows = row_ready(spark, prepared);
    // A name holding a lone surrogate sends the frame by rows, which Spark spreads over the default parallelism
    // already. Only the frame that the conversion makes knows such a name: a frame derived from it, a coalesced one
    // too, reads its names back from the JVM, which sends the surrogate as "?".
    if (!sparkcolumns::names_sendable(rows)) return create(rows);
    // Conversions on several threads take turns, so that each puts back the value it found, not one another's:
    // a process-wide lock, since any module may convert on the same session. The wait happens without the
    // interpreter lock, which the thread in the section needs for its calls.
    std::optional<HeldLock> section(std::in_place, "_local_relation_threshold_lock");
    // Spark's threshold (in bytes of Arrow data) below which a pandas frame becomes a local table.
    py::str key("spark.sql.execution.arrow.localRelationThreshold");
    py::object previous = conf.attr("get")(key, py::none());
    conf.attr("set")(key, "0");
    auto restore = [&] {
        if (previous.is_none()) conf.attr("unset")(key);
        else conf.attr("set")(key, previous);
    };
    py::object frame;
    try {
        frame = create(rows);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    section.reset();
    // One partition per Arrow batch (ten thousand rows) would give every query a task per batch; the cores that
    // Spark would have spread a local table over are enough, and joining neighbouring partitions keeps row order.
    py::object context = py::getattr(spark, "sparkContext", py::none());
    py::object cores = context.is_none() ? py::none() : py::getattr(context, "defaultParallelism", py::none());
    if (cores.is_none()) return frame;
    return frame.attr("coalesce")(cores);
}

namespace {

// The interpreter that the executors start for their Python workers: PySpark reads PYSPARK_PYTHON (default
// "python3") once, when the driver's context starts, and sends it with every task, so the active context knows it
// where the workers' traceback does not. None without a running context.
py::object workers_executable() {
    PyObject *modules = PySys_GetObject("modules");  // borrowed; pyspark is loaded once a Spark job has failed
    py::object pyspark =
        modules != nullptr ? py::reinterpret_borrow<py::object>(modules).attr("get")("pyspark") : py::none();
    if (pyspark.is_none()) return pyspark;
    py::object context = pyspark.attr("SparkContext").attr("_active_spark_context");
    if (context.is_none()) return context;
    return py::getattr(context, "pythonExec", py::none());
}

}  // namespace

void raise_if_workers_lack_package(py::error_already_set &error, py::handle error_type) {
    if (error.matches(PyExc_ImportError)) return;  // the driver's own import failed: not the workers'
    py::object text = py::str(error.value());
    // Late import: an interop helper called while an error is handled, without a module to hand it.
    py::object found = py::module_::import("re").attr("search")(
        R"(No module named '((?:orvanta|fairloom|quorseti)(?:\.[\w.]+)?)')", text);
    if (found.is_none()) return;
    HandlingError handling(error);
    PyObject *executable = PySys_GetObject("executable");  // borrowed; the interpreter's own sys module
    py::handle driver_executable = executable != nullptr ? executable : Py_None;
    py::object module = found.attr("group")(1);
    py::object workers = workers_executable();
    // Spark's default when the driver named no interpreter.
    // (os.environ writes through to the process environment.)
    bool unset =
        !workers.is_none() && py::str(workers).equal(py::str("python3")) && std::getenv("PYSPARK_PYTHON") == nullptr;
    // A variable that names the wrong interpreter needs pointing elsewhere, not setting: say which one it names.
    if (!workers.is_none() && !unset)
        raise(error_type,
              format("The Python of the Spark workers cannot import {0!r} (ModuleNotFoundError on an executor): the "
                     "workers run {1}, which PYSPARK_PYTHON named when the Spark session started, and it lacks this "
                     "package (the driver runs {2}). Point PYSPARK_PYTHON to an interpreter that has the package "
                     "installed (at the same path on every worker) and start a new Spark session; docs/cluster.md "
                     "explains how to get the package onto the workers.",
                     module, workers, driver_executable));
    raise(error_type,
          format("The Python of the Spark workers cannot import {0!r} (ModuleNotFoundError on an executor): the "
                 "workers run another interpreter than the driver, one without this package{1}. Set PYSPARK_PYTHON "
                 "to an interpreter that has the package installed (the driver runs {2}) before the Spark session "
                 "starts; docs/cluster.md explains how to get the package onto the workers.",
                 module, unset ? " (python3 from their PATH, as PYSPARK_PYTHON is not set)" : "", driver_executable));
}

}  // namespace orvanta_native::sparkframes
