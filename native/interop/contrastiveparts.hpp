// What the contrastive tabular explainer's module shares with its row view and model adapter: small lookups on its
// records, the search results put back into full rows, the row's training view (Transaction) and the adapter's
// scoring (PertinentfoilModel), kept apart so that the module file binds and orchestrates. How a point is reported
// (rounded and checked with the model): reportedpoints.hpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "interop/interop.hpp"

namespace orvanta_native::contrastive_parts {

namespace py = pybind11;

// container.get(key) for a mapping, None when absent.
py::object get(py::handle container, py::handle key);
// A numeric feature whose schema type names an integer type (bigint, Integer, LongType, int64, ...).
bool integer_typed(py::handle cfg, py::handle name);
// The values as a one-dimensional object array.
py::array object_vector(const py::list &values);

// The row's values of the transaction's controllable features, as a one-dimensional object array.
py::array controllable_values(py::handle transaction);
// The full row, by position: constant features at their feature index (the row's value, or `constant_importance`
// for the importances), the search's values in the remaining positions in configured order.
py::list full_row(py::handle transaction, py::handle engine_values, py::handle constant_importance);

// Transaction.__init__: the row's training view (controllable and constant features, base values, spreads).
void transaction_init(py::handle mod, py::object self, py::object cfg, py::object stats, py::object data_row);
// PertinentfoilModel's label map, updated from one scoring call.
void update_label_map(py::object self, py::object predictions, py::object probabilities);
// PertinentfoilModel.predict: (labels, probabilities) of the candidate rows, scored through the host's callback.
py::tuple adapter_predict(py::handle mod, py::object self, py::object data);

}  // namespace orvanta_native::contrastive_parts
