/*
 * Computes three independent groups of numeric kernels on caller-owned row-major buffers. The
 * similarity functions take squared row lengths first, then let parallel tasks turn blocks of dot
 * products into distances, kernel weights and normalised rows, which are either stored or summed
 * against values at once. The imputation function fits latent coordinates to the observed cells of
 * each record and predicts the missing ones from them. The last two functions form an iteration
 * with a model evaluated by the caller in between: one builds the probe rows, the other turns the
 * predictions for them into a new u.
 */
#include "kernels/anomaly/anomaly_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "kernels/common/parallel.hpp"
#include "kernels/common/vectormath.hpp"

namespace orvanta_native::anomaly {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;
using RowMap = Eigen::Map<RowMatrix>;

// Rows per task: fixed, so that the cut never depends on the thread count.
constexpr std::size_t kRowBlock = 64;

// Lets weights_block obtain a squared distance as |x|^2 + |y|^2 - 2 x.y. For (1,2) and (3,4) that
// is 5 + 25 - 22 = 8.
std::vector<double> squared_norms(const double *a, std::size_t rows, std::size_t d) {
    std::vector<double> out(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < d; ++k) sum += a[i * d + k] * a[i * d + k];
        out[i] = sum;
    }
    return out;
}

// (1 + D / scale)^-(k2 / 2) for a whole number k2 = deg_freedom + 1 in 1..64: products and at most one square root
// instead of pow(), which costs most of the "t" weights otherwise. Same value up to rounding; NaN stays NaN.
double t_weight(double dist, double scale, double power, int k2) {
    const double base = 1.0 + dist / scale;
    // A k2 of 0 marks a power that the products can't express. Otherwise, with base 4, k2 = 4
    // gives 1/16 and k2 = 3 gives 1/(4 * 2) = 1/8.
    if (k2 <= 0) return std::pow(base, power);
    double product = 1.0;
    for (int i = 0; i < k2 / 2; ++i) product *= base;
    if (k2 % 2 != 0) product *= std::sqrt(base);
    return 1.0 / product;
}

// Weights of rows [r0, r1) into `block` ((r1 - r0) x m), normalised: the kernel and the row sum in one pass, the
// scaling in a second.
void weights_block(const double *x, std::size_t r0, std::size_t r1, const ConstRowMap &ref, std::size_t m,
                   std::size_t d, const std::vector<double> &x2, const std::vector<double> &y2, KernelSpec kernel,
                   bool zero_diagonal, vectormath::WideExp wide_exp, double *block) {
    const std::size_t rows = r1 - r0;
    RowMap g(block, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(m));
    // The block first holds dot products, and each is overwritten by its weight later, so a cell
    // must be read before it is written. The uniform kernel needs no distances and skips the
    // product.
    if (kernel.kind != KernelKind::uniform) {
        ConstRowMap xs(x + r0 * d, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(d));
        g.noalias() = xs * ref.transpose();
    }
    const double t_scale = kernel.eta * kernel.eta * kernel.deg_freedom;
    const double t_power = -0.5 * (kernel.deg_freedom + 1.0);
    const double k2_real = kernel.deg_freedom + 1.0;
    // deg_freedom 4 gives k2 = 5; deg_freedom 2.5 gives 3.5, which is not whole, so k2 is 0 and
    // t_weight falls back to pow.
    const int k2 =
        (k2_real >= 1.0 && k2_real <= 64.0 && k2_real == std::floor(k2_real)) ? static_cast<int>(k2_real) : 0;
    const double g_scale = -0.5 / (kernel.eta * kernel.eta);
    for (std::size_t i = 0; i < rows; ++i) {
        double *row = block + i * m;
        const std::size_t global = r0 + i;
        // The diagonal pairs row i of x with row i of the references, hence the index within all
        // of x, not within the block. Rows from m on have no such partner.
        const bool has_diagonal = zero_diagonal && global < m;
        const double xi = x2[global];
        double sum = 0.0;
        switch (kernel.kind) {
        case KernelKind::uniform:
            for (std::size_t j = 0; j < m; ++j) row[j] = 1.0;
            if (has_diagonal) row[global] = 0.0;
            sum = static_cast<double>(m) - (has_diagonal ? 1.0 : 0.0);
            break;
        case KernelKind::t:
            for (std::size_t j = 0; j < m; ++j) {
                double value = t_weight(-2.0 * row[j] + xi + y2[j], t_scale, t_power, k2);
                row[j] = value;
                sum += value;
            }
            if (has_diagonal) {
                // The loop above adds the diagonal without a branch, so it has to leave the sum
                // before its cell is cleared.
                sum -= row[global];
                row[global] = 0.0;
            }
            break;
        case KernelKind::gauss: {
            double smallest = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < m; ++j) {
                row[j] = -2.0 * row[j] + xi + y2[j];
                // The diagonal is left out because its distance is usually 0 and would defeat the
                // shift below. A NaN fails the comparison and is passed over here, but stays in
                // the row.
                if ((!has_diagonal || j != global) && row[j] < smallest) smallest = row[j];
            }
            // With no finite distance, subtracting infinity would turn infinite distances into NaN
            // already at this point.
            if (!std::isfinite(smallest)) smallest = 0.0;
            // The shift multiplies all weights by one factor, which the normalisation cancels, and
            // gives the nearest reference exp(0) = 1. With eta 1, distances 2000 and 2002 would
            // both underflow to 0; shifted, they give 1 and 0.368, normalised 0.731 and 0.269.
            for (std::size_t j = 0; j < m; ++j) row[j] = g_scale * (row[j] - smallest);
            vectormath::exp_in_place(wide_exp, row, m);
            // Must precede the sum: left out of the minimum, the diagonal can have a large
            // positive exponent. Distance 0 against a nearest 2000 at eta 1 gives exp(1000),
            // beyond a double.
            if (has_diagonal) row[global] = 0.0;
            for (std::size_t j = 0; j < m; ++j) sum += row[j];
            break;
        }
        }
        // Sums taken with the diagonal already out; a NaN anywhere in the row reaches the sum.
        for (std::size_t j = 0; j < m; ++j) row[j] /= sum;
    }
}

}  // namespace

// Writes the n x m weights to `out`, each task filling just its own rows while sharing the norms
// read-only. With no rows or no references nothing is written.
void similarity_weights(const double *x, std::size_t n, const double *ref, std::size_t m, std::size_t d,
                        KernelSpec kernel, bool zero_diagonal, double *out, unsigned threads) {
    if (n == 0 || m == 0) return;
    const std::vector<double> x2 = squared_norms(x, n, d), y2 = squared_norms(ref, m, d);
    ConstRowMap refs(ref, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(d));
    vectormath::VectorMath library;
    parallel::parallel_for(n, kRowBlock, threads, 0.0, [&](std::size_t, std::size_t r0, std::size_t r1) {
        weights_block(x, r0, r1, refs, m, d, x2, y2, kernel, zero_diagonal, library.wide_exp(), out + r0 * m);
    });
}

// Uses the same weights as similarity_weights but keeps only one block of them per task, so memory
// does not grow to n x m. A NaN or infinite entry in `values` makes a sum NaN even where its
// weight is 0.
void weighted_sums(const double *x, std::size_t n, const double *ref, std::size_t m, std::size_t d, KernelSpec kernel,
                   bool zero_diagonal, const double *values, double *out, unsigned threads) {
    if (n == 0) return;
    if (m == 0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const std::vector<double> x2 = squared_norms(x, n, d), y2 = squared_norms(ref, m, d);
    ConstRowMap refs(ref, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(d));
    vectormath::VectorMath library;
    parallel::parallel_for(n, kRowBlock, threads, 0.0, [&](std::size_t, std::size_t r0, std::size_t r1) {
        std::vector<double> block((r1 - r0) * m);
        weights_block(x, r0, r1, refs, m, d, x2, y2, kernel, zero_diagonal, library.wide_exp(), block.data());
        for (std::size_t i = r0; i < r1; ++i) {
            const double *row = block.data() + (i - r0) * m;
            double sum = 0.0;
            for (std::size_t j = 0; j < m; ++j) sum += row[j] * values[j];
            out[i] = sum;
        }
    });
}

// Here z holds variables in rows and records in columns, so cell (i, j) is z[i * n + j]; its NaN
// cells are filled in place. For q = 1, w = (1, 2), mu = 0, noise 1 and an observed first cell of
// 3, the latent value is 3 / (1 + 1) = 1.5 and the missing second cell becomes 3.
void impute_transfer(double *z, std::size_t d, std::size_t n, const double *w, std::size_t q, const double *mu,
                     double noise, double *latent) {
    ConstRowMap wm(w, static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(q));
    // Records grouped by the cells they miss: one factorisation per pattern.
    std::map<std::vector<bool>, std::vector<std::size_t>> patterns;
    // All masks are taken before any cell is filled; from then on the mask, not z, tells which
    // cells were missing.
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<bool> missing(d);
        for (std::size_t i = 0; i < d; ++i) missing[i] = std::isnan(z[i * n + j]);
        patterns[missing].push_back(j);
    }
    for (const auto &[missing, records] : patterns) {
        std::vector<std::size_t> observed;
        for (std::size_t i = 0; i < d; ++i)
            if (!missing[i]) observed.push_back(i);
        Eigen::MatrixXd wo(static_cast<Eigen::Index>(observed.size()), static_cast<Eigen::Index>(q));
        for (std::size_t r = 0; r < observed.size(); ++r) wo.row(static_cast<Eigen::Index>(r)) = wm.row(observed[r]);
        Eigen::MatrixXd system = wo.transpose() * wo;
        // A positive noise keeps the system positive definite even when fewer than q cells are
        // observed and wo' * wo alone is singular.
        system.diagonal().array() += noise;
        Eigen::LDLT<Eigen::MatrixXd> solver(system);
        Eigen::MatrixXd rhs(static_cast<Eigen::Index>(observed.size()), static_cast<Eigen::Index>(records.size()));
        for (std::size_t c = 0; c < records.size(); ++c)
            for (std::size_t r = 0; r < observed.size(); ++r)
                rhs(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
                    z[observed[r] * n + records[c]] - mu[observed[r]];
        // A record with nothing observed gets latent zeros, so its cells are filled with mu.
        Eigen::MatrixXd t = observed.empty() ? Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(q),
                                                                     static_cast<Eigen::Index>(records.size()))
                                             : Eigen::MatrixXd(solver.solve(wo.transpose() * rhs));
        for (std::size_t c = 0; c < records.size(); ++c) {
            const std::size_t j = records[c];
            for (std::size_t k = 0; k < q; ++k)
                latent[k * n + j] = t(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(c));
            for (std::size_t i = 0; i < d; ++i) {
                if (!missing[i]) continue;
                double value = mu[i];
                for (std::size_t k = 0; k < q; ++k)
                    value += w[i * q + k] * t(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(c));
                z[i * n + j] = value;
            }
        }
    }
}

// `rows` needs room for 1 + 2f rows of f values: the base point, then an up and a down row per
// coordinate. For f = 2 the order is base, up 0, down 0, up 1, down 1, and lc_step indexes the
// predictions in that order.
void lc_probe_rows(const double *x, const double *s, const double *u, std::size_t f, double fd_step, double *rows) {
    for (std::size_t k = 0; k < f; ++k) rows[k] = x[k] + std::fabs(s[k]) * u[k];
    for (std::size_t i = 0; i < f; ++i) {
        double h = fd_step * std::fabs(s[i]);
        double *up = rows + (1 + 2 * i) * f, *down = up + f;
        for (std::size_t k = 0; k < f; ++k) up[k] = down[k] = rows[k];
        up[i] += h;
        down[i] -= h;
    }
}

// Takes one proximal gradient step on u in place. The predictions must belong to the rows that
// lc_probe_rows built from this same u and fd_step.
LcStep lc_step(const double *predictions, double *u, std::size_t f, double y, double sigma, double l1, double l2,
               double fd_step) {
    const double var = sigma * sigma;
    const double residual = y - predictions[0];
    std::vector<double> jac(f);
    double jac_norm = 0.0, l1_norm = 0.0, l2_norm = 0.0;
    for (std::size_t i = 0; i < f; ++i) {
        // d f / d u_i = (d f / d x_i) |s_i|, and h_i = fd_step |s_i|: the scale cancels.
        jac[i] = (predictions[1 + 2 * i] - predictions[2 + 2 * i]) / (2.0 * fd_step);
        jac_norm += jac[i] * jac[i];
        l1_norm += std::fabs(u[i]);
        l2_norm += u[i] * u[i];
    }
    // The objective is that of the incoming u, before the step, and the change stays 0 on the
    // early return.
    LcStep step{residual * residual / (2.0 * var) + l1 * l1_norm + 0.5 * l2 * l2_norm, 0.0};
    const double lipschitz = jac_norm / var + l2;
    // Written as a negated comparison so that NaN also returns, leaving u untouched, as do a zero
    // curvature and an infinite one.
    if (!(lipschitz > 0.0) || !std::isfinite(lipschitz)) return step;
    const double rate = 1.0 / lipschitz, threshold = l1 * rate;
    for (std::size_t i = 0; i < f; ++i) {
        double gradient = -residual / var * jac[i] + l2 * u[i];
        double moved = u[i] - rate * gradient;
        // Soft thresholding: with threshold 0.3, -0.8 becomes -0.5 and 0.2 becomes 0. A whole step
        // with jac 2, sigma 1, l1 0.4, l2 0, u 0 and residual 1 has rate 0.25 and threshold 0.1,
        // moves to 0.5 and shrinks to 0.4.
        double shrunk = std::copysign(std::max(0.0, std::fabs(moved) - threshold), moved);
        // Compared before u[i] is overwritten; the result is the largest move of a single
        // coordinate.
        step.change = std::max(step.change, std::fabs(shrunk - u[i]));
        u[i] = shrunk;
    }
    return step;
}

}  // namespace orvanta_native::anomaly
