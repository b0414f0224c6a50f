#include "kernels/textfair/smoothing.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <thread>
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

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Pairs (i, j), i in [from, to), j > i: the distance is symmetric, so each pair is computed once and given both ways.
void block_edges(const Eigen::Map<const RowMatrix> &x, const Eigen::VectorXd &norms, std::size_t from, std::size_t to,
                 double radius, Edges &out) {
    const double limit = radius * radius;
    auto rows = static_cast<std::size_t>(x.rows());
    Eigen::MatrixXd products = x.middleRows(from, to - from) * x.bottomRows(rows - from).transpose();
    for (std::size_t i = from; i < to; ++i) {
        for (std::size_t j = i + 1; j < rows; ++j) {
            double squared = norms[i] + norms[j] - 2.0 * products(i - from, j - from);
            if (squared > limit) continue;
            double distance = std::sqrt(std::max(squared, 0.0));
            for (auto [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
                out.rows.push_back(static_cast<std::int64_t>(a));
                out.cols.push_back(static_cast<std::int64_t>(b));
                out.distances.push_back(distance);
            }
        }
    }
}

}  // namespace

Edges radius_edges(const double *data, std::size_t rows, std::size_t dims, double radius, int threads) {
    Edges edges;
    if (rows == 0 || !(radius >= 0.0)) return edges;
    Eigen::Map<const RowMatrix> x(data, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(dims));
    Eigen::VectorXd norms = x.rowwise().squaredNorm();
    std::size_t workers = threads > 0 ? static_cast<std::size_t>(threads) : std::thread::hardware_concurrency();
    workers = std::max<std::size_t>(1, std::min(workers, rows));
    constexpr std::size_t kBlock = 64;
    std::size_t blocks = (rows + kBlock - 1) / kBlock;
    std::vector<Edges> parts(blocks);
    auto work = [&](std::size_t worker) {
        for (std::size_t b = worker; b < blocks; b += workers)
            block_edges(x, norms, b * kBlock, std::min(rows, (b + 1) * kBlock), radius, parts[b]);
    };
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    work(0);
    for (std::thread &thread : pool) thread.join();
    for (Edges &part : parts) {
        edges.rows.insert(edges.rows.end(), part.rows.begin(), part.rows.end());
        edges.cols.insert(edges.cols.end(), part.cols.begin(), part.cols.end());
        edges.distances.insert(edges.distances.end(), part.distances.begin(), part.distances.end());
    }
    return edges;
}

DescentResult laplacian_descent(const Csr &l, const double *y, std::size_t classes, double lambda, int max_iterations,
                                double gradient_tolerance, double *f) {
    std::copy(y, y + l.rows * classes, f);
    std::vector<double> sum(classes);
    DescentResult result;
    result.max_gradient = max_gradient(l, y, f, classes, lambda, sum);
    while (result.iterations < max_iterations && result.max_gradient > gradient_tolerance) {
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
                const double *fj = f + j * classes;
                for (std::size_t c = 0; c < classes; ++c) sum[c] += l.data[p] * fj[c];
            }
            double scale = 1.0 + lambda * diagonal;
            for (std::size_t c = 0; c < classes; ++c) {
                double updated = (y[i * classes + c] - lambda * sum[c]) / scale;
                worst = std::max(worst, std::abs(scale * (f[i * classes + c] - updated)));
                f[i * classes + c] = updated;
            }
        }
        ++result.iterations;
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
