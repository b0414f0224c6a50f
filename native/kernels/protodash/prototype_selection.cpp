#include "kernels/protodash/prototype_selection.hpp"

#include "kernels/common/parallel.hpp"
#include "kernels/common/vectormath.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#if defined(__x86_64__) && defined(__GNUC__)
#include <dlfcn.h>
#include <immintrin.h>
#endif

namespace orvanta_native::protodash {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

// Candidates per task. Fixed, so that how the work is cut never depends on the thread count.
constexpr std::size_t kBlock = 512;
// Rows to explain per kernel block: bounds the scratch matrix of one task at kBlock x kRowBlock values.
constexpr std::size_t kRowBlock = 1024;
// Smallest step (in multiply-adds) handed to threads. Measured on the 8-core development machine while shared (load
// average about 22), best of 21 runs, 20 columns: with the threads' start-up, a kernel-means step broke even at about
// 1e6 multiply-adds (N = 1e4 candidates, 4 rows to explain); per-pick steps, whose threads are already running, at
// 1e5 to 2e5; below that the threaded runs' medians were several times the serial ones. 1e6 keeps every step of a
// small selection (N = 1e3: at most 2e4 per pick, 2e7 for 1000 rows to explain) serial or clearly worth its threads.
constexpr double kParallelWork = 1e6;

// Four-wide exp of the C library's vector math (kernels/common/vectormath): without an AVX2 processor and the
// library the caller takes the portable path.
#if defined(__x86_64__) && defined(__GNUC__)
using vectormath::VectorMath;
using vectormath::WideExp;

// totals[j] += sum_i exp(-|y_j - x_i|^2) for `len` rows y (row-major, q wide, squared norms y_norm) and `rows` rows
// x given column by column (x_i's column c at xt[c * stride + i], squared norms x_norm), with
// |y - x|^2 = |y|^2 + |x|^2 - 2 y.x clipped at 0. Blocks of four rows y and eight rows x share their loads; the
// rest goes one row y, and at the end one row x, at a time.
#define ORVANTA_WIDE __attribute__((target("avx2,fma")))

// exp(-max(0, |x|^2 + |y|^2 - 2 y.x)) for four rows x.
ORVANTA_WIDE inline __m256d wide_kernel(WideExp wide_exp, __m256d dot, __m256d x_norms, double y_norm) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d dist = _mm256_fmadd_pd(_mm256_set1_pd(-2.0), dot, _mm256_add_pd(x_norms, _mm256_set1_pd(y_norm)));
    return wide_exp(_mm256_sub_pd(zero, _mm256_max_pd(dist, zero)));
}

// Adds the four lanes of `acc` and the rows x from `from` on (one at a time) to totals[j].
ORVANTA_WIDE void wide_finish(std::size_t j, __m256d acc, std::size_t from, const double *y, const double *y_norm,
                              const double *xt, const double *x_norm, std::size_t stride, std::size_t rows,
                              std::size_t q, double *totals) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (std::size_t i = from; i < rows; ++i) {
        double dot = 0.0;
        for (std::size_t c = 0; c < q; ++c) dot += y[j * q + c] * xt[c * stride + i];
        total += std::exp(-std::max(0.0, y_norm[j] + x_norm[i] - 2.0 * dot));
    }
    totals[j] += total;
}

ORVANTA_WIDE void wide_kernel_sums(const double *y, const double *y_norm, std::size_t len, const double *xt,
                                   const double *x_norm, std::size_t stride, std::size_t rows, std::size_t q,
                                   WideExp wide_exp, double *totals) {
    const __m256d zero = _mm256_setzero_pd();
    const std::size_t wide_rows = rows - rows % 8;
    std::size_t j = 0;
    for (; j + 4 <= len; j += 4) {
        __m256d acc[4] = {zero, zero, zero, zero};
        for (std::size_t i = 0; i < wide_rows; i += 8) {
            __m256d dot[4][2] = {{zero, zero}, {zero, zero}, {zero, zero}, {zero, zero}};
            for (std::size_t c = 0; c < q; ++c) {
                __m256d x0 = _mm256_loadu_pd(xt + c * stride + i), x1 = _mm256_loadu_pd(xt + c * stride + i + 4);
                for (int b = 0; b < 4; ++b) {
                    __m256d yc = _mm256_broadcast_sd(y + (j + b) * q + c);
                    dot[b][0] = _mm256_fmadd_pd(yc, x0, dot[b][0]);
                    dot[b][1] = _mm256_fmadd_pd(yc, x1, dot[b][1]);
                }
            }
            __m256d n0 = _mm256_loadu_pd(x_norm + i), n1 = _mm256_loadu_pd(x_norm + i + 4);
            for (int b = 0; b < 4; ++b) {
                acc[b] = _mm256_add_pd(acc[b], wide_kernel(wide_exp, dot[b][0], n0, y_norm[j + b]));
                acc[b] = _mm256_add_pd(acc[b], wide_kernel(wide_exp, dot[b][1], n1, y_norm[j + b]));
            }
        }
        for (int b = 0; b < 4; ++b)
            wide_finish(j + b, acc[b], wide_rows, y, y_norm, xt, x_norm, stride, rows, q, totals);
    }
    for (; j < len; ++j) {
        __m256d acc = zero;
        for (std::size_t i = 0; i < wide_rows; i += 4) {
            __m256d dot = zero;
            for (std::size_t c = 0; c < q; ++c)
                dot = _mm256_fmadd_pd(_mm256_broadcast_sd(y + j * q + c), _mm256_loadu_pd(xt + c * stride + i), dot);
            acc = _mm256_add_pd(acc, wide_kernel(wide_exp, dot, _mm256_loadu_pd(x_norm + i), y_norm[j]));
        }
        wide_finish(j, acc, wide_rows, y, y_norm, xt, x_norm, stride, rows, q, totals);
    }
}
#else
using vectormath::VectorMath;
using vectormath::WideExp;
inline void wide_kernel_sums(const double *, const double *, std::size_t, const double *, const double *, std::size_t,
                             std::size_t, std::size_t, WideExp, double *) {}
#endif

struct Best {
    double value = -std::numeric_limits<double>::infinity();
    std::size_t position = std::numeric_limits<std::size_t>::max();
};

// Lowest position wins ties: tasks cover increasing positions and are reduced in task order.
Best reduce(const std::vector<Best> &bests) {
    Best best;
    for (const Best &b : bests)
        if (b.position != std::numeric_limits<std::size_t>::max() && b.value > best.value) best = b;
    return best;
}

// w >= 0 minimising 1/2 w'Aw - b'w for a symmetric positive (semi)definite A, by an active set started from the
// given w (feasible, and optimal on its own support): the last call's weights plus a 0 for the new pick.
void refit(const Eigen::MatrixXd &a, const Eigen::VectorXd &b, Eigen::VectorXd &w) {
    const Eigen::Index k = b.size();
    const double tol = 1e-13 * std::max(1e-300, b.cwiseAbs().maxCoeff());
    std::vector<char> free(static_cast<std::size_t>(k));
    for (Eigen::Index i = 0; i < k; ++i) free[i] = w[i] > 0.0;
    const int limit = static_cast<int>(3 * k + 10);
    for (int outer = 0; outer < limit; ++outer) {
        Eigen::VectorXd g = b - a * w;
        Eigen::Index enter = -1;
        for (Eigen::Index i = 0; i < k; ++i)
            if (!free[i] && g[i] > tol && (enter < 0 || g[i] > g[enter])) enter = i;
        if (enter < 0) return;
        free[enter] = 1;
        for (int inner = 0; inner < limit; ++inner) {
            std::vector<Eigen::Index> f;
            for (Eigen::Index i = 0; i < k; ++i)
                if (free[i]) f.push_back(i);
            const Eigen::Index nf = static_cast<Eigen::Index>(f.size());
            Eigen::MatrixXd aff(nf, nf);
            Eigen::VectorXd bf(nf);
            for (Eigen::Index r = 0; r < nf; ++r) {
                bf[r] = b[f[r]];
                for (Eigen::Index c = 0; c < nf; ++c) aff(r, c) = a(f[r], f[c]);
            }
            Eigen::VectorXd z = aff.ldlt().solve(bf);
            bool positive = true;
            for (Eigen::Index r = 0; r < nf; ++r) positive = positive && z[r] > 0.0 && std::isfinite(z[r]);
            if (positive) {
                w.setZero();
                for (Eigen::Index r = 0; r < nf; ++r) w[f[r]] = z[r];
                break;
            }
            // Step from w towards z until the first weight reaches 0; that one leaves the free set.
            double alpha = 1.0;
            Eigen::Index leave = -1;
            for (Eigen::Index r = 0; r < nf; ++r) {
                if (z[r] > 0.0 && std::isfinite(z[r])) continue;
                double denominator = w[f[r]] - z[r];
                double step = denominator > 0.0 ? w[f[r]] / denominator : 0.0;
                if (leave < 0 || step < alpha) alpha = step, leave = f[r];
            }
            for (Eigen::Index r = 0; r < nf; ++r) {
                double zr = std::isfinite(z[r]) ? z[r] : 0.0;
                w[f[r]] += alpha * (zr - w[f[r]]);
            }
            w[leave] = 0.0;
            free[leave] = 0;
            for (Eigen::Index r = 0; r < nf; ++r)
                if (w[f[r]] <= 0.0) w[f[r]] = 0.0, free[f[r]] = 0;
        }
    }
}

}  // namespace

std::size_t first_non_finite(const double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return i;
    return count;
}

PrototypeSelection select_prototypes(const double *rows, std::size_t n_rows, const double *candidates,
                                     std::size_t n_candidates, std::size_t cols, std::size_t m, unsigned threads,
                                     const std::function<bool()> &interrupted) {
    PrototypeSelection result;
    VectorMath library;
    const std::size_t n = n_rows, big_n = n_candidates, d = cols;
    // The threads start at the first step worth them and serve every later one; steps below kParallelWork run here.
    parallel::Team team(big_n, kBlock, threads, kParallelWork);
    const std::size_t tasks = team.chunks();
    const double column_work = static_cast<double>(big_n) * static_cast<double>(d);

    // Column statistics over the candidates, in two passes; partial sums are combined in task order.
    std::vector<double> low(tasks * d), high(tasks * d), sums(tasks * d, 0.0), squares(tasks * d, 0.0);
    team.run(
        [&](std::size_t t, std::size_t begin, std::size_t end) {
            for (std::size_t c = 0; c < d; ++c) {
                double lo = candidates[begin * d + c], hi = lo, sum = 0.0;
                for (std::size_t j = begin; j < end; ++j) {
                    double v = candidates[j * d + c];
                    lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
                }
                low[t * d + c] = lo, high[t * d + c] = hi, sums[t * d + c] = sum;
            }
        },
        column_work);
    std::vector<double> mean(d, 0.0);
    std::vector<char> varies(d, 0);
    for (std::size_t c = 0; c < d; ++c) {
        double lo = low[c], hi = high[c], sum = 0.0;
        for (std::size_t t = 0; t < tasks; ++t)
            lo = std::min(lo, low[t * d + c]), hi = std::max(hi, high[t * d + c]), sum += sums[t * d + c];
        mean[c] = sum / static_cast<double>(big_n);
        varies[c] = lo != hi;
    }
    team.run(
        [&](std::size_t t, std::size_t begin, std::size_t end) {
            for (std::size_t c = 0; c < d; ++c) {
                if (!varies[c]) continue;
                double sum = 0.0;
                for (std::size_t j = begin; j < end; ++j) {
                    double dev = candidates[j * d + c] - mean[c];
                    sum += dev * dev;
                }
                squares[t * d + c] = sum;
            }
        },
        column_work);
    std::vector<std::size_t> kept;
    for (std::size_t c = 0; c < d; ++c)
        if (varies[c]) kept.push_back(c);
    const std::size_t q = kept.size();
    const double width = static_cast<double>(std::max<std::size_t>(q, 1));
    const double p = static_cast<double>(std::max<std::size_t>(q, 1));
    // Coordinates scaled by 1 / (sd sqrt(2p)), so that the kernel is exp(-|a - b|^2).
    std::vector<double> scale(q);
    for (std::size_t k = 0; k < q; ++k) {
        double sum = 0.0;
        for (std::size_t t = 0; t < tasks; ++t) sum += squares[t * d + kept[k]];
        double sd = std::sqrt(sum / static_cast<double>(big_n));
        scale[k] = 1.0 / (sd * std::sqrt(2.0 * p));
    }

    RowMatrix xs(n, q), ys(big_n, q);
    Eigen::VectorXd x_norm(n), y_norm(big_n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < q; ++k) xs(i, k) = (rows[i * d + kept[k]] - mean[kept[k]]) * scale[k];
        x_norm[i] = xs.row(i).squaredNorm();
    }

    // Kernel means, and the first gradients (equal to them). Where the processor and the C library offer four-wide
    // arithmetic and exp, blocked loops over the transposed rows compute them; otherwise Eigen does.
    RowMatrix xt = xs.transpose();
    WideExp wide_exp = q > 0 ? library.wide_exp() : nullptr;
    std::vector<double> mu(big_n, 0.0), grad(big_n);
    std::vector<Best> bests(tasks);
    team.run(
        [&](std::size_t t, std::size_t begin, std::size_t end) {
            const Eigen::Index len = static_cast<Eigen::Index>(end - begin);
            for (std::size_t j = begin; j < end; ++j) {
                for (std::size_t k = 0; k < q; ++k) ys(j, k) = (candidates[j * d + kept[k]] - mean[kept[k]]) * scale[k];
                y_norm[j] = ys.row(j).squaredNorm();
            }
            Eigen::VectorXd total = Eigen::VectorXd::Zero(len);
            if (wide_exp != nullptr) {
                for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock)
                    wide_kernel_sums(ys.data() + begin * q, y_norm.data() + begin, static_cast<std::size_t>(len),
                                     xt.data() + r0, x_norm.data() + r0, n, std::min(n, r0 + kRowBlock) - r0, q,
                                     wide_exp, total.data());
            } else {
                auto y_block = ys.middleRows(begin, len);
                RowMatrix cross;
                for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock) {
                    const Eigen::Index rlen = static_cast<Eigen::Index>(std::min(n, r0 + kRowBlock) - r0);
                    cross.noalias() = y_block * xs.middleRows(r0, rlen).transpose();
                    // |y - x|^2 = |y|^2 + |x|^2 - 2 y.x, clipped at 0 against rounding.
                    cross = ((-2.0 * cross.array()).colwise() + y_norm.segment(begin, len).array()).rowwise() +
                            x_norm.segment(r0, rlen).transpose().array();
                    total += (-cross.array().max(0.0)).exp().matrix().rowwise().sum();
                }
            }
            Best best;
            for (std::size_t j = begin; j < end; ++j) {
                mu[j] = total[j - begin] / static_cast<double>(n);
                grad[j] = mu[j];
                if (grad[j] > best.value) best = {grad[j], j};
            }
            bests[t] = best;
        },
        static_cast<double>(big_n) * static_cast<double>(n + 1) * width);

    double top = 0.0;
    for (double v : mu) top = std::max(top, v);
    // The vectorised exp stops at the smallest normal number instead of underflowing to 0: means below it are 0.
    if (!(top >= std::numeric_limits<double>::min())) {
        result.means_all_zero = true;
        return result;
    }
    const double margin = 1e-10 * top;

    std::vector<char> picked(big_n, 0);
    std::vector<std::vector<double>> columns;  // k(y_j, y_s) for every pick s
    Eigen::VectorXd w(0);
    const std::size_t limit = std::min(m, big_n);
    while (result.picks.size() < limit) {
        if (interrupted && interrupted()) {
            result.interrupted = true;
            return result;
        }
        Best best = reduce(bests);
        if (best.position == std::numeric_limits<std::size_t>::max() || !(best.value > margin)) break;
        const std::size_t s = best.position;
        picked[s] = 1;
        result.picks.push_back(static_cast<std::int64_t>(s));
        std::vector<double> column(big_n);
        team.run(
            [&](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t j = begin; j < end; ++j) column[j] = -(ys.row(j) - ys.row(s)).squaredNorm();
                // The per-pick column is most of a pick's time: four-wide exp where the library offers it.
                vectormath::exp_in_place(wide_exp, column.data() + begin, end - begin);
            },
            static_cast<double>(big_n) * width);
        columns.push_back(std::move(column));

        const Eigen::Index k = static_cast<Eigen::Index>(result.picks.size());
        Eigen::MatrixXd a(k, k);
        Eigen::VectorXd b(k);
        for (Eigen::Index r = 0; r < k; ++r) {
            b[r] = mu[result.picks[r]];
            for (Eigen::Index c = 0; c < k; ++c) a(r, c) = columns[c][result.picks[r]];
        }
        w.conservativeResize(k);
        w[k - 1] = 0.0;
        refit(a, b, w);
        result.objective.push_back(0.5 * w.dot(a * w) - b.dot(w));

        team.run(
            [&](std::size_t t, std::size_t begin, std::size_t end) {
                Best task_best;
                for (std::size_t j = begin; j < end; ++j) {
                    if (picked[j]) continue;
                    double g = mu[j];
                    for (Eigen::Index c = 0; c < k; ++c) g -= columns[c][j] * w[c];
                    grad[j] = g;
                    if (g > task_best.value) task_best = {g, j};
                }
                bests[t] = task_best;
            },
            static_cast<double>(big_n) * static_cast<double>(k + 1));
    }
    result.weights.assign(w.data(), w.data() + w.size());
    return result;
}

}  // namespace orvanta_native::protodash
