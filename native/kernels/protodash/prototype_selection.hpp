// Greedy prototype selection with a Gaussian kernel: picks weighted candidate rows whose kernel mean matches the
// kernel mean of the rows to explain. Plain row-major arrays in, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvanta_native::protodash {

struct PrototypeSelection {
    // True when every kernel mean is 0 to double precision (below the smallest normal number): the rows to explain
    // lie too far from all candidates, and nothing was picked.
    bool means_all_zero = false;
    std::vector<double> weights;      // one non-negative weight per pick, in pick order
    std::vector<std::int64_t> picks;  // candidate row positions, in pick order
    std::vector<double> objective;    // 1/2 w'Kw - mu'w after each pick's refit
    bool interrupted = false;         // `interrupted` answered true before a pick: the selection is incomplete
};

// Position of the first value that is NaN or infinite, or `count` when all are finite.
std::size_t first_non_finite(const double *values, std::size_t count);

// Selects at most `m` of the `n_candidates` rows of `candidates` (each `cols` wide) for the `n_rows` rows of `rows`.
//
// Columns are centred and scaled by the candidates' mean and standard deviation; columns that are constant over the
// candidates are left out, and the kernel is k(a, b) = exp(-|a - b|^2 / (2 p)) with p the number of columns kept
// (at least 1). mu_j is the mean of k(x_i, y_j) over the rows to explain. Each step takes the candidate not yet
// picked with the largest gradient mu_j - sum_s k(y_j, y_s) w_s (lowest position on ties) and refits the weights of
// all picks exactly: w >= 0 minimising 1/2 w'K w - mu'w. It stops after m picks, when the candidates run out, or
// when the best gradient is not above a rounding margin of 1e-10 times the largest kernel mean (a duplicate of a
// pick has gradient 0 up to rounding and would make the refit singular).
//
// Work over candidates is split into fixed blocks (kernels/common/parallel). A step large enough to be worth it hands
// them to up to `threads` threads (started at the first such step and joined before the call returns); smaller
// steps, and so every step of a small selection, run on the calling thread. Every value is computed the same way
// whoever computes it, so the result is identical for any number of threads. Inputs must be finite and both counts
// positive (the caller checks).
PrototypeSelection select_prototypes(const double *rows, std::size_t n_rows, const double *candidates,
                                     std::size_t n_candidates, std::size_t cols, std::size_t m, unsigned threads,
                                     const std::function<bool()> &interrupted = {});

}  // namespace orvanta_native::protodash
