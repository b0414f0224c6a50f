// How the contrastive tabular explainer reports a point: numeric values as decimals rounded to the row's own
// places, and the check with the model that each reported point keeps its promise once rounded. Kept apart from the
// explainer's module (gridfoil), which binds and orchestrates.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native::contrastive_parts {

namespace py = pybind11;

// Row-result keys of the decimal places chosen for the reported points, where they differ from the row's own.
inline constexpr const char *kPpPlaces = "pp-decimal-places";
inline constexpr const char *kPnPlaces = "pn-decimal-places";

// A numeric feature's value as it is reported: a Decimal with `places` decimal places (an integer-typed feature
// as the integer the model was given). `rounding` names a decimal rounding mode; None keeps the context's, to
// nearest with ties to even. Reads `np`, `Decimal` and `InvalidOperation` through `mod`.
py::object reported_value(py::handle mod, py::handle cfg, py::handle name, py::object value, py::handle places,
                          py::handle rounding = py::none());

// Scores the row's pertinent positive and negative as they will be reported and keeps, for each, the first
// reading that holds for the model (see the .cpp); writes the chosen values, their places (kPpPlaces, kPnPlaces)
// and the class and probability the model gives the reported negative into `response`. A class the search left
// as None (the label map lacked its index) stays None. `self` is a ContrastiveTabularExplainer; reads `np`,
// `Transaction`, `PertinentfoilModel`, `ROUND_FLOOR` and `ROUND_CEILING` through `mod`.
void settle_reported_points(py::handle mod, py::object self, py::object engine, py::object response,
                            py::object data_row);

}  // namespace orvanta_native::contrastive_parts
