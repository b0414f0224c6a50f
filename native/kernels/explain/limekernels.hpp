// Loops of the LIME explainers over plain buffers: the label map's unique top classes, the distinct labels, the order
// of weights by magnitude, per-class mean absolute weights, outcome images drawn from a segment map, and the gather of
// scored rows back to their perturbations. No Python here: bindings call these with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvanta_native::limekernels {

// Position of the unique largest entry of each row of a row-major rows x cols matrix, -1 when the largest is
// shared (or the row is empty). The largest is found as Python's max finds it: the first element, then any strictly
// larger one, so a NaN first element is never beaten and a NaN elsewhere is never taken.
std::vector<std::ptrdiff_t> unique_maxima(const double *values, std::size_t rows, std::size_t cols);

// The label map's pass over integer labels: for each label, the top position of its latest row with a unique
// maximum (maxima[r] >= 0), in ascending label order.
std::vector<std::pair<std::int64_t, std::ptrdiff_t>> latest_top_positions(const std::int64_t *labels,
                                                                          const std::ptrdiff_t *maxima,
                                                                          std::size_t rows);

// The distinct values, ascending: the possible predictions among integer labels.
std::vector<std::int64_t> distinct_sorted(const std::int64_t *values, std::size_t count);

// Positions of `values` ordered by absolute value, largest first, equal ones in position order (a stable sort, as
// Python's sorted with reverse=True keeps them). No value may be NaN, which orders nothing.
std::vector<std::size_t> largest_magnitude_first(const double *values, std::size_t count);

// Mean of the absolute values of each column over the rows of a row-major rows x cols matrix; NaN for every
// column when there are no rows.
std::vector<double> mean_absolute(const double *values, std::size_t rows, std::size_t cols);

// An outcome image: the pixels (all `channels` elements of `element_size` bytes each) of the segments listed in
// `keep` are copied from `image` into `out`, every other pixel is zeroed. `segments` holds one segment number per
// pixel (pixels = height * width); `out` has the size of `image`.
void outcome_image(const unsigned char *image, std::size_t pixels, std::size_t channels, std::size_t element_size,
                   const std::int64_t *segments, const std::int64_t *keep, std::size_t keep_count, unsigned char *out);

// Row r of `out` (cols wide) becomes row index[r] of `rows`; every index must be below the number of rows.
void gather_rows(const double *rows, std::size_t cols, const std::int64_t *index, std::size_t count, double *out);

}  // namespace orvanta_native::limekernels
