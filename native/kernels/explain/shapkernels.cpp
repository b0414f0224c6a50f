/*
 * Condenses blocks of values to one number per column and combines two equally sized arrays
 * element by element, carrying NaN through to the result.
 */
#include "kernels/explain/shapkernels.hpp"

#include <cmath>

namespace orvanta_native::shapkernels {

std::vector<double> reduce_blocks(const double *values, std::size_t blocks, std::size_t rows, std::size_t cols,
                                  Reduction reduction) {
    // The zeros are the starting point of the two sums; the maximum overwrites them at row 0.
    std::vector<double> out(blocks * cols, 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
        double *target = out.data() + b * cols;
        const double *block = values + b * rows * cols;
        for (std::size_t r = 0; r < rows; ++r) {
            const double *row = block + r * cols;
            switch (reduction) {
                case Reduction::mean_abs:
                    for (std::size_t c = 0; c < cols; ++c) target[c] += std::fabs(row[c]);
                    break;
                case Reduction::max_abs:
                    // A NaN already held stays, because no later number compares greater than it.
                    // A column of -4 and 3 gives 4.
                    for (std::size_t c = 0; c < cols; ++c) {
                        double v = std::fabs(row[c]);
                        // NaN wins, as in NumPy's max.
                        if (r == 0 || std::isnan(v) || (!std::isnan(target[c]) && v > target[c])) target[c] = v;
                    }
                    break;
                case Reduction::mean_sq:
                    for (std::size_t c = 0; c < cols; ++c) target[c] += row[c] * row[c];
                    break;
            }
        }
        // Only the sums become means: mean_sq over 1 and -3 is (1 + 9) / 2 = 5.
        if (reduction != Reduction::max_abs)
            for (std::size_t c = 0; c < cols; ++c) target[c] /= static_cast<double>(rows);
    }
    return out;
}

// Values 2 and 5 with weights 1 and 3 give 17 / 4 = 4.25. Each element is read before it is
// written, so `out` may be `a` or `b` itself.
void weighted_mean(const double *a, double wa, const double *b, double wb, std::size_t n, double *out) {
    double total = wa + wb;
    for (std::size_t i = 0; i < n; ++i) out[i] = (a[i] * wa + b[i] * wb) / total;
}

void elementwise_max(const double *a, const double *b, std::size_t n, double *out) {
    // NaN is tested first because fmax alone would return the other operand and lose it.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::isnan(a[i]) ? a[i] : (std::isnan(b[i]) ? b[i] : std::fmax(a[i], b[i]));
}

}  // namespace orvanta_native::shapkernels
