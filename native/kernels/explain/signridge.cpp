#include "kernels/explain/signridge.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace orvanta_native {

namespace {

// Solves A z = b for a symmetric positive definite A (n x n, row-major), in place. False when A is not SPD.
bool solve_spd(std::vector<double> &a, std::size_t n, std::vector<std::vector<double>> &rhs) {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> matrix(a.data(), n, n);
    Eigen::LLT<Eigen::MatrixXd> llt(matrix);
    if (llt.info() != Eigen::Success) return false;
    for (auto &b : rhs) {
        Eigen::Map<Eigen::VectorXd> vector(b.data(), n);
        vector = llt.solve(Eigen::VectorXd(vector));
    }
    return true;
}

}  // namespace

SignRidgeResult fit_sign_ridge(const double *x, std::size_t rows, std::size_t cols, const double *y, const double *w,
                               double alpha, bool constrained) {
    SignRidgeResult result;
    // Weighted means: the intercept is unpenalised, so centring removes it exactly.
    double total = 0.0, y_mean = 0.0;
    std::vector<double> x_mean(cols, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        double wi = w ? w[i] : 1.0;
        if (!(wi >= 0.0) || !std::isfinite(wi)) return result;
        total += wi;
        y_mean += wi * y[i];
        for (std::size_t j = 0; j < cols; ++j) x_mean[j] += wi * x[i * cols + j];
    }
    if (total > 0.0) {
        y_mean /= total;
        for (double &v : x_mean) v /= total;
    } else {
        // No weight anywhere: every intercept fits equally; zero is the smallest one.
        y_mean = 0.0;
        std::fill(x_mean.begin(), x_mean.end(), 0.0);
    }
    // Normal equations (Xc' W Xc + alpha I) c = Xc' W yc.
    std::vector<double> a(cols * cols, 0.0);
    std::vector<std::vector<double>> rhs(2, std::vector<double>(cols, 0.0));
    std::vector<double> centred(cols);
    for (std::size_t i = 0; i < rows; ++i) {
        double wi = w ? w[i] : 1.0;
        if (wi == 0.0) continue;
        for (std::size_t j = 0; j < cols; ++j) centred[j] = x[i * cols + j] - x_mean[j];
        double yc = y[i] - y_mean;
        for (std::size_t j = 0; j < cols; ++j) {
            double wx = wi * centred[j];
            rhs[0][j] += wx * yc;
            for (std::size_t k = 0; k <= j; ++k) a[j * cols + k] += wx * centred[k];
        }
    }
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t k = 0; k < j; ++k) a[k * cols + j] = a[j * cols + k];
        a[j * cols + j] += alpha;
        rhs[1][j] = 1.0;
    }
    if (cols > 0 && !solve_spd(a, cols, rhs)) return result;
    std::vector<double> coef = rhs[0];
    if (constrained && cols > 0) {
        double sum = 0.0, ones = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            sum += coef[j];
            ones += rhs[1][j];
        }
        // The only constraint is active: project onto sum(c) = 0 along A^-1 1 (the KKT solution).
        if (sum < 0.0) {
            double step = sum / ones;
            for (std::size_t j = 0; j < cols; ++j) coef[j] -= step * rhs[1][j];
        }
    }
    double intercept = y_mean;
    for (std::size_t j = 0; j < cols; ++j) intercept -= x_mean[j] * coef[j];
    if (!std::isfinite(intercept)) return result;
    for (double v : coef)
        if (!std::isfinite(v)) return result;
    result.ok = true;
    result.coef = std::move(coef);
    result.intercept = intercept;
    return result;
}

}  // namespace orvanta_native
