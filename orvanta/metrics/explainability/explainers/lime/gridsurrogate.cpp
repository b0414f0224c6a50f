// LimeTabularExplainer: LIME explanations of tabular rows through the caller's scoring callback, driven by training
// statistics instead of training rows; LimeTabularResponse turns lime's explanation of one row into predictions.
// The row guard, settings, scoring adapter, response parts and global summary are the LIME explainers' shared ones.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/limeparts.hpp"
#include "interop/pandasframes.hpp"
#include "interop/values.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace lime = orvanta_native::lime;
namespace tab = orvanta_native::lime::tabular;
using nat::format;

namespace {

constexpr const char *kExplainer = "_LimeTabularExplainer__";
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

py::module_ imp(const char *name) { return py::module_::import(name); }
using nat::builtin;
py::object config(py::handle self) { return self.attr("config"); }
bool is_set(py::handle value) { return !value.is_none() && nat::truth(value); }

py::object call_private(py::handle self, const char *prefix, const char *name) {
    return self.attr((std::string(prefix) + name).c_str());
}

// Whether a per-feature statistic, held as a mapping or a list, has an entry for feature `index`.
bool has_entry(py::handle container, py::ssize_t index) {
    if (container.is_none()) return false;
    if (PyList_Check(container.ptr()) || PyTuple_Check(container.ptr()))
        return index >= 0 && index < py::len(container);
    return nat::contains(container, py::int_(index));
}

// ------------------------------------------------------------------------------------------------------------
// Settings

py::object at_least_one(const char *what, py::object count, py::handle value) {
    // Below one lime explains nothing and every row would fail.
    if (count < py::int_(1))
        nat::raise(PyExc_ValueError, format("The {} must be at least 1, but it resolves to {} (configured value: {}).",
                                            what, count, lime::listed(value)));
    return count;
}

void add_settings(nat::ClassBuilder &builder, py::handle mod) {
    lime::add_setting(builder, "features_count", [](py::object self, py::object value) -> py::object {
        py::int_ n(py::len(config(self).attr("features")));
        py::object count =
            nat::truth(value) ? builtin("min")(n, lime::count_setting(value, 0, true)) : builtin("min")(n, 10);
        return at_least_one("features count", count, value);
    });
    lime::add_setting(builder, "perturbations_count", [](py::object, py::object value) -> py::object {
        return at_least_one("perturbations count", lime::count_setting(value, 5000, true), value);
    });
    lime::add_setting(builder, "sample_around_instance", [](py::object, py::object value) -> py::object {
        return py::bool_(value.is_none() ? false : nat::truth(value));
    });
    lime::add_setting(builder, "discretize_continuous", [](py::object, py::object value) -> py::object {
        return py::bool_(value.is_none() ? true : nat::truth(value));
    });
    lime::add_setting(builder, "feature_selection", [mod](py::object, py::object value) -> py::object {
        return lime::member_setting(mod.attr("LimeFeatureSelection"),
                                    value.is_none() ? py::object(py::str("lasso_path")) : value,
                                    "The feature selection value '{0}' is invalid. Valid values are {1}");
    });
    lime::add_setting(builder, "aggregation_methods", [mod](py::object, py::object value) -> py::object {
        py::object enumeration = mod.attr("GlobalAggregationMethod");
        if (!nat::truth(value)) return py::list(py::make_tuple(enumeration.attr("MEAN_ABS")));
        return lime::member_list(enumeration, value, "The aggregation methods {0} are invalid. Valid methods are {1}");
    });
    lime::add_setting(builder, "explanation_types", [mod](py::object, py::object value) -> py::object {
        py::object enumeration = mod.attr("ExplanationType");
        if (!nat::truth(value)) return py::list(py::make_tuple(enumeration.attr("LOCAL"), enumeration.attr("GLOBAL")));
        return lime::member_list(enumeration, value,
                                 "The explanation types {0} are invalid. Valid explanation types are {1}");
    });
}

// ------------------------------------------------------------------------------------------------------------
// Initialisation

void validate_stats(py::handle self) {
    py::object stats = config(self).attr("training_stats");
    if (stats.is_none() || !nat::truth(stats)) nat::raise(PyExc_ValueError, kNoStats);
    py::list provided(stats.attr("keys")());
    py::list missing, required;
    for (const char *key : kRequiredStats) {
        required.append(py::str(key));
        if (!nat::contains(provided, py::str(key))) missing.append(py::str(key));
    }
    if (py::len(missing))
        nat::raise(PyExc_ValueError,
                   format("The training statistics does not have mandatory attributes. Missing attributes are "
                          "{0}. Provided attributes: {1}, Required attributes: {2}",
                          lime::listed(missing), lime::listed(provided), lime::listed(required)));
    for (const char *key : kRequiredStats)
        if (stats[key].is_none())
            nat::raise(PyExc_ValueError, format("The value of attribute {} in training stats is invalid.", key));
}

// Without discretisation lime draws numeric features from a normal around the mean of its training rows with their
// spread. Two rows, mean - std and mean + std, hand it exactly those; they come from the per-bin means weighted by
// the bin frequencies and from the feature's standard deviation.
py::object training_rows(py::handle self, py::handle stats) {
    py::module_ np = imp("numpy");
    py::list features(config(self).attr("features"));
    py::ssize_t n = py::len(features);
    if (nat::truth(self.attr("discretize_continuous"))) return np.attr("zeros")(py::make_tuple(1, n));
    py::list categorical = self.attr("cat_col_indexes");
    py::object rows = np.attr("zeros")(py::make_tuple(2, n));
    py::object means = stats["d_means"], frequencies = stats["feature_frequencies"], stds = stats["stds"];
    for (py::ssize_t i = 0; i < n; ++i) {
        if (nat::contains(categorical, py::int_(i))) continue;
        auto refuse = [&]() {
            nat::raise(PyExc_ValueError,
                       format("LIME without discretisation needs the mean and the standard deviation of every "
                              "numeric feature in the training statistics; they cannot be derived for the feature "
                              "'{}'.",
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
            if (!nat::equals(weights.attr("shape"), bin_means.attr("shape"))) refuse();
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

void initialize(py::handle mod, py::object self) {
    self.attr("possible_predictions") = py::list();
    self.attr("label_map") = py::dict();
    py::object cfg = config(self);
    py::object parameters = lime::lime_parameters(cfg);
    auto get = [&](const char *key) { return parameters.attr("get")(key); };
    for (const char *key : {"features_count", "perturbations_count", "sample_around_instance", "discretize_continuous",
                            "kernel_width", "feature_selection", "scored_perturbations"})
        self.attr(key) = get(key);
    self.attr("force_perturb") = py::bool_(nat::truth(get("force_perturb")));
    self.attr("explanation_types") = get("explanation_types");
    self.attr("aggregation_methods") = get("aggregation_methods");

    call_private(self, kExplainer, "validate_stats")();
    py::object stats = cfg.attr("training_stats");
    py::dict lime_stats;
    const char *pairs[][2] = {{"means", "d_means"},
                              {"stds", "d_stds"},
                              {"mins", "d_mins"},
                              {"maxs", "d_maxs"},
                              {"bins", "d_bins"},
                              {"feature_values", "feature_values"},
                              {"feature_frequencies", "feature_frequencies"},
                              {"class_labels", "class_labels"}};
    for (auto &pair : pairs) lime_stats[pair[0]] = stats[pair[1]];
    self.attr("lime_stats") = lime_stats;
    self.attr("stds") = stats["stds"];
    self.attr("maxs") = stats["maxs"];
    py::object features = cfg.attr("features");
    self.attr("feature_names") = imp("numpy").attr("array")(features);
    py::list indexes;
    for (py::handle name : cfg.attr("categorical_features")) indexes.append(features.attr("index")(name));
    self.attr("cat_col_indexes") = indexes;
    // Copies: preparing a batch adds unseen categories, which must not leak into the caller's configuration.
    py::object deepcopy = imp("copy").attr("deepcopy");
    self.attr("cat_cols_encoding_map") = deepcopy(stats["categorical_columns_encoding_mapping"]);
    self.attr("categorical_counts") = deepcopy(stats["categorical_counts"]);
    self.attr("class_labels") = stats["class_labels"];
    self.attr("_training_rows") = training_rows(self, stats);
}

py::object prepare_data(py::handle mod, py::object self, py::object data) {
    py::object cfg = config(self);
    py::object frame = nat::column_subset(data, lime::configured_columns(cfg));

    bool regression = cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
    py::object probability_column = cfg.attr("probability_column");
    // An empty batch has no first cell to look at, and nothing to parse. A classification batch without a
    // configured probability column fails here (KeyError), as no row of it could be explained.
    if (!regression && py::len(frame) > 0) {
        py::object column = frame[probability_column];
        if (PyUnicode_Check(column.attr("iloc")[py::int_(0)].ptr())) {
            py::object loads = imp("json").attr("loads");
            py::list parsed;
            for (py::handle cell : column.attr("tolist")()) parsed.append(loads(cell));
            py::object series = imp("pandas").attr("Series")(parsed, py::arg("index") = frame.attr("index"),
                                                             py::arg("dtype") = "object");
            frame.attr("__setitem__")(probability_column, series);
        }
    }

    py::object features = cfg.attr("features");
    py::object categorical = cfg.attr("categorical_features");
    py::object counts_by_feature = self.attr("categorical_counts");
    py::object encoding_map = self.attr("cat_cols_encoding_map");
    py::object maxs = self.attr("maxs");
    py::object scoring_fn = self.attr("scoring_fn");
    py::object pd_unique = imp("pandas").attr("unique");
    py::ssize_t position = 0;
    // The missing numeric cells are filled after the loop, only in the columns that hold any.
    py::dict fills;
    for (py::handle name : features) {
        py::ssize_t i = position++;
        if (nat::contains(categorical, name)) {
            py::object column = frame[name];
            py::object counts = lime::stats_entry(counts_by_feature, "categorical_counts", i, name, PyExc_KeyError);
            py::list unseen;
            for (py::handle value : pd_unique(column))
                if (!nat::contains(counts, value)) unseen.append(nat::plain(value));
            if (py::len(unseen) == 0) continue;
            if (is_set(scoring_fn)) {
                py::object categories =
                    lime::stats_entry(encoding_map, "categorical_columns_encoding_mapping", i, name, PyExc_KeyError);
                for (py::handle value : unseen) {
                    counts[value] = py::int_(1);
                    categories.attr("append")(value);
                }
                self.attr("force_perturb") = py::bool_(true);
            } else {
                // The least frequent training category (first among equals) stands in for unseen values.
                py::object replacement = py::none();
                py::object smallest = py::none();
                for (py::handle key : py::list(counts.attr("keys")())) {
                    py::object count = counts[key];
                    if (smallest.is_none() || count < smallest) {
                        smallest = count;
                        replacement = py::reinterpret_borrow<py::object>(key);
                    }
                }
                py::object mask = column.attr("isin")(unseen);
                frame.attr("__setitem__")(name, column.attr("mask")(mask, replacement));
            }
        } else if (has_entry(maxs, i)) {
            py::object fill = maxs[py::int_(i)];
            // pandas refuses None as a column's fill value; a frame-wide fill would skip it instead.
            if (fill.is_none()) frame.attr("__setitem__")(name, py::object(frame[name]).attr("fillna")(fill));
            if (!fills.contains(name)) fills[name] = fill;
        }
    }
    frame = nat::fill_missing(frame, fills);

    py::dict encoders;
    for (auto item : py::dict(encoding_map)) {
        py::object name = features[builtin("int")(item.first)];
        py::object encoder = tab::make_encoder(py::reinterpret_borrow<py::object>(item.second));
        frame.attr("__setitem__")(name, tab::encode_column(mod, frame[name], item.second, name));
        encoders[name] = encoder;
    }
    self.attr("cat_col_encoders") = encoders;
    return frame;
}

// ------------------------------------------------------------------------------------------------------------
// Row explanation

// A row's value in a configured column (None when the column is not configured); row_get allows a missing key.
py::object row_cell(py::object row, py::object col) {
    return is_set(col) ? py::object(row[col]) : py::object(py::none());
}
py::object row_get(py::object row, py::object col) {
    return is_set(col) ? row.attr("get")(col) : py::object(py::none());
}

py::object row_vector(py::object self, py::object row) {
    py::list cells;
    for (py::handle name : config(self).attr("features")) cells.append(row[name]);
    return imp("numpy").attr("array")(cells);
}

// lime reads the statistics of every feature by its position and fails with the bare position (KeyError: 0) when
// one lacks an entry; a "d_bins" entry missing for one numeric feature would even shift the cut points of the
// later ones onto the wrong features. This names the statistic, the feature and the fix instead. lime asks
// "d_bins" for .get and walks the keys of "d_means", so those two must be mappings.
void check_lime_stats(py::object self) {
    py::object cfg = config(self);
    py::object stats = cfg.attr("training_stats");
    py::list categorical = self.attr("cat_col_indexes");
    bool discretize = nat::truth(self.attr("discretize_continuous"));
    py::ssize_t position = 0;
    for (py::handle name : cfg.attr("features")) {
        py::ssize_t i = position++;
        bool numeric = !nat::contains(categorical, py::int_(i));
        if (numeric && !discretize) continue;  // lime draws it from the two training rows instead
        std::vector<const char *> keys{"feature_values", "feature_frequencies"};
        if (numeric) keys.insert(keys.end(), {"d_bins", "d_means", "d_stds", "d_mins", "d_maxs"});
        for (const char *key : keys) {
            py::object problem =
                lime::stats_entry_problem(stats.attr("get")(key), key, i, name,
                                          std::string_view(key) == "d_bins" || std::string_view(key) == "d_means");
            if (!problem.is_none()) nat::raise(PyExc_ValueError, problem);
        }
    }
}

py::object lime_explainer(py::handle mod, py::object self, py::object mode) {
    check_lime_stats(self);
    return mod.attr("lime_tabular")
        .attr("LimeTabularExplainer")(py::arg("training_data") = self.attr("_training_rows"),
                                      py::arg("feature_names") = self.attr("feature_names"),
                                      py::arg("categorical_features") = self.attr("cat_col_indexes"),
                                      py::arg("categorical_names") = self.attr("cat_cols_encoding_map"),
                                      py::arg("mode") = mode, py::arg("random_state") = 10,
                                      py::arg("training_data_stats") = self.attr("lime_stats"),
                                      py::arg("discretize_continuous") = self.attr("discretize_continuous"),
                                      py::arg("sample_around_instance") = self.attr("sample_around_instance"),
                                      py::arg("kernel_width") = self.attr("kernel_width"),
                                      py::arg("feature_selection") = self.attr("feature_selection").attr("value"));
}

py::object build_response(py::handle mod, py::object self, py::object lime_explanation, py::object row,
                          py::object labels, bool classification) {
    py::object cfg = config(self);
    py::dict kwargs;
    kwargs["lime_explanation"] = lime_explanation;
    kwargs["problem_type"] = cfg.attr("problem_type");
    kwargs["features"] = cfg.attr("features");
    kwargs["categorical_features"] = cfg.attr("categorical_features");
    kwargs["numeric_features"] = cfg.attr("numeric_features");
    kwargs["prediction"] = row_get(row, cfg.attr("prediction_column"));
    if (classification) kwargs["probability"] = row_get(row, cfg.attr("probability_column"));
    kwargs["possible_predictions"] = self.attr("possible_predictions");
    kwargs["label_map"] = self.attr("label_map");
    if (classification) kwargs["labels"] = labels;
    kwargs["discretize_continuous"] = self.attr("discretize_continuous");
    return mod.attr("LimeTabularResponse")(**kwargs);
}

py::object classification_explanation(py::handle mod, py::object self, py::object row) {
    py::object get_explainer = call_private(self, kExplainer, "get_lime_explainer");
    py::object explainer = get_explainer("classification");
    py::object vector = row_vector(self, row);
    py::object labels = call_private(self, kExplainer, "get_labels")(row);
    py::object predict_fn = call_private(self, kExplainer, "scoring_fn");
    py::object explanation = explainer.attr("explain_instance")(
        py::arg("data_row") = vector, py::arg("predict_fn") = predict_fn,
        py::arg("num_features") = self.attr("features_count"),
        py::arg("num_samples") = self.attr("perturbations_count"), py::arg("labels") = labels);
    py::object response = build_response(mod, self, explanation, row, labels, true);
    if (nat::truth(response.attr("negative_weights_dominate")())) {
        py::object refit = get_explainer("classification");
        // The first explanation stands when the refit fails.
        nat::except_exception(
            [&] {
                py::object second = refit.attr("explain_instance")(
                    py::arg("data_row") = vector, py::arg("predict_fn") = predict_fn, py::arg("labels") = labels,
                    py::arg("model_regressor") = mod.attr("PositiveCoefficientsRegressor")(),
                    py::arg("num_features") = self.attr("features_count"),
                    py::arg("num_samples") = self.attr("perturbations_count"));
                response = build_response(mod, self, second, row, labels, true);
            },
            [](py::error_already_set &) {});
    }
    return response;
}

py::object explanation_features(py::object, py::object predictions) {
    py::list names;
    for (py::handle prediction : predictions) {
        py::object features = prediction.attr("explanation_features");
        if (!is_set(features)) continue;
        for (py::handle feature : features) names.append(feature.attr("feature_name"));
        break;
    }
    return names;
}

py::object positive_features(py::object self, py::object response, py::object row) {
    py::object cfg = config(self);
    py::list explained = call_private(self, kExplainer, "get_explanation_features")(response.attr("predictions"));
    py::object converted =
        call_private(self, kExplainer, "convert_data")(py::arg("data") = py::list(py::make_tuple(row)));
    py::list decoded = converted.attr("values").attr("tolist")()[py::int_(0)];
    py::object features = cfg.attr("features");
    py::object categorical = cfg.attr("categorical_features");
    py::list probes;
    for (py::handle name : explained) {
        py::list probe(decoded.attr("copy")());
        py::object i = features.attr("index")(name);
        if (nat::contains(categorical, name)) {
            py::list categories(py::list(self.attr("cat_cols_encoding_map")[i]).attr("copy")());
            categories.attr("remove")(probe[i]);
            probe[i] = categories[py::int_(0)];
        } else {
            probe[i] = py::object(probe[i]) + py::object(self.attr("stds")[i]) * py::float_(0.1);
        }
        probes.append(probe);
    }
    py::object frame = imp("pandas").attr("DataFrame")(probes, py::arg("columns") = features);
    py::object predictions = lime::call_scoring(self, frame).first;
    py::object recorded = response.attr("prediction");
    py::list positives;
    py::ssize_t k = 0;
    for (py::handle name : explained) {
        py::object change = py::object(predictions[py::int_(k++)]) - recorded;
        // lime weighs a categorical feature by being in the row's category, so leaving the category lowers the
        // prediction exactly when that feature pushes it up; a numeric feature pushes up when raising it does.
        bool up = nat::contains(categorical, name) ? change < py::int_(0) : change > py::int_(0);
        if (up) positives.append(name);
    }
    return positives;
}

py::object regression_explanation(py::handle mod, py::object self, py::object row) {
    py::object explainer = call_private(self, kExplainer, "get_lime_explainer")("regression");
    py::object explanation =
        explainer.attr("explain_instance")(py::arg("data_row") = row_vector(self, row),
                                           py::arg("predict_fn") = call_private(self, kExplainer, "scoring_fn"),
                                           py::arg("num_features") = self.attr("features_count"),
                                           py::arg("num_samples") = self.attr("perturbations_count"));
    py::object response = build_response(mod, self, explanation, row, py::none(), false);
    if (!self.attr("scoring_fn").is_none() && nat::truth(response.attr("negative_weights_dominate")())) {
        py::list positives = call_private(self, kExplainer, "get_positive_features")(
            py::arg("lime_response") = response, py::arg("data_row") = row);
        py::object abs = builtin("abs");
        for (py::handle prediction : response.attr("predictions")) {
            py::object features = prediction.attr("explanation_features");
            if (!is_set(features)) continue;
            for (py::handle feature : features) {
                bool positive = nat::contains(positives, feature.attr("feature_name"));
                for (const char *field : {"weight", "raw_weight"}) {
                    if (!py::hasattr(feature, field)) continue;
                    py::object magnitude = abs(feature.attr(field));
                    feature.attr(field) = positive ? magnitude : -magnitude;
                }
            }
        }
    }
    return response;
}

py::object explain_row(py::handle mod, py::object self, py::object row) {
    py::object explanation = lime::guarded_row(mod, mod.attr("LimeExplanation"), "__explain_row", [&] {
        py::object cfg = config(self);
        self.attr("meta_values") = call_private(self, kExplainer, "get_meta_values")(py::arg("data_row") = row);
        self.attr("row_pred") = row_cell(row, cfg.attr("prediction_column"));
        self.attr("row_prob") = row_cell(row, cfg.attr("probability_column"));
        bool regression = cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
        py::object response = call_private(
            self, kExplainer,
            regression ? "get_regression_explanation" : "get_classification_explanation")(py::arg("data_row") = row);
        return mod.attr("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
    });
    return mod.attr("LimeExplanationSchema")().attr("dump")(explanation);
}

py::object explain_data(py::handle, py::object self, py::object data, py::object scoring_fn) {
    py::dict response;
    py::list local = lime::explain_rows(self, data, scoring_fn, kExplainer);
    response["local_explanations"] = local;
    response["global_explanation"] = call_private(self, kExplainer, "get_global_explanation")(local);
    return response;
}

py::object get_labels(py::object self, py::object data_row) {
    return lime::top_labels(row_get(data_row, config(self).attr("probability_column")));
}

}  // namespace

ORVANTA_MODULE(gridsurrogate, m) {
    py::handle mod = m;
    const char *common = "orvanta.common.utils.constants",
               *constants = "orvanta.metrics.explainability.entity.constants",
               *records = "orvanta.metrics.explainability.entity.explain_response";
    nat::imports(m, {{"lime.lime_tabular", nullptr, "lime_tabular"},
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
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
    // Key under which missing category values (NaN, None) meet, since NaN never equals itself.
    m.attr("_MISSING") = py::module_::import("builtins").attr("object")();

    nat::ClassBuilder explainer("LimeTabularExplainer", m, "LIME explanations of structured rows.");
    // The contract (BaseExplainer's constructor stores the configuration): support test, initialisation, the run.
    explainer.base(m.attr("BaseExplainer"))
        .method(
            "is_supported", [mod](py::object self) { return lime::supports(mod, self, "STRUCTURED"); },
            "Whether the configuration asks for LIME on structured rows.", py::arg("self"))
        .method("initialize", nat::module_function(&initialize), "Reads the LIME settings and the training statistics.",
                py::arg("self"));
    add_settings(explainer, mod);
    explainer.private_method("__validate_stats", &validate_stats, nullptr, py::arg("self"))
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
        .private_method("__convert_data", &tab::convert_data, nullptr, py::arg("self"), py::arg("data"))
        .private_method("__set_possible_predictions", nat::module_function(&tab::set_possible_predictions), nullptr,
                        py::arg("self"), py::arg("predictions"))
        .private_method("__set_label_map", &tab::set_label_map, nullptr, py::arg("self"), py::arg("predictions"),
                        py::arg("probabilities"))
        .private_method("__get_positive_features", &positive_features, nullptr, py::arg("self"),
                        py::arg("lime_response"), py::arg("data_row"))
        .private_method("__get_explanation_features", &explanation_features, nullptr, py::arg("self"),
                        py::arg("lime_predictions"))
        // Frame and row values.
        .private_method("__prepare_data", nat::module_function(&prepare_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__get_labels", &get_labels, nullptr, py::arg("self"), py::arg("data_row"))
        .private_method("__get_meta_values", &lime::meta_values, nullptr, py::arg("self"), py::arg("data_row"))
        // Global summary.
        .private_method("__get_global_explanation", nat::module_function(&lime::global_summary), nullptr,
                        py::arg("self"), py::arg("explanations"))
        .build();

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
