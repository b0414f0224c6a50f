// What the contrastive search engine's module (pertinentfoil) binds: the coding functions and the engine's
// operations (coding, prediction through the adapter, loss, gradient, shrinkage, projections, importances) over the
// kernels of native/kernels/contrastive, kept apart so that the module file binds and orchestrates the searches.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace orvanta_native::pertinent_parts {

namespace py = pybind11;

// Runs a kernel over plain buffers with the GIL released.
template <typename F>
auto released(F &&kernel) {
    py::gil_scoped_release release;
    return kernel();
}

struct Probabilities {
    std::vector<double> values;
    size_t rows = 0, classes = 0;
};

bool is_mode(py::handle mode, const char *text);
py::object dict_of(py::handle value);
void table_entry(py::handle entry, std::vector<double> &codes, std::vector<py::handle> &keys);
double real_number(py::handle mod, py::handle value, const char *name);
py::dict categorical_to_real(py::object columns, py::object column_counts);
py::object compute_sd_counts(py::object sd, py::object columns, py::object column_counts, py::object lookup);
py::list compute_numeric_columns(py::object base_value, py::object categorical_columns);
py::list get_arg_max(py::object probabilities);
py::ssize_t column_index(py::handle column, py::ssize_t size);
py::object convert_to_numeric(py::handle mod, py::object self, py::object test);
std::optional<double> own_code(py::handle entry, py::handle category);
py::list convert_from_numeric(py::object self, py::object test);
py::object predict(py::object self, py::object rows);
bool own_decoding(py::handle mod, py::handle self);
py::array decode_rows(py::handle self, const double *points, py::ssize_t n, py::ssize_t d);
py::object predict_points(py::handle mod, py::object self, py::object data);
Probabilities probability_rows(py::handle probabilities);
size_t class_column(py::handle target_label, size_t classes);
py::array_t<double> model_evaluation(py::object self, py::object x, py::object x_probs, py::object mode,
                                     py::object target_label, py::object weight, py::object orig_data);
py::array_t<double> gradient_estimation(py::handle mod, py::object self, py::object mu, py::object x, py::object d,
                                        py::object mode, py::object target_label, py::object weight,
                                        py::object orig_data);
py::array_t<double> ista(py::object self, py::object input);
double elasticnet_norm(py::object self, py::object x);
std::vector<double> resized(py::handle value, size_t n);
std::vector<double> optional_bound(py::handle self, const char *name, size_t n, bool &present);
py::object projection_operator(py::object self, py::object x, py::object delta, py::object mode);
py::tuple feature_importance(py::handle mod, py::object self, py::object x, py::object ref_data);

}  // namespace orvanta_native::pertinent_parts
