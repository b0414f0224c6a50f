#include "kernels/fairness/fairness_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace orvanta_native::fairness {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

double GroupTally::rate() const { return total > 0.0 ? favourable / total : kNaN; }

double parity_difference(const GroupTally &unprivileged, const GroupTally &privileged) {
    return unprivileged.rate() - privileged.rate();
}

double smoothed_edf(const std::vector<GroupTally> &groups, double concentration) {
    if (!(concentration >= 0.0)) throw std::invalid_argument("concentration must be a non-negative number");
    // Per outcome, only the extreme log probabilities matter for the largest pairwise ratio.
    double lo_fav = std::numeric_limits<double>::infinity(), hi_fav = -lo_fav;
    double lo_unf = lo_fav, hi_unf = -lo_fav;
    std::size_t seen = 0;
    for (const GroupTally &g : groups) {
        if (g.total <= 0.0) continue;
        ++seen;
        double denominator = g.total + 2.0 * concentration;
        double log_fav = std::log((g.favourable + concentration) / denominator);
        double log_unf = std::log((g.total - g.favourable + concentration) / denominator);
        lo_fav = std::min(lo_fav, log_fav);
        hi_fav = std::max(hi_fav, log_fav);
        lo_unf = std::min(lo_unf, log_unf);
        hi_unf = std::max(hi_unf, log_unf);
    }
    if (seen < 2) return 0.0;
    // Equal extremes are equal probabilities, zero ones included (unsmoothed, every group without a favourable
    // row): no difference. An unsmoothed zero beside a non-zero probability is an unbounded ratio: infinity.
    auto spread = [](double lo, double hi) { return lo == hi ? 0.0 : hi - lo; };
    return std::max(spread(lo_fav, hi_fav), spread(lo_unf, hi_unf));
}

std::array<double, 12> performance_measures(const Confusion &u, const Confusion &p) {
    // IEEE division on purpose: an undefined rate is NaN, a ratio over a zero rate is infinite (or NaN for 0/0).
    auto tpr = [](const Confusion &c) { return c.tp / (c.tp + c.fn); };
    auto fpr = [](const Confusion &c) { return c.fp / (c.fp + c.tn); };
    auto fnr = [](const Confusion &c) { return c.fn / (c.tp + c.fn); };
    auto fdr = [](const Confusion &c) { return c.fp / (c.tp + c.fp); };
    auto fomr = [](const Confusion &c) { return c.fn / (c.tn + c.fn); };
    auto err = [](const Confusion &c) { return (c.fp + c.fn) / (c.tp + c.fp + c.tn + c.fn); };
    double dfpr = fpr(u) - fpr(p), dtpr = tpr(u) - tpr(p);
    return {0.5 * (dfpr + dtpr),
            0.5 * (std::fabs(dfpr) + std::fabs(dtpr)),
            fnr(u) - fnr(p),
            fnr(u) / fnr(p),
            dfpr,
            fpr(u) / fpr(p),
            fdr(u) - fdr(p),
            fdr(u) / fdr(p),
            fomr(u) - fomr(p),
            fomr(u) / fomr(p),
            err(u) - err(p),
            err(u) / err(p)};
}

// ---------------------------------------------------------------------------------------------------------------
// Subset scan.
//
// For a subset S and odds multiplier q = e^t the log-likelihood ratio is additive over the subset's records:
//   Bernoulli / Berk-Jones:  LLR(t) = O t - sum_i n_i log(1 - p_i + p_i e^t)
//   Poisson:                 LLR(t) = O t - sum_i E_i (e^t - 1)
// Each is concave in t with LLR(0) = 0; the direction limits t to t >= 0 (positive) or t <= 0 (negative).

namespace {

// The multiplier search goes this far when a maximum lies beyond kMaxLogMultiplier (e^700 is still finite).
constexpr double kFarthestLogMultiplier = 700.0;
constexpr int kBisections = 100;

struct Term {
    double n, p;
};

// The records of one value (or one subset) for the likelihood: observed sum and expectation terms.
struct Aggregate {
    double observed = 0.0;
    std::vector<Term> terms;
};

class Scorer {
public:
    explicit Scorer(const ScanOptions &o) : kind_(o.kind), positive_(o.positive) {
        lo_ = o.positive ? 0.0 : -kMaxLogMultiplier;
        hi_ = o.positive ? kMaxLogMultiplier : 0.0;
    }

    double value(const std::vector<const Aggregate *> &set, double t) const {
        double total = 0.0;
        for (const Aggregate *a : set) {
            total += a->observed * t;
            for (const Term &term : a->terms) total -= term.n * h(term.p, t);
        }
        return total;
    }

    double slope(const std::vector<const Aggregate *> &set, double t) const {
        double total = 0.0;
        for (const Aggregate *a : set) {
            total += a->observed;
            for (const Term &term : a->terms) total -= term.n * dh(term.p, t);
        }
        return total;
    }

    // Maximising t inside the bounded range that the value-set enumeration works on.
    double argmax(const std::vector<const Aggregate *> &set) const { return argmax_in(set, lo_, hi_); }

    // The supremum of the LLR over every multiplier of the direction. Where it is reached only as q -> 0 or
    // q -> infinity it is the closed-form limit; where it is unbounded, the LLR at |ln q| = kMaxLogMultiplier.
    double best(const std::vector<const Aggregate *> &set) const {
        double t = argmax(set);
        if (positive_ ? t < hi_ : t > lo_) return value(set, t);
        Tail tail = tail_of(set);
        double scale = std::max(1.0, tail.weight);
        if (tail.slope > 1e-12 * scale) return value(set, t);  // unbounded
        if (tail.slope >= -1e-12 * scale) return tail.limit;
        // A finite maximum beyond the bound: widen the bracket until the slope turns.
        double near = t, far = t;
        do {
            near = far;
            far = std::clamp(2.0 * far, -kFarthestLogMultiplier, kFarthestLogMultiplier);
        } while (std::fabs(far) < kFarthestLogMultiplier &&
                 (positive_ ? slope(set, far) > 0.0 : slope(set, far) < 0.0));
        return value(set, positive_ ? argmax_in(set, near, far) : argmax_in(set, far, near));
    }

    // Open interval of t where the single aggregate's LLR exceeds `level`; false when there is none.
    bool interval_above(const Aggregate &a, double level, double &left, double &right) const {
        std::vector<const Aggregate *> one{&a};
        double peak = argmax(one);
        if (!(value(one, peak) > level)) return false;
        left = root(one, level, lo_, peak, true);
        right = root(one, level, peak, hi_, false);
        return true;
    }

    double lo() const { return lo_; }
    double hi() const { return hi_; }

private:
    // How the LLR behaves as the multiplier runs off in the scan's direction: the limit of its slope taken
    // outwards (positive: LLR rises without bound, zero: it levels off at `limit`, negative: it turns back), and
    // the size of the terms that slope is made of, for the tolerance.
    struct Tail {
        double slope = 0.0, limit = 0.0, weight = 0.0;
    };

    Tail tail_of(const std::vector<const Aggregate *> &set) const {
        Tail tail;
        double observed = 0.0, expected = 0.0;
        for (const Aggregate *a : set) {
            observed += a->observed;
            for (const Term &term : a->terms) {
                if (kind_ == ScoreKind::poisson) {
                    expected += term.n * term.p;
                    continue;
                }
                tail.weight += term.n;
                // q -> infinity: every record with p > 0 contributes t + log p; q -> 0: p = 1 contributes t and
                // the others log(1 - p).
                if (positive_ && term.p > 0.0) expected += term.n, tail.limit -= term.n * std::log(term.p);
                if (!positive_ && term.p >= 1.0) expected += term.n;
                if (!positive_ && term.p < 1.0) tail.limit -= term.n * std::log1p(-term.p);
            }
        }
        tail.weight += std::fabs(observed);
        if (kind_ == ScoreKind::poisson) {
            // O t - E (e^t - 1): upwards it turns back unless E = 0; downwards it levels off at E when O = 0.
            tail.weight += expected;
            tail.slope = positive_ ? (expected > 0.0 ? -1.0 : observed) : -observed;
            tail.limit = positive_ ? 0.0 : expected;
            return tail;
        }
        tail.slope = positive_ ? observed - expected : expected - observed;
        return tail;
    }

    double argmax_in(const std::vector<const Aggregate *> &set, double lo, double hi) const {
        if (slope(set, lo) <= 0.0) return lo;
        if (slope(set, hi) >= 0.0) return hi;
        double a = lo, b = hi;
        for (int i = 0; i < kBisections && b - a > 1e-13 * std::max(1.0, std::fabs(a)); ++i) {
            double mid = 0.5 * (a + b);
            (slope(set, mid) > 0.0 ? a : b) = mid;
        }
        return 0.5 * (a + b);
    }

    // log(1 - p + p e^t), exact at both ends of p and without cancellation near them (log1p(p (e^t - 1)) loses
    // every digit at p = 1 and t far below 0); the Poisson term E (e^t - 1).
    double h(double p, double t) const {
        if (kind_ == ScoreKind::poisson) return p * std::expm1(t);
        if (p <= 0.0) return 0.0;
        if (p >= 1.0) return t;
        double a = std::log1p(-p), b = std::log(p) + t;
        return std::max(a, b) + std::log1p(std::exp(-std::fabs(a - b)));
    }
    // Derivative of h in t: p e^t / (1 - p + p e^t), or E e^t.
    double dh(double p, double t) const {
        if (kind_ == ScoreKind::poisson) return p * std::exp(t);
        if (p <= 0.0) return 0.0;
        if (p >= 1.0) return 1.0;
        return std::exp(std::log(p) + t - h(p, t));
    }
    // Crossing of `level` between a and b; `rising` when the function increases from a to b.
    double root(const std::vector<const Aggregate *> &one, double level, double a, double b, bool rising) const {
        double edge = rising ? a : b;
        if (value(one, edge) > level) return edge;
        for (int i = 0; i < kBisections && b - a > 1e-13; ++i) {
            double mid = 0.5 * (a + b);
            bool above = value(one, mid) > level;
            if (above == rising) b = mid;
            else a = mid;
        }
        return 0.5 * (a + b);
    }

    ScoreKind kind_;
    bool positive_;
    double lo_, hi_;
};

struct State {
    std::vector<std::vector<char>> allowed;  // per dimension, per value code
    std::vector<char> constrained;
};

std::size_t penalty_units(const State &s) {
    std::size_t units = 0;
    for (std::size_t d = 0; d < s.allowed.size(); ++d)
        if (s.constrained[d])
            units += static_cast<std::size_t>(std::count(s.allowed[d].begin(), s.allowed[d].end(), 1));
    return units;
}

class Search {
public:
    Search(const ScanInput &in, const ScanOptions &o) : in_(in), opt_(o), scorer_(o) {}

    Term term_of(std::size_t cell) const {
        switch (opt_.kind) {
        case ScoreKind::bernoulli: return {in_.count[cell], in_.expectation[cell]};
        case ScoreKind::berk_jones: return {in_.count[cell], opt_.alpha};
        case ScoreKind::poisson: return {1.0, in_.expectation[cell]};
        }
        return {0.0, 0.0};
    }

    bool member(const State &s, std::size_t cell, std::size_t skip_dim) const {
        const std::int32_t *codes = &in_.codes[cell * in_.dims];
        for (std::size_t d = 0; d < in_.dims; ++d)
            if (d != skip_dim && !s.allowed[d][codes[d]]) return false;
        return true;
    }

    double score(const State &s) const {
        Aggregate all;
        for (std::size_t c = 0; c < in_.cells; ++c)
            if (member(s, c, in_.dims)) add(all, c);
        merge_equal_expectations(all);
        std::vector<const Aggregate *> set{&all};
        return scorer_.best(set) - opt_.penalty * static_cast<double>(penalty_units(s));
    }

    // Replaces dimension d's value set by the best one given the other dimensions; returns the new score.
    double optimise_dimension(State &s, std::size_t d, double current) const {
        std::size_t values = static_cast<std::size_t>(in_.cardinality[d]);
        std::vector<Aggregate> per_value(values);
        for (std::size_t c = 0; c < in_.cells; ++c)
            if (member(s, c, d)) add(per_value[in_.codes[c * in_.dims + d]], c);
        for (Aggregate &a : per_value) merge_equal_expectations(a);

        double other_penalty = 0.0;
        for (std::size_t e = 0; e < in_.dims; ++e)
            if (e != d && s.constrained[e])
                other_penalty +=
                    opt_.penalty * static_cast<double>(std::count(s.allowed[e].begin(), s.allowed[e].end(), 1));

        // Option 1: every value, unconstrained, no penalty for this dimension.
        std::vector<const Aggregate *> set;
        for (const Aggregate &a : per_value) set.push_back(&a);
        double best_score = scorer_.best(set) - other_penalty;
        std::vector<char> best_allowed(values, 1);
        bool best_constrained = false;

        // Option 2: for a fixed multiplier the best value set holds exactly the values whose own LLR beats the
        // penalty; that set only changes where a value's LLR crosses the penalty, so one multiplier per gap
        // between crossings covers every candidate, and the best of them is the exact optimum.
        std::vector<double> left(values), right(values);
        std::vector<char> has(values, 0);
        std::vector<double> edges;
        for (std::size_t v = 0; v < values; ++v) {
            if (per_value[v].terms.empty() && per_value[v].observed == 0.0) continue;
            if (scorer_.interval_above(per_value[v], opt_.penalty, left[v], right[v])) {
                has[v] = 1;
                edges.push_back(left[v]);
                edges.push_back(right[v]);
            }
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        std::vector<std::vector<char>> tried;
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            double t = 0.5 * (edges[i] + edges[i + 1]);
            std::vector<char> chosen(values, 0);
            std::size_t size = 0;
            for (std::size_t v = 0; v < values; ++v)
                if (has[v] && left[v] < t && t < right[v]) chosen[v] = 1, ++size;
            if (size == 0 || size == values) continue;  // every value is option 1
            if (std::find(tried.begin(), tried.end(), chosen) != tried.end()) continue;
            tried.push_back(chosen);
            set.clear();
            for (std::size_t v = 0; v < values; ++v)
                if (chosen[v]) set.push_back(&per_value[v]);
            double candidate = scorer_.best(set) - opt_.penalty * static_cast<double>(size) - other_penalty;
            if (candidate > best_score) {
                best_score = candidate;
                best_allowed = std::move(chosen);
                best_constrained = true;
            }
        }
        if (best_score > current + 1e-10) {
            s.allowed[d] = std::move(best_allowed);
            s.constrained[d] = best_constrained;
            return best_score;
        }
        return current;
    }

    ScanResult run() const {
        std::mt19937_64 rng(opt_.seed);
        std::bernoulli_distribution coin(0.5);
        State best_state;
        double best_score = -std::numeric_limits<double>::infinity();
        std::vector<std::size_t> order(in_.dims);
        std::iota(order.begin(), order.end(), 0);
        int restarts = std::max(1, opt_.restarts);
        for (int r = 0; r < restarts; ++r) {
            State s = start(r, rng, coin);
            double current = score(s);
            bool improved = true;
            while (improved) {
                if (opt_.interrupted && opt_.interrupted()) throw ScanInterrupted();
                improved = false;
                std::shuffle(order.begin(), order.end(), rng);
                for (std::size_t d : order) {
                    double next = optimise_dimension(s, d, current);
                    if (next > current) improved = true, current = next;
                }
            }
            if (current > best_score) best_score = current, best_state = s;
        }
        ScanResult result;
        result.score = best_score;
        result.subset.resize(in_.dims);
        for (std::size_t d = 0; d < in_.dims; ++d) {
            if (!best_state.constrained[d]) continue;
            for (std::size_t v = 0; v < best_state.allowed[d].size(); ++v)
                if (best_state.allowed[d][v]) result.subset[d].push_back(static_cast<std::int32_t>(v));
        }
        return result;
    }

    State everything() const {
        State s;
        for (std::size_t d = 0; d < in_.dims; ++d) s.allowed.emplace_back(in_.cardinality[d], 1);
        s.constrained.assign(in_.dims, 0);
        return s;
    }

private:
    // The first start is the whole population; later ones are random value sets per dimension.
    State start(int restart, std::mt19937_64 &rng, std::bernoulli_distribution &coin) const {
        State s = everything();
        if (restart == 0) return s;
        for (std::size_t d = 0; d < in_.dims; ++d) {
            if (coin(rng) || in_.cardinality[d] < 2) continue;
            std::size_t values = static_cast<std::size_t>(in_.cardinality[d]), size = 0;
            for (std::size_t v = 0; v < values; ++v) size += (s.allowed[d][v] = coin(rng) ? 1 : 0);
            if (size == 0) s.allowed[d][std::uniform_int_distribution<std::size_t>(0, values - 1)(rng)] = 1, size = 1;
            s.constrained[d] = size < values;
            if (!s.constrained[d]) std::fill(s.allowed[d].begin(), s.allowed[d].end(), 1);
        }
        return s;
    }

    void add(Aggregate &a, std::size_t cell) const {
        a.observed += in_.outcome[cell];
        Term t = term_of(cell);
        // Berk-Jones terms share one p: keep a single running term.
        if (opt_.kind != ScoreKind::bernoulli && !a.terms.empty()) {
            if (opt_.kind == ScoreKind::poisson) a.terms[0].p += t.p;
            else a.terms[0].n += t.n;
            return;
        }
        a.terms.push_back(t);
    }

    // Terms of one expectation add up (n1 h(p) + n2 h(p) = (n1 + n2) h(p)). Every multiplier the search tries
    // evaluates every term, so cells that share a predicted probability, as they do when the model scores few
    // distinct probabilities, cost one term instead of one each.
    static void merge_equal_expectations(Aggregate &a) {
        if (a.terms.size() < 2) return;
        std::sort(a.terms.begin(), a.terms.end(), [](const Term &x, const Term &y) { return x.p < y.p; });
        std::size_t kept = 0;
        for (std::size_t i = 1; i < a.terms.size(); ++i) {
            if (a.terms[i].p == a.terms[kept].p) a.terms[kept].n += a.terms[i].n;
            else a.terms[++kept] = a.terms[i];
        }
        a.terms.resize(kept + 1);
    }

    const ScanInput &in_;
    const ScanOptions &opt_;
    Scorer scorer_;
};

void check_input(const ScanInput &in, const ScanOptions &o) {
    if (in.cardinality.size() != in.dims || in.codes.size() != in.cells * in.dims || in.count.size() != in.cells ||
        in.outcome.size() != in.cells || in.expectation.size() != in.cells)
        throw std::invalid_argument("inconsistent subset scan input sizes");
    for (std::size_t i = 0; i < in.codes.size(); ++i) {
        std::int32_t c = in.codes[i];
        if (c < 0 || c >= in.cardinality[i % in.dims]) throw std::invalid_argument("value code out of range");
    }
    if (!(o.penalty >= 0.0) || !std::isfinite(o.penalty))
        throw std::invalid_argument("penalty must be finite and >= 0");
    if (o.kind == ScoreKind::berk_jones && !(o.alpha > 0.0 && o.alpha < 1.0))
        throw std::invalid_argument("alpha must lie strictly between 0 and 1 for Berk-Jones");
    for (std::size_t c = 0; c < in.cells; ++c) {
        if (!(in.count[c] >= 0.0) || !std::isfinite(in.outcome[c]) || !std::isfinite(in.expectation[c]))
            throw std::invalid_argument("counts, outcomes and expectations must be finite");
        if (o.kind == ScoreKind::bernoulli && !(in.expectation[c] >= 0.0 && in.expectation[c] <= 1.0))
            throw std::invalid_argument("Bernoulli expectations must be probabilities in [0, 1]");
        if (o.kind == ScoreKind::poisson && in.expectation[c] < 0.0)
            throw std::invalid_argument("Poisson expectations must not be negative");
    }
}

}  // namespace

ScanResult subset_scan(const ScanInput &input, const ScanOptions &options) {
    check_input(input, options);
    return Search(input, options).run();
}

double subset_score(const ScanInput &input, const ScanOptions &options,
                    const std::vector<std::vector<std::int32_t>> &subset) {
    check_input(input, options);
    if (subset.size() != input.dims) throw std::invalid_argument("one value list per dimension expected");
    Search search(input, options);
    State s = search.everything();
    for (std::size_t d = 0; d < input.dims; ++d) {
        if (subset[d].empty()) continue;
        std::fill(s.allowed[d].begin(), s.allowed[d].end(), 0);
        for (std::int32_t v : subset[d]) {
            if (v < 0 || v >= input.cardinality[d]) throw std::invalid_argument("value code out of range");
            s.allowed[d][v] = 1;
        }
        s.constrained[d] = std::count(s.allowed[d].begin(), s.allowed[d].end(), 1) < input.cardinality[d];
    }
    return search.score(s);
}

}  // namespace orvanta_native::fairness
