// Pertinentfoil: the search for the pertinent positive and the pertinent negative of one tabular row, for a
// classifier seen only through a model adapter. Every field is a Python attribute read when it is used, and every
// step calls the engine's own operations through `self`, so a subclass or a test can replace any of them; the
// number crunching of each step runs in native/kernels/contrastive.
#include "interop/imports.hpp"
#include "interop/pertinentparts.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/values.hpp"
#include "kernels/contrastive/contrastive_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace ck = orvanta_native::contrastive;

namespace {
using nat::builtin;
using namespace orvanta_native::pertinent_parts;

// ----------------------------------------------------------------------------------------------------------------
// The searches

struct SearchSettings {
    // The three numbers enter the C++ arithmetic. The other settings stay Python objects because
    // they are handed on as given, to range and to gradient_estimation.
    py::ssize_t d;
    double lr, kappa;
    py::object max_iter, mu, init_const;
};

// Called once at the start of a search, so changing one of these attributes while the search runs
// has no effect on it.
SearchSettings settings(py::handle self) {
    SearchSettings s;
    s.d = nat::as_index(self.attr("data_size"));
    s.lr = nat::as_double(self.attr("lr"));
    s.kappa = nat::as_double(self.attr("kappa"));
    s.max_iter = self.attr("max_iter");
    s.mu = self.attr("mu");
    s.init_const = self.attr("init_const");
    return s;
}

// range needs an integer, so a float max_iter raises TypeError here. The progress bar shows unless
// debug is false.
py::object iterations(py::handle mod, py::handle self, py::object max_iter) {
    return mod.attr("tqdm")(builtin("range")(max_iter), py::arg("disable") = !nat::truth(self.attr("debug")));
}

// The engine's operations take points as matrices with one row, so the searches wrap each vector
// this way before calling through self.
py::array_t<double> row_array(const std::vector<double> &values) {
    return nat::double_array(values, {1, static_cast<py::ssize_t>(values.size())});
}

// The candidate decoded to category form, as a (1, d) object array for the model.
py::array candidate_rows(py::handle mod, py::handle self, py::handle point) {
    // Decodes straight from the doubles when own_decoding allows it; otherwise the point goes
    // through self.convert_from_numeric, so that a replaced method is respected.
    if (own_decoding(mod, self)) {
        std::vector<double> values = nat::double_vector(point);
        return decode_rows(self, values.data(), 1, static_cast<py::ssize_t>(values.size()));
    }
    py::list decoded = self.attr("convert_from_numeric")(point);
    py::ssize_t width = py::len(decoded);
    py::array rows = nat::object_matrix(1, width);
    for (py::ssize_t k = 0; k < width; ++k) nat::set_object(rows, k, decoded[k]);
    return rows;
}

// Reads row[0] first, so n must be at least 1; both searches reject an empty probability row
// before they call this. A NaN is returned as soon as it is met, as NumPy's max does, where a
// plain comparison would skip it.
double largest(const double *row, size_t n) {
    double best = row[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(row[i])) return row[i];
        if (row[i] > best) best = row[i];
    }
    return best;
}

// An accelerated proximal-gradient search. Each step takes the gradient at the momentum point y,
// shrinks the result towards the base value, clips it to give delta, and builds the next y from
// the last two deltas. The model judges delta, not y. The accepted delta with the smallest norm
// wins, and the row itself is the answer when none is accepted.
py::dict get_pp(py::handle mod, py::object self, py::object test_data, py::object target_label) {
    SearchSettings s = settings(self);
    std::vector<double> base = nat::double_vector(self.attr("base_value"));
    std::vector<double> row = nat::double_vector(test_data);
    size_t d = static_cast<size_t>(s.d);
    // The loops below index both vectors up to d without further checks, so a wrong length has to
    // stop here.
    if (base.size() != d || row.size() != d)
        nat::raise(PyExc_ValueError, "the row and the base value must hold data_size values each");
    py::object steps = iterations(mod, self, s.max_iter);
    double max_iter = nat::as_double(s.max_iter);

    // Here delta is a full point that starts at the base value; in get_pn the same name holds a
    // change to be added to the row.
    std::vector<double> delta = base, y = base;
    // Sizes are measured from the base value: the pertinent positive keeps as little of the row as it can.
    std::vector<double> offset(d);
    for (size_t k = 0; k < d; ++k) offset[k] = row[k] - base[k];
    py::object best_x = test_data;
    std::vector<double> best_point = row;
    // The row's own distance from the base value is the bar to beat. A row equal to the base value
    // sets it to 0, and the row is returned.
    double best_norm = nat::as_double(self.attr("elasticnet_norm")(row_array(offset)));

    struct Other {
        std::vector<double> point;
        py::object cls, prob;
    };
    // Gathers each step's point that the model puts in another class; the nearest can be picked
    // only after the loop, once the final pertinent positive is known.
    std::vector<Other> others;

    py::object base_array = self.attr("base_value");
    for (py::handle index : steps) {
        double i = nat::as_double(index);
        // The momentum below needs the previous point, so it is copied before delta is
        // overwritten.
        std::vector<double> old = delta;
        // The step shrinks with the square root of the remaining share. With lr 0.01 and 50
        // iterations it is 0.01 at i = 0, about 0.0071 at i = 25 and about 0.0014 at i = 49. As i
        // stays below max_iter, it does not reach 0.
        double step = s.lr * std::pow(1.0 - i / max_iter, 0.5);
        std::vector<double> grad = nat::double_vector(self.attr("gradient_estimation")(
            py::arg("mu") = s.mu, py::arg("x") = row_array(y), py::arg("d") = s.d, py::arg("mode") = "pp",
            py::arg("target_label") = target_label, py::arg("const") = s.init_const, py::arg("orig_data") = test_data));
        if (grad.size() != d) nat::raise(PyExc_ValueError, "the gradient estimate must hold data_size values");
        std::vector<double> tmp(d);
        // ISTA pulls towards 0, so the base value is taken off first and added back afterwards.
        // With beta 0.1 and a base of 2, a value of 2.05 returns to exactly 2, and 2.5 becomes
        // 2.4.
        for (size_t k = 0; k < d; ++k) tmp[k] = (y[k] - step * grad[k]) - base[k];
        std::vector<double> shrunk = nat::double_vector(self.attr("ISTA")(row_array(tmp)));
        // ISTA is called through self and may be replaced, so its length is checked before the
        // loop reads d values.
        if (shrunk.size() != d) nat::raise(PyExc_ValueError, "the shrinkage must keep data_size values");
        std::vector<double> candidate(d);
        for (size_t k = 0; k < d; ++k) candidate[k] = base[k] + shrunk[k];
        py::object delta_array = self.attr("projection_operator")(test_data, row_array(candidate), "pp");
        delta = nat::double_vector(delta_array);
        // The weight is 0 in the first step, then 0.25, 0.4 and so on towards 1, so early steps
        // carry little momentum.
        double factor = i / (i + 3.0);
        std::vector<double> momentum(d);
        for (size_t k = 0; k < d; ++k) momentum[k] = delta[k] + factor * (delta[k] - old[k]);
        // Adding momentum can push the point out of the allowed range again, so it is projected a
        // second time before the next gradient is taken there.
        y = nat::double_vector(self.attr("projection_operator")(test_data, row_array(momentum), "pp"));

        Probabilities probs = probability_rows(predict(self, candidate_rows(mod, self, delta_array)));
        // An empty probability row has no largest entry, and arg_max and largest below would read
        // from it.
        if (probs.classes == 0) nat::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
        size_t target = class_column(target_label, probs.classes);
        size_t cls = ck::arg_max(probs.values.data(), probs.classes);
        if (cls != target)
            others.push_back({delta, py::int_(cls), py::float_(largest(probs.values.data(), probs.classes))});
        double margin = ck::log_margin(probs.values.data(), probs.classes, target);
        // Acceptance needs a margin of at least kappa for the target class; get_pn tests the
        // negated margin against the same kappa. A NaN margin fails the comparison, so such a
        // point is not accepted.
        if (margin >= s.kappa) {
            std::vector<double> shift(d);
            for (size_t k = 0; k < d; ++k) shift[k] = delta[k] - base[k];
            double norm = nat::as_double(self.attr("elasticnet_norm")(row_array(shift)));
            // The strict comparison keeps the earlier of two equally small points. The array and
            // the vector form of the best point must change together, since one is decoded and the
            // other measures distances.
            if (norm < best_norm) {
                best_x = row_array(delta);
                best_point = delta;
                best_norm = norm;
            }
        }
    }

    py::dict result;
    result["pp"] = self.attr("convert_from_numeric")(best_x);
    // feature_importance returns a pair, scaled distances and ranks; index 0 takes the distances.
    // They are measured in coded form, before decoding.
    result["pp-feature-importance"] = self.attr("feature_importance")(best_x, test_data)[py::int_(0)];
    // The reported point of another class is the one nearest the returned pertinent positive.
    const Other *closest = nullptr;
    double closest_distance = std::numeric_limits<double>::infinity();
    for (const Other &other : others) {
        double distance = ck::squared_distance(other.point.data(), best_point.data(), d);
        // The null test accepts the first point even when its distance is infinite or NaN. On a
        // tie the earlier point stays.
        if (closest == nullptr || distance < closest_distance) {
            closest = &other;
            closest_distance = distance;
        }
    }
    if (closest != nullptr) {
        py::object point = row_array(closest->point);
        // Sets the key now and its value last: a Python dictionary keeps the first insertion
        // place, so both branches list the keys in the same order.
        result["closest-point-to-pp-with-different-class"] = py::none();
        result["different-class"] = closest->cls;
        result["feature-imp-closest-point"] = self.attr("feature_importance")(point, test_data)[py::int_(0)];
        result["different-class-probability"] = closest->prob;
        result["closest-point-to-pp-with-different-class"] = self.attr("convert_from_numeric")(point);
    } else {
        for (const char *key : {"closest-point-to-pp-with-different-class", "different-class",
                                "feature-imp-closest-point", "different-class-probability"})
            result[key] = py::none();
    }
    return result;
}

// The same accelerated search as get_pp, but over a change to the row: shrinkage pulls the change
// towards 0, that is towards the row itself. A change is accepted when the model has moved away
// from the target class far enough, and the smallest accepted one is returned.
py::dict get_pn(py::handle mod, py::object self, py::object test_data, py::object target_label) {
    SearchSettings s = settings(self);
    std::vector<double> row = nat::double_vector(test_data);
    size_t d = static_cast<size_t>(s.d);
    if (row.size() != d) nat::raise(PyExc_ValueError, "the row must hold data_size values");
    py::object steps = iterations(mod, self, s.max_iter);
    double max_iter = nat::as_double(s.max_iter);

    // The perturbation starts at no change; any accepted perturbation beats the infinite first bar, so a row of
    // zeros can get a pertinent negative too.
    std::vector<double> delta(d, 0.0), y(d, 0.0);
    py::object best_x = py::none();
    double best_norm = std::numeric_limits<double>::infinity();
    bool found = false;
    py::object pn_class = py::none(), pn_prob = py::none();

    for (py::handle index : steps) {
        double i = nat::as_double(index);
        std::vector<double> old = delta;
        double step = s.lr * std::pow(1.0 - i / max_iter, 0.5);
        // The momentum vector is a change, while gradient_estimation expects a point, so the row
        // is added first.
        std::vector<double> at(d);
        for (size_t k = 0; k < d; ++k) at[k] = y[k] + row[k];
        std::vector<double> grad = nat::double_vector(self.attr("gradient_estimation")(
            py::arg("mu") = s.mu, py::arg("x") = row_array(at), py::arg("d") = s.d, py::arg("mode") = "pn",
            py::arg("target_label") = target_label, py::arg("const") = s.init_const, py::arg("orig_data") = test_data));
        if (grad.size() != d) nat::raise(PyExc_ValueError, "the gradient estimate must hold data_size values");
        std::vector<double> tmp(d);
        // No offset is needed before ISTA, because 0 already means an unchanged feature. With beta
        // 0.1 a change of 0.05 vanishes and one of 0.5 shrinks to 0.4.
        for (size_t k = 0; k < d; ++k) tmp[k] = y[k] - step * grad[k];
        py::object shrunk = self.attr("ISTA")(row_array(tmp));
        // The projection clips in place, so it receives a copy and the array that ISTA returned
        // keeps its values.
        delta = nat::double_vector(
            self.attr("projection_operator")(test_data, nat::as_doubles(shrunk).attr("copy")(), "pn"));
        // Covers the result of both ISTA and the projection, since delta is added to the row
        // element by element below.
        if (delta.size() != d) nat::raise(PyExc_ValueError, "the shrinkage must keep data_size values");
        double factor = i / (i + 3.0);
        std::vector<double> momentum(d);
        for (size_t k = 0; k < d; ++k) momentum[k] = delta[k] + factor * (delta[k] - old[k]);
        y = nat::double_vector(self.attr("projection_operator")(test_data, row_array(momentum), "pn"));

        std::vector<double> candidate(d);
        for (size_t k = 0; k < d; ++k) candidate[k] = row[k] + delta[k];
        py::array_t<double> candidate_array = row_array(candidate);
        Probabilities probs = probability_rows(predict(self, candidate_rows(mod, self, candidate_array)));
        if (probs.classes == 0) nat::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
        size_t target = class_column(target_label, probs.classes);
        double margin = ck::log_margin(probs.values.data(), probs.classes, target);
        // With kappa 1 the margin must be -1 or lower, so a point that barely leaves the target
        // class is not enough.
        if (-margin >= s.kappa) {
            // Only the change is measured here, not the whole point, so the winner is the accepted
            // point nearest to the row in this norm.
            double norm = nat::as_double(self.attr("elasticnet_norm")(row_array(delta)));
            if (norm < best_norm) {
                best_x = candidate_array;
                best_norm = norm;
                // Class and probability come from the same model call as best_x; they are stored
                // together so that the three always describe one point.
                pn_class = py::int_(ck::arg_max(probs.values.data(), probs.classes));
                pn_prob = py::float_(largest(probs.values.data(), probs.classes));
                found = true;
            }
        }
    }

    py::dict result;
    // With no accepted point all four keys are still present and hold None, so callers can read
    // them without testing for the key.
    if (found) {
        result["pn"] = self.attr("convert_from_numeric")(best_x);
        result["pn-class"] = pn_class;
        result["pn-probability"] = pn_prob;
        result["pn-feature-importance"] = self.attr("feature_importance")(best_x, test_data)[py::int_(0)];
    } else {
        for (const char *key : {"pn", "pn-class", "pn-probability", "pn-feature-importance"}) result[key] = py::none();
    }
    return result;
}

// Finds the row's class from its category form, codes the row to numbers, then runs the searches
// through self. The mode is checked first, so a wrong one raises before the model is called.
py::dict explain(py::handle mod, py::object self, py::object test_data, py::object mode) {
    bool pp = is_mode(mode, "pp"), pn = is_mode(mode, "pn"), both = is_mode(mode, "both");
    if (!pp && !pn && !both)
        nat::raise(PyExc_ValueError, nat::format("The mode must be 'pp', 'pn' or 'both', got {!r}.", mode));
    py::object np = mod.attr("np");
    py::object d = self.attr("data_size");
    py::object shape = py::make_tuple(1, d);
    // NumPy's resize does not raise on a length mismatch: it repeats a short row and cuts a long
    // one to data_size.
    py::object row = np.attr("resize")(test_data, shape);
    py::object probabilities = predict(self, row);
    // The row's own categories, read before coding overwrites them, decide between categories of equal code.
    py::object flat = np.attr("ravel")(row);
    py::dict own;
    for (py::handle column : self.attr("categorical_columns")) own[column] = flat[column];
    // Kept on the object, so each call replaces it and overlapping calls on one instance would mix
    // their rows. It has to be set before the searches start, because they decode points.
    self.attr("explained_categories") = own;
    // This is a class index taken from the probabilities, which the searches later turn into a
    // column with class_column.
    py::object target_label = get_arg_max(probabilities)[0];
    py::object coded = np.attr("resize")(self.attr("convert_to_numeric")(row), shape);
    py::object numeric_test_data = np.attr("asarray")(coded, py::arg("dtype") = "float64");
    if (pp) return self.attr("get_pp")(numeric_test_data, target_label);
    if (pn) return self.attr("get_pn")(numeric_test_data, target_label);
    py::dict result;
    // The two results have no key in common, so merging them loses nothing; the pertinent-positive
    // keys come first.
    for (auto item : py::dict(self.attr("get_pp")(numeric_test_data, target_label))) result[item.first] = item.second;
    for (auto item : py::dict(self.attr("get_pn")(numeric_test_data, target_label))) result[item.first] = item.second;
    return result;
}

void construct(py::handle mod, py::object self, py::object model, py::object base_value, py::object categorical_counts,
               py::object sd, py::object lb, py::object ub, py::object data_size, py::object max_iter,
               py::object init_const, py::object kappa, py::object beta, py::object q, py::object lr,
               py::kwargs kwargs) {
    // The three numbers are checked before the first attribute is set, so a bad one leaves the
    // object untouched.
    double kappa_value = real_number(mod, kappa, "kappa");
    double beta_value = real_number(mod, beta, "beta");
    double lr_value = real_number(mod, lr, "lr");
    py::object np = mod.attr("np");

    self.attr("model") = model;
    self.attr("base_value") = base_value;
    // The keys of the counts are the categorical column indexes; there is no separate argument for
    // them.
    py::object categorical_columns = builtin("list")(categorical_counts.attr("keys")());
    self.attr("categorical_columns") = categorical_columns;
    self.attr("numeric_columns") = mod.attr("compute_numeric_columns")(base_value, categorical_columns);
    self.attr("categorical_variables_counts") = categorical_counts;
    // The spreads are the engine's own float copy: the caller's array stays as given (an integer array would
    // truncate the spreads of the codes to 0).
    py::object spreads = np.attr("array")(sd, py::arg("dtype") = "float64");
    self.attr("sd") = spreads;
    self.attr("UB") = ub;
    self.attr("LB") = lb;
    self.attr("data_size") = data_size;
    // Raised explicitly because the division below would not fail for a NumPy zero: it would give
    // infinity with a warning.
    if (!nat::truth(data_size)) nat::raise(PyExc_ZeroDivisionError, "division by zero");
    // The gradient's smoothing argument depends on the number of features: 20 features give 0.05.
    self.attr("mu") = py::float_(1.0) / data_size;
    self.attr("max_iter") = max_iter;
    self.attr("q") = q;
    self.attr("init_const") = init_const;
    self.attr("kappa") = py::float_(kappa_value);
    self.attr("beta") = py::float_(beta_value);
    self.attr("lr") = py::float_(lr_value);
    // Codes come from counts: with counts 11, 6 and 6 the codes are 0, 0.5 and 0.5. Categories
    // with equal counts share a code, which is why explain stores the row's own categories.
    py::object lookup = mod.attr("categorical_to_real")(categorical_columns, categorical_counts);
    self.attr("cat_var_lookup") = lookup;
    // Needs the coding table from the line above and replaces the spreads of categorical columns,
    // which would otherwise not match the scale of the codes.
    self.attr("sd") = mod.attr("compute_sd_counts")(spreads, categorical_columns, categorical_counts, lookup);
    // Calls a method on the half-built object, so the coding table and column lists must already
    // be stored. The object-typed copy holds categories and numbers side by side and keeps the
    // caller's array from being overwritten.
    py::object coded = self.attr("convert_to_numeric")(np.attr("array")(base_value, py::arg("dtype") = "object"));
    py::object resized_base = np.attr("resize")(coded, py::make_tuple(1, data_size));
    // From here on base_value is the coded matrix with one row that get_pp reads; until now the
    // attribute held the caller's form, which compute_numeric_columns was given.
    self.attr("base_value") = np.attr("asarray")(resized_base, py::arg("dtype") = "float64");
    // debug defaults to true, so the progress bar shows unless it is turned off. Other extra
    // keywords are accepted and ignored.
    self.attr("debug") = kwargs.contains("debug") ? py::object(kwargs["debug"]) : py::object(py::bool_(true));
    // Each new instance starts the same random sequence. It is created here once and explain does
    // not reset it, so the generator's state carries over between calls.
    self.attr("random_state") = np.attr("random").attr("RandomState")(self.attr("__RANDOM_SEED__"));
}

}  // namespace

ORVANTA_MODULE(pertinentfoil, m) {
    // The functions above look up np and the other names on the module, so the imports must be in
    // place before an instance is built.
    nat::imports(m, {{"math", nullptr, "math"},
                     {"numpy", nullptr, "np"},
                     {"functools", "reduce", "reduce"},
                     {"numbers", "Real", "Real"},
                     {"orvanta.metrics.explainability.explainers.contrastive.base_model", "BaseModel", "BaseModel"}});
    // Slow to load, and only the search for a pertinent negative needs it.
    nat::deferred_imports(m, {{"scipy.stats", "rankdata", "rankdata"}, {"tqdm", "tqdm", "tqdm"}});

    // construct looks up this function and the next two on the module at run time, so replacing
    // the module attribute changes how new instances are built.
    m.def("categorical_to_real", &categorical_to_real,
          "Coding table: per categorical feature, category -> |count - largest count| / (largest count - 1).",
          py::arg("columns"), py::arg("column_counts"));
    // Writes into the array it is given; construct therefore passes its own float copy.
    m.def("compute_sd_counts", &compute_sd_counts,
          "Overwrites the spread of each categorical feature with the count-weighted spread of its codes; returns sd.",
          py::arg("sd"), py::arg("columns"), py::arg("column_counts"), py::arg("cat_var_lookup"));
    m.def("compute_numeric_columns", &compute_numeric_columns, "The feature indexes that are not categorical.",
          py::arg("base_value"), py::arg("categorical_columns"));
    // explain calls the C++ function directly, so replacing this module attribute does not change
    // how the target class is chosen.
    m.def("get_arg_max", &get_arg_max, "Per probability row, the first position of its largest entry.",
          py::arg("probabilities"), py::pos_only());

    // Methods wrapped in module_function receive the module as an extra first argument; the
    // others, such as elasticnet_norm, start at self. The seed is read through self, so a subclass
    // can set its own.
    nat::ClassBuilder("Pertinentfoil", m,
                      "Pertinent positive and pertinent negative of one tabular row, by a zeroth-order "
                      "proximal-gradient search over a model adapter.")
        .attr("__RANDOM_SEED__", py::int_(5))
        .method("__init__", nat::module_function(&construct), nullptr, py::arg("self"), py::arg("model"),
                py::arg("base_value"), py::arg("categorical_counts"), py::arg("sd"), py::arg("lb"), py::arg("ub"),
                py::arg("data_size"), py::arg("max_iter") = 50, py::arg("init_const") = 100, py::arg("kappa") = 1.0,
                py::arg("beta") = 0.1, py::arg("q") = 50, py::arg("lr") = 0.01)
        .method("explain", nat::module_function(&explain),
                "Finds the row's class and runs the search that mode names ('pp', 'pn', 'both').", py::arg("self"),
                py::arg("test_data"), py::arg("mode") = "both")
        .method("get_pp", nat::module_function(&get_pp), "Pertinent-positive search.", py::arg("self"),
                py::arg("test_data"), py::arg("target_label"))
        .method("get_pn", nat::module_function(&get_pn), "Pertinent-negative search.", py::arg("self"),
                py::arg("test_data"), py::arg("target_label"))
        .method("elasticnet_norm", &elasticnet_norm, "Euclidean norm plus beta times the order-1 norm.",
                py::arg("self"), py::arg("x"))
        .method("predict_points", nat::module_function(&predict_points),
                "Class probabilities of coded candidate points, in one model call.", py::arg("self"), py::arg("data"))
        .method("model_evaluation", &model_evaluation, "Contrastive loss of each candidate.", py::arg("self"),
                py::arg("x"), py::arg("x_probs"), py::arg("mode"), py::arg("target_label"), py::arg("const"),
                py::arg("orig_data"))
        .method("gradient_estimation", nat::module_function(&gradient_estimation),
                "Zeroth-order gradient estimate from q random unit directions, in one model call.", py::arg("self"),
                py::arg("mu"), py::arg("x"), py::arg("d"), py::arg("mode"), py::arg("target_label"), py::arg("const"),
                py::arg("orig_data"))
        .method("ISTA", &ista,
                "Soft threshold by beta: entries within beta of 0 become 0, the others move beta towards 0.",
                py::arg("self"), py::arg("input"))
        .method("projection_operator", &projection_operator,
                "Clips a candidate ('pp') or a perturbation ('pn') in place and returns it.", py::arg("self"),
                py::arg("x"), py::arg("delta"), py::arg("mode") = "pp")
        .method("feature_importance", nat::module_function(&feature_importance),
                "(|x - ref| / sd, dense ranks or None).", py::arg("self"), py::arg("x"), py::arg("ref_data"))
        .method("convert_to_numeric", nat::module_function(&convert_to_numeric), "Category form to coded form.",
                py::arg("self"), py::arg("test"))
        .method("convert_from_numeric", &convert_from_numeric, "Coded form to category form (nearest code).",
                py::arg("self"), py::arg("test"))
        .build();
}
