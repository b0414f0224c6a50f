/*
 * Supplies the arithmetic for two kinds of search, with all state held in the caller's buffers and
 * no lengths checked. In the gradient search, normalised directions perturb a point, the losses at
 * those points become a gradient estimate, and shrinkage and projection keep the iterate sparse
 * and within its allowed range. In the grid search, candidate values are built in ascending order,
 * visited from the nearest outwards, and the hit is narrowed to a bracket. NaN is mostly passed on
 * rather than hidden, which is why many comparisons test for it explicitly.
 */
#include "kernels/contrastive/contrastive_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace orvanta_native::contrastive {

namespace {
// Keeps the logarithm finite when a probability is 0.
constexpr double kProbabilityOffset = 1e-10;
}

// Reads counts[0] unconditionally, so n must be at least 1.
double max_count(const double *counts, std::size_t n) {
    double best = counts[0];
    for (std::size_t i = 1; i < n; ++i)
        if (counts[i] > best) best = counts[i];
    return best;
}

// The most frequent category gets code 0 and rarer ones get larger codes: counts 5, 3, 1 with
// maximum 5 give 0, 0.5, 1.
void category_codes(const double *counts, std::size_t n, double max_value, double *codes) {
    double divisor = max_value - 1.0;
    for (std::size_t i = 0; i < n; ++i) codes[i] = std::fabs(counts[i] - max_value) / divisor;
}

double count_total(const double *counts, std::size_t n) {
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += counts[i];
    return total;
}

// The root is taken of a mean absolute deviation, not of a variance. Counts 3, 1 with codes 0, 1
// have mean 0.25 and deviation 1.5, so the result is sqrt(1.5 / 4), about 0.612.
double code_spread(const double *counts, const double *codes, std::size_t n) {
    double total = count_total(counts, n);
    double weighted = 0;
    for (std::size_t i = 0; i < n; ++i) weighted += codes[i] * counts[i];
    double mean = weighted / total;
    double deviation = 0;
    for (std::size_t i = 0; i < n; ++i) deviation += counts[i] * std::fabs(codes[i] - mean);
    return std::sqrt(deviation / total);
}

std::size_t nearest_code(const double *codes, std::size_t n, double value) {
    std::size_t best = 0;
    double best_distance = std::fabs(codes[0] - value);
    if (std::isnan(best_distance)) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        double distance = std::fabs(codes[i] - value);
        // The first NaN distance ends the search and its position is returned, even if an earlier
        // code was close.
        if (std::isnan(distance)) return i;
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

std::size_t arg_max(const double *row, std::size_t n) {
    std::size_t best = 0;
    if (std::isnan(row[0])) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (std::isnan(row[i])) return i;
        if (row[i] > row[best]) best = i;
    }
    return best;
}

double log_margin(const double *probs, std::size_t classes, std::size_t target) {
    double other = 0.0;
    bool first = true;
    for (std::size_t c = 0; c < classes; ++c) {
        // Reading the target as 0 keeps it from competing with itself. Probabilities 0.7, 0.2, 0.1
        // with target 0 compare 0.7 with 0.2, a margin of about 1.25.
        double value = c == target ? 0.0 : probs[c];
        if (std::isnan(value)) {
            other = value;
            break;
        }
        if (first || value > other) other = value;
        first = false;
    }
    return std::log(probs[target] + kProbabilityOffset) - std::log(other + kProbabilityOffset);
}

void contrastive_loss(const double *points, std::size_t n, std::size_t d, const double *probs, std::size_t classes,
                      std::size_t target, bool pertinent_positive, double weight, double kappa, const double *ref,
                      double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        double margin = log_margin(probs + i * classes, classes, target);
        // Minimising then widens the target's lead; without the flip it lets another class
        // overtake. Either way the hinge goes flat at -kappa, after which only the distance term
        // still pulls: a flipped margin of -1.25 with kappa 0.5 counts as -0.5.
        if (pertinent_positive) margin = -margin;
        // numpy.maximum keeps a NaN margin.
        double hinge = std::isnan(margin) ? margin : std::max(margin, -kappa);
        out[i] = weight * hinge + squared_distance(points + i * d, ref, d);
    }
}

// A row (3, 4) becomes (0.6, 0.8); an all-zero row becomes NaN through 0/0.
void normalise_rows(double *u, std::size_t q, std::size_t d) {
    for (std::size_t j = 0; j < q; ++j) {
        double *row = u + j * d;
        double sum = 0;
        for (std::size_t k = 0; k < d; ++k) sum += row[k] * row[k];
        double norm = std::sqrt(sum);
        for (std::size_t k = 0; k < d; ++k) row[k] = row[k] / norm;
    }
}

void perturb_points(const double *x, const double *u, std::size_t q, std::size_t d, double mu, double *out) {
    for (std::size_t j = 0; j < q; ++j)
        for (std::size_t k = 0; k < d; ++k) out[j * d + k] = x[k] + mu * u[j * d + k];
}

// The losses must come from the points perturb_points made with the same u and mu, in the same row
// order. For directions 1 and -1, losses 1.1 and 0.9, f0 = 1 and mu = 0.1, the sum is 2, and with
// d_factor 1 the average is 1.
void gradient_from_losses(const double *u, const double *f, double f0, std::size_t q, std::size_t d, double mu,
                          double d_factor, double *grad) {
    for (std::size_t k = 0; k < d; ++k) grad[k] = 0.0;
    for (std::size_t j = 0; j < q; ++j) {
        double difference = f[j] - f0;
        for (std::size_t k = 0; k < d; ++k) grad[k] += u[j * d + k] * difference / mu;
    }
    for (std::size_t k = 0; k < d; ++k) grad[k] = grad[k] * d_factor / static_cast<double>(q);
}

void soft_threshold(const double *in, std::size_t n, double beta, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        double v = in[i];
        if (v > beta) out[i] = v - beta;
        else if (v < -beta) out[i] = v + beta;
        else if (v <= beta && v >= -beta) out[i] = 0.0;
        else out[i] = v;  // NaN
    }
}

// Here delta holds the candidate's own values, not offsets as in project_pn. With x = 2 and base =
// 5, 6 is clipped to 5 and 1 to 2.
void project_pp(const double *x, const double *base, double *delta, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        double d = delta[i];
        if (x[i] <= base[i]) {
            bool above = d > base[i], below = d < x[i];
            if (above) delta[i] = base[i];
            if (below) delta[i] = x[i];
        } else if (x[i] > base[i]) {
            bool below = d < base[i], above = d > x[i];
            if (below) delta[i] = base[i];
            if (above) delta[i] = x[i];
        }
    }
}

// Here delta is an offset from x, so the bounds are shifted by x before comparing. With x = 2,
// base = 5 and lb = 0, +1 becomes 0 and -3 becomes -2. A feature equal to its base takes the first
// branch and may only go down.
void project_pn(const double *x, const double *base, const double *lb, const double *ub, double *delta,
                std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] <= base[i]) {
            if (delta[i] > 0) delta[i] = 0.0;
            if (lb != nullptr && delta[i] < lb[i] - x[i]) delta[i] = lb[i] - x[i];
        } else if (x[i] > base[i]) {
            if (delta[i] < 0) delta[i] = 0.0;
            if (ub != nullptr && delta[i] > ub[i] - x[i]) delta[i] = ub[i] - x[i];
        }
    }
}

// The Euclidean part is not squared: one row (3, -4) with beta 0.1 gives 5 + 0.4 = 5.4. A NaN
// column sum ends the scan so that a later column cannot replace it.
double elasticnet_norm(const double *x, std::size_t rows, std::size_t cols, double beta) {
    double squares = 0;
    for (std::size_t i = 0; i < rows * cols; ++i) squares += x[i] * x[i];
    double n1 = 0;
    bool first = true;
    for (std::size_t c = 0; c < cols; ++c) {
        double column = 0;
        for (std::size_t r = 0; r < rows; ++r) column += std::fabs(x[r * cols + c]);
        if (std::isnan(column)) {
            n1 = column;
            break;
        }
        if (first || column > n1) n1 = column;
        first = false;
    }
    return std::sqrt(squares) + beta * n1;
}

double squared_distance(const double *a, const double *b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double difference = a[i] - b[i];
        sum += difference * difference;
    }
    return sum;
}

void importance(const double *x, const double *ref, const double *sd, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = sd[i] != 0 ? std::fabs(x[i] - ref[i]) / sd[i] : 0.0;
}

// nearbyint follows the current rounding mode, by default halves to even: 0.125 at 2 decimals
// becomes 12.5, then 12, then 0.12.
double round_half_even(double v, int decimals) {
    double factor = std::pow(10.0, decimals);
    return std::nearbyint(v * factor) / factor;
}

std::vector<double> counterfactual_grid(double lo, double hi, bool integer_grid, int intervals, int decimals) {
    std::vector<double> grid(static_cast<std::size_t>(intervals));
    double delta = hi - lo;
    double div = intervals - 1;
    double step = delta / div;
    for (int k = 0; k < intervals; ++k) {
        // The step is 0 when lo equals hi or when the division underflows; dividing k first keeps
        // a tiny range from collapsing.
        double y = step == 0 ? (k / div) * delta : k * step;
        grid[static_cast<std::size_t>(k)] = y + lo;
    }
    // Accumulated rounding in k * step could otherwise miss hi slightly.
    if (intervals > 1) grid.back() = hi;
    for (double &g : grid) g = integer_grid ? std::floor(g) : round_half_even(g, decimals);
    // unique drops only adjacent repeats, so sorting must come first; it also turns round a grid
    // built with hi below lo. An integer grid from 0 to 3 in ten points shrinks to 0, 1, 2, 3.
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    return grid;
}

// Returns positions, not values, so they can index the same ascending grid in side_bracket.
std::vector<std::size_t> nearest_first(const std::vector<double> &grid, double v) {
    std::vector<std::size_t> order(grid.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::fabs(grid[a] - v) < std::fabs(grid[b] - v); });
    return order;
}

// For grid 0, 1, 2, 3 and r = 2.5, k = 1 gives the bracket 1 to 2, while k = 3 gives 2.5 to 3
// because the neighbour 2 lies beyond r. A value equal to r gives a bracket of zero width.
void side_bracket(const std::vector<double> &ascending, std::size_t k, double r, double &lb, double &ub) {
    double x = ascending[k];
    if (x < r) {
        lb = x;
        ub = (k + 1 == ascending.size()) ? r : (ascending[k + 1] < r ? ascending[k + 1] : r);
    } else {
        lb = (k == 0) ? r : (ascending[k - 1] > r ? ascending[k - 1] : r);
        ub = x;
    }
}

}  // namespace orvanta_native::contrastive
