// InputReductionTextExplainer: reduces the text of every row of a classification frame to the words that keep the
// model's prediction, through the host's scoring callback; a failing row gets an error entry in its place.
#include "interop/errorentry.hpp"
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

constexpr const char *kUnsupported =
    "Input Reduction explainer support is available only for text classification models";
constexpr const char *kNoScoring = "scoring_fn is required for executing input reduction explainer.";
constexpr const char *kNoData = "Input data is None. Please provide a valid data frame.";
// The placeholder takes the reason for the failure; explain_row hands this template to
// entry_on_error.
constexpr const char *kRowFailed = "Unable to get ir response.Reason:{}";
// Texts longer than this are refused per row unless the parameters say otherwise: n words cost about n^2/2 scored
// candidate texts.
constexpr long kDefaultMaxWords = 500;
// Where the run configuration holds the parameters: how their warnings and errors name them.
constexpr const char *kBlock = "explainability.metrics_configuration.input_reduction";

using nat::config;

// Python's bool is a subclass of int, so without the second test True would pass as 1. NumPy
// integers are no Python ints and are refused.
bool is_integer(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// The base constructor goes first because initialize reads the configuration back through self.
// Since initialize is looked up on self, a subclass's version runs, and an error it raises makes
// the construction fail.
void construct(py::handle mod, py::object self, py::object explain_config) {
    mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
    self.attr("initialize")();
}

// The enum members are compared by identity, so a different object is refused even if it compares
// equal. The problem type is tested by exclusion: whatever is not REGRESSION passes, and the
// requested metrics decide last.
bool is_supported(py::handle mod, py::object self) {
    py::object cfg = config(self);
    py::object input_type = cfg.attr("input_data_type"), problem_type = cfg.attr("problem_type");
    if (!input_type.is(mod.attr("InputDataType").attr("TEXT"))) return false;
    if (problem_type.is(mod.attr("ProblemType").attr("REGRESSION"))) return false;
    return nat::contains(cfg.attr("metric_types"), mod.attr("ExplainabilityMetricType").attr("INPUT_REDUCTION"));
}

// Both gaps are collected before raising, so one error names everything that is missing. For
// class_labels only None counts as missing, while features may be neither None nor empty.
py::object validate(py::object self) {
    py::object cfg = config(self);
    py::list missing;
    if (cfg.attr("class_labels").is_none()) missing.append("class_labels");
    py::object features = cfg.attr("features");
    if (features.is_none() || py::len(features) == 0) missing.append("feature_columns");
    if (py::len(missing) > 0) nat::raise(PyExc_AttributeError, nat::format("Missing inputs .Details :{}", missing));
    return py::none();
}

// The order of checks matters: validate has to rule out features of None before their length is
// taken. The settings are written to self after the last check, so a refused configuration leaves
// none of them half set.
py::object initialize(py::handle mod, py::object self) {
    if (!nat::truth(self.attr("is_supported")())) nat::raise(PyExc_Exception, kUnsupported);
    self.attr("validate")();
    py::object cfg = config(self);
    py::object features = cfg.attr("features");
    // The algorithm scores frames of one text column; with more, every row would fail while the run looks fine.
    if (py::len(features) != 1)
        nat::raise(PyExc_ValueError,
                   nat::format("Input reduction explains one text column; the configuration names {}: {}",
                               py::len(features), features));
    py::object parameters = cfg.attr("parameters");
    if (!nat::is_set(parameters)) parameters = py::dict();
    // The block is looked up under the enum member's value, not the member itself. Unset
    // parameters or an unset block become an empty dictionary, and the defaults below then apply.
    py::object block =
        parameters.attr("get")(mod.attr("ExplainabilityMetricType").attr("INPUT_REDUCTION").attr("value"));
    if (!nat::is_set(block)) block = py::dict();
    // PyMapping_Check also accepts strings and lists, since both support square brackets. Asking
    // for a get method as well narrows this to dictionaries and objects that behave like them.
    if (!PyMapping_Check(block.ptr()) || !py::hasattr(block, "get"))
        nat::raise(PyExc_AttributeError,
                   nat::format("The input reduction parameters ({}) must be a dictionary, not {}.", kBlock,
                               py::str(nat::type_name(block))));
    // A misspelt key such as "topk" would otherwise go unnoticed while the default silently
    // applied.
    nat::warn_unknown_keys(block, {"include_words_ranked", "enable_info", "top_k", "max_words"}, kBlock);
    py::object top_k = block.attr("get")("top_k");
    // The integer test stands before the comparison, so text is never compared with a number. None
    // and 0 pass; -1, 2.0, "5" and True are refused. None is kept as it is and means that no top_k
    // is handed to the algorithm.
    if (!top_k.is_none() && !(is_integer(top_k) && top_k >= py::int_(0)))
        nat::raise(PyExc_ValueError,
                   nat::format("The input reduction parameter top_k must be an integer >= 0, got {!r}", top_k));
    py::object max_words = block.attr("get")("max_words");
    // An explicit None counts the same as an absent key. By the estimate above, the default of 500
    // words allows about 500 * 500 / 2 = 125,000 scored texts for one row.
    if (max_words.is_none()) max_words = py::int_(kDefaultMaxWords);
    if (!(is_integer(max_words) && max_words >= py::int_(1)))
        nat::raise(PyExc_ValueError,
                   nat::format("The input reduction parameter max_words must be an integer >= 1, got {!r}", max_words));

    self.attr("class_labels") = cfg.attr("class_labels");
    self.attr("feature_columns") = features;
    py::object include = block.attr("get")("include_words_ranked");
    // A given value is stored unchanged, and its truth is taken later, in format_explanation. Only
    // None is replaced by False.
    self.attr("include_words_ranked") = include.is_none() ? py::object(py::bool_(false)) : include;
    py::object info = block.attr("get")("enable_info");
    self.attr("enable_info") = info.is_none() ? py::object(py::bool_(false)) : info;
    self.attr("top_k") = top_k;
    self.attr("max_words") = max_words;
    return py::none();
}

// Errors in the arguments or the frame are raised to the caller, whereas a failure inside a row
// becomes that row's entry. The columns are checked before any scoring starts.
py::dict explain(py::handle mod, py::object self, py::object data, py::object scoring_fn) {
    if (scoring_fn.is_none()) nat::raise(PyExc_ValueError, kNoScoring);
    if (data.is_none()) nat::raise(PyExc_ValueError, kNoData);
    // A scoring function that cannot be called fails each row at its first score (ModelWrapper names it), as an
    // empty frame calls it never.
    py::object frame = parts::pandas_frame(mod, data, "data");
    parts::require_columns(mod, frame, self.attr("feature_columns"), "data", "text");
    // The wrapped scorer travels to explain_row through self, so explain_row called on its own
    // needs this attribute set beforehand. Each run of explain replaces it.
    self.attr("scoring_fn") = mod.attr("ModelWrapper")(py::arg("score_fn") = scoring_fn).attr("score");
    // Selecting by the configured columns gives a two-dimensional array whose rows hold one text
    // each. The frame's index is lost here, so callers must match entries to rows by position.
    py::object rows = frame[self.attr("feature_columns")].attr("values");
    py::list explanations;
    // Failed rows add an entry too, so the list stays as long as the frame and in its order.
    for (py::handle row : rows) explanations.append(self.attr("explain_row")(row));
    py::dict result;
    result["local_explanations"] = explanations;
    return result;
}

// The whole body runs inside entry_on_error, so building the algorithm, scoring, and formatting
// the entry are all covered, and one bad row does not stop the rest.
py::object explain_row(py::handle mod, py::object self, py::object data_row) {
    return nat::entry_on_error(mod.attr("logger"), kRowFailed, "explain_row", [&]() -> py::object {
        // A new algorithm object is built for each row, so no state in it carries over from one
        // text to the next.
        py::object algorithm = mod.attr("IRExplainer_bb_text")(
            self.attr("scoring_fn"), py::arg("class_labels") = self.attr("class_labels"),
            py::arg("feature_columns") = self.attr("feature_columns"));
        py::dict options;
        options["info"] = self.attr("enable_info");
        options["max_words"] = self.attr("max_words");
        // Left out when unset, so that the algorithm's own default applies; passing None would
        // override it.
        if (!self.attr("top_k").is_none()) options["top_k"] = self.attr("top_k");
        std::vector<py::object> reduced =
            nat::unpack(algorithm.attr("explain_instance")(data_row[py::int_(0)], **options), 2);
        // Python stores a class's double-underscore methods under a name that includes the class
        // name, so the lookup needs both. The class name here must match the one given to
        // ClassBuilder.
        return nat::private_attr(self, "InputReductionTextExplainer", "format_explanation")(reduced[0], reduced[1]);
    });
}

// The words_ranked key is absent, not None, when the ranking was not asked for, so readers of an
// entry must test for it.
py::dict format_explanation(py::object self, py::object ir_expl, py::object words_ranked) {
    py::dict entry;
    entry["ir_result"] = ir_expl;
    if (nat::truth(self.attr("include_words_ranked"))) entry["words_ranked"] = words_ranked;
    return entry;
}

}  // namespace

// The imports become module attributes that the functions above fetch by name when they run, so
// the names in the third column must match those lookups. They also have to precede the logger and
// the class, which take MetricLogger and BaseExplainer from the module.
ORVANTA_MODULE(prosetrimmer, m) {
    const char *constants = "orvanta.common.utils.constants";
    nat::imports(m,
                 {{"traceback", nullptr, "traceback"},
                  {"pandas", nullptr, "pd"},
                  {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                  {"orvanta.common.utils.corehelpers", "convert_to_pandas", "convert_to_pandas"},
                  {"orvanta.common.utils.corehelpers", "FrameTypeError", "FrameTypeError"},
                  {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                  {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                  {"quorseti.algorithms.input_reduction.proseshrinker", "IRExplainer_bb_text", "IRExplainer_bb_text"},
                  {"orvanta.metrics.explainability.util.predictorshell", "ModelWrapper", "ModelWrapper"},
                  {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                  {constants, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                  {constants, "InputDataType", "InputDataType"},
                  {constants, "ProblemType", "ProblemType"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // Methods wrapped in module_function receive the module before self. validate and
    // format_explanation use nothing from it and are bound directly.
    nat::ClassBuilder(
        "InputReductionTextExplainer", m,
        "Input reduction of text classification rows: each text cut to the fewest words that keep the model's "
        "predicted class, and its words ranked by importance.\n\n"
        "InputReductionTextExplainer(explain_config): an ExplainConfig with input_data_type InputDataType.TEXT, a "
        "classification problem_type, metric_types holding ExplainabilityMetricType.INPUT_REDUCTION, class_labels, "
        "features naming the one text column, and optional parameters={\"input_reduction\": {...}} with "
        "\"include_words_ranked\", \"enable_info\", \"top_k\" and \"max_words\". The constructor checks "
        "the configuration.\n\n"
        "explain(data, scoring_fn) returns {\"local_explanations\": one entry per row}.")
        .base(m.attr("BaseExplainer"))
        .method("__init__", nat::module_function(&construct), "Keeps the record and sets the explainer up.",
                py::arg("self"), py::arg("explain_config"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the record asks for input reduction of a text classification model.", py::arg("self"))
        .method("validate", &validate, "Raises AttributeError when class labels or feature columns are missing.",
                py::arg("self"))
        .method("initialize", nat::module_function(&initialize),
                "Checks the record and reads the parameters include_words_ranked, enable_info, top_k (an integer "
                ">= 0, handed to the algorithm) and max_words (default 500: longer texts are row errors).",
                py::arg("self"))
        .method("explain", nat::module_function(&explain),
                "Reduces the text of every row.\n\n"
                "data: a pandas or Spark DataFrame holding the configured text column.\n"
                "scoring_fn: the model, a function of a pandas DataFrame of texts (the text column) returning "
                "(predictions, probabilities), one row of class probabilities per text.\n\n"
                "Returns {'local_explanations': one entry per row}, each {'ir_result': the words kept[, "
                "'words_ranked': the words by importance]} or {'error_msg': why the row failed}; a scoring_fn "
                "that cannot be called fails each row so. Data that is no data frame raises FrameTypeError (a "
                "TypeError and an AttributeError).",
                py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
        .method("explain_row", nat::module_function(&explain_row), "The entry of one row's values.", py::arg("self"),
                py::arg("data_row"))
        .private_method("__format_explanation", &format_explanation, nullptr, py::arg("self"), py::arg("ir_expl"),
                        py::arg("words_ranked"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain", {{"data", "pandas.DataFrame | pyspark.sql.DataFrame"},
                              {"scoring_fn", "typing.Callable | None"},
                              {"return", "dict"}})
        .build();
}
