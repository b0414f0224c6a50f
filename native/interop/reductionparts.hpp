// What the two input-reduction algorithms (quorseti.algorithms.input_reduction: the word and the feature removal)
// share: reading the probability function's answer and picking the top class.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native::reduction {

namespace py = pybind11;

// The probabilities member of the probability function's pair `(probabilities, predictions)`, as a two-dimensional
// float64 array with one row per scored `unit` ("row", "text"; nested lists are read as arrays). ValueError when
// its shape is not `rows` x classes or it holds no numbers (explainer_parts::scored_array). `module` binds NumPy as
// `np`.
py::object probabilities(py::handle module, py::handle answer, py::ssize_t rows, const char *unit);

// The position of the largest value (the first among equals), as NumPy's argmax gives it.
py::ssize_t argmax(py::handle values);

}  // namespace orvanta_native::reduction
