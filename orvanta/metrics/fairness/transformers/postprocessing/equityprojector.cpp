// The individual-fairness post-processing transformer: validates every tuning parameter, maps the caller's column
// names onto the fixed names that the toolkit's post-processor reads, and checks and converts the input frame.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;

namespace {

constexpr const char *kEstimatorModule = "fairloom.fairness.algorithms.postprocessing.equitysmoother";
constexpr const char *kEmptyFrame = "Data Frame is empty or does not have valid data in it";
constexpr const char *kEmbedderError =
    "Please specify which BERT sentence embedding model to use by `embedder`, or where to load downloaded model by "
    "`embedder_path`.";
constexpr const char *kClassDoc =
    "Post-processing method that transforms individual scores based on fair projections to achieve individual "
    "fairness (after: Petersen et al., Post-processing for Individual Fairness, NeurIPS 2021).\n\n"
    "`columns` maps the roles \"original_text\", \"counterfactual_text\" and \"yhat\" to the caller's column names; "
    "a role it leaves out stands for the column of the same name.";

// The constructor's parameters in order: name, wanted type, whether None is allowed, the least value that the
// post-processor can work with (a NaN, an infinity or a value below it gives NaN for every probability, or a graph
// of no meaning, without a word), and for a count the most that the native code takes (the descent counts its
// sweeps in a C int). approx_num_neighbors 0 is taken as the support functions read it, as one neighbour.
struct Parameter {
    const char *name;
    const char *type;
    bool optional;
    std::optional<double> least;
    std::optional<long long> most = std::nullopt;
};
constexpr Parameter kParameters[] = {
    {"index_colname", "str", false, std::nullopt},
    {"num_classes", "int", false, 1.0},
    {"theta", "float", false, 0.0},
    {"tau", "float", false, 0.0},
    {"lambd", "float", false, 0.0},
    {"approx_num_neighbors", "int", true, 0.0},
    {"num_sensitive_directions", "int", false, 0.0},
    {"embedder", "str", true, std::nullopt},
    {"embedding_dimensions", "int", false, 1.0},
    {"embedder_path", "str", true, std::nullopt},
    {"n_jobs_graph_creation", "int", false, std::nullopt},
    {"batch_coo_num_iters", "int", false, 0.0, std::numeric_limits<int>::max()},
    {"batch_coo_grad_tol", "float", false, 0.0},
};

// A number of the wanted type (validate_type has checked it) outside the parameter's range.
void check_range(py::handle module, const Parameter &parameter, py::handle value) {
    if (!parameter.least || value.is_none()) return;
    bool whole = std::string(parameter.type) == "int";
    // Whole numbers are compared as Python ints: they may lie beyond a double's range.
    py::object least = whole ? py::object(py::int_(static_cast<long long>(*parameter.least)))
                             : py::object(py::float_(*parameter.least));
    bool good = whole ? nat::truth(value.attr("__ge__")(least))
                      : std::isfinite(value.cast<double>()) && value.cast<double>() >= *parameter.least;
    if (!good)
        nat::raise(module.attr("ArgumentsError"),
                   nat::format("{} must be {} of at least {}, got {!r}", parameter.name,
                               whole ? "a whole number" : "a finite number", least, value));
    if (parameter.most && nat::truth(value.attr("__gt__")(py::int_(*parameter.most))))
        nat::raise(module.attr("ArgumentsError"),
                   nat::format("{} must be a whole number of at most {} (what the post-processor's descent can "
                               "count), got {!r}",
                               parameter.name, *parameter.most, value));
}

py::object role(py::dict columns, const char *name) {
    py::str key(name);
    return columns.contains(key) ? py::object(columns[key]) : py::object(key);
}

py::object prepared(py::handle module, py::object self, py::object data_frame, py::object columns,
                    bool with_counterfactual) {
    nat::check_dict_arg(columns, "columns");
    py::dict mapping = columns.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(columns);
    py::object original = role(mapping, "original_text");
    py::object counterfactual = role(mapping, "counterfactual_text");
    py::object yhat = role(mapping, "yhat");
    py::dict wanted;
    wanted[original] = py::str("string");
    if (with_counterfactual) wanted[counterfactual] = py::str("string");
    wanted[self.attr("index_colname")] = py::str("int");
    wanted[yhat] = py::str("array");
    py::object frame = module.attr("validate_transform_dataframe")(data_frame, wanted);
    if (frame.attr("count")().cast<long long>() <= 0) nat::raise(module.attr("ArgumentsError"), py::str(kEmptyFrame));
    if (!mapping.empty()) {
        frame = frame.attr("withColumnRenamed")(original, "original_text");
        if (with_counterfactual) frame = frame.attr("withColumnRenamed")(counterfactual, "counterfactual_text");
        frame = frame.attr("withColumnRenamed")(yhat, "yhat");
    }
    return frame;
}

// What the transformer prints: the index column and the settings that shape the probabilities, as its estimator
// holds them (a fit replaces tau by the threshold it used).
std::vector<std::pair<std::string, py::object>> shown_settings(py::object self) {
    std::vector<std::pair<std::string, py::object>> shown;
    if (py::hasattr(self, "index_colname")) shown.emplace_back("index_colname", self.attr("index_colname"));
    py::object estimator = py::getattr(self, "equityprojectorp", py::none());
    if (estimator.is_none()) return shown;
    for (const char *name : {"num_classes", "theta", "tau", "lambd", "approx_num_neighbors"})
        shown.emplace_back(name, estimator.attr(name));
    return shown;
}

void init(py::handle module, py::object self, py::object index_colname, py::object num_classes, py::object theta,
          py::object tau, py::object lambd, py::object approx_num_neighbors, py::object num_sensitive_directions,
          py::object embedder, py::object embedding_dimensions, py::object embedder_path,
          py::object n_jobs_graph_creation, py::object batch_coo_num_iters, py::object batch_coo_grad_tol) {
    py::object values[] = {index_colname,
                           num_classes,
                           theta,
                           tau,
                           lambd,
                           approx_num_neighbors,
                           num_sensitive_directions,
                           embedder,
                           embedding_dimensions,
                           embedder_path,
                           n_jobs_graph_creation,
                           batch_coo_num_iters,
                           batch_coo_grad_tol};
    py::dict keywords;
    for (std::size_t k = 0; k < std::size(kParameters); ++k) {
        const Parameter &parameter = kParameters[k];
        module.attr("validate_type")(values[k], parameter.name, nat::builtin(parameter.type),
                                     py::arg("mandatory") = !parameter.optional, py::arg("empty") = false);
        check_range(module, parameter, values[k]);
        keywords[parameter.name] = values[k];
    }
    if (embedder.is_none() && embedder_path.is_none())
        nat::raise(module.attr("ArgumentsError"), py::str(kEmbedderError));
    self.attr("index_colname") = index_colname;
    self.attr("equityprojectorp") = nat::bound(module, "IndividualFairnessPostprocessor")(**keywords);
}

py::object fit(py::handle module, py::object self, py::object spark, py::object data_frame, py::object columns,
               py::kwargs kwargs) {
    fp::warn_unknown_fit_keywords(kwargs, "VEQIndividualFairnessPostprocessor.fit");
    py::object frame = prepared(module, self, data_frame, columns, true);
    self.attr("equityprojectorp").attr("fit")(spark, frame);
    return self;
}

py::object predict_proba(py::handle module, py::object self, py::object spark, py::object data_frame,
                         py::object columns) {
    py::object frame = prepared(module, self, data_frame, columns, false);
    return self.attr("equityprojectorp").attr("predict")(spark, frame);
}

}  // namespace

ORVANTA_MODULE(equityprojector, m) {
    nat::imports(m, {{"orvanta.common.utils.faultcodes", "ArgumentsError", "ArgumentsError"},
                     {"orvanta.common.utils.inputchecks", "validate_type", "validate_type"},
                     {"orvanta.metrics.fairness.util.tablehelpers", "validate_transform_dataframe",
                      "validate_transform_dataframe"},
                     {"orvanta.metrics.fairness.transformers.transformer", "VEQTransformer", "VEQTransformer"}});
    // The transformer factory loads this module each time it lists the transformers, which builds none; the
    // post-processor's module loads scikit-learn and SciPy. Only an undefined name while it loads leaves it unbound.
    nat::deferred_guarded_imports(
        m, {{kEstimatorModule, "IndividualFairnessPostprocessor", "IndividualFairnessPostprocessor"}}, PyExc_NameError);

    nat::ClassBuilder("VEQIndividualFairnessPostprocessor", m, kClassDoc)
        .base(m.attr("VEQTransformer"))
        .repr(&shown_settings)
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"), py::arg("index_colname"),
                py::arg("num_classes"), py::arg("theta") = 0.001, py::arg("tau") = 1.0, py::arg("lambd") = 1.0,
                py::arg("approx_num_neighbors") = py::none(), py::arg("num_sensitive_directions") = 25,
                py::arg("embedder") = "sent_small_bert_L2_128", py::arg("embedding_dimensions") = 128,
                py::arg("embedder_path") = py::none(), py::arg("n_jobs_graph_creation") = -1,
                py::arg("batch_coo_num_iters") = 10000, py::arg("batch_coo_grad_tol") = 1e-06)
        .method("fit", nat::module_function(&fit),
                "Fits the post-processor on the frame's texts, counterfactual texts and class probabilities.",
                py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
        .method("predict_proba", nat::module_function(&predict_proba),
                "The post-processed probabilities \"f\" and logits \"f_logit\" by row index \"idA\".", py::arg("self"),
                py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
        .build();
}
