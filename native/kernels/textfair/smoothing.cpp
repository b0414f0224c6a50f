/*
 * Builds the edges of a radius graph, smooths logits over a graph Laplacian and extends the fitted
 * logits to new rows. radius_block appends to its output, so one Edges can gather many blocks.
 * laplacian_descent measures the starting gradient with max_gradient, then sweeps over f in place,
 * and out_of_sample reads fitted logits through Gaussian weights. Logits are row-major, with
 * `classes` values per row.
 */
#include "kernels/textfair/smoothing.hpp"

#include <algorithm>
#include <vector>

namespace orvanta_native::textfair {

namespace {

// Builds one row of L F at a time in `row`, which must hold `classes` values and is overwritten.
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

void radius_block(const double *products, std::size_t block_rows, std::size_t cols, std::size_t row_start,
                  std::size_t col_start, const double *norms, double radius, Edges &out) {
    const double limit = radius * radius;
    for (std::size_t a = 0; a < block_rows; ++a) {
        std::size_t i = row_start + a;
        const double *row = products + a * cols;
        for (std::size_t b = 0; b < cols; ++b) {
            std::size_t j = col_start + b;
            // Only the upper triangle is read, so a pair is not added again when the mirrored
            // block comes through; both directions are pushed below.
            if (j <= i) continue;
            double squared = norms[i] + norms[j] - 2.0 * row[b];
            if (squared > limit) continue;
            // For nearly equal rows rounding can make the squared distance slightly negative, and
            // the clamp keeps sqrt from returning NaN. Norms 25 and 25 with product 24 give 2, so
            // a distance of about 1.414.
            double distance = std::sqrt(std::max(squared, 0.0));
            out.rows.push_back(static_cast<std::int64_t>(i));
            out.cols.push_back(static_cast<std::int64_t>(j));
            out.distances.push_back(distance);
            out.rows.push_back(static_cast<std::int64_t>(j));
            out.cols.push_back(static_cast<std::int64_t>(i));
            out.distances.push_back(distance);
        }
    }
}

// Over-relaxed sweeps (successive over-relaxation) reach the tolerance in far fewer sweeps than plain ones and, for
// the symmetric positive definite I + lambda L, converge for any factor between 0 and 2.
constexpr double kRelaxation = 1.5;

DescentResult laplacian_descent(const Csr &l, const double *y, std::size_t classes, double lambda, int max_iterations,
                                double gradient_tolerance, double *f, const std::function<bool()> &interrupted) {
    // y stays the right-hand side of every sweep while f is overwritten, so the two must not
    // overlap.
    std::copy(y, y + l.rows * classes, f);
    std::vector<double> sum(classes);
    DescentResult result;
    result.max_gradient = max_gradient(l, y, f, classes, lambda, sum);
    while (result.iterations < max_iterations && result.max_gradient > gradient_tolerance) {
        // Calling an empty std::function throws, so it is tested first. Stopping before the first
        // sweep leaves f equal to y.
        if (interrupted && interrupted()) {
            result.interrupted = true;
            return result;
        }
        // A row's gradient just before its update is (1 + lambda L_ii) (f_old - f_new): the sweep measures it for
        // free, and a sweep in which every one stays within the tolerance ends the descent.
        double worst = 0.0;
        for (std::size_t i = 0; i < l.rows; ++i) {
            double diagonal = 0.0;
            std::fill(sum.begin(), sum.end(), 0.0);
            for (std::int64_t p = l.indptr[i]; p < l.indptr[i + 1]; ++p) {
                auto j = static_cast<std::size_t>(l.indices[p]);
                if (j == i) {
                    diagonal += l.data[p];
                    continue;
                }
                // f already holds this sweep's values for rows visited earlier, so the row order
                // affects the intermediate results.
                const double *fj = f + j * classes;
                for (std::size_t c = 0; c < classes; ++c) sum[c] += l.data[p] * fj[c];
            }
            double scale = 1.0 + lambda * diagonal;
            for (std::size_t c = 0; c < classes; ++c) {
                // Solves row i exactly with its neighbours held fixed. With y = 0, lambda = 1,
                // diagonal 1 and sum -2, this gives (0 + 2) / 2 = 1; from f = 0 the measured
                // gradient is 2 and the relaxed step lands on 1.5.
                double updated = (y[i * classes + c] - lambda * sum[c]) / scale;
                worst = std::max(worst, std::abs(scale * (f[i * classes + c] - updated)));
                f[i * classes + c] += kRelaxation * (updated - f[i * classes + c]);
            }
        }
        ++result.iterations;
        // This is the largest gradient met during the sweep, each row taken before its own update,
        // not a new measurement of the finished f.
        result.max_gradient = worst;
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
            // A negative index becomes huge in the unsigned cast, so it is skipped here as well.
            if (j >= train_rows) continue;
            double w = gaussian_weight(distances[p], theta);
            total += w;
            for (std::size_t c = 0; c < classes; ++c) out[c] += lambda * w * f_train[j * classes + c];
        }
        // Without neighbours the scale is 1 and the row keeps its own logits. With y = 1, lambda =
        // 2 and one neighbour of weight 0.5 and logit 3, the result is (1 + 3) / 2 = 2.
        double scale = 1.0 + lambda * total;
        for (std::size_t c = 0; c < classes; ++c) out[c] /= scale;
    }
}

}  // namespace orvanta_native::textfair
