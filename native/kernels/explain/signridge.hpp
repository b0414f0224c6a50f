// Weighted ridge regression with an unpenalised intercept and an optional constraint that the coefficients sum to
// zero or more. Plain arrays in, no Python.
#pragma once

#include <cstddef>
#include <vector>

namespace orvanta_native {

struct SignRidgeResult {
    bool ok = false;  // false: no finite optimum (non-finite data, negative weights, ...)
    std::vector<double> coef;
    double intercept = 0.0;
};

// Minimises sum_i w_i (x_i.c + b - y_i)^2 + alpha |c|^2, subject to sum(c) >= 0 when `constrained`.
// x is row-major, rows x cols; w may be null (all weights 1).
SignRidgeResult fit_sign_ridge(const double *x, std::size_t rows, std::size_t cols, const double *y, const double *w,
                               double alpha, bool constrained);

}  // namespace orvanta_native
