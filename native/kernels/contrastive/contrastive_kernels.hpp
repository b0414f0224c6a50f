// Numeric steps of the contrastive searches (pertinent positive / negative) and of the single-feature
// counterfactual grid, over plain buffers. Sums run in index order; the folder is built without FMA contraction or
// fast-math, so results repeat bit for bit across machines and agree with a NumPy reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta_native::contrastive {

// ---- category coding ------------------------------------------------------------------------------------------
// Largest count, in index order (the first NaN wins, as Python's max would keep it only when first).
double max_count(const double *counts, std::size_t n);
// code_c = |count_c - max| / (max - 1.0). The caller rejects max == 1.
void category_codes(const double *counts, std::size_t n, double max_value, double *codes);
// sqrt( sum_c n_c |r_c - mean| / N ), mean = sum_c n_c r_c / N. The caller rejects N == 0.
double code_spread(const double *counts, const double *codes, std::size_t n);
double count_total(const double *counts, std::size_t n);
// Position of the code nearest `value`; the first among equals, 0 when every distance is NaN.
std::size_t nearest_code(const double *codes, std::size_t n, double value);

// ---- class margins and loss ------------------------------------------------------------------------------------
// First position of the largest entry (a NaN counts as largest, as numpy.argmax does).
std::size_t arg_max(const double *row, std::size_t n);
// ln(t + 1e-10) - ln(o + 1e-10), o the largest entry with the target column read as 0.
double log_margin(const double *probs, std::size_t classes, std::size_t target);
// Loss per candidate: const * max(margin, -kappa) + |point - ref|^2, margin signed for "pp" or the other mode.
void contrastive_loss(const double *points, std::size_t n, std::size_t d, const double *probs, std::size_t classes,
                      std::size_t target, bool pertinent_positive, double weight, double kappa, const double *ref,
                      double *out);

// ---- gradient estimate, shrinkage, projection, norm ------------------------------------------------------------
// Divides each of the q rows of u (length d) by its Euclidean norm, in place.
void normalise_rows(double *u, std::size_t q, std::size_t d);
// out row j = x + mu * u_j (x has d entries).
void perturb_points(const double *x, const double *u, std::size_t q, std::size_t d, double mu, double *out);
// grad = d_factor / q * sum_j (f_j - f0) / mu * u_j, column sums in direction order.
void gradient_from_losses(const double *u, const double *f, double f0, std::size_t q, std::size_t d, double mu,
                          double d_factor, double *grad);
// Soft threshold: entries above beta lose beta, below -beta gain beta, inside the band become 0; NaN stays.
void soft_threshold(const double *in, std::size_t n, double beta, double *out);
// Clips a candidate into the box between the base value and the row, feature by feature.
void project_pp(const double *x, const double *base, double *delta, std::size_t n);
// A perturbation may only move a feature away from its base value, and not past lb / ub (either may be null).
void project_pn(const double *x, const double *base, const double *lb, const double *ub, double *delta,
                std::size_t n);
// sqrt(sum x^2) + beta * N1, N1 the largest column sum of |x| over rows x cols (one row: the largest |x|).
double elasticnet_norm(const double *x, std::size_t rows, std::size_t cols, double beta);
double squared_distance(const double *a, const double *b, std::size_t n);
// |x - ref| / sd where sd != 0, else 0.
void importance(const double *x, const double *ref, const double *sd, std::size_t n, double *out);

// ---- single-feature counterfactual grid -----------------------------------------------------------------------
// Ten evenly spaced points from lo to hi (the last exactly hi), floored to integers or rounded to 3 decimals
// (halves to even), sorted ascending without duplicates.
std::vector<double> counterfactual_grid(double lo, double hi, bool integer_grid, int intervals, int decimals);
// Grid positions ordered by |g - v|, ties in ascending order (a stable sort).
std::vector<std::size_t> nearest_first(const std::vector<double> &grid, double v);
// numpy.round(v, decimals).
double round_half_even(double v, int decimals);
// Bracket between the value that changed the class (position k of the ascending grid) and its neighbour on the
// side of the rounded row value r, never past r.
void side_bracket(const std::vector<double> &ascending, std::size_t k, double r, double &lb, double &ub);

}  // namespace orvanta_native::contrastive
