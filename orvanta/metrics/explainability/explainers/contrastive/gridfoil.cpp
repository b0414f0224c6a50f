// ContrastiveTabularExplainer: per tabular row a pertinent positive and a pertinent negative, found by the
// contrastive search (pertinentfoil) and the single-feature counterfactual search (onefieldflip) over a model
// adapter (PertinentfoilModel) on the row's training view (Transaction). The row guard and its error entry are
// the explainers' shared ones (native/interop/explainerparts); the row view, the adapter and the full rows of the
// search results are in native/interop/contrastiveparts, the rounding and model check of the reported points in
// native/interop/reportedpoints.
#include "interop/arguments.hpp"
#include "interop/contrastiveparts.hpp"
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/reportedpoints.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <cmath>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

// Checks a configuration and its training statistics, then turns the records of a data frame into
// dumped explanations or error entries. initialize has to run first: it stores the settings and
// the statistics record on the explainer, where prepare_data and explain_row read them.
// explain_data keeps the scoring function on the same object, fills gaps, registers new categories
// in the shared record and hands the rows on one by one. For a row, explain_row builds a
// statistics view, a model adapter and a search engine, then passes one fresh response dictionary
// through the searches and the settling of decimals to the assembly, which reads it.
constexpr const char *kClass = "ContrastiveTabularExplainer";
constexpr const char *kBlock = "parameters['contrastive']";
// Handed to the row guard in explain_row, so that a failing row gives an entry with this code
// while the loop in explain_data goes on.
const parts::RowError kRowError{"QVXES1001E", "There was an error while computing the contrasive explanation. {0}",
                                "CONTRASTIVE"};
// Drives every check of validate_and_get_stats: presence, None, text positions and dictionary
// shape. A key added here becomes mandatory and must also be keyed by feature position.
constexpr const char *kRequired[] = {"base_values", "stds", "maxs", "mins", "categorical_counts"};

using nat::builtin;
using nat::config;
namespace cp = orvanta_native::contrastive_parts;
using cp::adapter_predict;
using cp::controllable_values;
using cp::full_row;
using cp::get;
using cp::kPnPlaces;
using cp::kPpPlaces;
using cp::object_vector;
using cp::reported_value;
using cp::settle_reported_points;
using cp::transaction_init;
using cp::update_label_map;

// ----------------------------------------------------------------------------------------------------------------
// Setup

void construct(py::handle mod, py::object self, py::object explain_config) {
    mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
}

// Turns an unset switch on: initialize stores None for an absent key, and None counts as true
// here. Given values go by their truth, so 0 and False both switch off.
py::object switch_rule(py::object, py::object value) { return py::bool_(value.is_none() ? true : nat::truth(value)); }

// A settings mapping (anything with get()); TypeError naming `what` otherwise.
void require_mapping(py::handle value, const char *what, const char *expected) {
    // Tests for the method rather than for dict, so other mapping types pass while a list or a
    // text is refused by name instead of failing later on a lookup.
    if (!py::hasattr(value, "get"))
        nat::raise(PyExc_TypeError,
                   nat::format("{} must be {}; got {} {!r:.80}", what, expected, nat::type_name(value), value));
}

// Reads the settings, then builds the statistics record. It has to finish before explain_data is
// called, since pertinentfoil_stats is set on its last line. A second call replaces the record and
// with it the categories registered by earlier runs.
void initialize(py::object self) {
    py::object cfg = config(self);
    py::object features = cfg.attr("features");
    // A text would be read letter by letter as feature names.
    if (!PyList_Check(features.ptr()) && !PyTuple_Check(features.ptr()))
        nat::raise(PyExc_TypeError, nat::format("features must be a list of column names; got {} {!r:.80}",
                                                nat::type_name(features), features));
    py::object parameters = cfg.attr("parameters");
    // None and an empty dictionary skip the check and lead to the defaults; only a non-empty value
    // has to be a mapping.
    if (nat::truth(parameters)) require_mapping(parameters, "parameters", "a dict of settings blocks by metric type");
    py::object entry = nat::truth(parameters) ? get(parameters, py::str("contrastive")) : py::object(py::none());
    // An absent, None or empty block becomes an empty dictionary, so both lookups below give None
    // and both switches end up on.
    if (!nat::truth(entry)) entry = py::dict();
    require_mapping(entry, kBlock, "a dict of settings");
    nat::warn_unknown_keys(entry, {"single_feature_pn_default", "enable_single_feature_pn"}, kBlock);
    self.attr("single_feature_pn_default") = get(entry, py::str("single_feature_pn_default"));
    self.attr("enable_single_feature_pn") = get(entry, py::str("enable_single_feature_pn"));
    self.attr("pertinentfoil_stats") = nat::private_attr(self, kClass, "validate_and_get_stats")();
}

// The value of a per-feature statistic, or `fallback` when it has none (a real 0 stays 0).
py::object stat_or(py::handle stats, py::ssize_t index, py::object fallback) {
    // A stored None and an absent position are treated alike. Testing the value for truth instead
    // would replace a real minimum or maximum of 0 by the fallback.
    py::object value = get(stats, py::int_(index));
    return value.is_none() ? fallback : value;
}

// Returns the record the whole run works from, with entries ordered by feature position. The
// checks go from coarse to fine, so later lines can index the statistics without testing again:
// first presence, then None, then the shape of the entries, and last the category counts.
py::dict validate_and_get_stats(py::handle mod, py::object self) {
    py::object cfg = config(self);
    py::object stats = cfg.attr("training_stats");
    if (!nat::truth(stats))
        nat::raise(PyExc_ValueError, "The training statistics are required for executing Contrastive explainer.");
    // Iterating a mapping gives its keys, so provided lists the names found, for the error message
    // below.
    py::list required, missing, provided = builtin("list")(stats);
    for (const char *key : kRequired) {
        required.append(key);
        // Missing keys are gathered before raising, so one message names them all.
        if (!nat::contains(stats, py::str(key))) missing.append(key);
    }
    if (py::len(missing) > 0)
        nat::raise(PyExc_ValueError,
                   nat::format("The training statistics does not have mandatory attributes. Missing attributes are {}. "
                               "Provided attributes: {}, Required attributes: {}",
                               missing, provided, required));
    // A key that is present with the value None passes the test above, hence this second pass.
    for (const char *key : kRequired)
        if (stats[py::str(key)].is_none())
            nat::raise(PyExc_ValueError, nat::format("The value of attribute {} in training stats is invalid.", key));

    // Text positions would read as absent below and silently become a null base value, a spread of 0 and the
    // bounds [0, 1] for every feature.
    for (const char *key : kRequired) parts::refuse_text_positions(stats[py::str(key)], key);
    // The number of base values sets the number of features, and the other three are read at the
    // same positions. With three base values and stds {0: 2.5}, the spreads become [2.5, 0, 0].
    py::object base = stats["base_values"], stds = stats["stds"], mins = stats["mins"], maxs = stats["maxs"];
    // Four lists of one entry per base value: a length no memory can hold is refused before the loop.
    py::ssize_t n = nat::sized_length(base, 4 * sizeof(PyObject *), "base_values");
    // An empty entry is never looked into; any other is looked up by position.
    for (const char *key : kRequired) {
        py::object entry = stats[py::str(key)];
        if (py::hasattr(entry, "__len__") && py::len(entry) == 0) continue;
        std::string what = nat::format("The training statistics entry {!r}", key).cast<std::string>();
        require_mapping(entry, what.c_str(), "a dict keyed by feature position");
    }
    nat::InterruptPoll poll;
    py::list base_list, std_list, min_list, max_list;
    for (py::ssize_t i = 0; i < n; ++i) {
        poll();
        // There is no fallback here, so a position without a base value yields None. The keys have
        // to run from 0 to n - 1: for {0: 4.0, 2: 7.0} n is 2, positions 0 and 1 are read, and the
        // result is [4.0, None].
        base_list.append(get(base, py::int_(i)));
        std_list.append(stat_or(stds, i, py::int_(0)));
        min_list.append(stat_or(mins, i, py::int_(0)));
        max_list.append(stat_or(maxs, i, py::int_(1)));
    }
    py::object np = mod.attr("np");
    py::dict record;
    // Base values are not forced to float64 like the three arrays below, which would turn a None
    // into NaN and fail on a category text.
    record["base_values"] = object_vector(base_list);
    record["stds"] = np.attr("array")(std_list, py::arg("dtype") = "float64");
    // The bounds are wrapped in a one-element tuple to get a two-dimensional array of one row:
    // three features give mins and maxs the shape (1, 3), while stds has the shape (3,).
    record["mins"] = np.attr("array")(py::make_tuple(min_list), py::arg("dtype") = "float64");
    record["maxs"] = np.attr("array")(py::make_tuple(max_list), py::arg("dtype") = "float64");
    // The run registers unseen categories in its own copy: the configuration's counts stay as loaded.
    py::dict counts;
    // The inner dictionaries need copying as well, because prepare_data writes new categories into
    // them. Python's dict makes that copy; py::dict around an existing dictionary would only take
    // another reference to it.
    for (auto item : py::dict(stats["categorical_counts"])) counts[item.first] = builtin("dict")(item.second);
    record["categorical_counts"] = counts;

    py::object features = cfg.attr("features");
    for (auto item : counts) {
        py::dict per_category = py::reinterpret_borrow<py::dict>(item.second);
        // The key of a counts entry is a feature position, used here to find the column name for
        // the messages. A position outside the feature list raises at this line.
        py::object name = features[item.first];
        // Has to come before the maximum, since Python's max raises its own ValueError on an empty
        // sequence, without naming the column.
        if (py::len(per_category) == 0)
            nat::raise(PyExc_ValueError,
                       nat::format(
                           "Categorical column {} has no category counts. Contrastive Explanation can not be computed.",
                           name));
        // A largest count of 1 means that no category occurs twice: {"a": 1, "b": 1} is refused,
        // {"a": 2, "b": 1} passes. The test runs before prepare_data adds unseen categories with a
        // count of 1, so those cannot affect it.
        py::object largest = builtin("max")(per_category.attr("values")());
        if (nat::equals(largest, py::int_(1)))
            nat::raise(PyExc_ValueError,
                       nat::format("Categorical column {} contains all unique values. Contrastive Explanation can not "
                                   "be computed.",
                                   name));
    }
    return record;
}

// The enum members are compared by identity, so a plain text in input_data_type does not match.
// The problem type is only tested for not being regression, so any other value passes, None
// included.
bool is_supported(py::handle mod, py::object self) {
    py::object cfg = config(self);
    if (!cfg.attr("input_data_type").is(mod.attr("InputDataType").attr("STRUCTURED"))) return false;
    if (!nat::contains(cfg.attr("metric_types"), mod.attr("ExplainabilityMetricType").attr("CONTRASTIVE")))
        return false;
    return !cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
}

// ----------------------------------------------------------------------------------------------------------------
// Row loop

py::object prepare_data(py::handle mod, py::object self, py::object data) {
    // Gives the frame that the rows are taken from: the configured columns with gaps in numeric
    // features filled by base values. As a side effect it registers unseen categories in
    // pertinentfoil_stats, so it has to run before a row's Transaction is built from that record.
    py::object cfg = config(self);
    py::list columns = parts::configured_columns(cfg);
    // The frame's KeyError of a missing column, in the words of the configuration.
    parts::require_configured_columns(mod, data, cfg, "The data to explain");
    // This optional column is not among the configured ones, so the selection below would drop it.
    // It is added only when present, because selecting a missing column raises a KeyError.
    if (nat::contains(data.attr("columns"), py::str("controllable_features"))) columns.append("controllable_features");
    // Works on a separate frame, so neither the selection nor the filling reaches the caller's
    // data.
    py::object frame = data[columns].attr("copy")();
    py::object stats = self.attr("pertinentfoil_stats");
    py::object indexes = cfg.attr("features_indexes");
    py::object nan = mod.attr("np").attr("nan");
    // Columns are replaced through assign: a __setitem__ from C++ looks like chained assignment to pandas.
    py::dict filled;
    for (py::handle name : cfg.attr("numeric_features")) {
        // Goes from the feature name to its position and from there to the base value, because the
        // record is ordered by position and knows no names.
        py::object value = stats["base_values"][indexes[name]];
        py::object column = frame[name];
        py::object gaps = column.attr("isna")();
        // A column without gaps is left out of filled and keeps its values and type untouched.
        if (!nat::truth(gaps.attr("any")())) continue;
        // The filled column keeps its type. replace would turn a filled object column into floats unless pandas'
        // future.no_silent_downcasting option were on, and that option is process-wide: setting it, even for
        // the loop, changes pandas for every other thread. An object column is therefore filled in place of its
        // gaps; a typed column is never converted down by replace.
        if (nat::equals(column.attr("dtype"), py::str("object"))) {
            py::object copy = column.attr("copy")();
            copy.attr("loc").attr("__setitem__")(gaps, value);
            filled[name] = copy;
        } else {
            // Only NaN is replaced: with a base value of 5.0, the column [1.0, NaN, 3.0] becomes
            // [1.0, 5.0, 3.0].
            py::list missing;
            missing.append(nan);
            filled[name] = column.attr("replace")(missing, value);
        }
    }
    // Swaps all filled columns in at once. The names travel as keyword arguments, so a filled
    // column has to have a text as its name.
    if (py::len(filled) > 0) frame = frame.attr("assign")(**filled);
    // This is the dictionary inside the shared record, so what the loop adds is seen by all rows
    // of this run and stays for later runs until initialize builds a new record.
    py::object counts = get(stats, py::str("categorical_counts"));
    for (py::handle name : cfg.attr("categorical_features")) {
        py::object index = indexes[name];
        // Every categorical feature needs an entry under its position; without one this lookup
        // raises a KeyError.
        py::object per_category = counts[index];
        // Going through the distinct values tests a repeated category once. The membership test
        // has to handle missing values itself, since NaN is not equal to itself and an ordinary
        // lookup could fail to find one that is already counted. A new category gets the count 1,
        // the lowest that a seen category can have.
        for (py::handle value : frame[name].attr("unique")())
            if (!nat::missing_aware_contains(per_category, value)) per_category[value] = py::int_(1);
    }
    return frame;
}

// Runs the steps for one record inside the row guard, so a failure in scoring or searching becomes
// an error entry. Explanation and error entry are the same type, so both go through the one schema
// dump at the end.
py::object explain_row(py::handle mod, py::object self, py::object data_row) {
    py::object explanation = parts::guarded_row(
        mod, mod.attr("ContrastiveExplanation"), "explain_row",
        [&]() -> py::object {
            py::object meta = nat::private_attr(self, kClass, "get_meta_values")(py::arg("data_row") = data_row);
            py::object transaction = mod.attr("Transaction")(
                py::arg("config") = config(self), py::arg("pertinentfoil_stats") = self.attr("pertinentfoil_stats"),
                py::arg("data_row") = data_row);
            py::object model = mod.attr("PertinentfoilModel")(py::arg("transaction") = transaction,
                                                              py::arg("scoring_fn") = self.attr("scoring_fn"),
                                                              py::arg("meta_values") = meta);
            // One engine serves both searches. Spreads, bounds and category counts come from the
            // same transaction that the model holds, so they cover the same features in the same
            // order as the candidates the model scores.
            py::object engine = mod.attr("Pertinentfoil")(
                py::arg("model") = model, py::arg("base_value") = transaction.attr("base_values"),
                py::arg("categorical_counts") = transaction.attr("categorical_counts"),
                py::arg("sd") = transaction.attr("stds"), py::arg("lb") = transaction.attr("lb"),
                py::arg("ub") = transaction.attr("ub"), py::arg("data_size") = transaction.attr("data_size"),
                py::arg("debug") = false);
            // Has to be new for each row: both negative searches return at once when it already
            // holds a point, so a reused dictionary would carry one row's negative over to the
            // next.
            py::dict response;
            nat::private_attr(self, kClass, "compute_pp")(py::arg("pertinentfoil") = engine,
                                                          py::arg("pertinentfoil_resp") = response);
            nat::private_attr(self, kClass, "compute_pn")(py::arg("pertinentfoil") = engine,
                                                          py::arg("pertinentfoil_resp") = response);
            // Needs the points of both searches, and has to come before the assembly, which takes
            // the numbers of decimals from the response.
            settle_reported_points(mod, self, engine, response, data_row);
            return nat::private_attr(self, kClass, "get_pertinentfoil_exp")(response, data_row);
        },
        kRowError);
    return mod.attr("ContrastiveExplanationSchema")().attr("dump")(explanation);
}

// Checks both arguments before it changes any state, then explains the rows in frame order. An
// empty frame gives an empty list without a call to explain_row.
py::list explain_data(py::handle mod, py::object self, py::object data, py::object scoring_fn) {
    if (!nat::is_instance(data, mod.attr("pd").attr("DataFrame")))
        nat::raise(PyExc_TypeError,
                   nat::format("data must be a pandas DataFrame of the rows to explain; got {} {!r:.80}",
                               nat::type_name(data), data));
    if (!PyCallable_Check(scoring_fn.ptr()))
        nat::raise(PyExc_TypeError,
                   nat::format("scoring_fn must be a function that takes a frame of rows and returns (predictions, "
                               "probabilities); got {} {!r:.80}",
                               nat::type_name(scoring_fn), scoring_fn));
    py::list explanations;
    // explain_row receives nothing but the record and reads the function from here, so an
    // explainer serves one scoring function at a time.
    self.attr("scoring_fn") = scoring_fn;
    // Runs outside the row guard: a missing column ends the whole call instead of giving an error
    // entry for every row.
    py::object frame = nat::private_attr(self, kClass, "prepare_data")(py::arg("data") = data);
    py::object explain = self.attr("explain_row");
    // In this orientation a record is a dictionary from column name to value, which is what the
    // lookups by name in the later steps rely on.
    for (py::handle row : frame.attr("to_dict")(py::arg("orient") = "records")) explanations.append(explain(row));
    return explanations;
}

// ----------------------------------------------------------------------------------------------------------------
// Pertinent positive and negative

py::object label_of(py::handle engine, py::handle index) {
    // Turns a class index from the search into the model's label. The map starts empty for each
    // adapter, so it can be read only after the search has filled it; an index it does not hold
    // gives None instead of a KeyError.
    if (index.is_none()) return py::none();
    return engine.attr("model").attr("label_map").attr("get")(index);
}

// Searches over the controllable features only and widens the results to full rows, since the
// assembly pairs values with feature names by position. The same search also returns the nearest
// point of another class, which the assembly falls back on when there is no pertinent negative.
void compute_pp(py::object, py::object engine, py::object response) {
    py::object transaction = engine.attr("model").attr("transaction");
    py::object result =
        engine.attr("explain")(py::arg("test_data") = controllable_values(transaction), py::arg("mode") = "pp");
    // Both entries have to be iterable: an empty list means no pertinent positive and is kept,
    // while None raises here and reaches the row guard.
    py::list pp = builtin("list")(get(result, py::str("pp")));
    py::list pp_fi = builtin("list")(get(result, py::str("pp-feature-importance")));
    py::object closest = get(result, py::str("closest-point-to-pp-with-different-class"));
    py::object closest_fi = get(result, py::str("feature-imp-closest-point"));
    py::object zero = py::float_(0.0);
    if (py::len(pp) > 0) {
        pp = full_row(transaction, pp, py::none());
        // Importances are filled with 0.0 rather than None, because pp_pn_features passes each of
        // them to float, which refuses None.
        pp_fi = full_row(transaction, pp_fi, zero);
    }
    if (nat::truth(closest)) {
        closest = full_row(transaction, closest, py::none());
        if (!closest_fi.is_none()) closest_fi = full_row(transaction, closest_fi, zero);
    } else {
        // An empty point is stored as None, the same as an absent one. Its importances are then
        // kept at the length the search gave them, because they are not read without a point.
        closest = py::none();
        if (!closest_fi.is_none()) closest_fi = builtin("list")(closest_fi);
    }
    response["pp"] = pp;
    response["pp-feature-importance"] = pp_fi;
    response["closest-point-to-pp-with-different-class"] = closest;
    response["feature-imp-closest-point"] = closest_fi;
    // The search reports the class as an index, while the explanation needs the label that the
    // model gave.
    response["different-class"] = label_of(engine, get(result, py::str("different-class")));
    response["different-class-probability"] = get(result, py::str("different-class-probability"));
}

// Absent, None and empty all count as no pertinent negative. Both negative searches ask this
// first, so the first one to find a point decides the result.
bool has_pn(py::handle response) { return nat::truth(get(response, py::str("pn"))); }

// Runs the row's engine a second time, in the mode for negatives. The four keys are written even
// when nothing is found; pn is then None, so a single-feature search that comes afterwards still
// gets its turn.
void compute_pertinentfoil_pn(py::object, py::object engine, py::object response) {
    if (has_pn(response)) return;
    py::object transaction = engine.attr("model").attr("transaction");
    py::object result =
        engine.attr("explain")(py::arg("test_data") = controllable_values(transaction), py::arg("mode") = "pn");
    py::object pn = get(result, py::str("pn"));
    py::object importance = get(result, py::str("pn-feature-importance"));
    // Brings an empty result to None, so that one test below decides whether there is a row to
    // widen.
    pn = nat::truth(pn) ? py::object(builtin("list")(pn)) : py::object(py::none());
    if (!importance.is_none()) importance = builtin("list")(importance);
    if (!pn.is_none()) {
        pn = full_row(transaction, pn, py::none());
        if (!importance.is_none()) importance = full_row(transaction, importance, py::float_(0.0));
    }
    response["pn"] = pn;
    response["pn-feature-importance"] = importance;
    // The index can be resolved because the search ran on this engine's model, whose label map it
    // filled.
    response["pn-class"] = label_of(engine, get(result, py::str("pn-class")));
    response["pn-probability"] = get(result, py::str("pn-probability"));
}

// Runs the one-feature search on a view and an adapter of its own instead of the engine's. It does
// nothing when a negative is already there or when the setting is off.
void compute_single_feature_pn(py::handle mod, py::object self, py::object engine, py::object response) {
    if (has_pn(response) || !nat::truth(self.attr("enable_single_feature_pn"))) return;
    py::object cfg = config(self);
    py::object model = engine.attr("model");
    py::object original = model.attr("transaction").attr("data_row");
    py::dict row = py::dict(original);
    row["controllable_features"] = cfg.attr("features");
    py::object view = mod.attr("Transaction")(py::arg("config") = cfg,
                                              py::arg("pertinentfoil_stats") = self.attr("pertinentfoil_stats"),
                                              py::arg("data_row") = row);
    // The meta values are reused, as they belong to the same row. The label map is not shared:
    // this adapter starts with an empty one, so the engine's map need not know the classes met in
    // this search.
    py::object adapter =
        mod.attr("PertinentfoilModel")(py::arg("transaction") = view, py::arg("scoring_fn") = self.attr("scoring_fn"),
                                       py::arg("meta_values") = model.attr("meta_values"));
    py::object search = mod.attr("SingleFeatureCf")(
        py::arg("model") = adapter, py::arg("base_values") = view.attr("base_values"),
        py::arg("categorical_counts") = view.attr("categorical_counts"), py::arg("standard_devs") = view.attr("stds"),
        py::arg("lower_bounds") = view.attr("lb"), py::arg("upper_bounds") = view.attr("ub"));
    py::list values;
    // Lists the values in the configured feature order, the order in which pp_pn_features later
    // reads the counterfactual.
    for (py::handle name : cfg.attr("features")) values.append(row[name]);
    py::object allowed = get(original, py::str("controllable_features"));
    if (!nat::truth(allowed)) allowed = cfg.attr("features");
    py::object prediction = py::none();
    py::object prediction_column = cfg.attr("prediction_column");
    // A configured prediction column takes precedence; the probabilities are looked at only when
    // it gives nothing. With neither, the search is called with None.
    if (nat::truth(prediction_column)) prediction = get(row, prediction_column);
    py::object probability_column = cfg.attr("probability_column");
    if (prediction.is_none() && nat::truth(probability_column)) {
        py::object probabilities = get(row, probability_column);
        // Takes the position of the largest probability, the first one on a tie: [0.2, 0.7, 0.1]
        // gives 1.
        if (!probabilities.is_none()) prediction = py::int_(mod.attr("np").attr("argmax")(probabilities));
    }
    py::object found =
        search.attr("explain")(py::arg("data") = object_vector(values), py::arg("explanation_features") = allowed,
                               py::arg("prediction") = prediction);
    // The results are stored as they come, without full_row and without label_of. All four keys
    // are overwritten even when nothing was found, which loses no point because has_pn was false
    // on entry.
    response["pn"] = get(found, py::str("counterfactual"));
    response["pn-feature-importance"] = get(found, py::str("feature_importance"));
    response["pn-class"] = get(found, py::str("outcome"));
    response["pn-probability"] = get(found, py::str("probability"));
}

// Calls both searches in the configured order and leaves it to them to stop: the second returns at
// once when the first has stored a point. With the one-feature search disabled, the contrastive
// search runs whichever order is set.
void compute_pn(py::object self, py::object engine, py::object response) {
    py::object contrastive = nat::private_attr(self, kClass, "compute_pertinentfoil_pn");
    py::object single = nat::private_attr(self, kClass, "compute_single_feature_pn");
    bool single_first = nat::truth(self.attr("single_feature_pn_default"));
    (single_first ? single : contrastive)(py::arg("pertinentfoil") = engine, py::arg("pertinentfoil_resp") = response);
    (single_first ? contrastive : single)(py::arg("pertinentfoil") = engine, py::arg("pertinentfoil_resp") = response);
}

// ----------------------------------------------------------------------------------------------------------------
// Assembly

// Decimal places of a value in positional notation (1e-05 has 5); texts and other values by their one point.
py::int_ precision(py::handle mod, py::object, py::object value) {
    // A numpy float32 is not a Python float, so numpy's own base class is tested as well.
    bool floating = PyFloat_Check(value.ptr()) || nat::is_instance(value, mod.attr("np").attr("floating"));
    if (floating) {
        double number = nat::as_double(value);
        // NaN and infinity have no numeric exponent in Decimal but a letter, which the cast below
        // could not read.
        if (!std::isfinite(number)) return py::int_(0);
        // The repr of a float is its shortest exact text, so Decimal sees the digits a reader
        // would. 2.5 has the exponent -1 and gives 1, 1e-05 has -5 and gives 5, and 1e+16 has 16
        // and gives 0.
        py::object digits = mod.attr("Decimal")(builtin("repr")(py::float_(number)));
        py::ssize_t exponent = digits.attr("as_tuple")().attr("exponent").cast<py::ssize_t>();
        return py::int_(exponent < 0 ? -exponent : 0);
    }
    // Exactly two pieces are needed: "3.25" gives 2, the integer 12 gives 0, and "1.2.3" gives 0
    // as well.
    py::list pieces = py::str(value).attr("split")(".");
    return py::int_(py::len(pieces) == 2 ? py::len(pieces[1]) : 0);
}

// Pairs values, importances and feature names by position, so the first two have to be full rows
// in the configured order, with an importance for every value. No values give an empty list,
// whatever the importances are.
py::list pp_pn_features(py::handle mod, py::object self, py::object values, py::object importances, py::object places) {
    py::object cfg = config(self);
    py::object features = cfg.attr("features"), numeric = cfg.attr("numeric_features");
    py::list out;
    py::ssize_t n = py::len(values);
    for (py::ssize_t i = 0; i < n; ++i) {
        // The name without surrounding blanks is the one reported, and also the one looked up
        // among the numeric features and in places.
        py::object name = features[py::int_(i)].attr("strip")();
        py::object value = values[py::int_(i)];
        // Only numeric features are rounded; a category goes out unchanged and needs no entry in
        // places.
        if (nat::contains(numeric, name)) value = reported_value(mod, cfg, name, value, places[name]);
        // Gives a plain Python float even when the search delivered numpy scalars.
        py::object importance = builtin("float")(importances[py::int_(i)]);
        out.append(mod.attr("ExplanationFeature")(py::arg("feature_name") = name, py::arg("feature_value") = value,
                                                  py::arg("importance") = importance));
    }
    // Sorts by the signed importance, not by its size: 0.1, -0.5 and 0.3 come out as 0.3, 0.1,
    // -0.5. The sort is stable even in reverse, so equal importances keep the feature order.
    out.attr("sort")(py::arg("key") = mod.attr("attrgetter")("importance"), py::arg("reverse") = true);
    return out;
}

// Builds the explanation object from the response without changing it. The negative is the found
// point if there is one, otherwise the closest point of another class, otherwise an empty list.
py::object pertinentfoil_exp(py::handle mod, py::object self, py::object response, py::object data_row) {
    py::object cfg = config(self);
    py::dict places;
    py::object get_precision = nat::private_attr(self, kClass, "get_precision");
    // Takes the number of decimals from the row's own value, so a feature given as 12.5 is
    // reported with one place and one given as 3 with none.
    for (py::handle name : cfg.attr("numeric_features")) places[name] = get_precision(data_row[name]);
    py::object features_of = nat::private_attr(self, kClass, "get_pp_pn");
    auto key = [&](const char *k) { return get(response, py::str(k)); };
    // Where the row's own decimals would move a point back across the model's boundary, the row loop has chosen
    // more places for it (settle_reported_points).
    py::object pp_places = key(kPpPlaces), pn_places = key(kPnPlaces);
    // Without a choice by the row loop, the row's own decimals apply; positive and negative are
    // decided separately.
    if (pp_places.is_none()) pp_places = places;
    if (pn_places.is_none()) pn_places = places;
    py::object positive = features_of(key("pp"), key("pp-feature-importance"), pp_places);
    // These defaults stay when neither kind of negative exists. The flag then remains None, which
    // sets that case apart from a real negative (False) and a closest point (True).
    py::object negative = py::list(), prediction = py::none(), probability = py::none(), closest = py::none();
    if (nat::truth(key("pn"))) {
        negative = features_of(key("pn"), key("pn-feature-importance"), pn_places);
        closest = py::bool_(false);
        prediction = key("pn-class");
        // The closest point stands in only when both negative searches came back empty, and it
        // brings its own class and probability along.
        probability = key("pn-probability");
    } else if (nat::truth(key("closest-point-to-pp-with-different-class"))) {
        negative =
            features_of(key("closest-point-to-pp-with-different-class"), key("feature-imp-closest-point"), pn_places);
        closest = py::bool_(true);
        prediction = key("different-class");
        probability = key("different-class-probability");
    }
    return mod.attr("ContrastiveExplanation")(
        py::arg("pertinent_positive") = mod.attr("PertinentPositive")(positive),
        py::arg("pertinent_negative") = mod.attr("PertinentNegative")(
            py::arg("features") = negative, py::arg("prediction") = prediction, py::arg("probability") = probability,
            py::arg("is_pn_closest_point_to_pp") = closest));
}

constexpr const char *kClassDoc = R"(Class to compute contrastive explanation for structured data.

Explains each decision of a classifier on tabular rows by contrast: the pertinent positive is the least of the row,
measured from the training base values, that still gets the row's class; the pertinent negative is a changed row
that the model puts in another class (found by a one-feature-at-a-time search and by the contrastive search).

ContrastiveTabularExplainer(explain_config) keeps the ExplainConfig and reads nothing yet. It needs
input_data_type InputDataType.STRUCTURED, a problem type other than regression, metric_types holding
ExplainabilityMetricType.CONTRASTIVE, training_stats with "base_values", "stds", "mins", "maxs" and
"categorical_counts" (TrainingStatsReader(document, features_schema).training_stats), features,
numeric_features, categorical_features, features_schema, and optionally prediction_column, probability_column
and meta_fields. Settings, optional, under parameters["contrastive"]:
  "enable_single_feature_pn"   True (default): try the one-feature search; False: the contrastive search alone.
  "single_feature_pn_default"  True (default): the one-feature search first; False: the contrastive search first.
A key it does not know gets a UserWarning.

explain(data, scoring_fn=score) takes a pandas DataFrame of the rows (the features; a "controllable_features"
column may list per row the features that may change) and score(frame[, meta]) -> (predictions or None,
probabilities), and returns a list, one dictionary per row:
  {"pertinent_positive": {"features": [{"feature_name", "feature_value", "importance"}, ...]},
   "pertinent_negative": {"features": [...], "prediction": <class the model gives the reported row>,
                          "probability": <its probability>, "is_pn_closest_point_to_pp": bool}}
Numeric values are rounded to the row's own decimal places, with more places where that rounding would move the
point back across the model's boundary; each reported point is scored as reported. A row that fails gives
{"error": {"code": "QVXES1001E", "message": ..., ...}}; the others are explained.

Raises ValueError for missing or invalid training statistics and TypeError for a wrong type of data, scoring_fn,
settings or statistics.)";

constexpr const char *kExplainDataDoc = R"(Explains every row of the frame: one entry per row, in row order.

data: a pandas DataFrame holding the configured features (and the prediction, probability and meta columns when
configured). scoring_fn: called with a frame of whole rows (and the one-row meta frame when meta fields are
configured); returns (predictions or None, probabilities). Returns a list of plain dictionaries: the row's
pertinent positive and pertinent negative, or its error entry. Called by explain(data=..., scoring_fn=...) after
initialize().)";

}  // namespace

ORVANTA_MODULE(gridfoil, m) {
    const char *records = "orvanta.metrics.explainability.entity.explain_response";
    // Makes these names attributes of the module, where the functions above look them up with
    // mod.attr when they are called. A name missing here shows up only at that moment, as an
    // AttributeError. This has to come before the logger and the class builders, which read
    // MetricLogger, BaseExplainer and BaseModel at once.
    nat::imports(
        m,
        {{"copy", "deepcopy", "deepcopy"},
         {"decimal", "Decimal", "Decimal"},
         {"decimal", "InvalidOperation", "InvalidOperation"},
         {"decimal", "ROUND_FLOOR", "ROUND_FLOOR"},
         {"decimal", "ROUND_CEILING", "ROUND_CEILING"},
         {"collections", "Counter", "Counter"},
         {"operator", "attrgetter", "attrgetter"},
         {"numpy", nullptr, "np"},
         {"pandas", nullptr, "pd"},
         {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
         {"orvanta.metrics.explainability.explainers.contrastive.base_model", "BaseModel", "BaseModel"},
         {"orvanta.metrics.explainability.explainers.contrastive.pertinentfoil", "Pertinentfoil", "Pertinentfoil"},
         {"orvanta.metrics.explainability.explainers.contrastive.onefieldflip", "SingleFeatureCf", "SingleFeatureCf"},
         {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
         {"orvanta.common.utils.constants", "ProblemType", "ProblemType"},
         {"orvanta.common.utils.constants", "InputDataType", "InputDataType"},
         {"orvanta.common.utils.constants", "ExplainabilityMetricType", "ExplainabilityMetricType"},
         {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
         {records, "ContrastiveExplanation", "ContrastiveExplanation"},
         {records, "ContrastiveExplanationSchema", "ContrastiveExplanationSchema"},
         {records, "Error", "Error"},
         {records, "ExplanationFeature", "ExplanationFeature"},
         {records, "ErrorTarget", "ErrorTarget"},
         {records, "PertinentPositive", "PertinentPositive"},
         {records, "PertinentNegative", "PertinentNegative"},
         {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::ClassBuilder explainer("ContrastiveTabularExplainer", m, kClassDoc);
    explainer.base(m.attr("BaseExplainer"))
        .method("__init__", nat::module_function(&construct), nullptr, py::arg("self"), py::arg("explain_config"));
    // Registered with switch_rule, under the same name that initialize assigns and compute_pn
    // reads.
    parts::add_setting(
        explainer, "single_feature_pn_default",
        "Whether the single-feature pertinent negative is tried before the contrastive search (None: true).",
        &switch_rule);
    parts::add_setting(explainer, "enable_single_feature_pn",
                       "Whether the single-feature pertinent negative is tried at all (None: true).", &switch_rule);
    // Method and argument names are fixed by the calls above: private_attr looks the steps up by
    // name, and several calls pass pertinentfoil, pertinentfoil_resp or data_row as keywords. A
    // renamed argument still compiles and fails only at run time.
    explainer
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for contrastive explanations of structured classification rows.",
                py::arg("self"))
        .method("initialize", &initialize, "Reads the contrastive settings and validates the training statistics.",
                py::arg("self"))
        .private_method("__validate_and_get_stats", nat::module_function(&validate_and_get_stats), nullptr,
                        py::arg("self"))
        .method("explain_data", nat::module_function(&explain_data), kExplainDataDoc, py::arg("self"), py::arg("data"),
                py::arg("scoring_fn"))
        .method("explain_row", nat::module_function(&explain_row),
                "The dumped explanation of one row record, or its error entry.", py::arg("self"), py::arg("data_row"))
        .private_method("__prepare_data", nat::module_function(&prepare_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__get_meta_values", nat::module_function(&parts::meta_values), nullptr, py::arg("self"),
                        py::arg("data_row"))
        .private_method("__compute_pp", &compute_pp, nullptr, py::arg("self"), py::arg("pertinentfoil"),
                        py::arg("pertinentfoil_resp"))
        .private_method("__compute_pn", &compute_pn, nullptr, py::arg("self"), py::arg("pertinentfoil"),
                        py::arg("pertinentfoil_resp"))
        .private_method("__compute_pertinentfoil_pn", &compute_pertinentfoil_pn, nullptr, py::arg("self"),
                        py::arg("pertinentfoil"), py::arg("pertinentfoil_resp"))
        .private_method("__compute_single_feature_pn", nat::module_function(&compute_single_feature_pn), nullptr,
                        py::arg("self"), py::arg("pertinentfoil"), py::arg("pertinentfoil_resp"))
        .private_method("__get_pertinentfoil_exp", nat::module_function(&pertinentfoil_exp), nullptr, py::arg("self"),
                        py::arg("pertinentfoil_resp"), py::arg("data_row"))
        .private_method("__get_precision", nat::module_function(&precision), nullptr, py::arg("self"), py::arg("value"))
        .private_method("__get_pp_pn", nat::module_function(&pp_pn_features), nullptr, py::arg("self"),
                        py::arg("pp_pn"), py::arg("features_importance"), py::arg("features_precision"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data",
                  {{"data", "pandas.DataFrame"}, {"scoring_fn", "typing.Callable | None"}, {"return", "list"}})
        .build();

    // explain_row and the one-feature search find this class through the module when they run, so
    // it can be registered after the explainer that uses it.
    nat::ClassBuilder("Transaction", m, "A row's view of the training statistics, cut to its controllable features.")
        .method("__init__", nat::module_function(&transaction_init), nullptr, py::arg("self"), py::arg("config"),
                py::arg("pertinentfoil_stats"), py::arg("data_row"))
        .build();

    // Created anew for each row, and once more for a one-feature search, so its state never
    // outlives the search it belongs to.
    nat::ClassBuilder("PertinentfoilModel", m, "The model adapter of one row over the caller's scoring callback.")
        .base(m.attr("BaseModel"))
        .method(
            "__init__",
            [](py::object self, py::object transaction, py::object scoring_fn, py::object meta_values) {
                self.attr("transaction") = transaction;
                // Starts empty, and label_of reads it after a search. A map shared between
                // adapters would let one row's labels answer for another.
                self.attr("label_map") = py::dict();
                self.attr("meta_values") = meta_values;
                self.attr("scoring_fn") = scoring_fn;
            },
            nullptr, py::arg("self"), py::arg("transaction"), py::arg("scoring_fn"),
            py::arg("meta_values") = py::none())
        .method("predict", nat::module_function(&adapter_predict),
                "(class probabilities, predictions) of candidate rows over the controllable features, scored in one "
                "callback call as full rows.",
                py::arg("self"), py::arg("data"))
        .private_method("__update_label_map", &update_label_map, nullptr, py::arg("self"), py::arg("predictions"),
                        py::arg("probabilities"))
        .build();
}
