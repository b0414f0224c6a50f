/*
 * Reduces explanation matrices and label arrays to small results, and builds images and row copies
 * in buffers the caller has allocated. The functions keep no state between calls. The row maxima
 * feed the label map: a row marked -1 by the first step is skipped by the second. Where integers
 * are usually close together, a flat table indexed by value does the work, and a general container
 * or a sort takes over for wide ranges. Sizes and indexes are taken as given, so the caller must
 * pass consistent ones.
 */
#include "kernels/explain/limekernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

namespace orvanta_native::limekernels {

// Each row is scanned twice: once for the largest value, once to count its occurrences. {2, 5, 1}
// gives 1, while {2, 5, 5} counts two and stays -1. A NaN in first place equals nothing, itself
// included, so the count is 0 and the row also stays -1.
std::vector<std::ptrdiff_t> unique_maxima(const double *values, std::size_t rows, std::size_t cols) {
    std::vector<std::ptrdiff_t> result(rows, -1);
    if (cols == 0) return result;
    for (std::size_t r = 0; r < rows; ++r) {
        const double *row = values + r * cols;
        double top = row[0];
        for (std::size_t c = 1; c < cols; ++c)
            if (row[c] > top) top = row[c];
        std::ptrdiff_t found = -1;
        std::size_t count = 0;
        for (std::size_t c = 0; c < cols; ++c)
            if (row[c] == top) {
                ++count;
                found = static_cast<std::ptrdiff_t>(c);
            }
        if (count == 1) result[r] = found;
    }
    return result;
}

std::vector<std::pair<std::int64_t, std::ptrdiff_t>> latest_top_positions(const std::int64_t *labels,
                                                                          const std::ptrdiff_t *maxima,
                                                                          std::size_t rows) {
    // Class indexes are small: a direct table for them, the ordered map for every other integer.
    constexpr std::int64_t kSmall = 64;
    std::vector<std::ptrdiff_t> small(kSmall, -1);
    std::map<std::int64_t, std::ptrdiff_t> other;
    // Walking from the last row backwards means the first position stored for a label is its
    // latest one. Both branches therefore write only when the label has no entry yet.
    for (std::size_t r = rows; r-- > 0;) {
        if (maxima[r] < 0) continue;
        std::int64_t label = labels[r];
        if (label >= 0 && label < kSmall) {
            if (small[label] < 0) small[label] = maxima[r];
        } else {
            other.try_emplace(label, maxima[r]);
        }
    }
    // Moving the table into the ordered map yields the ascending result. Keys cannot collide,
    // because the map so far holds only labels outside 0 to 63.
    for (std::int64_t label = 0; label < kSmall; ++label)
        if (small[label] >= 0) other.emplace(label, small[label]);
    return {other.begin(), other.end()};
}

std::vector<std::int64_t> distinct_sorted(const std::int64_t *values, std::size_t count) {
    if (count == 0) return {};
    auto [low, high] = std::minmax_element(values, values + count);
    // Labels are class indexes as a rule: a few values close together, marked in one pass. Other spreads are sorted.
    std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    // The limit grows with the input, so the flag table stays proportional to it: 10 values allow
    // a span of up to 103, which is 104 flags. The unsigned subtraction keeps the span exact even
    // between the extreme 64-bit values.
    if (span < 4 * count + 64) {
        std::vector<char> seen(span + 1, 0);
        for (std::size_t i = 0; i < count; ++i)
            seen[static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(*low)] = 1;
        std::vector<std::int64_t> result;
        for (std::uint64_t k = 0; k <= span; ++k)
            if (seen[k]) result.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + k));
        return result;
    }
    std::vector<std::int64_t> result(values, values + count);
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

std::vector<std::size_t> largest_magnitude_first(const double *values, std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // Sorting positions instead of values leaves the input untouched: {-3, 1, 3} gives 0, 2, 1,
    // the tie staying in position order.
    std::stable_sort(order.begin(), order.end(),
                     [values](std::size_t a, std::size_t b) { return std::fabs(values[a]) > std::fabs(values[b]); });
    return order;
}

std::vector<double> mean_absolute(const double *values, std::size_t rows, std::size_t cols) {
    if (rows == 0) return std::vector<double>(cols, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> sums(cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) sums[c] += std::abs(values[r * cols + c]);
    for (double &sum : sums) sum /= static_cast<double>(rows);
    return sums;
}

void outcome_image(const unsigned char *image, std::size_t pixels, std::size_t channels, std::size_t element_size,
                   const std::int64_t *segments, const std::int64_t *keep, std::size_t keep_count, unsigned char *out) {
    const std::size_t pixel_bytes = channels * element_size;
    // Clearing everything first lets the early return and the skipped pixels below leave zeros
    // behind. It also means `out` must not overlap `image`.
    std::memset(out, 0, pixels * pixel_bytes);
    if (keep_count == 0 || pixels == 0) return;
    auto [low, high] = std::minmax_element(keep, keep + keep_count);
    // Segment numbers are small and dense: one flag per number between the smallest and the largest kept one.
    // A sparse set falls back to hashing.
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    // Below this span the table takes at most 4 MiB. Keeping segments 3 and 7 needs five flags,
    // and segment 5 finds its flag unset.
    if (span < (std::uint64_t{1} << 22)) {
        std::vector<unsigned char> table(static_cast<std::size_t>(span) + 1, 0);
        for (std::size_t k = 0; k < keep_count; ++k) table[static_cast<std::size_t>(keep[k] - *low)] = 1;
        for (std::size_t p = 0; p < pixels; ++p) {
            std::int64_t segment = segments[p];
            // The range tests must come before the lookup, since a segment outside the kept range
            // has no flag in the table.
            if (segment < *low || segment > *high || !table[static_cast<std::size_t>(segment - *low)]) continue;
            std::memcpy(out + p * pixel_bytes, image + p * pixel_bytes, pixel_bytes);
        }
        return;
    }
    std::unordered_set<std::int64_t> kept(keep, keep + keep_count);
    for (std::size_t p = 0; p < pixels; ++p)
        if (kept.count(segments[p])) std::memcpy(out + p * pixel_bytes, image + p * pixel_bytes, pixel_bytes);
}

// An index may repeat, which copies the same row again, but none may be negative. `out` must not
// overlap `rows`, as memcpy requires.
void gather_rows(const double *rows, std::size_t cols, const std::int64_t *index, std::size_t count, double *out) {
    for (std::size_t r = 0; r < count; ++r)
        std::memcpy(out + r * cols, rows + static_cast<std::size_t>(index[r]) * cols, cols * sizeof(double));
}

}  // namespace orvanta_native::limekernels
