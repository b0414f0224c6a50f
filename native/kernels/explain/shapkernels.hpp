// Loops of the SHAP explainers and their accumulator over plain buffers: the per-feature reductions of the global
// importances and the merges of two partial importance matrices. No Python here: bindings call these with the GIL
// released.
#pragma once

#include <cstddef>
#include <vector>

namespace orvanta_native::shapkernels {

// The reductions of a global importance, down the rows of a row-major rows x cols block.
enum class Reduction { mean_abs, max_abs, mean_sq };

// One number per column of each of `blocks` consecutive rows x cols blocks (class-first SHAP values), block after
// block: blocks * cols numbers. `rows` must be above zero.
std::vector<double> reduce_blocks(const double *values, std::size_t blocks, std::size_t rows, std::size_t cols,
                                  Reduction reduction);

// (a * wa + b * wb) / (wa + wb), element by element, into `out` (n elements); wa + wb must not be zero.
void weighted_mean(const double *a, double wa, const double *b, double wb, std::size_t n, double *out);

// The larger of a and b, element by element, into `out` (n elements); a NaN on either side gives NaN, as NumPy's max.
void elementwise_max(const double *a, const double *b, std::size_t n, double *out);

}  // namespace orvanta_native::shapkernels
