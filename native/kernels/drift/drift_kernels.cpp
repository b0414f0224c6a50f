#include "kernels/drift/drift_kernels.hpp"

#include "kernels/common/parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace orvanta_native::drift {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kBlock = 128;
// Elementwise loops: items per chunk, and at most this many threads; a loop of fewer than two chunks runs inline.
constexpr std::size_t kChunk = 1 << 16;
constexpr unsigned kMaxThreads = 8;

// Pairwise sum of term(i) over [begin, end) without materialising the terms: blocks of kBlock are summed in
// order, block sums pairwise.
template <typename Term>
double fused_sum(std::size_t begin, std::size_t end, Term &&term) {
    std::size_t n = end - begin;
    if (n <= kBlock) {
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) s += term(i);
        return s;
    }
    std::size_t half = ((n / 2) + kBlock - 1) / kBlock * kBlock;
    return fused_sum(begin, begin + half, term) + fused_sum(begin + half, end, term);
}

// The largest j in [0, m] with p <= alpha / j (j = 0 when none): alpha / j shrinks as j grows, so the j that pass
// form a prefix of 1..m. The comparisons use the same division as the sorted procedure, so ties at a boundary
// land on the same side.
std::size_t last_passing_rank(double p, double alpha, std::size_t m) {
    const double md = static_cast<double>(m);
    if (p <= alpha / md) return m;
    if (!(p <= alpha)) return 0;
    double estimate = alpha / p;  // finite, in [1, m) here
    std::size_t j = estimate >= md - 1.0 ? m - 1 : static_cast<std::size_t>(std::max(1.0, std::floor(estimate)));
    while (j + 1 < m && p <= alpha / static_cast<double>(j + 1)) ++j;
    while (j > 1 && !(p <= alpha / static_cast<double>(j))) --j;
    return j;
}

// The statistic from which on the survival function is at most `level`, bracketed by bisection: below `low` the
// p-value is above the level, above `high` it is at or below it (margins guard against rounding).
struct Bracket {
    double low, high;
};

Bracket statistic_for_level(double level) {
    const double inf = std::numeric_limits<double>::infinity();
    if (!(level >= 0.0)) return {inf, inf};  // no p-value passes
    if (level >= 1.0) return {-1.0, -1.0};   // every p-value passes
    double lo = 0.0, hi = 4000.0;            // the survival function is exactly 0 long before 4000
    if (!(chi_square_survival(hi) <= level)) return {inf, inf};
    for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; ++i) {
        double mid = 0.5 * (lo + hi);
        if (chi_square_survival(mid) <= level) hi = mid;
        else lo = mid;
    }
    return {lo * (1.0 - 1e-9), hi * (1.0 + 1e-9)};
}
}  // namespace

// Sums stay on one thread: they are bound by memory bandwidth, and one thread streams as fast as several without
// their start-up cost.
double pairwise_sum(const double *values, std::size_t n) {
    return fused_sum(0, n, [values](std::size_t i) { return values[i]; });
}

std::size_t first_unusable_share(const double *shares, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(shares[i]) || shares[i] < 0.0) return i;
    return n;
}

void jensen_shannon_terms(const double *p, const double *q, std::size_t n, double *out) {
    const double ln2 = std::log(2.0);
    const unsigned threads = std::min(kMaxThreads, parallel::available_cores());
    parallel::parallel_for(n, kChunk, threads, 2.0 * kChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double m = (p[i] + q[i]) / 2.0;
            double left = p[i] > 0.0 ? p[i] * std::log(p[i] / m) : 0.0;
            double right = q[i] > 0.0 ? q[i] * std::log(q[i] / m) : 0.0;
            out[i] = (left + right) / ln2 / 2.0;
        }
    });
}

bool arrays_equal(const double *a, const double *b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

double shared_mass(const double *f1, const double *f2, std::size_t n, double dx) {
    return fused_sum(0, n, [f1, f2, dx](std::size_t i) {
        double a = f1[i], b = f2[i];
        return (std::isnan(a) || std::isnan(b)) ? kNaN : std::min(a, b) * dx;
    });
}

double total_variation(const double *f1, const double *f2, std::size_t n) {
    // One pass: |f1 − f2|, f1 and f2 summed block by block, the block sums then pairwise.
    std::vector<std::array<double, 3>> blocks;
    blocks.reserve(n / kBlock + 1);
    for (std::size_t b = 0; b < n; b += kBlock) {
        std::array<double, 3> s{0.0, 0.0, 0.0};
        for (std::size_t i = b, e = std::min(n, b + kBlock); i < e; ++i) {
            s[0] += std::fabs(f1[i] - f2[i]);
            s[1] += f1[i];
            s[2] += f2[i];
        }
        blocks.push_back(s);
    }
    std::array<double, 3> total{};
    for (int k = 0; k < 3; ++k)
        total[k] = fused_sum(0, blocks.size(), [&blocks, k](std::size_t i) { return blocks[i][k]; });
    return total[0] / (total[1] + total[2]);
}

double chi_square_survival(double statistic) { return std::erfc(std::sqrt(statistic / 2.0)); }

Significant significant_points(const double *f1, const double *f2, std::size_t n, double scale1, double scale2,
                               double rk, double alpha) {
    Significant result;
    // Pass 1, branch-free so that it vectorises: every point's statistic (NaN where the variance is not > 0) and
    // the number of usable points, the hypotheses.
    std::unique_ptr<double[]> statistic(new double[n]);
    std::size_t m = 0;
    double *out = statistic.get();
    for (std::size_t i = 0; i < n; ++i) {
        double variance = (f1[i] / scale1 + f2[i] / scale2) * rk;
        double diff = f1[i] - f2[i];
        double t = diff * diff / variance;
        out[i] = variance > 0.0 ? t : kNaN;
    }
    for (std::size_t i = 0; i < n; ++i) m += out[i] == out[i] ? 1 : 0;
    result.usable = m;
    if (m == 0) return result;
    // Pass 2: each p-value's rank, the largest j with p <= alpha / j. A statistic below the level alpha has rank 0
    // and one clearly beyond alpha / m has rank m, both without computing the p-value.
    // passing[j]: how many p-values pass the level alpha / j. Hochberg's step-up procedure rejects the k smallest
    // p-values, k = m − j + 1 for the smallest j whose count reaches that, and those are exactly the p-values that
    // pass alpha / j: the decision of the sorted procedure, without sorting.
    const Bracket any = statistic_for_level(alpha);
    const Bracket strictest = statistic_for_level(alpha / static_cast<double>(m));
    std::vector<std::uint32_t> passing(m + 2, 0);
    for (std::size_t i = 0; i < n; ++i) {
        double t = statistic[i];
        if (!(t > any.low)) continue;  // rank 0 (NaN included: not counted anywhere)
        std::size_t rank = t > strictest.high ? m : last_passing_rank(chi_square_survival(t), alpha, m);
        passing[rank] += 1;
    }
    for (std::size_t j = m; j-- > 1;) passing[j] += passing[j + 1];
    std::size_t chosen = 0;
    for (std::size_t j = 1; j <= m; ++j) {
        if (passing[j] >= m - j + 1) {
            chosen = j;
            break;
        }
    }
    if (chosen == 0) return result;
    // Pass 3: rejected are the p-values within alpha / chosen; only statistics next to that level need a p-value.
    const double level = alpha / static_cast<double>(chosen);
    const Bracket cut = statistic_for_level(level);
    for (std::size_t i = 0; i < n; ++i) {
        double t = statistic[i];
        if (!(t > any.low)) continue;
        bool rejected = t > strictest.high || t > cut.high || (t > cut.low && chi_square_survival(t) <= level);
        if (!rejected) continue;
        if (f1[i] > f2[i]) result.baseline_greater.push_back(static_cast<std::uint32_t>(i));
        else if (f1[i] < f2[i]) result.production_greater.push_back(static_cast<std::uint32_t>(i));
    }
    return result;
}

std::vector<Interval> assemble_intervals(const Grid &grid, const std::vector<std::uint32_t> &points,
                                         const AssemblySettings &settings) {
    std::vector<Interval> intervals;
    const std::size_t n = grid.n;
    const double dx = grid.x[1] - grid.x[0];
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::uint32_t i : points) {
        if (runs.empty() || static_cast<double>(i - runs.back().second) > settings.merge_threshold)
            runs.emplace_back(i, i);
        else runs.back().second = i;
    }
    // A run's area is summed over its own slice only (pairwise, as NumPy sums), so runs cost what they cover.
    const double total1 = dx * settings.baseline_sum;
    const double total2 = dx * settings.production_sum;
    auto fraction = [dx](const double *f, std::size_t first, std::size_t last, double total) {
        if (!(std::isfinite(total) && total != 0.0)) return 0.0;
        return dx * fused_sum(first, last + 1, [f](std::size_t i) { return f[i]; }) / total;
    };
    auto observations = [](double share, double count) -> std::int64_t {
        double value = std::nearbyint(share * count);  // default rounding: halves to the even neighbour
        return std::isfinite(value) ? static_cast<std::int64_t>(value) : 0;
    };
    for (auto [first, last] : runs) {
        double lower = first == 0 ? grid.x[0] - 0.5 * dx : grid.x[first - 1] + 0.5 * dx;
        double upper = last == n - 1 ? grid.x[n - 1] + 0.5 * dx : grid.x[last] + 0.5 * dx;
        if (settings.integer_valued) {
            lower = std::floor(lower) + 0.5;
            upper = std::floor(upper) + 0.5;
            if (!(lower < upper)) continue;
        }
        Interval interval;
        interval.lower = lower;
        interval.upper = upper;
        interval.baseline_fraction = fraction(grid.f1, first, last, total1);
        interval.production_fraction = fraction(grid.f2, first, last, total2);
        interval.baseline_observations = observations(interval.baseline_fraction, settings.baseline_count);
        interval.production_observations = observations(interval.production_fraction, settings.production_count);
        intervals.push_back(interval);
    }
    return intervals;
}

}  // namespace orvanta_native::drift
