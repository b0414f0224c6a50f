// ContrastiveAnomalyExplainer: attributes, row by row, how unusual a regression row's observed target is to its
// features through the likelihood-compensation routine `lc`, after filling missing values by Bayesian-PCA
// imputation from stored statistics. The host's scoring callback is handed to `lc` unchanged.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Turns each row's result from `lc` into a dictionary keyed by feature name. Construction runs
// initialize, which checks the configuration and stores scales, sigma and imputation statistics on
// the instance for later calls. explain_data then converts the frame, records which cells were
// missing, fills them, and sends each row through explain_row and format_explanation, with one-hot
// folding last when such columns are configured. It stores the scoring callback on the instance
// before the first row, because explain_row reads it from there. Problems surface as Python
// exceptions, and a failing row ends the whole call.
constexpr const char *kClass = "ContrastiveAnomalyExplainer";
constexpr const char *kBlock = "parameters['contrastive_anamoly']";
constexpr const char *kStatsBlock = "parameters['contrastive_anamoly']['lc_stats']";
constexpr const char *kUnsupported =
    "Contrastive Anamoly Explainer is only supported for structured regression models.";
constexpr const char *kMissingInputs = "Contrastive Anamoly Explainer configuration has missing inputs. Details :{}";
constexpr const char *kNoSigma =
    "sigma_yf is a mandatory parameter for LC to give accurate results. It can be computed as "
    "(y_test - model.predict(X_test)).std())";
constexpr const char *kNoScales =
    "x_scales is a mandatory parameter for LC to give accurate results. It can be computed as X_test.std(axis=0))";
constexpr const char *kNoScoring = "scoring_fn is required for executing contrastive anamoly explanations.";
constexpr const char *kNoData = "Input data is None. Please provide a valid data frame.";
constexpr const char *kHasNans = "Input data frame contains NaNs. Replacing the NaN values for computation.";
constexpr const char *kNoStats =
    "lc_stats is a mandatory parameter when the input data contains NaNs. Please provide lc_stats in parameters and "
    "retry.";

using nat::config;

// A list, mapping or array counts as empty by its length; other values by their truth.
bool is_empty(py::handle value) {
    if (value.is_none()) return true;
    // Length is tried before truth because a NumPy array with several elements raises when asked
    // for its truth value. A zero-length array is empty here, while a bare False has no length and
    // falls through to the truth test.
    if (PyObject_HasAttrString(value.ptr(), "__len__")) return py::len(value) == 0;
    return !nat::truth(value);
}

// ------------------------------------------------------------------------------------------------------------
// Set-up

void construct(py::handle mod, py::object self, py::object explain_config) {
    // The base initialiser has to run first: initialize reads the configuration through
    // config(self), and nothing in this function stores it.
    mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
    self.attr("initialize")();
}

// An unsupported configuration is signalled by raising, not by the return value, which is None on
// success. Enum members are compared by identity, so a plain string equal to a member's value does
// not pass the type checks.
py::object is_supported(py::handle mod, py::object self) {
    py::object cfg = config(self);
    py::object input_type = cfg.attr("input_data_type");
    if (!input_type.is(mod.attr("InputDataType").attr("STRUCTURED")) ||
        !nat::contains(cfg.attr("metric_types"), mod.attr("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY")))
        nat::raise(PyExc_ValueError, kUnsupported);
    py::object problem_type = cfg.attr("problem_type");
    if (!problem_type.is(mod.attr("ProblemType").attr("REGRESSION"))) nat::raise(PyExc_ValueError, kUnsupported);
    return py::none();
}

// Missing columns are collected first, so one error names them together: no label and no features
// gives ['label_column', 'feature_columns']. The two parameters are then checked one at a time,
// sigma_yf first. Both tests look for None, so a sigma_yf of 0 counts as supplied.
py::object validate(py::object self, py::object parameters) {
    py::object cfg = config(self);
    py::list missing;
    if (cfg.attr("label_column").is_none()) missing.append("label_column");
    if (cfg.attr("prediction_column").is_none()) missing.append("prediction_column");
    py::object features = cfg.attr("features");
    if (features.is_none() || py::len(features) == 0) missing.append("feature_columns");
    if (py::len(missing) > 0) nat::raise(PyExc_AttributeError, nat::format(kMissingInputs, missing));
    if (parameters.attr("get")("sigma_yf").is_none()) nat::raise(PyExc_AttributeError, kNoSigma);
    if (parameters.attr("get")("x_scales").is_none()) nat::raise(PyExc_AttributeError, kNoScales);
    return py::none();
}

// Support is checked before the parameters are read, and validate runs before anything is stored,
// so the later reads of sigma_yf and x_scales can rely on both being present.
py::object initialize(py::handle mod, py::object self) {
    self.attr("is_supported")();
    py::object parameters = config(self).attr("parameters");
    // A record without parameters has no parameter block, which the validation then reports.
    if (parameters.is_none()) parameters = py::dict();
    // The block is looked up under the enum member's value, not under the member itself.
    py::object block =
        parameters.attr("get")(mod.attr("ExplainabilityMetricType").attr("CONTRASTIVE_ANAMOLY").attr("value"));
    if (!nat::is_set(block)) block = py::dict();
    nat::warn_unknown_keys(block, {"sigma_yf", "x_scales", "lc_stats", "one_hot_encoded_columns"}, kBlock);
    self.attr("validate")(block);

    // The four attributes are reset even when no statistics are given, so prepare_data can test
    // them for None instead of failing on an absent attribute.
    for (const char *name : {"std", "mu", "w", "mean"}) self.attr(name) = py::none();
    py::object lc_stats = block.attr("get")("lc_stats");
    self.attr("lc_stats") = lc_stats;
    if (nat::is_set(lc_stats)) {
        nat::warn_unknown_keys(lc_stats, {"std", "mu", "w", "mean"}, kStatsBlock);
        // Each statistic counts as given unless absent or None (a mean of 0 is a mean); the imputation names the
        // absent ones when it needs them.
        py::object np = mod.attr("np");
        self.attr("std") = lc_stats.attr("get")("std");
        // None is kept as None because np.asarray(None) yields an array object, which would pass
        // the None test in prepare_data and hide the missing entry.
        py::object w = lc_stats.attr("get")("w"), mu = lc_stats.attr("get")("mu");
        self.attr("w") = w.is_none() ? w : np.attr("asarray")(w);
        self.attr("mu") = mu.is_none() ? mu : np.attr("asarray")(mu);
        self.attr("mean") = lc_stats.attr("get")("mean");
    }
    self.attr("sigma_yf") = block.attr("get")("sigma_yf");
    self.attr("ohe_columns") = block.attr("get")("one_hot_encoded_columns");
    // A copy: the zero rule must not change the caller's array inside the configuration.
    py::object scales = mod.attr("np").attr("array")(block.attr("get")("x_scales"), py::arg("copy") = true);
    // The elementwise comparison gives a boolean mask, and the masked scales become 1, so a
    // constant column does not carry a zero scale into `lc`. For example, [2.0, 0.0, 0.5] is
    // stored as [2.0, 1.0, 0.5]. The array has no pandas labels, so scales are tied to features by
    // position alone.
    py::object zeros = scales.attr("__eq__")(0);
    scales.attr("__setitem__")(zeros, 1);
    self.attr("x_scales") = scales;
    return py::none();
}

// ------------------------------------------------------------------------------------------------------------
// Data path

py::object convert_to_pandas(py::handle mod, py::object, py::object df) {
    // A pandas frame is returned as the same object, not a copy, so later steps must not write
    // into it. Any other input has to offer toPandas, which for a Spark frame collects all rows
    // into local memory.
    if (nat::is_instance(df, mod.attr("pd").attr("DataFrame"))) return df;
    return df.attr("toPandas")();
}

// A statistic of lc_stats as one value per working column (d x 1), or one value for all.
py::object per_column(py::handle mod, py::object value, const char *name, py::list columns) {
    py::object np = mod.attr("np");
    py::object array = np.attr("asarray")(value, py::arg("dtype") = "float64");
    py::ssize_t size = py::int_(array.attr("size")).cast<py::ssize_t>(), d = py::len(columns);
    // Shape (1, 1) broadcasts over the whole matrix, so a single number serves every working
    // column.
    if (size == 1) return array.attr("reshape")(1, 1);
    if (size != d)
        nat::raise(PyExc_ValueError,
                   nat::format("lc_stats '{}' holds {} values; it needs one per working column {} ({})", name, size,
                               columns, d));
    // The column shape matters because prepare_data works on a matrix with one row per column of
    // data. A flat array of length d would be broadcast along the data rows instead.
    return array.attr("reshape")(d, 1);
}

// Returns the features followed by the label, with gaps filled. The per-column statistics must
// follow that same order: for features a, b and label y, `mean` holds the values for a, b, y.
// Statistics are demanded only when a gap exists, so complete data needs none.
py::object prepare_data(py::handle mod, py::object self, py::object data_rows) {
    py::object cfg = config(self);
    py::list cols;
    for (py::handle name : cfg.attr("features")) cols.append(name);
    cols.append(cfg.attr("label_column"));
    nat::explainer_parts::require_columns(mod, data_rows, cfg.attr("features"), "The data to explain", "feature");
    nat::explainer_parts::require_columns(mod, data_rows, py::make_tuple(cfg.attr("label_column")),
                                          "The data to explain", "label");
    // Columns outside the features and label are dropped here, so a gap in one of them does not
    // trigger imputation.
    py::object selection = data_rows[cols];
    py::object missing = selection.attr("isna")();
    if (!nat::truth(missing.attr("to_numpy")().attr("any")())) return selection;
    nat::log(mod.attr("logger"), "info", "__prepare_data", py::str(kHasNans));
    if (self.attr("lc_stats").is_none()) nat::raise(PyExc_AttributeError, kNoStats);
    // All absent statistics are gathered before raising, so the caller can supply them in one go.
    py::list absent;
    for (const char *name : {"mean", "std", "w", "mu"})
        if (self.attr(name).is_none()) absent.append(name);
    if (py::len(absent) > 0) nat::raise(PyExc_AttributeError, nat::format("{} Missing entries: {}", kNoStats, absent));

    py::object np = mod.attr("np");
    py::object mean = per_column(mod, self.attr("mean"), "mean", cols);
    py::object std = per_column(mod, self.attr("std"), "std", cols);
    // Transposing puts working columns on the rows and data rows on the columns, matching the
    // shapes from per_column.
    py::object x = selection.attr("to_numpy")(py::arg("dtype") = "float64").attr("T");
    // NaN passes through this arithmetic unchanged, so the gaps are still marked when the
    // standardised matrix reaches the imputation.
    py::object z = x.attr("__sub__")(mean).attr("__truediv__")(std);
    // Only the first of the two results is used. `w` and `mu` are applied to standardised values,
    // so they must belong to that scale and not to the raw data.
    std::vector<py::object> imputed =
        nat::unpack(mod.attr("bpca").attr("impute_transfer")(z, self.attr("w"), py::arg("mu") = self.attr("mu")), 2);
    // Reverses the standardisation. With mean 10 and std 2, an imputed 0.5 becomes 0.5 * 2 + 10 =
    // 11.
    py::object y = np.attr("asarray")(imputed[0]).attr("__mul__")(std).attr("__add__")(mean);
    // Only the missing cells take imputed values: observed values and column types stay as given.
    py::object prepared = selection.attr("copy")();
    py::object gaps = missing.attr("to_numpy")();
    for (std::size_t i = 0; i < py::len(cols); ++i) {
        py::object column_gaps = gaps[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        // Columns without gaps are skipped so that they are not converted to float64.
        if (!nat::truth(column_gaps.attr("any")())) continue;
        py::object values =
            prepared.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)].attr("to_numpy")(
                py::arg("dtype") = "float64", py::arg("copy") = true);
        // Row i of `y` is working column i, and the same mask selects source and target, so each
        // gap receives the value computed for its own data row.
        values.attr("__setitem__")(column_gaps, y[py::int_(i)][column_gaps]);
        // isetitem replaces the whole column by position, so it can take the float64 type instead
        // of being forced into the old one.
        prepared.attr("isetitem")(i, values);
    }
    return prepared;
}

// Needs predict_proba to be set on the instance, which explain_data does. The row is read by
// column name, while the features are laid out in configuration order, the order
// format_explanation later uses to name the results.
py::object explain_row(py::handle mod, py::object self, py::object data_row) {
    py::object cfg = config(self);
    py::list values;
    for (py::handle name : cfg.attr("features")) values.append(data_row[name]);
    // The extra list makes the input a matrix of one row: three features give shape (1, 3).
    py::list wrapped;
    wrapped.append(values);
    py::object x_test = mod.attr("np").attr("asarray")(wrapped);
    py::object y_test = data_row[cfg.attr("label_column")];
    py::object result = mod.attr("lc").attr("lc")(
        py::arg("Xtest") = x_test, py::arg("ytest") = y_test, py::arg("predict_proba") = self.attr("predict_proba"),
        py::arg("X_scales") = self.attr("x_scales"), py::arg("sigma_yf") = self.attr("sigma_yf"));
    // `lc` returns a pair, and only its first element, the attributions, is passed on.
    return nat::unpack(result, 2)[0];
}

py::list explain_data(py::handle, py::object self, py::object data, py::object scoring_fn) {
    py::list results;
    if (scoring_fn.is_none()) nat::raise(PyExc_ValueError, kNoScoring);
    if (data.is_none()) nat::raise(PyExc_ValueError, kNoData);
    self.attr("predict_proba") = scoring_fn;
    py::object frame = self.attr("convert_to_pandas")(data);
    // The mask is taken from the frame before filling; afterwards the gaps could no longer be told
    // from observed values.
    self.attr("mask_array") = frame.attr("isna")();
    py::object prepared = nat::private_attr(self, kClass, "prepare_data")(py::arg("data_rows") = frame);
    // Preparation keeps the row order, so rows[i], masks[i] and position i of the index describe
    // the same data row.
    py::list rows = prepared.attr("to_dict")("records");
    py::list masks = self.attr("mask_array").attr("to_dict")("records");
    py::object index = frame.attr("index");
    for (std::size_t i = 0; i < py::len(rows); ++i) {
        try {
            py::object attributions = self.attr("explain_row")(rows[i]);
            results.append(nat::private_attr(self, kClass, "format_explanation")(attributions, masks[i]));
        } catch (py::error_already_set &error) {
            // The evaluation ends here; the caller learns which row ended it.
            if (error.matches(PyExc_Exception) && PyObject_HasAttrString(error.value().ptr(), "add_note"))
                error.value().attr("add_note")(
                    nat::format("while attributing row {} (index {!r}) of the data frame", i, index[py::int_(i)]));
            // Rethrows the same exception, so the caller sees its original type and traceback.
            // Results gathered for earlier rows are not returned.
            throw;
        }
    }
    return results;
}

// ------------------------------------------------------------------------------------------------------------
// Format and one-hot folding

py::object format_explanation(py::object self, py::object explanation, py::object mask_row) {
    py::dict out;
    py::object features = config(self).attr("features");
    py::ssize_t count = py::len(explanation);
    // Position i of the explanation belongs to feature i. Zero attributions are left out, and a
    // nonzero one becomes NaN when the feature was missing in the input, since it rests on a
    // filled value. For features a, b, c with [0.0, 1.5, -0.7] and b missing, the result is {b:
    // NaN, c: -0.7}.
    for (py::ssize_t i = 0; i < count; ++i) {
        py::object value = explanation[py::int_(i)];
        if (nat::equals(value, py::int_(0))) continue;
        py::object feature = features[py::int_(i)];
        out[feature] = nat::truth(mask_row[feature]) ? py::object(py::float_(std::nan(""))) : value;
    }
    py::object ohe = self.attr("ohe_columns");
    if (!is_empty(ohe)) return nat::private_attr(self, kClass, "format_ohe_explanation")(out);
    return out;
}

// "color_red" gives "color" and "home_type_flat" gives "home"; a name without an underscore is
// returned whole.
py::object grouping_func(py::object, py::object k) { return k.attr("split")("_")[py::int_(0)]; }

// Groups only the configured one-hot columns, by their prefix wherever they stand; in each group the columns
// holding the largest absolute attribution (NaN left out) become 1. The other keys follow with their values.
py::dict format_ohe_explanation(py::handle mod, py::object self, py::object lc_exp) {
    py::object ohe = self.attr("ohe_columns");
    py::dict groups;  // prefix -> keys, in order of first appearance
    for (py::handle key : lc_exp) {
        // Zero attributions were already dropped by format_explanation, so a group holds only the
        // configured columns that still have an entry.
        if (!nat::contains(ohe, key)) continue;
        py::object prefix = self.attr("grouping_func")(key);
        if (!nat::contains(groups, prefix)) groups[prefix] = py::list();
        // The cast refers to the same Python list that the dictionary holds, so the append changes
        // the stored group.
        groups[prefix].cast<py::list>().append(key);
    }
    py::object isnan = mod.attr("np").attr("isnan");
    py::object absolute = nat::builtin("abs");
    py::dict folded;
    for (auto group : groups) {
        py::object largest = py::none();
        for (py::handle key : group.second) {
            py::object magnitude = absolute(lc_exp[key]);
            // NaN has to be skipped before comparing: as the first `largest` it would never be
            // replaced, because every comparison with NaN is false.
            if (nat::truth(isnan(magnitude))) continue;
            if (largest.is_none() || nat::truth(magnitude.attr("__gt__")(largest))) largest = magnitude;
        }
        // A group holding nothing but NaN adds no key to the result.
        if (largest.is_none()) continue;
        // The 1 marks the strongest column and drops its sign and size; tied columns each get a 1.
        // For example, {color_red: 0.2, color_blue: -0.9, age: 0.4} with both colours configured
        // becomes {color_blue: 1, age: 0.4}.
        for (py::handle key : group.second)
            if (nat::equals(absolute(lc_exp[key]), largest)) folded[key] = py::int_(1);
    }
    for (auto item : lc_exp.cast<py::dict>())
        if (!nat::contains(ohe, item.first)) folded[item.first] = item.second;
    return folded;
}

}  // namespace

ORVANTA_MODULE(outlierfoil, m) {
    const char *constants = "orvanta.common.utils.constants";
    // The functions above fetch these names from the module when they run, so the attribute names
    // given here must match their mod.attr lookups.
    nat::imports(m, {{"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                     {"itertools", "groupby", "groupby"},
                     {"orvanta.metrics.explainability.explainers.contrastive_anamoly.lc_lib", nullptr, "lc"},
                     {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {constants, "ProblemType", "ProblemType"},
                     {constants, "InputDataType", "InputDataType"},
                     {constants, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {"orvanta.metrics.explainability.entity.bpca_impute", nullptr, "bpca"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"}});
    // Has to follow the imports, which put MetricLogger on the module.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // The class name must stay equal to kClass, which the private method lookups use. Functions
    // that take the module as their first parameter are wrapped in module_function, while
    // validate, grouping_func and format_explanation start with self and are registered directly.
    nat::ClassBuilder("ContrastiveAnomalyExplainer", m, "\n    Contrastive Anomaly Explainer\n    ")
        .base(m.attr("BaseExplainer"))
        .method("__init__", nat::module_function(&construct), "Keeps the record and sets the explainer up.",
                py::arg("self"), py::arg("explain_config"))
        .method("is_supported", nat::module_function(&is_supported),
                "Raises ValueError unless the record asks for contrastive anomaly explanations of a structured "
                "regression model.",
                py::arg("self"))
        .method("validate", &validate, "Raises AttributeError for missing columns, features, 'sigma_yf' or 'x_scales'.",
                py::arg("self"), py::arg("parameters"))
        .method("initialize", nat::module_function(&initialize),
                "Checks the record and reads the parameter block (statistics, scales, one-hot columns).",
                py::arg("self"))
        .method("explain_data", nat::module_function(&explain_data),
                "One attribution dictionary per row; a failing row ends the call (its error notes the row).",
                py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
        .private_method("__prepare_data", nat::module_function(&prepare_data), nullptr, py::arg("self"),
                        py::arg("data_rows"))
        .method("explain_row", nat::module_function(&explain_row), "The attributions of one row record by lc.",
                py::arg("self"), py::arg("data_row"))
        .private_method("__format_explanation", &format_explanation, nullptr, py::arg("self"), py::arg("explanation"),
                        py::arg("mask_row"))
        .method("grouping_func", &grouping_func, "The text before the first '_' of a column name.", py::arg("self"),
                py::arg("k"))
        .private_method("__format_ohe_explanation", nat::module_function(&format_ohe_explanation), nullptr,
                        py::arg("self"), py::arg("lc_exp"))
        .method("convert_to_pandas", nat::module_function(&convert_to_pandas),
                "The frame itself when it is a pandas frame, else df.toPandas().", py::arg("self"), py::arg("df"))
        .annotate("is_supported", {{"return", "None"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data", {{"data", "pandas.DataFrame | pyspark.sql.DataFrame"},
                                   {"scoring_fn", "typing.Callable | None"},
                                   {"return", "list"}})
        .build();
}
