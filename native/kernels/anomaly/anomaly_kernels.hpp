// Loops of the anomaly utilities and of the stand-ins beside the anomaly explainer: kernel similarity weights,
// kernel-weighted residuals (the predictive uncertainty) without the weight matrix, the Bayesian-PCA imputer's
// solves and the likelihood-compensation step. Plain row-major buffers, no Python.
#pragma once

#include <cstddef>
#include <vector>

namespace orvanta_native::anomaly {

enum class KernelKind { t, gauss, uniform };

struct KernelSpec {
    KernelKind kind = KernelKind::t;
    double eta = 1.0;
    double deg_freedom = 3.0;
};

// Weights of the `n` rows of `x` over the `m` rows of `ref` (both `d` wide), written row-major into `out` (n x m).
// Squared distances by ||x||^2 + ||y||^2 - 2 x.y; raw weights by the kernel; when `zero_diagonal`, entry (i, i) is
// 0 for i < min(n, m); every row is divided by its sum (a zero sum gives NaN, as 0/0 does). "gauss" weights are taken
// relative to the smallest distance the row keeps, exp(-(D - Dmin) / (2 eta^2)): the same weights once normalised,
// but a row far from every reference keeps them instead of underflowing to 0/0. Rows are cut into fixed blocks
// handed to up to `threads` threads (kernels/common/parallel); the result does not depend on the thread count.
void similarity_weights(const double *x, std::size_t n, const double *ref, std::size_t m, std::size_t d,
                        KernelSpec kernel, bool zero_diagonal, double *out, unsigned threads);

// out[i] = sum_j W[i, j] * values[j] with W the weights above, computed block by block: memory grows with n + m
// (and one block of rows per thread), not with n * m.
void weighted_sums(const double *x, std::size_t n, const double *ref, std::size_t m, std::size_t d, KernelSpec kernel,
                   bool zero_diagonal, const double *values, double *out, unsigned threads);

// Bayesian-PCA transfer: `z` is d x n row-major (one column per record, NaN where missing), `w` d x q row-major,
// `mu` d values. For every pattern of missing cells, one q x q solve gives each record's posterior latent mean
// t = (W_o'W_o + noise I)^-1 W_o'(z_o - mu_o) from its observed cells o, and only the missing cells are filled with
// W_m t + mu_m. `latent` receives q x n means (row-major). A record with nothing observed gets t = 0.
void impute_transfer(double *z, std::size_t d, std::size_t n, const double *w, std::size_t q, const double *mu,
                     double noise, double *latent);

// Likelihood compensation, minimising (y - f(x + delta))^2 / (2 sigma^2) + l1 sum |u_i| + (l2 / 2) sum u_i^2 with
// u = delta / |s|, by proximal gradient steps on u.

// The 2f + 1 rows one step needs (row-major, f wide): x + |s| u, then for each feature i that point moved by
// +h_i and by -h_i along feature i, h_i = fd_step |s_i|.
void lc_probe_rows(const double *x, const double *s, const double *u, std::size_t f, double fd_step, double *rows);

struct LcStep {
    double objective;  // at the point x + |s| u before the step
    double change;     // largest |u_new - u|
};

// One step from the predictions of the probe rows: central-difference gradient, step 1/L with L = |J|^2/sigma^2 +
// l2 (J the gradient of f in u), soft threshold at l1/L. Updates `u` in place.
LcStep lc_step(const double *predictions, double *u, std::size_t f, double y, double sigma, double l1, double l2,
               double fd_step);

}  // namespace orvanta_native::anomaly
