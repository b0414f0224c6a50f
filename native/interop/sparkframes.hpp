// Helpers for modules that recode columns of Spark data frames through the Column API, the conversion of a pandas
// frame into a Spark one, the release of frames persisted for one call, and the reading of a failed Spark job's
// error. No helper starts a Spark job.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta_native::sparkframes {

namespace py = pybind11;

// The Spark SQL functions module; NameError "name 'F' is not defined" without Spark, as a guarded import would.
py::object functions();
// The same for code that builds columns from argument `name` (a frame): the column functions need a running Spark
// context, and without one PySpark fails with a bare AssertionError; RuntimeError naming the argument instead.
py::object session_functions(const char *name);

// True when `column` is one of the names in the frame's `columns` (exact, case-sensitive).
bool has_column(py::handle df, py::handle column);

// A column name built from `base` that no column of the frame uses, compared without letter case because Spark
// resolves names that way by default: a temporary column must never replace a column of the caller.
std::string unused_column_name(py::handle df, const std::string &base);

// `column == value` as a Spark condition (the Column's own equality, so a value of any kind becomes a literal).
py::object equals(py::handle column, py::handle value);

// `column` between the two elements of `range` (inclusive). ValueError "non-numeric type found for a range: "
// unless both are int or float, "invalid boundary for a range: " when the first is above the second, each followed
// by the range's text. The caller checks that `range` has two elements.
py::object range_condition(py::handle column, py::handle range);
// The same checks alone, for callers that resolve the column only once the range is known to be good.
std::pair<py::object, py::object> range_bounds(py::handle range);

// A list of values given as one string would be taken character by character: refuse it, naming the argument.
void refuse_string_list(py::handle values, const char *argument_name);

// One item of a reference or monitored group as a condition on `column`: a list is an inclusive range (two
// elements, checked as range_condition checks them), anything else is compared for equality (see equals). Nothing
// for a list of another length, which each caller refuses in its own words.
std::optional<py::object> group_item_condition(py::handle column, py::handle item);

// `favorable_value` where `column` equals one of `favorable`, `unfavorable_value` everywhere else (null included),
// as one column expression.
py::object favorable_code(py::handle column, py::handle favorable, py::handle favorable_value,
                          py::handle unfavorable_value);

// The frame with `label` recoded: `favorable_value` where the label equals one of `favorable`, `unfavorable_value`
// everywhere else (null labels included). The recoded column stands last; `df` is left as it was.
py::object recode_favorable(py::handle df, py::handle label, py::handle favorable, py::handle favorable_value,
                            py::handle unfavorable_value, const char *favorable_name);

inline constexpr const char *kNoSession =
    "argument 'spark' is None: converting a pandas data frame to a Spark data frame needs the Spark session; pass the "
    "SparkSession as 'spark', or pass a Spark data frame";

// The library's MissingSessionError (orvanta.common.utils.faultcodes: a ValueError, and the AttributeError that a
// None session's missing createDataFrame gives) with `message` when `spark` is None.
void require_session(py::handle spark, const char *message = kNoSession);

// Spark's PySparkValueError, the type of its refusals to convert a pandas frame.
py::object spark_value_error();

// `spark.createDataFrame(pandas_frame)` for a pandas frame that a caller handed over. require_session first. Every
// missing cell of a text column (NaN, None, pd.NA, pd.NaT in a column of dtype kind "O": object, pandas' "string"
// dtype, categories) reaches Spark as a null: Spark's row conversion would make the text "NaN" of a NaN among texts
// and cannot take a type from pd.NA or pd.NaT. When the frame goes by rows, a text column with no value at all, which
// Spark's row conversion cannot take a type from, is refused with Spark's PySparkValueError naming it. With Arrow off
// (Spark's default), object columns that hold NumPy values (scalars, arrays) are handed over as plain values in a
// copy: Spark's row conversion infers types from exact Python types and refuses NumPy ones; so are they when a column
// name holds a lone surrogate, since Arrow cannot carry that name and Spark falls back to rows. A session without
// `conf` (a stand-in) gets the frame as it is but for its missing texts.
py::object from_pandas(py::handle spark, py::handle pandas_frame);

// The same conversion (and checks), built as distributed Arrow batches even when the frame is small enough for
// Spark to keep it as a local table in the query plan: such a plan carries every row, so each later query on the
// frame copies, compares and ships them all on the driver (seconds per query at a million rows). The session's
// threshold for local tables is lifted for this one call and put back as it was (calls on several threads take
// turns). A session without `conf` (a stand-in) gets the plain call; a missing `createDataFrame` fails first, with
// the interpreter's message. The batches are joined into as many partitions as the context's default parallelism,
// as a local table would be. A frame with a column name holding a lone surrogate goes by rows, with the names as
// given (see sparkcolumns::Sendable), and is not joined: a derived frame would show such names mangled.
py::object distributed_frame(py::handle spark, py::handle pandas_frame);

// Unpersists `frames`, newest first (a frame read from an older one goes before it, so Spark has no plan over a
// released frame to recompile). `quietly`: a release that fails goes to sys.unraisablehook, its text naming `what`,
// and the other frames are still released; otherwise its error is raised.
void unpersist(const std::vector<py::object> &frames, const char *what, bool quietly);

// Runs `body`, then unpersists `frames`, also when `body` fails; a failed body's own error is then the one raised,
// not one of the release. `body` may add the frames that it persists, which are released with the others. `what`
// names a frame in the text of a release that fails while `body`'s error is raised.
template <typename Body>
void releasing(std::vector<py::object> &frames, const char *what, Body &&body) {
    try {
        body();
    } catch (...) {
        unpersist(frames, what, true);
        throw;
    }
    unpersist(frames, what, false);
}

// A failed Spark job whose Python workers could not import this library (their interpreter is not the driver's:
// PYSPARK_PYTHON unset, or naming another) shows only "No module named 'orvanta'" deep in a Java trace. When `error`
// is such a failure (a Spark error, not an import error of the driver, whose text holds a ModuleNotFoundError for
// orvanta, fairloom or quorseti), raises `error_type(message)` with `error` as its context; the message names the
// module, the driver's interpreter, the workers' one when PYSPARK_PYTHON named it, and points to docs/cluster.md.
// Returns otherwise: the caller goes on handling `error` as before. Call it while handling `error`, with the type
// that the path raises for a failure.
void raise_if_workers_lack_package(py::error_already_set &error, py::handle error_type);

}  // namespace orvanta_native::sparkframes
