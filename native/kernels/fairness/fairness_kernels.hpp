// Numeric kernels of the group-fairness measures and of the multi-dimensional subset scan.
//
// Plain arrays in, plain structures out; nothing here knows Python, so callers release the GIL around them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace orvanta_native::fairness {

// Weighted row count and weighted count of favourable outcomes of one group.
struct GroupTally {
    double total = 0.0;
    double favourable = 0.0;
    double rate() const;  // favourable / total, NaN for an empty group
};

// Favourable-outcome rate of the unprivileged group minus that of the privileged group.
double parity_difference(const GroupTally &unprivileged, const GroupTally &privileged);

// Smoothed empirical differential fairness (Foulds et al.): the largest absolute log ratio, over every pair of
// groups and both outcomes, of the Dirichlet-smoothed outcome probabilities of two groups. Empty groups are skipped.
double smoothed_edf(const std::vector<GroupTally> &groups, double concentration);

// Weighted confusion counts of one group (favourable outcome = positive).
struct Confusion {
    double tp = 0.0, fp = 0.0, tn = 0.0, fn = 0.0;
};

// The twelve group performance measures, unprivileged against privileged, in this order.
constexpr std::array<const char *, 12> kPerformanceMeasureNames = {
    "average_odds_difference",         "average_abs_odds_difference",    "false_negative_rate_difference",
    "false_negative_rate_ratio",       "false_positive_rate_difference", "false_positive_rate_ratio",
    "false_discovery_rate_difference", "false_discovery_rate_ratio",     "false_omission_rate_difference",
    "false_omission_rate_ratio",       "error_rate_difference",          "error_rate_ratio"};

std::array<double, 12> performance_measures(const Confusion &unprivileged, const Confusion &privileged);

// ---------------------------------------------------------------------------------------------------------------
// Multi-dimensional subset scan.

enum class ScoreKind { bernoulli, berk_jones, poisson };

// One compressed cell: the rows that share a value code in every dimension (and, for Bernoulli, an expectation).
//   bernoulli:  count rows, outcome sum, expectation per row
//   poisson:    count rows, outcome sum, expectation sum
//   berk_jones: count rows, outcome sum (expectation unused: alpha stands for it)
struct ScanInput {
    std::size_t cells = 0;
    std::size_t dims = 0;
    std::vector<std::int32_t> codes;        // cells x dims, row-major
    std::vector<std::int32_t> cardinality;  // distinct values per dimension
    std::vector<double> count, outcome, expectation;
};

// A subset's score is the supremum of its log-likelihood ratio over the odds multiplier q of the scan's direction,
// exact also where it is reached only as q -> 0 or q -> infinity (a pure subgroup). Where that supremum is
// unbounded (an outcome its expectation makes impossible, such as an outcome at expectation 0), the multiplier is
// held to |ln q| <= kMaxLogMultiplier and the score is the ratio there.
constexpr double kMaxLogMultiplier = 20.0;

struct ScanOptions {
    ScoreKind kind = ScoreKind::bernoulli;
    bool positive = true;  // direction: observed above (positive) or below (negative) expectation
    double alpha = 0.2;    // Berk-Jones reference proportion
    double penalty = 1.0;  // per constrained value
    int restarts = 1;
    std::uint64_t seed = 0;
    // Asked between restarts and passes; answering true stops the scan with ScanInterrupted (the caller's Ctrl-C).
    std::function<bool()> interrupted;
};

// Thrown by subset_scan when `interrupted` answered true.
struct ScanInterrupted : std::exception {
    const char *what() const noexcept override { return "subset scan interrupted"; }
};

struct ScanResult {
    // Per dimension, the chosen value codes; empty means unconstrained (every value).
    std::vector<std::vector<std::int32_t>> subset;
    double score = 0.0;
};

ScanResult subset_scan(const ScanInput &input, const ScanOptions &options);

// Penalised score of one given subset (codes per dimension, empty = every value); used to check a scan's answer.
double subset_score(const ScanInput &input, const ScanOptions &options,
                    const std::vector<std::vector<std::int32_t>> &subset);

}  // namespace orvanta_native::fairness
