// SingleFeatureCf: a counterfactual that changes one feature of a row. Every allowed feature is tried (the other
// known categories of a categorical feature, a grid between the training bounds of a numeric one) in one batch,
// scored together with the unchanged row, whose label is the reference; a numeric change is then sharpened
// between grid points. Grids and brackets come from native/kernels/contrastive.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/values.hpp"
#include "kernels/contrastive/contrastive_kernels.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace ck = orvanta_native::contrastive;

namespace {

// The class publishes these limits as INTERVALS, DECIMALS and MAX_RECURSION, but the functions
// below read the constants, so assigning to the Python attributes does not change a search.
constexpr int kIntervals = 10;
constexpr int kDecimals = 3;
// Compared after refine has raised its counter, so a search that starts at 0 can run 16 levels,
// entered with 0 to 15; the one entered with 15 prints the message and returns.
constexpr int kMaxRecursion = 15;
constexpr const char *kDepthLine = "Exiting optimization as max recursion limit reached.";

using nat::builtin;

// Uses Python's list.index, so a name that occurs twice resolves to its first position and an
// unknown name raises ValueError. The position indexes the row, the bounds and categorical_counts
// alike.
py::ssize_t position_of(py::handle self, py::handle feature) {
    return py::list(self.attr("feature_columns")).attr("index")(feature).cast<py::ssize_t>();
}

// Labels are compared with Python's own != and may therefore be strings, ints or NumPy scalars. A
// NaN label differs from itself and counts as a change.
bool differs(py::handle a, py::handle b) {
    // The comparison returns a new reference or null with a Python error set; the null is turned
    // into an exception before the reference is taken over.
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (result == nullptr) throw py::error_already_set();
    return nat::truth(py::reinterpret_steal<py::object>(result));
}

// One candidate: the row with the value at `position` replaced.
struct Candidate {
    py::ssize_t position;
    py::object value;
};

// The values stay sorted because side_bracket works on neighbours, while the scan for a label
// change follows order. With values 0, 5, 10 and a row value of 6, order is 1, 2, 0.
struct Grid {
    std::vector<double> ascending;
    std::vector<size_t> order;  // nearest first
    // Decides the type of the values sent to the model, the rounding of the row value and the test
    // for convergence.
    bool integer = false;
};

// The bounds are two-dimensional with one row, so index 0 comes before the feature position.
double bound(py::handle bounds, py::ssize_t position) {
    return nat::as_double(py::reinterpret_borrow<py::object>(bounds)[py::int_(0)][py::int_(position)]);
}

Grid make_grid(py::handle row_value, double lo, double hi) {
    Grid grid;
    // Only an exact int gives an integer grid; bools and NumPy scalars get a real one.
    grid.integer = PyLong_CheckExact(row_value.ptr());
    // The Python value has to be read before the next line gives up the GIL; from there to the
    // return only C++ vectors are touched.
    double v = nat::as_double(row_value);
    py::gil_scoped_release release;
    grid.ascending = ck::counterfactual_grid(lo, hi, grid.integer, kIntervals, kDecimals);
    grid.order = ck::nearest_first(grid.ascending, v);
    return grid;
}

// An integer feature gets Python ints, so the candidate keeps the type that the row had.
// PyLong_FromDouble drops a fraction: 3.7 would become 3.
py::object grid_value(const Grid &grid, double value) {
    if (grid.integer) {
        // OverflowError / ValueError for bounds that give no integer (inf, NaN), as int() would.
        PyObject *number = PyLong_FromDouble(value);
        if (number == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(number);
    }
    return py::float_(value);
}

// Follows the order of grid.ascending as it is passed in, which lets num_feature_perturbs reuse it
// for a copy sorted by nearness.
py::object grid_array(py::handle mod, const Grid &grid) {
    py::object np = mod.attr("np");
    py::object values = nat::double_array(grid.ascending, {static_cast<py::ssize_t>(grid.ascending.size())});
    return grid.integer ? values.attr("astype")(np.attr("int64")) : values;
}

// Candidates come out in the iteration order of the category table, and explain takes the first
// one that changes the label, so that order decides between several working categories. A row
// value that is missing from the table is not skipped anywhere, and all the categories become
// candidates.
std::vector<Candidate> categorical_candidates(py::handle self, const py::list &row, py::ssize_t position) {
    // This table is keyed by column position, whereas categorical_columns, which explain checks,
    // holds feature names.
    py::object counts = self.attr("categorical_counts")[py::int_(position)];
    std::vector<Candidate> out;
    for (py::handle category : counts) {
        if (nat::equals(category, row[position])) continue;
        out.push_back({position, py::reinterpret_borrow<py::object>(category)});
    }
    return out;
}

// The grid may contain the row's own value; explain and refine leave it out themselves, while
// num_feature_perturbs keeps it.
Grid numeric_grid(py::handle self, const py::list &row, py::ssize_t position) {
    return make_grid(row[position], bound(self.attr("lower_bounds"), position),
                     bound(self.attr("upper_bounds"), position));
}

// With with_row the unchanged row takes batch row 0 and candidate i moves to row i + 1, so the
// caller must shift its label index by one. The matrix holds Python objects so that strings and
// numbers can share a row.
py::array batch_rows(const py::list &row, const std::vector<Candidate> &candidates, bool with_row) {
    py::ssize_t width = py::len(row);
    py::ssize_t first = with_row ? 1 : 0;
    py::array batch = nat::object_matrix(first + static_cast<py::ssize_t>(candidates.size()), width);
    // Fills all batch rows with the original first; the second loop then overwrites a single cell
    // in each candidate row. For width 4, with_row and candidate 1 at position 2, that cell is (1
    // + 1) * 4 + 2 = 10.
    for (py::ssize_t r = 0; r < first + static_cast<py::ssize_t>(candidates.size()); ++r)
        for (py::ssize_t k = 0; k < width; ++k) nat::set_object(batch, r * width + k, row[k]);
    for (size_t i = 0; i < candidates.size(); ++i)
        nat::set_object(batch, (first + static_cast<py::ssize_t>(i)) * width + candidates[i].position,
                        candidates[i].value);
    return batch;
}

py::list candidate_row(const py::list &row, const Candidate &candidate) {
    // Calling the Python list type makes a new list. A plain py::list copy would share the object,
    // and the assignment below would change the caller's row.
    py::list out = builtin("list")(row);
    out[candidate.position] = candidate.value;
    return out;
}

// The candidates as a frame with the configured columns, for callers that want to look at them.
py::object candidate_frame(py::handle mod, py::handle self, const py::list &row,
                           const std::vector<Candidate> &candidates, py::handle feature, py::object column) {
    py::object pd = mod.attr("pd");
    py::object columns = self.attr("feature_columns");
    // Without candidates the frame still has the configured columns, with no rows.
    if (candidates.empty()) return pd.attr("DataFrame")(py::arg("columns") = columns);
    // The batch is an object matrix, so infer_objects is needed to give the untouched columns
    // concrete types again.
    py::object frame =
        pd.attr("DataFrame")(batch_rows(row, candidates, false), py::arg("columns") = columns).attr("infer_objects")();
    // The changed column is assigned from the caller's own values, which sets its type
    // independently of the inference above. The name travels as a keyword argument, so it has to
    // be a string.
    py::dict replaced;
    replaced[feature] = column;
    return frame.attr("assign")(**replaced);
}

struct Scored {
    py::list row;
    py::object label;
    py::object probability;
};

// One refinement level inside [lb, ub]; the result is the row, with the label and top probability that the model
// gave that very row.
std::optional<Scored> refine(py::handle mod, py::handle self, const py::list &row, py::ssize_t index,
                             py::handle reference, double lb, double ub, int recursion) {
    // The row passed down is the unchanged one at each level; only the bracket narrows, so
    // nearness is always measured from the original value.
    py::object v = row[index];
    Grid grid = make_grid(v, lb, ub);
    std::vector<Candidate> candidates;
    // Candidates are stored nearest first, so candidates[i], labels[i] and grid.order[i] all speak
    // of the same value.
    for (size_t i : grid.order) candidates.push_back({index, grid_value(grid, grid.ascending[i])});
    // The unchanged row is not scored again, because its label arrives as reference; label i
    // therefore belongs to candidate i without a shift. The result holds probabilities at index 0
    // and labels at index 1.
    py::object result = self.attr("model").attr("predict")(batch_rows(row, candidates, false));
    py::list labels = builtin("list")(result[py::int_(1)]);
    py::object probabilities = result[py::int_(0)];
    double row_value = nat::as_double(v);
    std::optional<size_t> hit;
    for (size_t i = 0; i < candidates.size(); ++i) {
        // The unchanged row is never a counterfactual of itself.
        if (grid.ascending[grid.order[i]] == row_value) continue;
        if (differs(labels[i], reference)) {
            // Since the scan runs nearest first, the first change of label is also the smallest
            // change of value on this grid.
            hit = i;
            break;
        }
    }
    // No value in this bracket changes the label; explain then keeps the candidate it already has.
    if (!hit) return std::nullopt;
    double x = grid.ascending[grid.order[*hit]];
    // A real row value is rounded to the decimals that the grid is built with before the two are
    // compared, for example 2.34567 to 2.346. An integer is used as it is.
    double r = grid.integer ? row_value : ck::round_half_even(row_value, kDecimals);
    double new_lb, new_ub;
    ck::side_bracket(grid.ascending, grid.order[*hit], r, new_lb, new_ub);
    // Built before the stopping tests, so each exit below returns a row together with the label
    // and probability from the same model call.
    Scored scored{candidate_row(row, candidates[*hit]), labels[*hit],
                  mod.attr("np").attr("max")(probabilities[py::int_(*hit)])};
    ++recursion;
    if (recursion > kMaxRecursion) {
        py::print(kDepthLine);
        return scored;
    }
    (void)x;
    // The same bracket would give the same grid and the same labels again, so another level could
    // only repeat this one until the depth limit.
    bool unchanged = new_lb == lb && new_ub == ub;
    // Integers stop at a width of 1, where nothing lies between the ends. Reals stop at 0.001 plus
    // a share of the lower end: for new_lb = 200 that is 0.001 + 0.002 = 0.003.
    bool converged = grid.integer
                         ? std::fabs(new_ub - new_lb) <= 1
                         : std::fabs(new_ub - new_lb) <= 1.0 / std::pow(10.0, kDecimals) + 1e-05 * std::fabs(new_lb);
    if (unchanged || converged) return scored;
    return refine(mod, self, row, index, reference, new_lb, new_ub, recursion);
}

py::dict explain(py::handle mod, py::object self, py::object data, py::object prediction,
                 py::object explanation_features) {
    (void)prediction;  // the reference is the label the model gives the unchanged row, in the adapter's own terms
    py::list row = builtin("list")(data.attr("copy")());
    // Positions are looked up in feature_columns and then used to index the row, so both must have
    // the same length.
    if (py::len(row) != py::len(self.attr("feature_columns")))
        nat::raise(PyExc_ValueError, nat::format("The row holds {} values for {} feature columns.", py::len(row),
                                                 py::len(self.attr("feature_columns"))));
    py::object categorical = self.attr("categorical_columns");
    std::vector<Candidate> candidates;
    // Keeps each numeric grid by position, so the bracket around the winning value can be found
    // later without building the grid again.
    std::map<py::ssize_t, Grid> grids;
    for (py::handle feature : explanation_features) {
        py::ssize_t position = position_of(self, feature);
        if (nat::contains(categorical, feature)) {
            for (Candidate &c : categorical_candidates(self, row, position)) candidates.push_back(c);
            continue;
        }
        Grid grid = numeric_grid(self, row, position);
        double row_value = nat::as_double(row[position]);
        // Nearest first within a feature, but features stay in the order of explanation_features:
        // a large change to an early feature wins over a small change to a later one.
        for (size_t i : grid.order) {
            double value = grid.ascending[i];
            if (value == row_value) continue;  // the unchanged row is scored once, first
            candidates.push_back({position, grid_value(grid, value)});
        }
        grids[position] = grid;
    }
    // Nothing to try, for instance no features given, ends here without a model call.
    if (candidates.empty()) return py::dict();

    py::object result = self.attr("model").attr("predict")(batch_rows(row, candidates, true));
    py::list labels = builtin("list")(result[py::int_(1)]);
    py::object probabilities = result[py::int_(0)];
    py::object reference = labels[0];
    std::optional<size_t> hit;
    // Label 0 belongs to the unchanged row, hence the shift by one here and in the two reads after
    // the loop.
    for (size_t i = 0; i < candidates.size(); ++i)
        if (differs(labels[i + 1], reference)) {
            hit = i;
            break;
        }
    if (!hit) return py::dict();
    const Candidate &chosen = candidates[*hit];
    py::list counterfactual = candidate_row(row, chosen);
    py::object outcome = labels[*hit + 1];
    py::object probability = mod.attr("np").attr("max")(probabilities[py::int_(*hit + 1)]);
    py::ssize_t c = chosen.position;

    auto grid = grids.find(c);
    // Refinement is for numeric features only: a category has no neighbours to bracket.
    if (grid != grids.end() && !nat::contains(self.attr("categorical_counts"), py::int_(c))) {
        const std::vector<double> &values = grid->second.ascending;
        double x = nat::as_double(chosen.value);
        // The chosen value was taken from this same grid, so it is found by exact comparison,
        // without a tolerance.
        size_t k = 0;
        while (k < values.size() && values[k] != x) ++k;
        double v = nat::as_double(row[c]);
        double r = grid->second.integer ? v : ck::round_half_even(v, kDecimals);
        double lb, ub;
        ck::side_bracket(values, k, r, lb, ub);
        std::optional<Scored> refined = refine(mod, self, row, c, reference, lb, ub, 0);
        // Row, label and probability are replaced together; mixing them with those of the first
        // batch would report a probability for a different row.
        if (refined) {
            counterfactual = refined->row;
            outcome = refined->label;
            probability = refined->probability;
        }
    }
    py::list importance;
    const auto width = static_cast<py::ssize_t>(py::len(row));
    // The changed column gets 1.0 and the others 0: for four columns and a change at position 2
    // the list is 0, 0, 1.0, 0.
    for (py::ssize_t i = 0; i < width; ++i)
        importance.append(i == c ? py::object(py::float_(1.0)) : py::object(py::int_(0)));
    py::dict out;
    out["counterfactual"] = counterfactual;
    out["feature_importance"] = importance;
    out["outcome"] = outcome;
    out["probability"] = probability;
    return out;
}

py::object cat_feature_perturbs(py::handle mod, py::object self, py::object input_data, py::object feature) {
    py::list row = builtin("list")(input_data);
    py::ssize_t position = position_of(self, feature);
    std::vector<Candidate> candidates = categorical_candidates(self, row, position);
    py::list column;
    // Collected from the same candidates as the frame's rows, so entry i belongs to row i.
    for (const Candidate &c : candidates) column.append(c.value);
    return candidate_frame(mod, self, row, candidates, feature, column);
}

py::object num_feature_perturbs(py::handle mod, py::object self, py::object input_data, py::object feature,
                                py::object perturbs) {
    py::list row = builtin("list")(input_data);
    py::ssize_t position = position_of(self, feature);
    Grid grid = numeric_grid(self, row, position);
    // Writes the ascending grid into the caller's container under the feature position, as a
    // second result besides the returned frame, whose rows run nearest first.
    perturbs[py::int_(position)] = grid_array(mod, grid);
    std::vector<Candidate> candidates;
    for (size_t i : grid.order) candidates.push_back({position, grid_value(grid, grid.ascending[i])});
    std::vector<double> ordered;
    for (size_t i : grid.order) ordered.push_back(grid.ascending[i]);
    // The copy takes over the integer flag, which grid_array needs for the type. Its order still
    // refers to the old arrangement and must not be used with the sorted values.
    Grid nearest = grid;
    nearest.ascending = ordered;
    return candidate_frame(mod, self, row, candidates, feature, grid_array(mod, nearest));
}

// Runs refine from a bracket and depth chosen by the caller, with prediction as the reference
// label. It returns the changed row alone, or None when no grid value changes the label.
py::object optimized_num_cf(py::handle mod, py::object self, py::object input_data, py::object index,
                            py::object prediction, py::object lb, py::object ub, py::object recursion) {
    py::list row = builtin("list")(input_data);
    py::ssize_t depth = nat::as_index(recursion);
    // Checked before the cast to int, so a huge depth cannot wrap. Depths 15 and 16 are accepted
    // but allow a single level: the first change found is returned at once.
    if (depth < 0 || depth > kMaxRecursion + 1)
        nat::raise(PyExc_ValueError,
                   nat::format("recursion must be a depth from 0 to {}, got {}", kMaxRecursion + 1, depth));
    std::optional<Scored> scored = refine(mod, self, row, nat::as_index(index), prediction, nat::as_double(lb),
                                          nat::as_double(ub), static_cast<int>(depth));
    if (!scored) return py::none();
    return scored->row;
}

}  // namespace

ORVANTA_MODULE(onefieldflip, m) {
    // The last name of each entry is the module attribute under which the functions above find the
    // library, such as mod.attr("np").
    nat::imports(m, {{"pandas", nullptr, "pd"},
                     {"numpy", nullptr, "np"},
                     {"orvanta.metrics.explainability.explainers.contrastive.base_model", "BaseModel", "BaseModel"}});

    // module_function supplies the module as the first C++ argument, so the Python signatures
    // listed here start at self.
    nat::ClassBuilder("SingleFeatureCf", m, "Counterfactuals that change one feature of a row.")
        .attr("INTERVALS", py::int_(kIntervals))
        .attr("DECIMALS", py::int_(kDecimals))
        .attr("MAX_RECURSION", py::int_(kMaxRecursion))
        .method(
            "__init__",
            [](py::object self, py::object model, py::object base_values, py::object categorical_counts,
               py::object standard_devs, py::object lower_bounds, py::object upper_bounds) {
                self.attr("model") = model;
                // The model must carry transaction.config with the feature lists. They are read
                // here once, so giving the model another config later does not reach this object.
                py::object config = model.attr("transaction").attr("config");
                self.attr("feature_columns") = config.attr("features");
                self.attr("categorical_columns") = config.attr("categorical_features");
                self.attr("base_values") = base_values;
                self.attr("categorical_counts") = categorical_counts;
                self.attr("standard_devs") = standard_devs;
                self.attr("upper_bounds") = upper_bounds;
                self.attr("lower_bounds") = lower_bounds;
            },
            nullptr, py::arg("self"), py::arg("model"), py::arg("base_values"), py::arg("categorical_counts"),
            py::arg("standard_devs"), py::arg("lower_bounds"), py::arg("upper_bounds"))
        .method("explain", nat::module_function(&explain),
                "The first single-feature change, in the order of explanation_features, that changes the model's "
                "class; an empty dictionary when there is none.",
                py::arg("self"), py::arg("data"), py::arg("prediction"), py::arg("explanation_features"))
        .private_method("__get_cat_feature_perturbs", nat::module_function(&cat_feature_perturbs), nullptr,
                        py::arg("self"), py::arg("input_data"), py::arg("feature"))
        .private_method("__get_num_feature_perturbs", nat::module_function(&num_feature_perturbs), nullptr,
                        py::arg("self"), py::arg("input_data"), py::arg("feature"), py::arg("num_feature_perturbs"))
        .private_method("__get_optimized_num_cf", nat::module_function(&optimized_num_cf), nullptr, py::arg("self"),
                        py::arg("input_data"), py::arg("index"), py::arg("prediction"), py::arg("lb"), py::arg("ub"),
                        py::arg("recursion"))
        .build();
}
