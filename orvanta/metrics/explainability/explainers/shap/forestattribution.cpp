// ShapTreeExplainer: tree SHAP attributions of a batch of structured rows from the caller's tree model object, in
// one pass of shap's tree algorithm over the whole batch.
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/seededrandom.hpp"
#include "interop/shapparts.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;
namespace sh = orvanta_native::shap;

namespace {

using nat::config;
using nat::is_set;

// ShapMetric puts this question to the tree explainer only after the kernel explainer has
// declined, so the two answers need not exclude each other for the choice to be definite.
bool is_supported(py::handle module, py::object self) { return sh::supports(module, self, "TREE"); }

// Only data frames are sampled and cut; None and any other kind of background reach shap as given.
// A frame of 250 rows and 12 columns with 5 configured features becomes 100 rows by 5 columns.
// Sampling comes first and the column choice last, so a feature name that the frame lacks fails in
// the final lookup.
py::object background_rule(py::handle module, py::object self, py::object value) {
    if (value.is_none() || !nat::is_instance(value, module.attr("pd").attr("DataFrame"))) return value;
    // Exactly 100 rows pass whole and without loading shap; 101 rows are sampled down to 100.
    if (py::len(value) > 100) {
        // Late import: shap takes about 1.5 s to load; only the calls that use it pay for it.
        value = py::module_::import("shap").attr("sample")(value, 100);
    }
    // shap reads a background frame at the width of the explained rows: only the feature columns, in order.
    return value[py::list(config(self).attr("features"))];
}

// Each setting pairs a name with a rule that takes the given value and returns the one to keep.
// The defaults therefore live here and not in initialize, which copies parameters without looking
// at them.
void add_settings(nat::ClassBuilder &builder, py::handle module) {
    // The rule tests truth, so None and an empty text both become "raw". The kept text also steers
    // labels_for_shap, which compares it with "log_loss".
    parts::add_setting(builder, "model_output",
                       "What the tree model's output explains, passed to shap (empty: \"raw\").",
                       [](py::object, py::object value) -> py::object {
                           return nat::truth(value) ? value : py::object(py::str("raw"));
                       });
    // None and an empty text both give the default; any other value goes to shap unchecked, so a
    // misspelt mode is for shap to refuse.
    parts::add_setting(builder, "feature_perturbation",
                       "How features are perturbed, passed to shap (empty: \"interventional\").",
                       [](py::object, py::object value) -> py::object {
                           return nat::truth(value) ? value : py::object(py::str("interventional"));
                       });
    // The result is a real bool whatever was given, for example 1 becomes True.
    parts::add_setting(builder, "approximate",
                       "Whether shap's fast approximation of the tree SHAP values is used (None: false).",
                       [](py::object, py::object value) -> py::object {
                           return py::bool_(value.is_none() ? false : nat::truth(value));
                       });
    // None needs its own branch because its truth is false while the default here is true. An
    // explicit False or 0 still turns the check off.
    parts::add_setting(builder, "check_additivity",
                       "Whether shap checks that the values add up to the model output (None: true).",
                       [](py::object, py::object value) -> py::object {
                           return py::bool_(value.is_none() ? true : nat::truth(value));
                       });
    sh::add_list_settings(builder, module);
    // This rule needs the module to find pandas, so it is bound to it; the rules written as
    // lambdas here work from the value alone.
    parts::add_setting(
        builder, "background_data",
        "Background rows for shap: a data frame keeps the feature columns and at most 100 rows (sampled).",
        nat::with_module(module, &background_rule));
    // Refusing None here lets explain_data use the model without a test of its own.
    parts::add_setting(
        builder, "model", "The tree model to explain (required).", [](py::object, py::object value) -> py::object {
            // The test is for None and not for truth: a scikit-learn forest has a length, its
            // number of trees, so its truth says nothing about whether a model was given.
            if (value.is_none())
                nat::raise(PyExc_ValueError, "The model object is required for executing SHAP Tree explainer.");
            return value;
        });
}

// Parameters the caller left out are read as None, which the rules in add_settings are written to
// take: a default for most, an error for the model. A new setting needs both an entry there and a
// line here, or its parameter is never read.
void initialize(py::handle module, py::object self) {
    py::object parameters = sh::parameters(module, config(self));
    sh::warn_unknown_parameters(parameters);
    auto get = [&](const char *key) { return parameters.attr("get")(key); };
    self.attr("explanation_types") = get("explanation_types");
    self.attr("model") = get("model");
    self.attr("aggregation_methods") = get("aggregation_methods");
    self.attr("class_labels") = get("class_labels");
    self.attr("background_data") = get("background_data");
    self.attr("model_output") = get("model_output");
    self.attr("feature_perturbation") = get("feature_perturbation");
    self.attr("tree_limit") = get("tree_limit");
    self.attr("approximate") = get("approximate");
    self.attr("check_additivity") = get("check_additivity");
}

// The rows with the categorical features as pandas categories (a copy: the caller's frame is left as it is), the
// feature block and the prediction column (None when not configured).
py::tuple prepare_data(py::object self, py::object data) {
    // Everything below follows the configuration, not the frame: which columns are converted,
    // which are explained and in what order.
    py::object cfg = config(self);
    py::object categorical = cfg.attr("categorical_features");
    // Without categorical features no copy is made and the first item returned is the caller's own
    // frame, so code that uses the result must not write to it.
    if (is_set(categorical)) {
        data = data.attr("copy")();
        // pandas takes a list as several columns but a tuple as one key, hence the conversion
        // before indexing.
        py::list names(categorical);
        data[names] = data[names].attr("astype")("category");
    }
    // Taken after the conversion, so a feature that is also categorical reaches shap with the
    // category type. The columns come in the configured order, whatever their order in the frame.
    py::object x = data[py::list(cfg.attr("features"))];
    py::object prediction = cfg.attr("prediction_column");
    // The None case goes on to labels_for_shap, which returns it at once.
    py::object y = is_set(prediction) ? py::object(data[prediction]) : py::object(py::none());
    return py::make_tuple(data, x, y);
}

// The labels as shap's compiled tree walker reads them: it converts them to numbers, fails on class names such as
// "bad"/"good", and reads them only to explain the log loss. Numeric labels pass as they are; class names become
// their positions among the model's classes for the log loss, and are left out otherwise. The rows of the response
// keep the prediction as the caller gave it.
py::object labels_for_shap(py::handle module, py::object self, py::object y) {
    // No prediction column is configured, so there is nothing to convert.
    if (y.is_none()) return y;
    py::object np = module.attr("np");
    py::object values = np.attr("asarray")(y);
    // These are numpy's kind letters for bool, signed integer, unsigned integer and float. Class
    // names have kind "O" or "U" and go on. So does an object column that happens to hold numbers,
    // since the kind describes the array and not its items.
    if (nat::contains(py::str("biuf"), values.attr("dtype").attr("kind"))) return y;
    if (!nat::equals(self.attr("model_output"), py::str("log_loss"))) return py::none();
    // The None default lets a model without the attribute reach the explanation below instead of a
    // bare attribute error.
    py::object classes = py::getattr(self.attr("model"), "classes_", py::none());
    if (classes.is_none())
        nat::raise(PyExc_ValueError,
                   "The log loss of a tree model is explained from numeric labels, or from class "
                   "names when the model lists its classes in `classes_`.");
    // With classes ["bad", "good"], the labels ["good", "bad", "good"] become [1, 0, 1]. A label
    // that is not a class gets -1, which must not reach shap as if it were a class number.
    py::object positions = module.attr("pd").attr("Index")(classes).attr("get_indexer")(values);
    // The mask picks the labels whose position is -1; the message then lists each of them once,
    // however many rows hold it.
    py::object unknown = values[np.attr("less")(positions, 0)];
    if (py::len(unknown) > 0)
        nat::raise(PyExc_ValueError, nat::format("The predictions {} are not among the model's classes {}.",
                                                 py::list(np.attr("unique")(unknown)), py::list(classes)));
    return positions;
}

// The steps are: check configuration and columns, prepare the frame, run shap once over all rows,
// then let ShapExplanation build the response. The extra keywords go only to the configuration
// check.
py::object explain_data(py::handle module, py::object self, py::object data, py::kwargs others) {
    py::object cfg = sh::checked_config(module, self, data, others);
    // Both column checks come before prepare_data, so a missing column is reported with its role
    // and not as a failed pandas lookup.
    if (is_set(cfg.attr("categorical_features")))
        parts::require_columns(module, data, cfg.attr("categorical_features"), "The data to explain", "categorical");
    // The setting is one column name, while the check takes a collection, hence the tuple of one.
    if (is_set(cfg.attr("prediction_column")))
        parts::require_columns(module, data, py::make_tuple(cfg.attr("prediction_column")), "The data to explain",
                               "prediction");
    py::tuple prepared = nat::private_attr(self, "ShapTreeExplainer", "prepare_data")(py::arg("data") = data);
    py::object rows = prepared[0];
    bool is_regression = config(self).attr("problem_type").is(module.attr("ProblemType").attr("REGRESSION"));
    py::object values = py::none(), base = py::none();
    // An empty frame never loads shap or touches the model; the response is then built with None
    // for both values and base.
    if (py::len(rows) > 0) {
        // Declared before the seeding and alive to the end of this block, so the seed call, the
        // building of the explainer and the SHAP run all fall within its lifetime.
        nat::GlobalRandomSection random_state;
        // numpy's global generator gets the same seed on each call, so whatever shap draws from it
        // repeats for the same rows.
        module.attr("np").attr("random").attr("seed")(13);
        // Late import: shap takes about 1.5 s to load; only the calls that use it pay for it.
        py::object explainer = py::module_::import("shap").attr("TreeExplainer")(
            py::arg("model") = self.attr("model"), py::arg("data") = self.attr("background_data"),
            py::arg("feature_perturbation") = self.attr("feature_perturbation"),
            py::arg("model_output") = self.attr("model_output"));
        // Only the feature block is explained; the full rows are kept aside for the response. The
        // labels are None unless they are numeric or the log loss is explained.
        py::object raw = explainer.attr("shap_values")(
            py::arg("X") = prepared[1], py::arg("y") = labels_for_shap(module, self, prepared[2]),
            py::arg("tree_limit") = self.attr("tree_limit"), py::arg("approximate") = self.attr("approximate"),
            py::arg("check_additivity") = self.attr("check_additivity"));
        // The expected value is read after shap_values has run, because for some models shap fills
        // it in only during that call.
        auto formed = sh::class_first(module, raw, explainer.attr("expected_value"), is_regression);
        values = formed.first;
        base = formed.second;
    }
    // The whole prepared rows go in, not just the features, so columns such as the prediction
    // remain available to the response.
    py::object explanation =
        module.attr("ShapExplanation")(py::arg("data_rows") = rows, py::arg("shap_values") = values,
                                       py::arg("base_values") = base, py::arg("config") = config(self),
                                       py::arg("algorithm") = module.attr("ShapAlgorithm").attr("TREE").attr("value"),
                                       py::arg("aggregation_methods") = self.attr("aggregation_methods"),
                                       py::arg("class_labels") = self.attr("class_labels"),
                                       py::arg("explanation_types") = self.attr("explanation_types"));
    return explanation.attr("get_response")();
}

py::object get_data_to_accumulate(py::object, py::object response) { return sh::accumulated_share(response); }

}  // namespace

ORVANTA_MODULE(forestattribution, m) {
    sh::explainer_imports(m);
    // The functions above look up "np" and "pd" on the module when they run, so these short names
    // are part of their contract.
    nat::imports(m, {{"numpy", nullptr, "np"}, {"pandas", nullptr, "pd"}});
    py::handle module = m;

    nat::ClassBuilder explainer(
        "ShapTreeExplainer", m,
        "Tree SHAP attributions of structured rows, read from the caller's tree model itself.\n\n"
        "ShapTreeExplainer(explain_config): an ExplainConfig with input_data_type InputDataType.STRUCTURED, "
        "metric_types holding ExplainabilityMetricType.SHAP, the problem_type, the features (the model's input "
        "columns, in order) and parameters={\"shap\": {...}} holding:\n"
        "  \"algorithm\": \"tree\";\n"
        "  \"model\": a fitted tree model that shap's TreeExplainer reads (a scikit-learn forest or boosted "
        "trees, for example);\n"
        "  optional \"background_data\" (a pandas DataFrame; at most 100 rows are used), \"model_output\", "
        "\"feature_perturbation\", \"tree_limit\", \"approximate\", \"check_additivity\", \"class_labels\", "
        "\"aggregation_methods\", \"explanation_types\".\n\n"
        "explain(data) with a pandas DataFrame of the rows to explain returns the SHAP response: "
        "{\"local_explanations\": one record per row with its \"shap_values\" per class, "
        "\"global_explanation\": the importances per aggregation method, \"record_ids\": when configured}. "
        "ShapExplanation.get_creditledger(response) turns it into shap.Explanation objects for shap's plots.");
    // Functions that take the module as their first parameter are wrapped with module_function;
    // prepare_data and get_data_to_accumulate do without it and are registered bare.
    explainer.base(m.attr("BaseExplainer"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for tree SHAP on structured rows.", py::arg("self"))
        .method("initialize", nat::module_function(&initialize), "Reads the settings from the SHAP parameters.",
                py::arg("self"));
    add_settings(explainer, module);
    // The C++ explain_data accepts keywords, so the signature to show is set by hand as (self,
    // data). The private name registered here is the one explain_data reaches through
    // private_attr, and build comes last, once all members are added.
    explainer
        .method("explain_data", nat::module_function(&explain_data),
                "Explains the rows of `data` (a pandas DataFrame holding the configured feature columns) in one pass "
                "and returns the SHAP response. Takes no other argument: the model is a SHAP parameter.",
                py::arg("self"), py::arg("data"))
        .method("get_data_to_accumulate", &get_data_to_accumulate,
                "The part of a response that the Spark accumulator collects.", py::arg("self"), py::arg("response"))
        .private_method("__prepare_data", &prepare_data, nullptr, py::arg("self"), py::arg("data"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .signature("explain_data", "(self, data)")
        .annotate("explain_data", {{"data", "pandas.DataFrame"}, {"return", "dict"}})
        .build();
}
