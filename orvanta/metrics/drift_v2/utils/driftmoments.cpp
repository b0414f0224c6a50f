// Drift statistics between a baseline column and its production column: Jensen-Shannon contributions, distance
// and per-category table for categorical columns; paired densities, overlap coefficient, total variation and
// significant intervals (pointwise chi-square test, Hochberg's step-up correction, runs of significant grid
// points) for continuous ones. The loops run in native/kernels/drift with the GIL released.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"
#include "kernels/drift/drift_kernels.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace dk = orvanta_native::drift;

namespace {

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A one-dimensional float64 array of the value, converted the way NumPy converts it.
Vector vector_of(py::handle module, py::handle value, const char *what) {
    // NumPy does the conversion, so lists, integer arrays and pandas columns are accepted alike
    // and what NumPy cannot turn into float64 raises its own error. A plain number becomes a
    // zero-dimensional array and is turned away by the dimension check below.
    py::object np = module.attr("np");
    py::object array = np.attr("asarray")(value, py::arg("dtype") = np.attr("float64"));
    Vector vector = nat::array_arg<double>(array, what);
    if (vector.ndim() != 1)
        nat::raise(PyExc_ValueError, nat::format("{} must be one-dimensional, got {} dimensions", what, vector.ndim()));
    return vector;
}

// The kernels take two pointers but a single length, so this has to run before such a call: with 5
// and 3 values, a loop over 5 would read past the end of the second array.
void check_same_length(const Vector &a, const Vector &b, const char *what) {
    if (a.size() != b.size())
        nat::raise(PyExc_ValueError, nat::format("{} differ in length: {} and {}", what, a.size(), b.size()));
}

// Reads one side's shares and checks them before any logarithm or division sees them. `side` only
// serves the error text, which names the side and the first offending position.
Vector shares_of(py::handle module, py::handle record, const char *side) {
    Vector shares = vector_of(module, record.attr("normalized_values"), "normalized_values");
    // The kernel returns the index of the first bad share, or the length when there is none; an
    // empty vector therefore passes, since 0 equals its size.
    std::size_t bad = dk::first_unusable_share(shares.data(), static_cast<std::size_t>(shares.size()));
    if (bad != static_cast<std::size_t>(shares.size()))
        nat::raise(PyExc_ValueError,
                   nat::format("The {} shares must be finite and non-negative; position {} holds {!r}", side, bad,
                               shares.data()[bad]));
    return shares;
}

py::array_t<double> get_elementwise_contribution(py::handle module, py::object baseline, py::object production) {
    Vector p = shares_of(module, baseline, "baseline");
    Vector q = shares_of(module, production, "production");
    check_same_length(p, q, "The baseline and production shares");
    // The result is allocated while the GIL is still held, because creating a NumPy array needs
    // the interpreter; the released block then works on raw buffers that p, q and out keep alive.
    py::array_t<double> out(p.size());
    {
        py::gil_scoped_release release;
        dk::jensen_shannon_terms(p.data(), q.data(), static_cast<std::size_t>(p.size()), out.mutable_data());
    }
    return out;
}

double get_jensen_shannon_distance(py::handle module, py::object elementwise_contribution) {
    Vector terms = vector_of(module, elementwise_contribution, "elementwise_contribution");
    double total;
    {
        py::gil_scoped_release release;
        total = dk::pairwise_sum(terms.data(), static_cast<std::size_t>(terms.size()));
    }
    // Rounding can leave a tiny negative sum for near-identical shares; the distance is then 0, not NaN.
    return std::sqrt(total < 0.0 ? 0.0 : total);
}

// Joins the two sides by position: index i must mean the same category in the baseline fields, in
// both element lists and in the contributions. The length of the contributions sets how many
// records are built.
py::list get_significant_categories(py::handle module, py::object baseline, py::object production,
                                    py::object elementwise_contribution) {
    py::object interval_class = module.attr("DiscreteStatisticsInterval");
    py::object contributions = module.attr("np").attr("asarray")(elementwise_contribution);
    py::object fields = baseline.attr("fields");
    py::list records;
    Py_ssize_t count = py::len(contributions);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object record = interval_class(fields[py::int_(i)]);
        py::object entry = baseline.attr("get_element_by_index")(i);
        // The buffer is copied from the baseline entry alone, so this must happen before `entry`
        // is reused for the production side.
        record.attr("statistical_buffer") = entry.attr("statistical_buffer");
        record.attr("add_baseline_value")(py::arg("absolute_count") = entry.attr("value"),
                                          py::arg("percentage") = entry.attr("normalized_value"));
        entry = production.attr("get_element_by_index")(i);
        record.attr("add_production_value")(py::arg("absolute_count") = entry.attr("value"),
                                            py::arg("percentage") = entry.attr("normalized_value"));
        record.attr("contribution_to_distance") = contributions[py::int_(i)];
        records.append(record);
    }
    // The order comes from the record class's own comparison. Python's sort is stable even in
    // reverse, so records that compare equal keep their category order.
    return nat::builtin("sorted")(records, py::arg("reverse") = true);
}

// The grid size must give a step between grid points.
py::object density_samples(py::handle module) {
    // At least 2 points are demanded because read_grid and the step dx = x[1] - x[0] need a second
    // one; a grid of 1 would only fail later, far from the setting that caused it.
    py::object samples = module.attr("effective_limitpanel")().attr("get_continuous_density_samples")();
    return module.attr("whole_number")(samples, "The drift control 'continuous_density_samples'", 2,
                                       py::arg("array_length") = true);
}

// The level of the interval test: NaN or a word would make every point pass, or none, without a word.
double interval_alpha(py::handle module) {
    py::object alpha = module.attr("effective_limitpanel")().attr("get_continuous_interval_alpha")();
    return module.attr("level_control")(alpha, "continuous_interval_alpha").cast<double>();
}

// Both densities are evaluated on one shared grid, which is what lets the later functions compare
// them element by element. The dict returned here is the `paired_density` argument of those
// functions.
py::dict compute_paired_density(py::handle module, py::object baseline, py::object production) {
    py::object low = baseline.attr("get_combined_min")(production);
    py::object high = baseline.attr("get_combined_max")(production);
    py::object samples = density_samples(module);
    // linspace includes both ends, so the first and last points are exactly the combined minimum
    // and maximum, which point_mass relies on. With low 0, high 10 and 5 samples the grid is 0,
    // 2.5, 5, 7.5, 10 and its step 2.5.
    py::object x =
        module.attr("np").attr("linspace")(py::arg("start") = low, py::arg("stop") = high, py::arg("num") = samples);
    py::dict paired;
    paired["x"] = x;
    paired["f1"] = baseline.attr("compute_density_values")(x);
    paired["f2"] = production.attr("compute_density_values")(x);
    return paired;
}

// The two curves of a paired density plus the result of comparing them. `equal` also stays false
// when the lengths differ, so callers test it first and then let check_same_length report the
// mismatch.
struct Densities {
    Vector f1, f2;
    bool equal = false;
};

// Leaves "x" unread, so that callers can settle the case of identical curves without a grid. A
// missing "f1" or "f2" surfaces as Python's KeyError.
Densities read_densities(py::handle module, py::object paired_density) {
    nat::check_dict_arg(paired_density, "paired_density");
    py::object f1 = paired_density["f1"];
    py::object f2 = paired_density["f2"];
    Densities d{vector_of(module, f1, "f1"), vector_of(module, f2, "f2")};
    if (d.f1.size() == d.f2.size()) {
        py::gil_scoped_release release;
        d.equal = dk::arrays_equal(d.f1.data(), d.f2.data(), static_cast<std::size_t>(d.f1.size()));
    }
    return d;
}

// Guarantees two points, so that callers may read x[0], x[1] and the last element without further
// checks. The error is worded like NumPy's own for indexing x[1] in a shorter array.
Vector read_grid(py::handle module, py::object paired_density) {
    Vector x = vector_of(module, paired_density["x"], "x");
    if (x.size() < 2)
        nat::raise(PyExc_IndexError, nat::format("index 1 is out of bounds for axis 0 with size {}", x.size()));
    return x;
}

// A combined minimum equal to the combined maximum: the column holds one value on both sides, so nothing drifted.
bool point_mass(const Vector &x) { return x.data()[0] == x.data()[x.size() - 1]; }

// The order of the steps matters: identical curves return 0 before the grid is read, so they need
// no usable "x", and the result is exactly 0 rather than 1 minus a sum that is only approximately
// 1.
double get_overlap_coefficient(py::handle module, py::object paired_density) {
    Densities d = read_densities(module, paired_density);
    if (d.equal) return 0.0;
    Vector x = read_grid(module, paired_density);
    check_same_length(d.f1, d.f2, "The densities f1 and f2");
    if (point_mass(x)) return 0.0;
    // The first step stands for the whole grid, which holds for the evenly spaced points of
    // linspace. A shared mass of 0.8 then gives a result of 0.2.
    double dx = x.data()[1] - x.data()[0];
    double shared;
    {
        py::gil_scoped_release release;
        shared = dk::shared_mass(d.f1.data(), d.f2.data(), static_cast<std::size_t>(d.f1.size()), dx);
    }
    return 1.0 - shared;
}

// Works from the density values alone, with no grid step, so "x" is optional here and serves only
// to recognise a column with a single value.
double get_total_variation(py::handle module, py::object paired_density) {
    Densities d = read_densities(module, paired_density);
    if (d.equal) return 0.0;
    check_same_length(d.f1, d.f2, "The densities f1 and f2");
    if (nat::contains(paired_density, py::str("x"))) {
        Vector x = vector_of(module, paired_density["x"], "x");
        // The size test comes first because point_mass reads the first and last elements, which an
        // empty grid lacks. A one-point grid counts as a point mass.
        if (x.size() >= 1 && point_mass(x)) return 0.0;
    }
    // Declared last, so it is destroyed first: the GIL is held again before the arrays in `d` drop
    // their Python references.
    py::gil_scoped_release release;
    return dk::total_variation(d.f1.data(), d.f2.data(), static_cast<std::size_t>(d.f1.size()));
}

// Reads the row by attribute name, so a row from a DataFrame's itertuples and an _IntervalRow both
// work. The add methods take observations first and percentage second, whatever the order of the
// row's fields.
py::object convert_to_interval_object(py::handle module, py::object row) {
    py::object interval_class = module.attr("ContinuousStatisticsInterval");
    py::object lower = row.attr("lower");
    py::object upper = row.attr("upper");
    py::object baseline_observations = row.attr("baseline_observations");
    py::object baseline_percentage = row.attr("baseline_percentage");
    py::object production_observations = row.attr("production_observations");
    py::object production_percentage = row.attr("production_percentage");
    py::object record = interval_class(lower, upper);
    record.attr("add_baseline_value")(baseline_observations, baseline_percentage);
    record.attr("add_production_value")(production_observations, production_percentage);
    return record;
}

// Borrows the grid and the densities by reference, so it must not outlive the locals of
// get_significant_intervals. The sums are those of the f1 and f2 values over the whole grid.
struct RowInputs {
    const Vector &x;
    const Densities &d;
    double sum1, sum2;
};

// Interval records of one direction (its significant grid points, ascending), lowest grid position first.
void assemble_row(py::handle module, const RowInputs &in, const std::vector<std::uint32_t> &points, py::object baseline,
                  py::object production, py::list &records) {
    // With no significant points there is nothing to build, and the sums may not have been
    // computed; returning here keeps them from being used.
    if (points.empty()) return;
    dk::Grid grid{in.x.data(), in.d.f1.data(), in.d.f2.data(), static_cast<std::size_t>(in.x.size())};
    double dx = in.x.data()[1] - in.x.data()[0];
    dk::AssemblySettings settings;
    py::object bin_width = production.attr("bin_width");
    // Turns the production bin width from value units into grid steps: a width of 5 on a step of 2
    // gives 2.5. When the width does not exceed one step, the threshold keeps the default of
    // AssemblySettings.
    if (bin_width > py::float_(dx)) settings.merge_threshold = (bin_width / py::float_(dx)).cast<double>();
    // Both columns must be integer-valued; one fractional side is enough to treat the interval as
    // continuous.
    settings.integer_valued = nat::truth(baseline.attr("is_integer")) && nat::truth(production.attr("is_integer"));
    settings.baseline_count = py::float_(baseline.attr("count")).cast<double>();
    settings.production_count = py::float_(production.attr("count")).cast<double>();
    settings.baseline_sum = in.sum1;
    settings.production_sum = in.sum2;
    std::vector<dk::Interval> intervals;
    {
        py::gil_scoped_release release;
        // The kernel fills plain C++ structs, so it can run without the GIL; the Python rows are
        // built from them only after the block has taken the GIL back.
        intervals = dk::assemble_intervals(grid, points, settings);
    }
    py::object row_type = module.attr("_IntervalRow");
    // Looked up on the module at each call, so a replacement assigned to that name in Python is
    // the one used.
    py::object convert = module.attr("convert_to_interval_object");
    Py_ssize_t index = 0;
    for (const dk::Interval &interval : intervals) {
        // The arguments are positional and must follow the field order of _IntervalRow: both
        // fractions come before both observation counts. Swapping them would raise no error and
        // would mislabel the numbers. The index restarts at 0 for each direction.
        py::object row =
            row_type(index++, interval.lower, interval.upper, interval.baseline_fraction, interval.production_fraction,
                     interval.baseline_observations, interval.production_observations);
        records.append(convert(row));
    }
}

// Runs the test once for both directions, then builds records only for those that `mode` asks for.
// Identical curves and single-value columns give an empty list before the bandwidths, the alpha
// setting or the mode are looked at.
py::list get_significant_intervals(py::handle module, py::object baseline, py::object production,
                                   py::object paired_density, py::object mode) {
    Densities d = read_densities(module, paired_density);
    if (d.equal) return py::list();
    Vector x = read_grid(module, paired_density);
    check_same_length(d.f1, d.f2, "The densities f1 and f2");
    check_same_length(x, d.f1, "The grid x and the densities");
    if (point_mass(x)) return py::list();
    // Bandwidths, counts and alpha are fetched from Python objects here, while the GIL is held, so
    // that the block below needs nothing but doubles and raw arrays.
    double h1 = py::float_(baseline.attr("kde").attr("bw")).cast<double>();
    // The variance of a density estimate shrinks with the observations behind it, not with the grid size.
    double n1 = py::float_(baseline.attr("count")).cast<double>();
    double h2 = py::float_(production.attr("kde").attr("bw")).cast<double>();
    double n2 = py::float_(production.attr("count")).cast<double>();
    double alpha = interval_alpha(module);
    // About 0.2821, which is also the integral of the squared standard normal density.
    const double rk = std::pow(4.0 * M_PI, -0.5);
    const std::size_t n = static_cast<std::size_t>(x.size());
    dk::Significant significant;
    double sum1 = 0.0, sum2 = 0.0;
    {
        py::gil_scoped_release release;
        // Each side enters the test as count times bandwidth: 1000 observations with a bandwidth
        // of 0.1 give 100, so more data or a wider bandwidth raises that side's weight.
        significant = dk::significant_points(d.f1.data(), d.f2.data(), n, n1 * h1, n2 * h2, rk, alpha);
        // The sums are needed only to build intervals, so they are skipped when neither direction
        // has a significant point and then stay 0.0.
        if (!significant.baseline_greater.empty() || !significant.production_greater.empty()) {
            sum1 = dk::pairwise_sum(d.f1.data(), n);
            sum2 = dk::pairwise_sum(d.f2.data(), n);
        }
    }
    RowInputs inputs{x, d, sum1, sum2};
    py::object modes = module.attr("SignificantIntervalMode");
    py::list records;
    // Both directions append to the same list, and the sort at the end mixes them into one
    // descending order. The enum members are compared with Python equality.
    if (nat::equals(mode, modes.attr("BOTH"))) {
        assemble_row(module, inputs, significant.baseline_greater, baseline, production, records);
        assemble_row(module, inputs, significant.production_greater, baseline, production, records);
    } else if (nat::equals(mode, modes.attr("B_GT_P"))) {
        assemble_row(module, inputs, significant.baseline_greater, baseline, production, records);
    } else if (nat::equals(mode, modes.attr("P_GT_B"))) {
        assemble_row(module, inputs, significant.production_greater, baseline, production, records);
    } else {
        nat::raise(PyExc_ValueError, nat::format("Invalid mode given to find significant intervals: {}", mode));
    }
    return nat::builtin("sorted")(records, py::arg("reverse") = true);
}

}  // namespace

// The imports have to come first: the row type below calls the imported namedtuple, and the
// default of `mode` reads the imported enum while the module is being set up.
ORVANTA_MODULE(driftmoments, m) {
    nat::imports(m, {{"numpy", nullptr, "np"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "ControlBoxManager", "ControlBoxManager"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "effective_limitpanel", "effective_limitpanel"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "level_control", "level_control"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "whole_number", "whole_number"},
                     {"orvanta.metrics.drift_v2.utils.constants", "SignificantIntervalMode", "SignificantIntervalMode"},
                     {"orvanta.metrics.drift_v2.entity.statistics.interval", "DiscreteStatisticsInterval",
                      "DiscreteStatisticsInterval"},
                     {"orvanta.metrics.drift_v2.entity.statistics.interval", "ContinuousStatisticsInterval",
                      "ContinuousStatisticsInterval"},
                     {"collections", "namedtuple", "namedtuple"}});
    // The kernel computes the contributions; SciPy (a third of a second to load) only when this name is read.
    nat::deferred_imports(m, {{"scipy.special", "rel_entr", "kl_divergence"}});
    // The rows handed to convert_to_interval_object look like the intervals table's itertuples rows.
    m.attr("_IntervalRow") = m.attr("namedtuple")(
        "Pandas", py::make_tuple("Index", "lower", "upper", "baseline_percentage", "production_percentage",
                                 "baseline_observations", "production_observations"));
    // with_module supplies the module as the first C++ argument here and in the definitions below,
    // so the names given with py::arg start at the second parameter.
    m.def("get_elementwise_contribution", nat::with_module(m, &get_elementwise_contribution),
          "Each category's term of the Jensen-Shannon divergence between the two share vectors, in bits.",
          py::arg("baseline"), py::arg("production"));
    m.def("get_jensen_shannon_distance", nat::with_module(m, &get_jensen_shannon_distance),
          "The Jensen-Shannon distance: the square root of the summed contributions.",
          py::arg("elementwise_contribution"), py::pos_only());
    m.def("get_significant_categories", nat::with_module(m, &get_significant_categories),
          "One interval record per category with both sides' counts and shares, in descending record order.",
          py::arg("baseline"), py::arg("production"), py::arg("elementwise_contribution"));
    m.def("compute_paired_density", nat::with_module(m, &compute_paired_density),
          "The grid over the combined range (continuous_density_samples points) and both densities on it.",
          py::arg("baseline"), py::arg("production"));
    m.def("get_overlap_coefficient", nat::with_module(m, &get_overlap_coefficient),
          "One minus the area the two density curves share.", py::arg("paired_density"), py::pos_only());
    m.def("get_total_variation", nat::with_module(m, &get_total_variation),
          "Summed absolute difference of the densities relative to their summed values.", py::arg("paired_density"),
          py::pos_only());
    m.def("convert_to_interval_object", nat::with_module(m, &convert_to_interval_object),
          "A ContinuousStatisticsInterval record from one row of the intervals table.", py::arg("row"), py::pos_only());
    // The default for `mode` is evaluated once, when the module loads, and the same enum member
    // serves each call that leaves it out.
    m.def("get_significant_intervals", nat::with_module(m, &get_significant_intervals),
          "Intervals of the value axis where the two densities differ significantly, sorted in descending order.",
          py::arg("baseline"), py::arg("production"), py::arg("paired_density"),
          py::arg("mode") = m.attr("SignificantIntervalMode").attr("BOTH"));
}
