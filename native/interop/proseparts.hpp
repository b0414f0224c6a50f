// What the text fairness deliverables share (the counterfactual text generator and the text tabulator of
// fairloom): the check of the caller's keep columns against the columns the pipeline makes on the way.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace orvanta_native::prose {

namespace py = pybind11;

// The keep columns of the estimator (fairloom.fairness.languagehelpers bound as `languagehelpers` on `module`) that
// reads `df`: the first that the frame lacks raises languagehelpers.KeepColumnError (Spark's AnalysisException,
// which selecting it would raise with the query plan, and a KeyError) naming it and the frame's columns; then
// ValueError "keep column <name!r> is the text column or a column that the <maker> makes" for the first keep column
// named like the text column `doc_colname` or like one of `working_columns`, which the pipeline would overwrite.
void check_keep_cols(py::handle module, py::handle df, py::handle doc_colname, py::handle keep_cols,
                     std::span<const char *const> working_columns, const char *maker);

}  // namespace orvanta_native::prose
