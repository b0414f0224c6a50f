// MeanIndividualDisparityEvaluator: mean individual disparity between original and perturbed class scores.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

#include <string>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace sc = orvanta_native::sparkcolumns;

namespace {

// Where the refusal of unequal score lists starts and ends in the text of the failed job.
constexpr const char *kUnequalStart = "mean_individual_disparity: original_scores_column ";
constexpr const char *kUnequalEnd = " perturbed scores)";

// The refusal of unequal_lengths_guarded, cut out of the failed job's text (which wraps it in Spark's own words and a
// trace), or None when the job failed for another reason.
py::object unequal_lengths_refusal(py::error_already_set &error) {
    std::string text = py::str(error.value()).cast<std::string>();
    std::size_t start = text.find(kUnequalStart);
    if (start == std::string::npos) return py::none();
    std::size_t end = text.find(kUnequalEnd, start);
    if (end == std::string::npos) return py::none();
    return py::str(text.substr(start, end + std::string(kUnequalEnd).size() - start));
}

// Runs a step that starts Spark jobs: a failure becomes the ClientError of the computation (with its advice when
// the workers lack this package), or the ArgumentsError of score lists of different lengths.
template <typename Body>
py::object spark_step(py::handle module, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nat::sparkframes::raise_if_workers_lack_package(error, module.attr("ClientError"));
        nat::HandlingError handling(error);
        py::object refusal = unequal_lengths_refusal(error);
        if (!refusal.is_none()) nat::raise(module.attr("ArgumentsError"), refusal);
        nat::raise(module.attr("ClientError"), py::str(error.value()));
    }
}

// Rows whose two score lists differ in length compare one class's score with another's (two classes before, three
// after): no number says anything then, so such rows are refused. The check rides in the computation's own job (the
// original scores column raises at such a row), so it starts no job of its own; the refusal shows the first such row
// the job meets, with every column. Rows with an empty or null list are left to the computation, which leaves them
// out.
py::object unequal_lengths_guarded(py::object frame, const sc::Sendable &names, py::object scores_orig,
                                   py::object scores_pert) {
    py::object F = nat::sparkframes::functions();
    py::object orig_name = names.name(scores_orig);
    py::object orig = sc::column(orig_name), pert = sc::column(names.name(scores_pert));
    py::object orig_size = F.attr("size")(orig);
    py::object pert_size = F.attr("size")(pert);
    py::object unequal = orig_size.attr("__gt__")(0)
                             .attr("__and__")(pert_size.attr("__gt__")(0))
                             .attr("__and__")(orig_size.attr("__ne__")(pert_size));
    py::list cells;
    for (py::handle name : frame.attr("columns")) cells.append(sc::column(name));
    py::object message = F.attr("concat")(
        F.attr("lit")(nat::format("{}{!r} and perturbed_scores_column {!r} hold score lists of different lengths; "
                                  "each row needs one score per class in both, in the same class order. A row: ",
                                  kUnequalStart, scores_orig, scores_pert)),
        F.attr("to_json")(F.attr("struct")(*cells)), F.attr("lit")(" ("), orig_size.attr("cast")("string"),
        F.attr("lit")(" original against "), pert_size.attr("cast")("string"), F.attr("lit")(kUnequalEnd));
    py::object guarded = F.attr("when")(unequal, F.attr("raise_error")(message)).attr("otherwise")(orig);
    return frame.attr("withColumn")(orig_name, guarded);
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    if (py::isinstance(data_frame, module.attr("pd").attr("DataFrame"))) {
        fp::refuse_empty_pandas(module, data_frame);
        data_frame = orvanta_native::sparkframes::from_pandas(spark, data_frame);
    }
    py::object body = configuration.attr("get")("configuration");
    py::object mid_config =
        body["fairness"]["metrics_configuration"][module.attr("FairnessMetricType").attr("MID").attr("value")];
    fp::warn_unknown_parameters(self, mid_config, {"original_scores_column", "perturbed_scores_column"});
    py::object scores_orig = mid_config.attr("get")("original_scores_column");
    py::object scores_pert = mid_config.attr("get")("perturbed_scores_column");
    if (scores_orig.is_none() || scores_pert.is_none())
        nat::raise(module.attr("ArgumentsError"),
                   py::str("Both original_scores_column and perturbed_scores_column is required to run "
                           "mean_individual_disparity"));
    // One column against itself always reports perfect fairness, which would be a wrong answer.
    if (scores_orig.equal(scores_pert))
        nat::raise(module.attr("ArgumentsError"),
                   py::str("original_scores_column and perturbed_scores_column must name two different columns"));
    // Spark is sent the column names: those it cannot be sent are renamed first.
    sc::Sendable names = sc::sendable(data_frame);
    py::dict fields;
    fields[names.name(scores_orig)] = "array";
    fields[names.name(scores_pert)] = "array";
    data_frame = module.attr("validate_transform_dataframe")(names.frame, fields);
    data_frame = unequal_lengths_guarded(data_frame, names, scores_orig, scores_pert);
    py::object results = spark_step(module, [&] {
        return nat::plain(
            module.attr("mean_individual_disparity")(data_frame, names.name(scores_orig), names.name(scores_pert)));
    });
    nat::log(module.attr("logger"), "info", "evaluate", nat::format("Mean Individual Disparity is {}", results));
    py::list entry;
    entry.append(results);
    return nat::keyed_result(self, entry);
}

}  // namespace

ORVANTA_MODULE(persongapplug, m) {
    nat::imports(m, {{"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.faultcodes", "ArgumentsError", "ArgumentsError"},
                     {"orvanta.common.utils.faultcodes", "ClientError", "ClientError"}});
    fp::contract_imports(m);
    nat::imports(m, {{"orvanta.metrics.fairness.metrics.personequityscores", "mean_individual_disparity",
                      "mean_individual_disparity"},
                     {"orvanta.metrics.fairness.util.tablehelpers", "validate_transform_dataframe",
                      "validate_transform_dataframe"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    fp::PluginClass plugin(m, "MeanIndividualDisparityEvaluator", "MID");
    plugin.evaluate(&evaluate, "Mean individual disparity between the original and the perturbed class scores.", true);
}
