#include "kernels/drift/drift_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta_native::drift {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

}  // namespace

double pairwise_sum(const double *values, std::size_t n) {
    if (n <= 128) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += values[i];
        return s;
    }
    std::size_t half = n / 2;
    return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

std::size_t first_unusable_share(const double *shares, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(shares[i]) || shares[i] < 0.0) return i;
    return n;
}

void jensen_shannon_terms(const double *p, const double *q, std::size_t n, double *out) {
    const double ln2 = std::log(2.0);
    for (std::size_t i = 0; i < n; ++i) {
        double m = (p[i] + q[i]) / 2.0;
        double left = p[i] > 0.0 ? p[i] * std::log(p[i] / m) : 0.0;
        double right = q[i] > 0.0 ? q[i] * std::log(q[i] / m) : 0.0;
        out[i] = (left + right) / ln2 / 2.0;
    }
}

bool arrays_equal(const double *a, const double *b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

double shared_mass(const double *f1, const double *f2, std::size_t n, double dx) {
    std::vector<double> terms(n);
    for (std::size_t i = 0; i < n; ++i) {
        double a = f1[i], b = f2[i];
        terms[i] = (std::isnan(a) || std::isnan(b)) ? kNaN : std::min(a, b) * dx;
    }
    return pairwise_sum(terms.data(), n);
}

double total_variation(const double *f1, const double *f2, std::size_t n) {
    std::vector<double> diff(n);
    for (std::size_t i = 0; i < n; ++i) diff[i] = std::fabs(f1[i] - f2[i]);
    return pairwise_sum(diff.data(), n) / (pairwise_sum(f1, n) + pairwise_sum(f2, n));
}

void chi_square_p_values(const double *f1, const double *f2, std::size_t n, double scale1, double scale2, double rk,
                         double *p_value) {
    for (std::size_t i = 0; i < n; ++i) {
        double variance = (f1[i] / scale1 + f2[i] / scale2) * rk;
        if (variance > 0.0) {
            double diff = f1[i] - f2[i];
            double statistic = diff * diff / variance;
            p_value[i] = std::erfc(std::sqrt(statistic / 2.0));
        } else {
            p_value[i] = kNaN;
        }
    }
}

void hochberg_step_up(const double *p_value, std::size_t n, double alpha, std::uint8_t *reject) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += std::isnan(p_value[i]) ? 0 : 1;
    if (m == 0) return;
    // passing[j]: how many p-values pass the level alpha / j; the sorted procedure rejects the k smallest where
    // k = m − j + 1 for the smallest j whose count reaches that, and those are exactly the p-values that pass j.
    std::vector<std::size_t> passing(m + 2, 0);
    std::vector<std::size_t> rank(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(p_value[i])) continue;
        rank[i] = last_passing_rank(p_value[i], alpha, m);
        passing[rank[i]] += 1;
    }
    for (std::size_t j = m; j-- > 1;) passing[j] += passing[j + 1];
    std::size_t chosen = 0;
    for (std::size_t j = 1; j <= m; ++j) {
        if (passing[j] >= m - j + 1) {
            chosen = j;
            break;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(p_value[i])) continue;
        reject[i] = (chosen != 0 && rank[i] >= chosen) ? 1 : 0;
    }
}

std::vector<Interval> assemble_intervals(const Grid &grid, const std::uint8_t *flags, const AssemblySettings &settings) {
    std::vector<Interval> intervals;
    const std::size_t n = grid.n;
    const double dx = grid.x[1] - grid.x[0];
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!flags[i]) continue;
        if (runs.empty() || static_cast<double>(i - previous) > settings.merge_threshold)
            runs.emplace_back(i, i);
        else
            runs.back().second = i;
        previous = i;
    }
    if (runs.empty()) return intervals;

    // Prefix sums in extended precision: a run's area is one difference, whatever its length.
    std::vector<long double> prefix1(n + 1, 0.0L), prefix2(n + 1, 0.0L);
    for (std::size_t i = 0; i < n; ++i) {
        prefix1[i + 1] = prefix1[i] + grid.f1[i];
        prefix2[i + 1] = prefix2[i] + grid.f2[i];
    }
    const double total1 = dx * pairwise_sum(grid.f1, n);
    const double total2 = dx * pairwise_sum(grid.f2, n);
    auto fraction = [dx](const std::vector<long double> &prefix, std::size_t first, std::size_t last, double total) {
        if (!(std::isfinite(total) && total != 0.0)) return 0.0;
        return dx * static_cast<double>(prefix[last + 1] - prefix[first]) / total;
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
        interval.baseline_fraction = fraction(prefix1, first, last, total1);
        interval.production_fraction = fraction(prefix2, first, last, total2);
        interval.baseline_observations = observations(interval.baseline_fraction, settings.baseline_count);
        interval.production_observations = observations(interval.production_fraction, settings.production_count);
        intervals.push_back(interval);
    }
    return intervals;
}

}  // namespace orvanta_native::drift
