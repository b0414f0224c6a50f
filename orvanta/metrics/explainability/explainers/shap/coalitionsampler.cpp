// ShapKernelExplainer: kernel SHAP attributions of structured rows through the caller's scoring callback, one row
// at a time against a background of at most 100 rows, with meta values passed along and class labels learnt from
// the scored rows when none are configured.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/seededrandom.hpp"
#include "interop/settingkeys.hpp"
#include "interop/shapparts.hpp"
#include "interop/values.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;
namespace sh = orvanta_native::shap;

namespace {

// Goes with a private member's bare name, such as "row_position", when the code reads or sets it.
// It must stay the same text as the class name given to ClassBuilder below.
constexpr const char *kClass = "ShapKernelExplainer";

using nat::config;
using nat::is_set;

bool regression(py::handle module, py::handle self) {
    // Compares by identity: a value that merely equals or spells the enum member counts as
    // classification.
    return config(self).attr("problem_type").is(module.attr("ProblemType").attr("REGRESSION"));
}

// ------------------------------------------------------------------------------------------------------------
// Settings

bool is_integer(py::handle value) { return PyLong_Check(value.ptr()); }  // bool is an int subclass: true counts as 1

// The test for missing data comes before the type test, so None and an empty frame get the message
// that background data is required, not one about their type.
py::object background_rule(py::handle module, py::object self, py::object value) {
    py::object frame_type = module.attr("pd").attr("DataFrame");
    bool empty_frame = nat::is_instance(value, frame_type) && nat::truth(value.attr("empty"));
    if (value.is_none() || empty_frame)
        nat::raise(PyExc_ValueError, "The background data is required for executing SHAP Kernel explainer.");
    parts::require_pandas_frame(module, value, "The background data (SHAP parameter 'background_data')");
    // A frame of 100 rows stays as it is; one of 101 is cut to 100. This bounds the cost: kernel
    // SHAP scores a sampled coalition once per background row, so 2000 samples against 100 rows
    // make 200,000 scored rows for one explained row.
    if (nat::is_instance(value, frame_type) && py::len(value) > 100) {
        // Late import: shap takes about 1.5 s to load; only the calls that use it pay for it.
        value = py::module_::import("shap").attr("sample")(value, 100);
    }
    // generate_shap_values picks its rows with the same list, so column k is the same feature in
    // both, and convert_data can name the columns again by position.
    return value[py::list(config(self).attr("features"))];
}

// The rules here take the raw value that initialize assigns and return the value to keep, or
// raise. Later code relies on these forms, such as an nsamples that is an int or "auto".
void add_settings(nat::ClassBuilder &builder, py::handle module) {
    sh::add_list_settings(builder, module);
    parts::add_setting(builder, "background_data",
                       "Background rows: the configured feature columns of a data frame, at most 100 rows (required).",
                       nat::with_module(module, &background_rule));
    parts::add_setting(
        builder, "scoring_fn", "The caller's scoring callback, which kernel SHAP calls on perturbed rows (required).",
        [](py::object, py::object value) -> py::object {
            if (value.is_none())
                nat::raise(PyExc_ValueError, "The scoring function is required for executing SHAP Kernel explainer.");
            return value;
        });
    parts::add_setting(
        builder, "link", "Link function of the explanation: \"identity\" or \"logit\" (anything else: \"identity\").",
        [](py::object, py::object value) -> py::object {
            bool known = PyUnicode_Check(value.ptr()) &&
                         (nat::equals(value, py::str("identity")) || nat::equals(value, py::str("logit")));
            if (known) return value;
            // Any other value explains on the identity scale: a misspelt "logit" must not do so without a word.
            if (is_set(value)) nat::warn_unknown_name(value, {"identity", "logit"}, "link", sh::kParametersBlock);
            return py::str("identity");
        });
    parts::add_setting(
        builder, "nsamples",
        "Model evaluations per explained row: a positive integer, or \"auto\" (empty or not an integer).",
        [](py::object, py::object value) -> py::object {
            // An int goes on to the conversion below and whatever else ends as "auto": 500 is
            // kept, while 500.0 and the text "500" are not ints and give "auto" with a warning.
            if (!is_set(value) || !is_integer(value)) {
                if (is_set(value) && !nat::equals(value, py::str("auto")))
                    nat::warn_unknown_name(value, {"auto"}, "perturbations_count", sh::kParametersBlock);
                return py::str("auto");
            }
            // int turns True into 1, and abs drops the sign, so -200 asks for 200 evaluations.
            return nat::builtin("abs")(nat::builtin("int")(value));
        });
    parts::add_setting(
        builder, "l1_reg", "Feature selection of kernel SHAP's regression, passed to shap unchanged (empty: \"auto\").",
        [](py::object, py::object value) -> py::object { return is_set(value) ? value : py::object(py::str("auto")); });
}

bool is_supported(py::handle module, py::object self) { return sh::supports(module, self, "KERNEL"); }

// Assigning the attributes passes the parameters through the rules of add_settings. An absent key
// arrives as None, which the rules turn into a default or, for background_data and scoring_fn,
// into a ValueError.
void initialize(py::handle module, py::object self) {
    py::object parameters = sh::parameters(module, config(self));
    sh::warn_unknown_parameters(parameters);
    auto get = [&](const char *key) { return parameters.attr("get")(key); };
    self.attr("explanation_types") = get("explanation_types");
    self.attr("background_data") = get("background_data");
    self.attr("scoring_fn") = get("scoring_fn");
    self.attr("aggregation_methods") = get("aggregation_methods");
    self.attr("class_labels") = get("class_labels");
    // Tells configured labels from learnt ones: while this is false, update_class_labels leaves
    // labels that are set alone. It turns true when numbered labels are generated there.
    self.attr("_class_labels_generated") = py::bool_(false);
    self.attr("link") = get("link");
    self.attr("nsamples") = get("perturbations_count");
    self.attr("l1_reg") = get("l1_reg");
    // Tests for the key and not for the value, so an explicit False is passed on and an absent key
    // means silent.
    self.attr("silent") = nat::contains(parameters, py::str("silent")) ? get("silent") : py::object(py::bool_(true));
}

// ------------------------------------------------------------------------------------------------------------
// Run

py::object explain_data(py::handle module, py::object self, py::object data, py::kwargs others) {
    // The checks come before the run's state is set and before the explainer is built. Then follow
    // the construction, one shap_values call per row, the reordering to class-first form and the
    // response made by ShapExplanation.
    py::object cfg = sh::checked_config(module, self, data, others);
    if (is_set(cfg.attr("meta_fields")))
        parts::require_columns(module, data, cfg.attr("meta_fields"), "The data to explain", "meta");
    parts::require_callable(self.attr("scoring_fn"), "The scoring function (SHAP parameter 'scoring_fn')");
    bool is_regression = regression(module, self);
    nat::GlobalRandomSection random_state;
    // This state is kept on self because shap calls scoring_fn back with nothing but the rows to
    // score. It must be in place before KernelExplainer is constructed, which already scores the
    // background.
    self.attr("meta_df") = nat::private_attr(self, kClass, "get_meta_df")(py::arg("data") = data);
    nat::set_private_attr(self, kClass, "scoring_count", py::int_(-1));
    // The construction call scores the background with the first row's meta values.
    nat::set_private_attr(self, kClass, "row_position", py::int_(0));
    // With no rows both stay None: the model is not called and no labels are learnt.
    // ShapExplanation then gives empty records and importances without reading the values.
    py::object values = py::none(), base = py::none();
    if (py::len(data) > 0) {
        // Late import: shap takes about 1.5 s to load; only the calls that use it pay for it.
        py::object explainer = py::module_::import("shap").attr("KernelExplainer")(
            py::arg("model") = nat::private_attr(self, kClass, "scoring_fn"),
            py::arg("data") = self.attr("background_data"), py::arg("link") = self.attr("link"));
        py::object rows_first = nat::private_attr(self, kClass, "generate_shap_values")(
            py::arg("data") = data, py::arg("explainer") = explainer);
        // ShapExplanation reads classification values as classes x rows x features. With 5 rows, 4
        // features and 3 classes, generate_shap_values gives 5 x 4 x 3 and the response needs 3 x
        // 5 x 4.
        auto formed = sh::class_first(module, rows_first, explainer.attr("expected_value"), is_regression);
        values = formed.first;
        base = formed.second;
    }
    // Has to follow the scoring, since update_class_labels may have set class_labels during the
    // calls above. The caller's whole frame goes in, so its prediction, probability and record id
    // columns can be found.
    py::object explanation =
        module.attr("ShapExplanation")(py::arg("data_rows") = data, py::arg("shap_values") = values,
                                       py::arg("base_values") = base, py::arg("config") = config(self),
                                       py::arg("algorithm") = module.attr("ShapAlgorithm").attr("KERNEL").attr("value"),
                                       py::arg("aggregation_methods") = self.attr("aggregation_methods"),
                                       py::arg("class_labels") = self.attr("class_labels"),
                                       py::arg("explanation_types") = self.attr("explanation_types"));
    return explanation.attr("get_response")();
}

// Rows first: rows x features, or rows x features x outputs. The array is allocated once, from the first row's
// result, and filled row by row.
py::object generate_shap_values(py::handle module, py::object self, py::object data, py::object explainer) {
    py::object np = module.attr("np");
    // Row i here and row i of meta_df are the same record, as both are read by position.
    py::object rows = data[py::list(config(self).attr("features"))].attr("reset_index")(py::arg("drop") = true);
    py::ssize_t n = py::len(rows);
    py::object out = py::none();
    py::object iloc = rows.attr("iloc");
    py::object seed = np.attr("random").attr("seed");
    for (py::ssize_t i = 0; i < n; ++i) {
        // Set before the shap_values call, during which scoring_fn looks up the meta values at
        // this position.
        nat::set_private_attr(self, kClass, "row_position", py::int_(i));
        // Restarting the generator gives a row the same random draws wherever it stands in the
        // frame, so its attributions do not depend on the rows explained before it.
        seed(13);
        // The slice keeps a one-row frame where a plain position would give a Series, so the
        // result has a leading axis of length 1.
        py::object result = explainer.attr("shap_values")(
            py::arg("X") = iloc[py::slice(i, i + 1, 1)], py::arg("nsamples") = self.attr("nsamples"),
            py::arg("l1_reg") = self.attr("l1_reg"), py::arg("silent") = self.attr("silent"));
        // Older shap forms give one array per output: outputs x 1 x features.
        bool per_output = PyList_Check(result.ptr());
        py::object row = np.attr("asarray")(result, py::arg("dtype") = "float64");
        // With 3 outputs and 4 features, a list becomes 3 x 1 x 4, moveaxis makes it 1 x 4 x 3 and
        // index 0 leaves 4 x 3. An array of 1 x 4 x 3 needs the index alone, and one of 1 x 4
        // gives a vector of 4.
        row = per_output ? np.attr("moveaxis")(row, 0, -1)[py::int_(0)] : row[py::int_(0)];
        // The number of outputs is known once a first result is there: for 5 rows, a first row of
        // 4 x 3 makes the shape 5 x 4 x 3.
        if (out.is_none()) {
            py::list shape;
            shape.append(py::int_(n));
            for (py::handle extent : row.attr("shape")) shape.append(extent);
            out = np.attr("empty")(py::tuple(shape), py::arg("dtype") = "float64");
        }
        out[py::int_(i)] = row;
    }
    return out;
}

py::object get_meta_df(py::object self, py::object data) {
    py::object meta = config(self).attr("meta_fields");
    if (!is_set(meta)) return py::none();
    return data[py::list(meta)];
}

// Rebuilds the frame the model expects: shap works on plain arrays, which lose the column names
// and share one type, so integers can come back as floats. Types are restored only when both
// features_schema and numeric_features are configured.
py::object convert_data(py::handle module, py::object self, py::object data) {
    py::object cfg = config(self);
    py::object frame = module.attr("pd").attr("DataFrame")(data, py::arg("columns") = cfg.attr("features"));
    py::object schema = cfg.attr("features_schema");
    if (!is_set(schema) || !is_set(cfg.attr("numeric_features"))) return frame;
    for (py::handle name : cfg.attr("numeric_features")) {
        py::object type_name = schema.attr("get")(name);
        if (!is_set(type_name)) continue;
        py::object lowered = py::str(type_name).attr("lower")();
        bool integer = false;
        // A substring test on the lowered name, so "LongType" and "bigint" count as integers while
        // "double" does not.
        for (const char *word : {"int", "integer", "long"}) integer = integer || nat::contains(lowered, py::str(word));
        if (!integer || !nat::contains(frame.attr("columns"), name)) continue;
        py::object column = frame[name];
        // A column holding NaN has no integer form: it is left as it is.
        if (nat::truth(column.attr("isna")().attr("any")())) continue;
        // Kernel SHAP mixes values of the explained row with those of background rows, so an
        // integer column still holds whole numbers and 3.0 becomes 3 again.
        frame[name] = column.attr("astype")("int64");
    }
    return frame;
}

// Runs for each scored batch. Labels start as class numbers and are replaced by the predictions of
// rows that score highest for a class, so a later batch can name a class that earlier ones did not
// reach.
void update_class_labels(py::handle module, py::object self, py::object predictions, py::object probabilities) {
    if (regression(module, self)) return;
    py::object np = module.attr("np");
    py::object labels = self.attr("class_labels");
    if (!is_set(labels)) {
        // The first row's length is the number of classes: [0.2, 0.5, 0.3] gives the labels 0, 1
        // and 2.
        py::object first = py::iter(probabilities).attr("__next__")();
        py::list generated;
        for (std::size_t k = 0; k < py::len(first); ++k) generated.append(py::int_(k));
        self.attr("class_labels") = generated;
        self.attr("_class_labels_generated") = py::bool_(true);
        labels = generated;
    }
    if (predictions.is_none() || py::len(predictions) == 0 || !nat::truth(self.attr("_class_labels_generated"))) return;
    py::object tops = np.attr("argmax")(np.attr("asarray")(probabilities), py::arg("axis") = 1);
    py::ssize_t pairs = std::min(py::len(tops), py::len(predictions));
    // Each class takes the prediction of the last row that scored highest for it, as writing the rows' labels in
    // order would; only those few rows become Python values (shap scores thousands of rows per call).
    py::object reversed = tops[py::slice(py::int_(pairs - 1), py::none(), py::int_(-1))];
    // unique reports a class's first position, which in reversed order is its last row. For tops
    // [0, 2, 0, 1] the reversed form is [1, 0, 2, 0]; classes 0, 1, 2 are found at 1, 0, 2, and 3
    // minus these gives rows 2, 3 and 1.
    py::tuple found = np.attr("unique")(reversed, py::arg("return_index") = true);
    py::list classes = found[0].attr("tolist")();
    py::list last = (py::int_(pairs - 1) - found[1]).attr("tolist")();
    py::list rows;
    if (py::hasattr(predictions, "tolist")) {
        // The array makes this a lookup by position; a pandas Series could look the numbers up in
        // its index instead.
        rows = np.attr("asarray")(predictions)[py::object(last)].attr("tolist")();
    } else {
        py::list all(predictions);
        for (py::handle i : last) rows.append(all[i]);
    }
    // Classes that no row of this batch puts first keep their number or an earlier label.
    for (std::size_t k = 0; k < py::len(classes); ++k) labels[classes[k]] = nat::plain(rows[k]);
}

// The model as shap sees it: called with the background at construction and with perturbed rows
// during shap_values. Labels are learnt here as a side effect of scoring.
py::object scoring_fn(py::handle module, py::object self, py::object data) {
    py::object converted = nat::private_attr(self, kClass, "convert_data")(py::arg("data") = data);
    py::object meta = self.attr("meta_df");
    py::object result;
    if (meta.is_none()) {
        result = self.attr("scoring_fn")(converted);
    } else {
        // The meta values of the row being explained (shap scores a row once or twice, depending on how many of
        // its features differ from the background), the first row's for the background.
        py::object meta_row = meta.attr("iloc")[nat::private_attr(self, kClass, "row_position")];
        result = self.attr("scoring_fn")(converted, meta_row);
        nat::set_private_attr(self, kClass, "scoring_count",
                              nat::private_attr(self, kClass, "scoring_count") + py::int_(1));
    }
    std::vector<py::object> items = nat::unpack(result, 2);
    // shap reshapes what it gets to the rows it asked for: a short or missing answer must be named here.
    bool is_regression = regression(module, self);
    py::object scored = parts::scored_array(
        module, is_regression ? items[0] : items[1], py::len(converted),
        is_regression ? parts::ScoredShape{"scoring function", "prediction", "scored row", 1}
                      : parts::ScoredShape{"scoring function", "row of class probabilities", "scored row", 2});
    // Comes after the check of the answer, so one that scored_array refuses leaves the labels
    // unchanged.
    nat::private_attr(self, kClass, "update_class_labels")(py::arg("predictions") = items[0],
                                                           py::arg("probabilities") = items[1]);
    return scored;
}

py::object get_data_to_accumulate(py::object, py::object response) { return sh::accumulated_share(response); }

}  // namespace

ORVANTA_MODULE(coalitionsampler, m) {
    // The methods look up np, pd, ShapExplanation and the enums as attributes of this module, and
    // BaseExplainer is needed as the base below, so the imports come first.
    sh::explainer_imports(m);
    nat::imports(m, {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}});
    py::handle module = m;

    nat::ClassBuilder explainer(
        "ShapKernelExplainer", m,
        "Kernel SHAP attributions of structured rows, reaching the model only through a scoring function.\n\n"
        "ShapKernelExplainer(explain_config): an ExplainConfig with input_data_type InputDataType.STRUCTURED, "
        "metric_types holding ExplainabilityMetricType.SHAP, the problem_type, the features (the columns to explain, "
        "in order) and parameters={\"shap\": {...}} holding:\n"
        "  \"algorithm\": \"kernel\";\n"
        "  \"scoring_fn\": the model, a function of a pandas DataFrame of rows (the feature columns) returning "
        "(predictions, probabilities), one entry per row; regression attributes the predictions, classification "
        "the probabilities;\n"
        "  \"background_data\": a pandas DataFrame of training rows (at most 100 are used);\n"
        "  optional \"perturbations_count\", \"link\" (\"identity\" or \"logit\"), \"l1_reg\", \"silent\", "
        "\"class_labels\", \"aggregation_methods\", \"explanation_types\".\n\n"
        "explain(data) with a pandas DataFrame of the rows to explain returns the SHAP response: "
        "{\"local_explanations\": one record per row with its \"shap_values\" per class, "
        "\"global_explanation\": the importances per aggregation method, \"record_ids\": when configured}. "
        "ShapExplanation.get_creditledger(response) turns it into shap.Explanation objects for shap's plots.");
    explainer.base(m.attr("BaseExplainer"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for kernel SHAP on structured rows.", py::arg("self"))
        .method("initialize", nat::module_function(&initialize), "Reads the settings from the SHAP parameters.",
                py::arg("self"));
    add_settings(explainer, module);
    explainer
        .method("explain_data", nat::module_function(&explain_data),
                "Explains every row of `data` (a pandas DataFrame holding the configured feature columns) and "
                "returns the SHAP response. Takes no other argument: the scoring function is a SHAP parameter.",
                py::arg("self"), py::arg("data"))
        .private_method("__generate_shap_values", nat::module_function(&generate_shap_values), nullptr, py::arg("self"),
                        py::arg("data"), py::arg("explainer"))
        .method("get_data_to_accumulate", &get_data_to_accumulate,
                "The part of a response that the Spark accumulator collects.", py::arg("self"), py::arg("response"))
        .private_method("__get_meta_df", &get_meta_df, nullptr, py::arg("self"), py::arg("data"))
        .private_method("__scoring_fn", nat::module_function(&scoring_fn), nullptr, py::arg("self"), py::arg("data"))
        .private_method("__convert_data", nat::module_function(&convert_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__update_class_labels", nat::module_function(&update_class_labels), nullptr, py::arg("self"),
                        py::arg("predictions"), py::arg("probabilities"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .signature("explain_data", "(self, data)")
        .annotate("explain_data", {{"data", "pandas.DataFrame"}, {"return", "dict"}})
        .build();
}
