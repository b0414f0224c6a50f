// The tabular LIME explainer's training statistics (config.training_stats): the check of the statistics it
// requires, the two training rows that hand lime the mean and spread of each numeric feature when it does not
// discretise, and the per-feature entry check that runs before lime reads the statistics by position.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native::lime::tabular {

namespace py = pybind11;

// Whether a per-feature statistic, held as a mapping or a list, has an entry for feature `index`.
bool has_entry(py::handle container, py::ssize_t index);

// ValueError unless the statistics hold every required key with a value.
void validate_stats(py::handle self);

// lime's training_data: one row of zeros with discretisation; without it the rows mean - std and mean + std of
// every numeric feature (ValueError naming the feature where they cannot be derived). `module` binds NumPy as `np`.
py::object training_rows(py::handle module, py::handle self, py::handle stats);

// ValueError naming the statistic, the feature and the fix where a statistic that lime reads lacks an entry. Checked
// once per batch: forget_lime_stats_check (from initialize) makes the next call check again.
void check_lime_stats(py::handle self);
void forget_lime_stats_check(py::handle self);

}  // namespace orvanta_native::lime::tabular
