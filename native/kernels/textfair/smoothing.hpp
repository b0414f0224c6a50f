// Graph smoothing of logits for individual fairness: the fitted logits F minimise
// |F - Y|^2 + lambda * trace(F' L F) over a graph Laplacian L, and a new row takes the weighted mean of its
// neighbours' fitted logits and its own. Plain arrays, no Python.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvanta_native::textfair {

// Weight of an edge of length `distance` under the Gaussian kernel of scale `theta`.
inline double gaussian_weight(double distance, double theta) { return std::exp(-theta * distance * distance); }

// A square sparse matrix in compressed-row form.
struct Csr {
    const std::int64_t *indptr = nullptr;
    const std::int64_t *indices = nullptr;
    const double *data = nullptr;
    std::size_t rows = 0;
};

struct DescentResult {
    int iterations = 0;
    double max_gradient = 0.0;
    bool interrupted = false;  // `interrupted` answered true before a sweep: f holds the last finished sweep
};

// Edges of a radius graph from one block of inner products: products[a * cols + b] = x_(row_start + a) .
// x_(col_start + b), norms[k] = |x_k|^2. Keeps each pair (i, j) with j > i within `radius` once per direction.
struct Edges {
    std::vector<std::int64_t> rows, cols;
    std::vector<double> distances;
};
void radius_block(const double *products, std::size_t block_rows, std::size_t cols, std::size_t row_start,
                  std::size_t col_start, const double *norms, double radius, Edges &out);

// Solves (I + lambda L) F = Y by block Gauss-Seidel sweeps over the rows (each row updates all `classes` columns at
// once), starting from F = Y; stops after `max_iterations` sweeps or once every entry of the gradient
// (F - Y) + lambda L F is within `gradient_tolerance`. y and f: rows x classes, row-major.
// `interrupted` is asked before each sweep (the caller's Ctrl-C); true stops the descent.
DescentResult laplacian_descent(const Csr &laplacian, const double *y, std::size_t classes, double lambda,
                                int max_iterations, double gradient_tolerance, double *f,
                                const std::function<bool()> &interrupted = {});

// For each new row t with neighbours j (training rows, at distances d_tj):
// f_t = (y_t + lambda sum_j w_tj f_j) / (1 + lambda sum_j w_tj), w_tj = gaussian_weight(d_tj, theta).
// Neighbours of row t: [offsets[t], offsets[t+1]) in `neighbours` and `distances`.
void out_of_sample(const double *f_train, std::size_t train_rows, std::size_t classes, const double *y_test,
                   std::size_t test_rows, const std::int64_t *offsets, const std::int64_t *neighbours,
                   const double *distances, double theta, double lambda, double *f_test);

}  // namespace orvanta_native::textfair
