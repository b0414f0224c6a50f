#include "interop/limestats.hpp"

#include "interop/interop.hpp"
#include "interop/limeparts.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace orvanta_native::lime::tabular {

namespace {

// Where check_lime_stats keeps its verdict for the batch: False until the first check.
constexpr const char *kStatsVerdict = "_lime_stats_verdict";
constexpr const char *kNoStats = "The training statistics are required for executing LIME explainer.";
constexpr const char *kRequiredStats[] = {"d_means",
                                          "d_maxs",
                                          "d_mins",
                                          "d_stds",
                                          "d_bins",
                                          "feature_values",
                                          "feature_frequencies",
                                          "class_labels",
                                          "stds",
                                          "maxs",
                                          "categorical_counts",
                                          "categorical_columns_encoding_mapping"};

}  // namespace

bool has_entry(py::handle container, py::ssize_t index) {
    if (container.is_none()) return false;
    if (PyList_Check(container.ptr()) || PyTuple_Check(container.ptr()))
        return index >= 0 && index < static_cast<py::ssize_t>(py::len(container));
    return contains(container, py::int_(index));
}

void validate_stats(py::handle self) {
    py::object stats = config(self).attr("training_stats");
    if (stats.is_none() || !truth(stats)) raise(PyExc_ValueError, kNoStats);
    py::list provided(stats.attr("keys")());
    py::list missing;
    for (const char *key : kRequiredStats) {
        py::str name(key);
        if (!contains(provided, name)) missing.append(name);
    }
    if (py::len(missing)) {
        py::list required;
        for (const char *key : kRequiredStats) required.append(py::str(key));
        raise(PyExc_ValueError,
              format("The training statistics does not have mandatory attributes. Missing attributes are "
                     "{0}. Provided attributes: {1}, Required attributes: {2}",
                     listed(missing), listed(provided), listed(required)));
    }
    for (const char *key : kRequiredStats)
        if (stats[key].is_none())
            raise(PyExc_ValueError, format("The value of attribute {} in training stats is invalid.", key));
}

// Without discretisation lime draws numeric features from a normal around the mean of its training rows with their
// spread. Two rows, mean - std and mean + std, hand it exactly those; they come from the per-bin means weighted by
// the bin frequencies and from the feature's standard deviation.
py::object training_rows(py::handle module, py::handle self, py::handle stats) {
    py::object np = module.attr("np");
    py::list features(config(self).attr("features"));
    py::ssize_t n = py::len(features);
    if (truth(self.attr("discretize_continuous"))) return np.attr("zeros")(py::make_tuple(1, n));
    py::list categorical = self.attr("cat_col_indexes");
    py::object rows = np.attr("zeros")(py::make_tuple(2, n));
    py::object means = stats["d_means"], frequencies = stats["feature_frequencies"], stds = stats["stds"];
    for (py::ssize_t i = 0; i < n; ++i) {
        if (contains(categorical, py::int_(i))) continue;
        auto refuse = [&]() {
            raise(PyExc_ValueError,
                  format("LIME without discretisation needs the mean and the standard deviation of every numeric "
                         "feature in the training statistics; they cannot be derived for the feature '{}'.",
                         features[i]));
        };
        if (!has_entry(means, i) || !has_entry(stds, i)) refuse();
        py::object bin_means = np.attr("atleast_1d")(np.attr("asarray")(py::object(means[py::int_(i)]), "float64"));
        double mean;
        if (py::len(bin_means) == 1) {
            mean = bin_means[py::int_(0)].cast<double>();
        } else {
            if (!has_entry(frequencies, i)) refuse();
            py::object weights =
                np.attr("atleast_1d")(np.attr("asarray")(py::object(frequencies[py::int_(i)]), "float64"));
            if (!equals(weights.attr("shape"), bin_means.attr("shape"))) refuse();
            double total = weights.attr("sum")().cast<double>();
            if (!(total > 0.0)) refuse();
            mean = (bin_means * weights).attr("sum")().cast<double>() / total;
        }
        double std = py::float_(py::object(stds[py::int_(i)])).cast<double>();
        if (!std::isfinite(mean) || !std::isfinite(std)) refuse();
        rows[py::make_tuple(0, i)] = mean - std;
        rows[py::make_tuple(1, i)] = mean + std;
    }
    return rows;
}

namespace {

// lime reads the statistics of every feature by its position and fails with the bare position (KeyError: 0) when
// one lacks an entry; a "d_bins" entry missing for one numeric feature would even shift the cut points of the
// later ones onto the wrong features. This names the statistic, the feature and the fix instead. lime asks
// "d_bins" for .get and walks the keys of "d_means", so those two must be mappings.
py::object lime_stats_problem(py::handle self) {
    py::object cfg = config(self);
    py::object stats = cfg.attr("training_stats");
    py::list categorical = self.attr("cat_col_indexes");
    bool discretize = truth(self.attr("discretize_continuous"));
    py::ssize_t position = 0;
    for (py::handle name : cfg.attr("features")) {
        py::ssize_t i = position++;
        bool numeric = !contains(categorical, py::int_(i));
        if (numeric && !discretize) continue;  // lime draws it from the two training rows instead
        std::vector<const char *> keys{"feature_values", "feature_frequencies"};
        if (numeric) keys.insert(keys.end(), {"d_bins", "d_means", "d_stds", "d_mins", "d_maxs"});
        for (const char *key : keys) {
            py::object problem =
                stats_entry_problem(stats.attr("get")(key), key, i, name,
                                    std::string_view(key) == "d_bins" || std::string_view(key) == "d_means");
            if (!problem.is_none()) return problem;
        }
    }
    return py::none();
}

}  // namespace

void check_lime_stats(py::handle self) {
    // Neither the statistics nor the settings change while a batch is explained: the batch's first lime explainer
    // checks them, the others reuse the verdict (None, or the message), which initialize forgets.
    py::object verdict = py::getattr(self, kStatsVerdict, py::bool_(false));
    if (verdict.ptr() == Py_False) {
        verdict = lime_stats_problem(self);
        self.attr(kStatsVerdict) = verdict;
    }
    if (!verdict.is_none()) raise(PyExc_ValueError, verdict);
}

void forget_lime_stats_check(py::handle self) { self.attr(kStatsVerdict) = py::bool_(false); }

}  // namespace orvanta_native::lime::tabular
