// Numeric kernels of the drift statistics: Jensen-Shannon terms, density overlap and total variation, the
// pointwise chi-square test with Hochberg's step-up correction, and the cut of significant grid points into runs.
//
// Plain arrays in, plain structures out; nothing here knows Python, so callers release the GIL around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta_native::drift {

// Sum with pairwise blocks, so that long arrays keep the accuracy of NumPy's sum.
double pairwise_sum(const double *values, std::size_t n);

// Jensen-Shannon divergence terms in bits: out[i] = [p·ln(p/m) + q·ln(q/m)] / ln 2 / 2 with m = (p + q) / 2, where a
// zero share contributes 0. Shares must be finite and non-negative (the caller checks).
void jensen_shannon_terms(const double *p, const double *q, std::size_t n, double *out);

// Index of the first share that is not finite or is negative, or n when all are usable.
std::size_t first_unusable_share(const double *shares, std::size_t n);

// True when both arrays hold the same values (a NaN equals nothing).
bool arrays_equal(const double *a, const double *b, std::size_t n);

// Sum of min(f1, f2)·dx over the grid; a NaN in either array makes the result NaN.
double shared_mass(const double *f1, const double *f2, std::size_t n, double dx);

// Sum of |f1 − f2| divided by sum(f1) + sum(f2).
double total_variation(const double *f1, const double *f2, std::size_t n);

// The one-degree chi-square survival function, erfc(√(t/2)).
double chi_square_survival(double statistic);

// The pointwise chi-square test of f1 − f2, with variance (f1 / scale1 + f2 / scale2)·rk, under Hochberg's step-up
// correction at level alpha. Usable points (variance > 0) are the hypotheses, p-values that round to 0 included;
// the decision equals statsmodels' multipletests(method="simes-hochberg") on the p-values chi_square_survival(t),
// without sorting: only statistics that can reach the level get a p-value, and ranks are counted.
struct Significant {
    std::size_t usable = 0;
    std::vector<std::uint32_t> baseline_greater;    // rejected points where f1 > f2, ascending
    std::vector<std::uint32_t> production_greater;  // rejected points where f1 < f2, ascending
};
Significant significant_points(const double *f1, const double *f2, std::size_t n, double scale1, double scale2,
                               double rk, double alpha);

// One significant stretch of the value axis.
struct Interval {
    double lower = 0.0, upper = 0.0;
    double baseline_fraction = 0.0, production_fraction = 0.0;
    std::int64_t baseline_observations = 0, production_observations = 0;
};

struct Grid {
    const double *x = nullptr;
    const double *f1 = nullptr;
    const double *f2 = nullptr;
    std::size_t n = 0;  // at least 2
};

struct AssemblySettings {
    double merge_threshold = 1.0;   // the largest index gap that still joins two significant points
    bool integer_valued = false;    // bounds move to half-integers (floor + 0.5)
    double baseline_count = 0.0;    // observations behind f1
    double production_count = 0.0;  // observations behind f2
    double baseline_sum = 0.0;      // sum of f1 over the grid (pairwise_sum)
    double production_sum = 0.0;    // sum of f2 over the grid
};

// Cuts the significant grid points (ascending indices) into runs (gaps up to the merge threshold join), gives each
// run its bounds on the value axis, the share of each density's area inside it and the observations that share
// stands for (rounded half to even). A density whose total area is 0 or not finite gives fractions and
// observations 0.
std::vector<Interval> assemble_intervals(const Grid &grid, const std::vector<std::uint32_t> &points,
                                         const AssemblySettings &settings);

}  // namespace orvanta_native::drift
