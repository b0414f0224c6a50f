#include "kernels/textfair/smoothing.hpp"

#include <algorithm>
#include <vector>

namespace orvanta_native::textfair {

namespace {

double max_gradient(const Csr &l, const double *y, const double *f, std::size_t classes, double lambda,
                    std::vector<double> &row) {
    double worst = 0.0;
    for (std::size_t i = 0; i < l.rows; ++i) {
        std::fill(row.begin(), row.end(), 0.0);
        for (std::int64_t p = l.indptr[i]; p < l.indptr[i + 1]; ++p) {
            const double *fj = f + static_cast<std::size_t>(l.indices[p]) * classes;
            for (std::size_t c = 0; c < classes; ++c) row[c] += l.data[p] * fj[c];
        }
        for (std::size_t c = 0; c < classes; ++c) {
            double g = f[i * classes + c] - y[i * classes + c] + lambda * row[c];
            worst = std::max(worst, std::abs(g));
        }
    }
    return worst;
}

}  // namespace

DescentResult laplacian_descent(const Csr &l, const double *y, std::size_t classes, double lambda, int max_iterations,
                                double gradient_tolerance, double *f) {
    std::copy(y, y + l.rows * classes, f);
    std::vector<double> sum(classes);
    DescentResult result;
    result.max_gradient = max_gradient(l, y, f, classes, lambda, sum);
    while (result.iterations < max_iterations && result.max_gradient > gradient_tolerance) {
        for (std::size_t i = 0; i < l.rows; ++i) {
            double diagonal = 0.0;
            std::fill(sum.begin(), sum.end(), 0.0);
            for (std::int64_t p = l.indptr[i]; p < l.indptr[i + 1]; ++p) {
                auto j = static_cast<std::size_t>(l.indices[p]);
                if (j == i) {
                    diagonal += l.data[p];
                    continue;
                }
                const double *fj = f + j * classes;
                for (std::size_t c = 0; c < classes; ++c) sum[c] += l.data[p] * fj[c];
            }
            double scale = 1.0 + lambda * diagonal;
            for (std::size_t c = 0; c < classes; ++c)
                f[i * classes + c] = (y[i * classes + c] - lambda * sum[c]) / scale;
        }
        ++result.iterations;
        result.max_gradient = max_gradient(l, y, f, classes, lambda, sum);
    }
    return result;
}

void out_of_sample(const double *f_train, std::size_t train_rows, std::size_t classes, const double *y_test,
                   std::size_t test_rows, const std::int64_t *offsets, const std::int64_t *neighbours,
                   const double *distances, double theta, double lambda, double *f_test) {
    for (std::size_t t = 0; t < test_rows; ++t) {
        double total = 0.0;
        double *out = f_test + t * classes;
        for (std::size_t c = 0; c < classes; ++c) out[c] = y_test[t * classes + c];
        for (std::int64_t p = offsets[t]; p < offsets[t + 1]; ++p) {
            auto j = static_cast<std::size_t>(neighbours[p]);
            if (j >= train_rows) continue;
            double w = gaussian_weight(distances[p], theta);
            total += w;
            for (std::size_t c = 0; c < classes; ++c) out[c] += lambda * w * f_train[j * classes + c];
        }
        double scale = 1.0 + lambda * total;
        for (std::size_t c = 0; c < classes; ++c) out[c] /= scale;
    }
}

}  // namespace orvanta_native::textfair
