// PositiveCoefficientsRegressor: lime's local model when negative weights dominate an explanation. A weighted ridge
// whose coefficients must sum to zero or more; the fit is exact and native, the cvxpy helpers state the same problem.
#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <pybind11/numpy.h>
#include "kernels/explain/signridge.hpp"

#include <algorithm>
#include <optional>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Raised by fit as a plain Exception when the native solver reports no result.
constexpr const char *kNoOptimum = "Unable to find an optimal solution for local ridge model using CVXPY.";

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Accepts a scipy sparse matrix or whatever array_arg can convert. The returned array is C-ordered
// doubles, so fit can hand its data pointer on as rows times cols consecutive values.
Array dense_matrix(py::handle module, py::object x) {
    // Sparse input is expanded in full: 100,000 rows by 1,000 features take 800 MB as doubles,
    // however few entries are set.
    if (module.attr("sparse").attr("issparse")(x).cast<bool>()) x = x.attr("toarray")();
    Array array = nat::array_arg<double>(x, "X");
    if (array.ndim() != 2) nat::raise(PyExc_ValueError, "X must be a two-dimensional array of numbers.");
    return array;
}

// ravel flattens first, so a target given as an n x 1 column is accepted like a plain vector of n
// entries.
Array vector_of(py::handle module, py::object values, py::ssize_t rows, const char *what) {
    Array array = nat::array_arg<double>(module.attr("np").attr("ravel")(values), what);
    // The solver gets bare pointers and one row count, so a shorter vector would be read past its
    // end.
    if (array.size() != rows)
        nat::raise(PyExc_ValueError, nat::format("{} has {} entries, but X has {} rows.", what, array.size(), rows));
    return array;
}

// The weights enter each row's whole residual, intercept included.
py::object weighted_residual(py::handle module, py::handle cp, py::object X, py::object y, py::object positive_coeff,
                             py::object negative_coeff, py::object intercept, py::object sample_weight) {
    // The signed coefficients are the difference of the two parts. With X = [2], parts 3 and 1, y
    // = 5 and intercept 1, the residual is 2 * 2 - 5 + 1 = 0.
    py::object residual = cp.attr("matmul")(X, positive_coeff - negative_coeff) - y + intercept;
    if (sample_weight.is_none()) return residual;
    py::object np = module.attr("np");
    py::object rows = np.attr("shape")(X)[py::int_(0)];
    py::object weights = np.attr("asarray")(sample_weight, py::arg("dtype") = "float64");
    if (weights.attr("ndim").cast<int>() == 0) weights = np.attr("full")(rows, weights);
    // The root is taken because loss_fn squares the result: weight 4 and residual 3 give 2 * 3 =
    // 6, then 36, which is 4 * 9.
    return cp.attr("multiply")(np.attr("sqrt")(weights), residual);
}

py::tuple rescale_data(py::handle module, py::object, py::object X, py::object y, py::object sample_weight) {
    // Scaling both X and y by the root of the weight turns a weighted least-squares problem into a
    // plain one. An intercept added afterwards would stay unweighted, so loss_fn weights the
    // residual itself and does not go through here.
    py::object np = module.attr("np");
    py::object n_samples = np.attr("shape")(X)[py::int_(0)];
    py::object weights = np.attr("asarray")(sample_weight);
    if (weights.attr("ndim").cast<int>() == 0)
        weights = np.attr("full")(n_samples, weights, py::arg("dtype") = weights.attr("dtype"));
    weights = np.attr("sqrt")(weights);
    // A diagonal matrix stores one weight per sample instead of n x n entries, and safe_sparse_dot
    // multiplies it with sparse and dense operands alike.
    py::object sw_matrix = module.attr("sparse").attr("dia_matrix")(
        py::make_tuple(weights, 0), py::arg("shape") = py::make_tuple(n_samples, n_samples));
    py::object dot = module.attr("safe_sparse_dot");
    return py::make_tuple(dot(sw_matrix, X), dot(sw_matrix, y));
}

py::object loss_fn(py::handle module, py::object, py::object X, py::object y, py::object positive_coeff,
                   py::object negative_coeff, py::object intercept, py::object sample_weight) {
    // Late import: cvxpy takes about a second to load, and only these expression helpers use it.
    py::object cp = py::module_::import("cvxpy");
    py::object residual = weighted_residual(module, cp, X, y, positive_coeff, negative_coeff, intercept, sample_weight);
    // The norm squared is the sum of squares: residuals 3 and 4 have norm 5 and give 25. This
    // builds an expression and solves nothing.
    return py::object(cp.attr("pnorm")(residual, py::arg("p") = 2)).attr("__pow__")(2);
}

py::object regularizer(py::object, py::object positive_coeff, py::object negative_coeff) {
    // Late import: cvxpy takes about a second to load, and only these expression helpers use it.
    py::object cp = py::module_::import("cvxpy");
    // The penalty falls on the difference, not on each part: parts 5 and 3 cost 4, just like 2 and
    // 0. The intercept is not an argument, so it goes unpenalised.
    return py::object(cp.attr("pnorm")(positive_coeff - negative_coeff, py::arg("p") = 2)).attr("__pow__")(2);
}

py::object fit(py::handle module, py::object self, py::object X, py::object y, py::object sample_weight) {
    // All conversion and size checks come first, while Python objects may still be touched; the
    // solver then works on plain memory. The results land on self and the method returns None, so
    // calls cannot be chained on it.
    Array x = dense_matrix(module, X);
    py::ssize_t rows = x.shape(0), cols = x.shape(1);
    Array target = vector_of(module, y, rows, "y");
    // Stays empty without sample_weight, and the solver then receives a null pointer instead of a
    // vector of ones.
    std::optional<Array> weights;
    if (!sample_weight.is_none()) {
        py::object np = module.attr("np");
        py::object w = np.attr("asarray")(sample_weight, py::arg("dtype") = "float64");
        // A single number is repeated for each row, so that it passes the length check in
        // vector_of.
        if (w.attr("ndim").cast<int>() == 0) w = np.attr("full")(rows, w);
        weights = vector_of(module, w, rows, "sample_weight");
    }
    // The normal equations hold one row and column per feature, whatever the number of rows.
    nat::check_allocation({static_cast<std::size_t>(cols), static_cast<std::size_t>(cols)}, sizeof(double), "X");
    // Read here because attribute access needs the GIL, which is given up below.
    bool constrained = py::bool_(self.attr("use_constraint"));
    nat::SignRidgeResult result;
    {
        // Other Python threads run during the solve. The local arrays keep the memory alive, and
        // the block ends before the error check because raising needs the GIL back.
        py::gil_scoped_release release;
        result = nat::fit_sign_ridge(x.data(), static_cast<size_t>(rows), static_cast<size_t>(cols), target.data(),
                                     weights ? weights->data() : nullptr, 1.0, constrained);
    }
    // Checked before anything is stored, so a failed fit leaves coef_ and intercept_ as they were.
    if (!result.ok) nat::raise(PyExc_Exception, kNoOptimum);
    py::array_t<double> coef(cols);
    // The array has cols entries and the copy runs over result.coef, so the solver must not return
    // more coefficients than there are features.
    std::copy(result.coef.begin(), result.coef.end(), coef.mutable_data());
    self.attr("coef_") = coef;
    self.attr("intercept_") = py::float_(result.intercept);
    return py::none();
}

}  // namespace

ORVANTA_MODULE(nonnegfitter, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}});
    // Slow to load, and only fitting needs them.
    nat::deferred_imports(
        m, {{"scipy.sparse", nullptr, "sparse"}, {"sklearn.utils.extmath", "safe_sparse_dot", "safe_sparse_dot"}});

    nat::ClassBuilder("PositiveCoefficientsRegressor", m,
                      "Local ridge model whose positive coefficients outweigh the negative ones.")
        .method(
            "__init__",
            [](py::object self, py::object use_constraint) {
                // Until fit succeeds, coef_ is an empty list and intercept_ is None; fit replaces
                // them with an array and a float.
                self.attr("coef_") = py::list();
                self.attr("intercept_") = py::none();
                self.attr("score_") = py::none();
                self.attr("use_constraint") = use_constraint;
            },
            "use_constraint: whether the positive coefficients must outweigh the negative ones.", py::arg("self"),
            py::arg("use_constraint") = true)
        .method("_rescale_data", nat::module_function(&rescale_data),
                "Multiplies every row of X and entry of y by the square root of its weight.", py::arg("self"),
                py::arg("X"), py::arg("y"), py::arg("sample_weight"))
        .method("loss_fn", nat::module_function(&loss_fn), "The weighted squared residual norm, as a cvxpy expression.",
                py::arg("self"), py::arg("X"), py::arg("y"), py::arg("positive_coeff"), py::arg("negative_coeff"),
                py::arg("intercept"), py::arg("sample_weight") = py::none())
        .method("regularizer", &regularizer, "The squared norm of the coefficients, as a cvxpy expression.",
                py::arg("self"), py::arg("positive_coeff"), py::arg("negative_coeff"))
        .method(
            "objective_fn",
            [](py::object self, py::object X, py::object y, py::object positive_coeff, py::object negative_coeff,
               py::object intercept, py::object alpha, py::object sample_weight) {
                // Both terms are called through self, so a subclass that overrides loss_fn or
                // regularizer changes the objective too.
                py::object loss = self.attr("loss_fn")(X, y, positive_coeff, negative_coeff, intercept,
                                                       py::arg("sample_weight") = sample_weight);
                // alpha scales the penalty alone: loss 10, squared norm 4 and alpha 2 give 18.
                return loss + alpha * self.attr("regularizer")(positive_coeff, negative_coeff);
            },
            "Loss plus alpha times the regulariser, as a cvxpy expression.", py::arg("self"), py::arg("X"),
            py::arg("y"), py::arg("positive_coeff"), py::arg("negative_coeff"), py::arg("intercept"),
            py::arg("alpha") = 1, py::arg("sample_weight") = py::none())
        .method("fit", nat::module_function(&fit),
                "Fits the coefficients and the intercept.\n\n"
                "X: the samples, a 2-D array (rows by features).\n"
                "y: the target of each row.\n"
                "sample_weight: one weight per row, one weight for all, or None for equal weights.",
                py::arg("self"), py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none())
        .method(
            "score", [](py::object, py::object, py::object, py::object) { return py::none(); },
            "Not computed here: returns None.", py::arg("self"), py::arg("X"), py::arg("y"),
            py::arg("sample_weight") = py::none())
        .method(
            "predict", [](py::object, py::object) { return py::none(); }, "Not computed here: returns None.",
            py::arg("self"), py::arg("X"))
        .build();
}
