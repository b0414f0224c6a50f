// LimeTabularExplainer: LIME explanations of tabular rows through the caller's scoring callback, driven by training
// statistics instead of training rows; LimeTabularResponse turns lime's explanation of one row into predictions.
// The row guard, settings, scoring adapter, response parts and global summary are the LIME explainers' shared ones;
// the checks of the training statistics and the training rows handed to lime are in native/interop/limestats, the
// preparation of a batch in native/interop/limeprepare.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/limeparts.hpp"
#include "interop/limestats.hpp"
#include "interop/ndarrays.hpp"
#include "interop/values.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <tuple>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace lime = orvanta_native::lime;
namespace tab = orvanta_native::lime::tabular;
using nat::format;
using nat::operator""_id;

namespace {

// Turns scored table rows into weighted feature lists. initialize converts the training statistics
// into the arrays and maps lime reads, and explain_data collects one result per row before
// summarising them. For a row, a fresh lime explainer calls back into the scoring adapter with
// perturbed samples, and LimeTabularResponse turns lime's answer into predictions. When negative
// weights dominate, classification fits again with another regressor, while regression probes the
// model and sets the signs anew. The explainer object carries the current row's meta values,
// prediction and probability, so initialize must run first and one object must not explain two
// rows at once.
constexpr const char *kClass = "LimeTabularExplainer";

using nat::builtin;
using nat::config;
using nat::is_set;

// ------------------------------------------------------------------------------------------------------------
// Settings

py::object at_least_one(const char *what, py::object count, py::handle value) {
    // Below one lime explains nothing and every row would fail.
    if (count < py::int_(1))
        nat::raise(PyExc_ValueError, format("The {} must be at least 1, but it resolves to {} (configured value: {}).",
                                            what, count, lime::listed(value)));
    // The count comes back unchanged. The message above shows the resolved count beside the
    // configured value because they can differ: with an empty feature list, an unset
    // features_count resolves to min(0, 10) = 0 and is refused here.
    return count;
}

// An empty value, such as None or an empty list, picks the default. Anything else goes through
// member_list, which gets the enumeration so that its message can quote the valid members.
py::object aggregation_methods_rule(py::handle mod, py::object, py::object value) {
    py::object enumeration = mod.attr("GlobalAggregationMethod");
    // A new list is built on each call, so a caller that changes the one it received does not
    // change the default for others.
    if (!nat::truth(value)) return py::list(py::make_tuple(enumeration.attr("MEAN_ABS")));
    return lime::member_list(enumeration, value, "The aggregation methods {0} are invalid. Valid methods are {1}");
}

// Same shape as aggregation_methods_rule, but the default holds two members: leaving the setting
// out asks for the global summary as well as the local explanations.
py::object explanation_types_rule(py::handle mod, py::object, py::object value) {
    py::object enumeration = mod.attr("ExplanationType");
    if (!nat::truth(value)) return py::list(py::make_tuple(enumeration.attr("LOCAL"), enumeration.attr("GLOBAL")));
    return lime::member_list(enumeration, value,
                             "The explanation types {0} are invalid. Valid explanation types are {1}");
}

// Each rule below gets the raw value from the parameters and returns the one to use, so defaults
// and range checks live here and initialize can pass on whatever it was given, None included.
void add_settings(nat::ClassBuilder &builder, py::handle mod) {
    lime::add_setting(
        builder, "features_count",
        "Features per local explanation: at most the number of features (empty: that number, at most 10).",
        [](py::object self, py::object value) -> py::object {
            // The upper bound is the number of configured features, so the configuration has to be
            // in place on the object before this rule runs.
            py::int_ n(py::len(config(self).attr("features")));
            // With 30 features an empty value gives min(30, 10) = 10; with 4 features a configured
            // 7 gives min(4, 7) = 4. A configured 0 counts as empty and so also takes the default
            // branch.
            py::object count = nat::truth(value) ? builtin("min")(n, lime::count_of(value, 0, true, "features_count"))
                                                 : builtin("min")(n, 10);
            // Checked after the cap, because the cap itself can bring the count down to 0 when no
            // features are configured.
            return at_least_one("features count", count, value);
        });
    lime::add_setting(builder, "perturbations_count", "Perturbed samples per row, lime's num_samples (empty: 5000).",
                      [](py::object, py::object value) -> py::object {
                          // 5000 is the fallback for an empty value. The lower bound is tested on
                          // the resolved count, while the raw value is passed along for the
                          // message.
                          return at_least_one("perturbations count",
                                              lime::count_of(value, 5000, true, "perturbations_count"), value);
                      });
    lime::add_setting(builder, "sample_around_instance",
                      "Whether continuous features are sampled around the explained row (None: false).",
                      [](py::object, py::object value) -> py::object {
                          // None and other empty values all end as false here; the result is a
                          // real bool whatever type was configured.
                          return py::bool_(value.is_none() ? false : nat::truth(value));
                      });
    lime::add_setting(builder, "discretize_continuous",
                      "Whether lime discretises the non-categorical features (None: true).",
                      [](py::object, py::object value) -> py::object {
                          // None has to be told apart from false before the truth test: a missing
                          // setting turns discretisation on, while an explicit false or 0 keeps it
                          // off.
                          return py::bool_(value.is_none() ? true : nat::truth(value));
                      });
    lime::add_feature_selection(builder, mod, "lasso_path");
    lime::add_setting(builder, "aggregation_methods",
                      "Global aggregations to compute: a list of GlobalAggregationMethod members (empty: MEAN_ABS).",
                      nat::with_module(mod, &aggregation_methods_rule));
    lime::add_setting(builder, "explanation_types",
                      "Explanation types to produce: a list of ExplanationType members (empty: LOCAL and GLOBAL).",
                      nat::with_module(mod, &explanation_types_rule));
}

// ------------------------------------------------------------------------------------------------------------
// Initialisation

void initialize(py::handle mod, py::object self) {
    // build_response hands the objects held in these two attributes to each response. They start
    // out empty here, so a second initialize does not carry over predictions or labels from an
    // earlier run.
    self.attr("possible_predictions"_id) = py::list();
    self.attr("label_map"_id) = py::dict();
    py::object cfg = config(self);
    py::object parameters = lime::lime_parameters(cfg);
    // "class_labels" is read by no setting (the training statistics hold the classes), but passing it is allowed.
    lime::warn_unknown_settings(parameters,
                                {"features_count", "perturbations_count", "sample_around_instance",
                                 "discretize_continuous", "kernel_width", "feature_selection", "scored_perturbations",
                                 "force_perturb", "explanation_types", "aggregation_methods", "class_labels"},
                                kClass);
    // A key that is absent comes back as None instead of raising, and None is what the rules in
    // add_settings turn into their defaults.
    py::object get = parameters.attr("get"_id);
    for (py::handle key :
         {"features_count"_id, "perturbations_count"_id, "sample_around_instance"_id, "discretize_continuous"_id,
          "kernel_width"_id, "feature_selection"_id, "scored_perturbations"_id})
        self.attr(key) = get(key);
    // No rule is registered for this setting in add_settings, so it is reduced to a bool at this
    // point; a missing key becomes false.
    self.attr("force_perturb"_id) = py::bool_(nat::truth(get("force_perturb"_id)));
    self.attr("explanation_types"_id) = get("explanation_types"_id);
    self.attr("aggregation_methods"_id) = get("aggregation_methods"_id);
    // Has to precede the reads below, which take entries out of the statistics by key and would
    // otherwise fail on the first absent one with a bare lookup error.
    nat::private_attr(self, kClass, "validate_stats")();
    py::object stats = cfg.attr("training_stats"_id);
    py::dict lime_stats;
    // Left is the key lime reads, right the key in the configured statistics. The two sets share
    // names with different contents: lime's "stds" is filled from "d_stds", while the plain "stds"
    // entry is kept apart further down. Swapping them would give lime the wrong statistics without
    // any error at this place.
    const char *pairs[][2] = {{"means", "d_means"},
                              {"stds", "d_stds"},
                              {"mins", "d_mins"},
                              {"maxs", "d_maxs"},
                              {"bins", "d_bins"},
                              {"feature_values", "feature_values"},
                              {"feature_frequencies", "feature_frequencies"},
                              {"class_labels", "class_labels"}};
    for (auto &pair : pairs) lime_stats[pair[0]] = stats[pair[1]];
    self.attr("lime_stats"_id) = lime_stats;
    // These are the plain per-feature deviations, not the "d_stds" given to lime.
    // positive_features takes a tenth of one as its step when it raises a numeric feature.
    self.attr("stds"_id) = stats["stds"];
    self.attr("maxs"_id) = stats["maxs"];
    py::object features = cfg.attr("features"_id);
    // The order of `features` fixes the position of a feature everywhere else: in the row vector,
    // in the categorical indexes and in the per-feature statistics. Reordering one without the
    // others would explain the wrong columns.
    self.attr("feature_names"_id) = mod.attr("np"_id).attr("array"_id)(features);
    // lime wants categorical columns as positions, not names. With features [age, city, income]
    // and categorical [city] this gives [1]. A categorical name that is not among the features
    // makes index raise.
    py::list indexes;
    for (py::handle name : cfg.attr("categorical_features"_id)) indexes.append(features.attr("index"_id)(name));
    self.attr("cat_col_indexes"_id) = indexes;
    // Copies: preparing a batch adds unseen categories, which must not leak into the caller's configuration.
    py::object deepcopy = mod.attr("deepcopy"_id);
    // Looked up by feature position, not by name: lime receives it as categorical_names, and
    // positive_features reads entry i to find the other categories of feature i.
    self.attr("cat_cols_encoding_map"_id) = nat::deep_copy(deepcopy, stats["categorical_columns_encoding_mapping"]);
    self.attr("categorical_counts"_id) = nat::deep_copy(deepcopy, stats["categorical_counts"]);
    self.attr("class_labels"_id) = stats["class_labels"];
    // Built once and handed to each lime explainer made later. It comes after the assignments
    // above because it receives the object itself along with the statistics.
    self.attr("_training_rows"_id) = tab::training_rows(mod, self, stats);
    // Goes with check_lime_stats in lime_explainer. It comes last, when the statistics which that
    // check concerns have been replaced.
    tab::forget_lime_stats_check(self);
}

// ------------------------------------------------------------------------------------------------------------
// Row explanation

// A row's value in a configured column (None when the column is not configured); row_get allows a missing key.
py::object row_cell(py::object row, py::object col) {
    // A configured column that is missing from the row raises here. That is the stricter of the
    // two readers, and explain_row uses it for the prediction and the probability, so such a row
    // fails before lime is started.
    return is_set(col) ? py::object(row[col]) : py::object(py::none());
}
// Used where a missing column must not stop the work: the value is then None, just as for a column
// that is not configured.
py::object row_get(py::object row, py::object col) {
    return is_set(col) ? row.attr("get"_id)(col) : py::object(py::none());
}

// Takes the cells in the order of the configured features, whatever the order of the row's
// columns. The cells should already be numeric: a single text cell among numbers would make numpy
// turn the whole vector into text.
py::object row_vector(py::handle mod, py::object self, py::object row) {
    py::list cells;
    for (py::handle name : config(self).attr("features"_id)) cells.append(row[name]);
    return mod.attr("np"_id).attr("array"_id)(cells);
}

// Makes a new explainer per call with the fixed seed 10. A shared one would advance its random
// state from row to row, so a row's explanation would depend on the rows before it. With a fresh
// one, the same row, settings and scores give the same samples. A kernel_width of None leaves the
// width to lime, 0.75 times the square root of the column count, so 3 for 16 columns.
py::object lime_explainer(py::handle mod, py::object self, py::object mode) {
    // Done before the constructor call, so that statistics lime cannot use are caught ahead of
    // lime's own code.
    tab::check_lime_stats(self);
    return mod.attr("lime_tabular"_id)
        .attr("LimeTabularExplainer"_id)(
            py::arg("training_data") = self.attr("_training_rows"_id),
            py::arg("feature_names") = self.attr("feature_names"_id),
            py::arg("categorical_features") = self.attr("cat_col_indexes"_id),
            py::arg("categorical_names") = self.attr("cat_cols_encoding_map"_id), py::arg("mode") = mode,
            py::arg("random_state") = 10, py::arg("training_data_stats") = self.attr("lime_stats"_id),
            py::arg("discretize_continuous") = self.attr("discretize_continuous"_id),
            py::arg("sample_around_instance") = self.attr("sample_around_instance"_id),
            py::arg("kernel_width") = self.attr("kernel_width"_id),
            py::arg("feature_selection") = lime::member_value(self.attr("feature_selection"_id)));
}

// Gathers the constructor's arguments by keyword. Probability and labels are added for
// classification alone; for regression they are left out and the constructor's None defaults
// apply, which is why regression_explanation can pass None as labels.
py::object build_response(py::handle mod, py::object self, py::object lime_explanation, py::object row,
                          py::object labels, bool classification) {
    py::object cfg = config(self);
    py::dict kwargs;
    kwargs["lime_explanation"] = lime_explanation;
    kwargs["problem_type"] = cfg.attr("problem_type"_id);
    kwargs["features"] = cfg.attr("features"_id);
    kwargs["categorical_features"] = cfg.attr("categorical_features"_id);
    kwargs["numeric_features"] = cfg.attr("numeric_features"_id);
    // Read leniently, so a row without the prediction column yields None here instead of an error.
    kwargs["prediction"] = row_get(row, cfg.attr("prediction_column"_id));
    if (classification) kwargs["probability"] = row_get(row, cfg.attr("probability_column"_id));
    kwargs["possible_predictions"] = self.attr("possible_predictions"_id);
    kwargs["label_map"] = self.attr("label_map"_id);
    if (classification) kwargs["labels"] = labels;
    kwargs["discretize_continuous"] = self.attr("discretize_continuous"_id);
    return mod.attr("LimeTabularResponse"_id)(**kwargs);
}

// Explains the classes picked by get_labels, and fits a second time if the first result leans on
// negative weights. The vector, labels and scoring adapter are fetched once and shared by both
// fits, so the two answer the same question.
py::object classification_explanation(py::handle mod, py::object self, py::object row) {
    py::object get_explainer = nat::private_attr(self, kClass, "get_lime_explainer");
    py::object explainer = get_explainer("classification");
    py::object vector = row_vector(mod, self, row);
    py::object labels = nat::private_attr(self, kClass, "get_labels")(row);
    py::object predict_fn = nat::private_attr(self, kClass, "scoring_fn");
    // Passing labels restricts lime to fitting those classes. The same list goes to
    // build_response, because the response may look up explanations just for classes that were
    // fitted.
    py::object explanation = explainer.attr("explain_instance"_id)(
        py::arg("data_row") = vector, py::arg("predict_fn") = predict_fn,
        py::arg("num_features") = self.attr("features_count"_id),
        py::arg("num_samples") = self.attr("perturbations_count"_id), py::arg("labels") = labels);
    py::object response = build_response(mod, self, explanation, row, labels, true);
    if (nat::truth(response.attr("negative_weights_dominate"_id)())) {
        // A second explainer is needed for a like-for-like comparison: it starts again from the
        // same seed and draws the same perturbed samples, where the used one would continue its
        // random sequence and draw others.
        py::object refit = get_explainer("classification");
        // The first explanation stands when the refit fails.
        nat::except_exception(
            [&] {
                // Differs from the first call in model_regressor alone, which replaces lime's
                // default linear model for the local fit.
                py::object second = refit.attr("explain_instance"_id)(
                    py::arg("data_row") = vector, py::arg("predict_fn") = predict_fn, py::arg("labels") = labels,
                    py::arg("model_regressor") = mod.attr("PositiveCoefficientsRegressor"_id)(),
                    py::arg("num_features") = self.attr("features_count"_id),
                    py::arg("num_samples") = self.attr("perturbations_count"_id));
                // Assigned as the last step, so an error in the fit or in building the response
                // leaves the first response in place. The new one is taken without testing again
                // whether negative weights dominate.
                response = build_response(mod, self, second, row, labels, true);
            },
            [](py::error_already_set &) {});
    }
    return response;
}

// Collects names from the first prediction that has features and then stops, so a feature shared
// by several predictions is not listed twice on that account. For predictions holding none and
// [age, city] the result is [age, city]; when no prediction has features it is empty.
py::object explanation_features(py::object, py::object predictions) {
    py::list names;
    for (py::handle prediction : predictions) {
        py::object features = prediction.attr("explanation_features"_id);
        if (!is_set(features)) continue;
        for (py::handle feature : features) names.append(feature.attr("feature_name"_id));
        break;
    }
    return names;
}

// Finds the features that push the prediction up by asking the model. For each explained feature
// it copies the row, changes that one feature, scores the copies as one frame and compares each
// score with the recorded prediction. regression_explanation uses the names to set the signs of
// the weights.
py::object positive_features(py::handle mod, py::object self, py::object response, py::object row) {
    py::object cfg = config(self);
    py::list explained = nat::private_attr(self, kClass, "get_explanation_features")(response.attr("predictions"_id));
    // The row is wrapped in a list because convert_data works on a batch; the first converted row
    // is then the one wanted. Working on converted values puts the probes in the form the model is
    // scored with, and the category lookup below needs the same form.
    py::object converted =
        nat::private_attr(self, kClass, "convert_data")(py::arg("data") = py::list(py::make_tuple(row)));
    py::list decoded = converted.attr("values"_id).attr("tolist"_id)()[py::int_(0)];
    py::object features = cfg.attr("features"_id);
    py::object categorical = cfg.attr("categorical_features"_id);
    py::list probes;
    for (py::handle name : explained) {
        // Each probe starts from its own copy. Without it the changes would pile up in one list
        // and a score could no longer be put down to a single feature.
        py::list probe(decoded.attr("copy"_id)());
        py::object i = features.attr("index"_id)(name);
        if (nat::contains(categorical, name)) {
            // The category list is copied before the row's own category is removed, since removing
            // it from the stored map would shift the codes of later rows. With categories [a, b,
            // c] and a row holding b, the list becomes [a, c] and the probe gets a.
            py::list categories(py::list(self.attr("cat_cols_encoding_map"_id)[i]).attr("copy"_id)());
            categories.attr("remove"_id)(probe[i]);
            probe[i] = categories[py::int_(0)];
        } else {
            // Raises the value by a tenth of the feature's standard deviation, so the step fits
            // the feature's scale: 50 with a deviation of 12 becomes 51.2.
            probe[i] = py::object(probe[i]) + py::object(self.attr("stds"_id)[i]) * py::float_(0.1);
        }
        probes.append(probe);
    }
    py::object frame = mod.attr("pd"_id).attr("DataFrame"_id)(probes, py::arg("columns") = features);
    // One call scores all probes, and the first half of the returned pair holds the predictions.
    // They are matched to features by position, so the probes must stay in the order of
    // `explained`.
    py::object predictions = lime::call_scoring(self, frame).first;
    py::object recorded = response.attr("prediction"_id);
    py::list positives;
    py::ssize_t k = 0;
    for (py::handle name : explained) {
        // With a recorded 100, a categorical probe scoring 94 gives -6 and counts as pushing up; a
        // numeric probe scoring 103 gives +3 and counts too. A change of exactly 0 counts for
        // neither kind, so that feature later gets a negative weight.
        py::object change = py::object(predictions[py::int_(k++)]) - recorded;
        // lime weighs a categorical feature by being in the row's category, so leaving the category lowers the
        // prediction exactly when that feature pushes it up; a numeric feature pushes up when raising it does.
        bool up = nat::contains(categorical, name) ? change < py::int_(0) : change > py::int_(0);
        if (up) positives.append(name);
    }
    return positives;
}

// There is one target value, so no labels are passed and nothing is refitted. If negative weights
// dominate, the sizes found by lime are kept and just their signs are decided again by probing.
py::object regression_explanation(py::handle mod, py::object self, py::object row) {
    py::object explainer = nat::private_attr(self, kClass, "get_lime_explainer")("regression");
    py::object explanation =
        explainer.attr("explain_instance"_id)(py::arg("data_row") = row_vector(mod, self, row),
                                              py::arg("predict_fn") = nat::private_attr(self, kClass, "scoring_fn"),
                                              py::arg("num_features") = self.attr("features_count"_id),
                                              py::arg("num_samples") = self.attr("perturbations_count"_id));
    py::object response = build_response(mod, self, explanation, row, py::none(), false);
    // Here scoring_fn is the caller's callback, not the private adapter of the same name passed to
    // lime above. Probing means scoring rows that no stored scores cover, so without a callback
    // lime's signs stay as they are.
    if (!self.attr("scoring_fn"_id).is_none() && nat::truth(response.attr("negative_weights_dominate"_id)())) {
        py::list positives = nat::private_attr(self, kClass, "get_positive_features")(
            py::arg("lime_response") = response, py::arg("data_row") = row);
        py::object abs = builtin("abs");
        for (py::handle prediction : response.attr("predictions"_id)) {
            py::object features = prediction.attr("explanation_features"_id);
            if (!is_set(features)) continue;
            for (py::handle feature : features) {
                // Membership decides the sign whatever lime had found: for a listed feature -0.4
                // becomes 0.4, and for an unlisted one 0.3 becomes -0.3.
                bool positive = nat::contains(positives, feature.attr("feature_name"_id));
                for (const char *field : {"weight", "raw_weight"}) {
                    // raw_weight exists on a feature object just when a raw feature was given for
                    // it, so reading it unchecked would raise an attribute error.
                    if (!py::hasattr(feature, field)) continue;
                    py::object magnitude = abs(feature.attr(field));
                    feature.attr(field) = positive ? magnitude : -magnitude;
                }
            }
        }
    }
    return response;
}

// lime samples around the row's numeric values: an infinite one fails inside lime ("cannot convert float infinity to
// integer"), and with discretisation lime also writes the value into the array of the feature's bin codes, which,
// when the codes are integers, cannot hold one beyond a 64-bit integer's range ("Python int too large to convert to C
// long").
void check_row_values(py::handle mod, py::object self, py::object row) {
    // Runs before scoring starts, so that a value lime cannot handle is reported with the
    // feature's name and not as an obscure error from deep inside lime.
    py::object cfg = config(self);
    py::object categorical = cfg.attr("categorical_features"_id);
    bool discretize = nat::truth(self.attr("discretize_continuous"_id));
    py::object bin_codes = self.attr("lime_stats"_id)["feature_values"];
    py::ssize_t position = 0;
    for (py::handle name : cfg.attr("features"_id)) {
        // Advanced before the skips below, because bin_codes is indexed by position among all
        // features; counting the numeric ones alone would look up the wrong feature as soon as a
        // categorical one comes first.
        py::ssize_t i = position++;
        if (nat::contains(categorical, name)) continue;
        py::object value = row.attr("get"_id)(name);
        if (nat::is_non_finite_value(value))
            nat::raise(PyExc_ValueError,
                       format("{}: the numeric feature {!r} holds {}; LIME explains finite values only.",
                              lime::row_name(self), name, value));
        // The limit 0x1p63 is 2 to the power 63, about 9.22e18: 9e18 passes, 1e19 goes on to the
        // code type check. The type test stands first because PyFloat_AsDouble would try to
        // convert other objects and could leave a Python error set.
        if (!discretize || !PyFloat_Check(value.ptr()) || std::fabs(PyFloat_AsDouble(value.ptr())) < 0x1p63 ||
            !tab::has_entry(bin_codes, i))
            continue;
        // Kinds "i" and "u" are numpy's signed and unsigned integers. An array of floating-point
        // codes can take a value this large, so such a feature is let through.
        py::object codes = mod.attr("np"_id).attr("asarray"_id)(py::object(bin_codes[py::int_(i)]));
        if (nat::contains(py::str("iu"), codes.attr("dtype"_id).attr("kind"_id)))
            nat::raise(PyExc_ValueError,
                       format("{}: the numeric feature {!r} holds {}, beyond what lime's discretisation can hold (at "
                              "most 2**63 in absolute value); scale the feature, or set \"discretize_continuous\" "
                              "to false.",
                              lime::row_name(self), name, value));
    }
}

// Explains one row inside guarded_row, so that a failure becomes that row's result instead of
// ending the whole run. Both outcomes pass through the same schema on the way out.
py::object explain_row(py::handle mod, py::object self, py::object row) {
    // Stays ahead of the guarded part: the messages in check_row_values name the row through
    // row_name, which is given nothing but this object.
    lime::next_row(self);
    py::object explanation = lime::guarded_row(mod, mod.attr("LimeExplanation"_id), "__explain_row", [&] {
        py::object cfg = config(self);
        check_row_values(mod, self, row);
        // lime calls its predict function with the sample array and nothing more, so whatever else
        // the scoring side needs about the row has to be stored on the object. These three are
        // overwritten for each row and must be set before the explanation starts.
        self.attr("meta_values"_id) = nat::private_attr(self, kClass, "get_meta_values")(py::arg("data_row") = row);
        self.attr("row_pred"_id) = row_cell(row, cfg.attr("prediction_column"_id));
        self.attr("row_prob"_id) = row_cell(row, cfg.attr("probability_column"_id));
        // An identity test is enough, since enumeration members exist once. A problem type other
        // than REGRESSION takes the classification path.
        bool regression = cfg.attr("problem_type"_id).is(mod.attr("ProblemType"_id).attr("REGRESSION"_id));
        py::object response = nat::private_attr(
            self, kClass,
            regression ? "get_regression_explanation" : "get_classification_explanation")(py::arg("data_row") = row);
        return mod.attr("LimeExplanation"_id)(py::arg("predictions") = response.attr("predictions"_id));
    });
    // Turns the record into plain data, and that dumped form is what explain_data gathers and
    // summarises.
    return mod.attr("LimeExplanationSchema"_id)().attr("dump"_id)(explanation);
}

py::object explain_data(py::handle, py::object self, py::object data, py::object scoring_fn) {
    py::dict response;
    // The local results must be complete before the next step, because the global explanation is
    // computed from this very list and not from the data.
    py::list local = lime::explain_rows(self, data, scoring_fn, kClass);
    response["local_explanations"] = local;
    response["global_explanation"] = nat::private_attr(self, kClass, "get_global_explanation")(local);
    return response;
}

bool is_supported(py::handle mod, py::object self) { return lime::supports(mod, self, "STRUCTURED"); }

// The classes to explain come from the recorded probabilities of the row, not from a new model
// call. The lenient reader passes None on when the column is missing or not configured.
py::object get_labels(py::object self, py::object data_row) {
    return lime::top_labels(row_get(data_row, config(self).attr("probability_column"_id)));
}

}  // namespace

ORVANTA_MODULE(gridsurrogate, m) {
    // A plain handle that owns nothing. Functions wrapped in module_function receive the module
    // and look up names such as "np" or "LimeExplanation" on it when they run.
    py::handle mod = m;
    const char *common = "orvanta.common.utils.constants",
               *constants = "orvanta.metrics.explainability.entity.constants",
               *records = "orvanta.metrics.explainability.entity.explain_response";
    // Each entry gives a module, a member and the name it gets on this module; a null member means
    // the module itself. The third name is the one the functions above ask for, so renaming it
    // here breaks those lookups at run time, not at build time.
    nat::imports(m, {{"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                     {"copy", "copy", "copy"},
                     {"copy", "deepcopy", "deepcopy"},
                     {"json", "loads", "json_loads"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                     {"orvanta.metrics.explainability.explainers.lime.fieldspecreader", "FeatureObjectParser",
                      "FeatureObjectParser"},
                     {"orvanta.metrics.explainability.explainers.lime.nonnegfitter", "PositiveCoefficientsRegressor",
                      "PositiveCoefficientsRegressor"},
                     {common, "ProblemType", "ProblemType"},
                     {common, "InputDataType", "InputDataType"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {constants, "LimeFeatureSelection", "LimeFeatureSelection"},
                     {constants, "GlobalAggregationMethod", "GlobalAggregationMethod"},
                     {constants, "ExplanationType", "ExplanationType"},
                     {records, "Prediction", "Prediction"},
                     {records, "LimeExplanation", "LimeExplanation"},
                     {records, "Error", "Error"},
                     {records, "ErrorTarget", "ErrorTarget"},
                     {records, "LimeExplanationSchema", "LimeExplanationSchema"}});
    // Slow to load, and only explaining tables needs them.
    nat::deferred_imports(
        m, {{"lime.lime_tabular", nullptr, "lime_tabular"}, {"sklearn.preprocessing", "LabelEncoder", "LabelEncoder"}});
    // Needs MetricLogger on the module, so it has to follow the imports.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
    // Key under which missing category values (NaN, None) meet, since NaN never equals itself.
    m.attr("_MISSING") = builtin("object")();

    nat::ClassBuilder explainer(
        "LimeTabularExplainer", m,
        "LIME explanations of structured (tabular) rows: one local explanation per row, and their global summary.\n\n"
        "LimeTabularExplainer(explain_config) takes an ExplainConfig with input_data_type InputDataType.STRUCTURED,\n"
        "ExplainabilityMetricType.LIME among metric_types, problem_type, features (with categorical_features,\n"
        "numeric_features and features_schema), training_stats (the training statistics that stand in for the\n"
        "training rows; TrainingStatsReader types a JSON document), prediction_column, probability_column (for\n"
        "classification) and optionally meta_fields. parameters[\"lime\"] holds the settings: features_count,\n"
        "perturbations_count, discretize_continuous, sample_around_instance, kernel_width, feature_selection,\n"
        "scored_perturbations, force_perturb, explanation_types, aggregation_methods; a key it does not know is\n"
        "ignored with a warning. Then call explain(data, scoring_fn=...).");
    // The contract (BaseExplainer's constructor stores the configuration): support test, initialisation, the run.
    explainer.base(m.attr("BaseExplainer"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for LIME on structured rows.", py::arg("self"))
        .method("initialize", nat::module_function(&initialize), "Reads the LIME settings and the training statistics.",
                py::arg("self"));
    lime::add_explain(
        explainer,
        "Explains every row of `data`: {\"local_explanations\": [...], \"global_explanation\": {...}}.\n\n"
        "data: a pandas DataFrame of scored rows: the configured feature columns, the recorded prediction and, for\n"
        "classification, the recorded class probabilities (a list per row, or its JSON text such as \"[0.3, 0.7]\"),\n"
        "plus the meta fields when configured.\n"
        "scoring_fn: the model, called as scoring_fn(frame) (or scoring_fn(frame, meta) with a one-row frame of the\n"
        "row's meta values) with a frame of perturbed rows in the feature columns; it returns the pair\n"
        "(predictions, probabilities), one element per row of the frame (probabilities None for regression;\n"
        "predictions may be None). It may be None when parameters[\"lime\"][\"scored_perturbations\"] holds the\n"
        "scores.\n\n"
        "Returns one local explanation per row, in order: {\"predictions\": [...]} with the explanation features\n"
        "(feature_name, weight, raw_weight, feature_value or feature_range), or {\"error\": {...}} for a row that\n"
        "failed, whose message names the row and the cause; and the global summary (mean absolute weights per\n"
        "class), an empty dictionary unless \"global_explanation\" is among the explanation types. Settings,\n"
        "training statistics or a frame that cannot be used raise TypeError or ValueError before a row is\n"
        "explained.");
    // Registered on the builder before build() finishes the class below. initialize relies on
    // these rules when it assigns the settings.
    add_settings(explainer, mod);
    // Private methods are registered with two leading underscores and fetched through private_attr
    // by the bare name together with kClass. The class name given to the builder and kClass
    // therefore have to stay equal, and a renamed method needs its lookups changed too.
    explainer.private_method("__validate_stats", &tab::validate_stats, nullptr, py::arg("self"))
        .method("explain_data", nat::module_function(&explain_data),
                "Explains every row of the frame and summarises the explanations.", py::arg("self"), py::arg("data"),
                py::arg("scoring_fn") = py::none())
        // One row.
        .private_method("__explain_row", nat::module_function(&explain_row), nullptr, py::arg("self"),
                        py::arg("data_row"))
        .private_method("__get_regression_explanation", nat::module_function(&regression_explanation), nullptr,
                        py::arg("self"), py::arg("data_row"))
        .private_method("__get_classification_explanation", nat::module_function(&classification_explanation), nullptr,
                        py::arg("self"), py::arg("data_row"))
        .private_method("__get_lime_explainer", nat::module_function(&lime_explainer), nullptr, py::arg("self"),
                        py::arg("mode"))
        // Scoring adapter.
        .private_method("__scoring_fn", nat::module_function(&tab::score), nullptr, py::arg("self"), py::arg("data"))
        .private_method("__convert_data", nat::module_function(&tab::convert_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__set_possible_predictions", nat::module_function(&tab::set_possible_predictions), nullptr,
                        py::arg("self"), py::arg("predictions"))
        .private_method("__set_label_map", nat::module_function(&lime::set_label_map), nullptr, py::arg("self"),
                        py::arg("predictions"), py::arg("probabilities"))
        .private_method("__get_positive_features", nat::module_function(&positive_features), nullptr, py::arg("self"),
                        py::arg("lime_response"), py::arg("data_row"))
        .private_method("__get_explanation_features", &explanation_features, nullptr, py::arg("self"),
                        py::arg("lime_predictions"))
        // Frame and row values.
        .private_method("__prepare_data", nat::module_function(&tab::prepare_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__get_labels", &get_labels, nullptr, py::arg("self"), py::arg("data_row"))
        .private_method("__get_meta_values", nat::module_function(&lime::meta_values), nullptr, py::arg("self"),
                        py::arg("data_row"))
        // Global summary.
        .private_method("__get_global_explanation", nat::module_function(&lime::global_summary), nullptr,
                        py::arg("self"), py::arg("explanations"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data",
                  {{"data", "pandas.DataFrame"}, {"scoring_fn", "typing.Callable | None"}, {"return", "dict"}})
        .build();

    // build_response passes its arguments by keyword, so the names declared here must match the
    // keys it fills in. The last two default to None because regression leaves them out.
    nat::ClassBuilder("LimeTabularResponse", m, "The prediction entries of one row's LIME explanation.")
        .method("__init__", nat::module_function(&tab::response_init), nullptr, py::arg("self"),
                py::arg("lime_explanation"), py::arg("problem_type"), py::arg("features"),
                py::arg("categorical_features"), py::arg("numeric_features"), py::arg("prediction"),
                py::arg("possible_predictions"), py::arg("label_map"), py::arg("discretize_continuous"),
                py::arg("probability") = py::none(), py::arg("labels") = py::none())
        .private_method("__get_prediction", nat::module_function(&tab::response_prediction), nullptr, py::arg("self"),
                        py::arg("prediction"))
        .method("negative_weights_dominate", &tab::negative_dominates,
                "Whether the negative weights outweigh the others.", py::arg("self"))
        // Weighted features and their checks.
        .private_method("__get_raw_features", nat::module_function(&tab::response_raw_features), nullptr,
                        py::arg("self"))
        .private_method("__get_weighted_features", &tab::response_weighted_features, nullptr, py::arg("self"))
        .private_method("__validate_feature_weights", &tab::response_validate, nullptr, py::arg("self"),
                        py::arg("weighted_features"))
        .private_method("__get_explanation_from_weighted_features",
                        nat::module_function(&tab::response_explanation_features), nullptr, py::arg("self"))
        // The two predictions.
        .private_method("__get_predictions", nat::module_function(&tab::response_predictions), nullptr, py::arg("self"))
        .private_method("__get_label", &tab::response_label, nullptr, py::arg("self"))
        .private_method("__get_others_label", nat::module_function(&tab::response_others), nullptr, py::arg("self"))
        .build();
}
