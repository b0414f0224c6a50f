// The rows of a Spark frame counted per combination of a few coded columns, for the fairness plug-ins: one
// aggregation over the data, whose few rows then stand for the whole frame, weighted by their counts, in every
// measure of one evaluation.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native::fairtallies {

namespace py = pybind11;

// The column of exactly this name, quoted so that dots or blanks in a name are not read as structure.
py::object quoted_column(py::handle name);

// The frame's rows counted per distinct combination of `columns` (names, each once), in one Spark job, as a local
// Spark frame of those columns and the count column `count_name` (a name the frame does not hold).
py::object counted_frame(py::handle frame, py::handle columns, py::handle count_name);

}  // namespace orvanta_native::fairtallies
