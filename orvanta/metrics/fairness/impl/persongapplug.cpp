// MeanIndividualDisparityEvaluator: mean individual disparity between original and perturbed class scores.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace sc = orvanta_native::sparkcolumns;

namespace {

// How many of the rows with score lists of different lengths the refusal shows.
constexpr int kShownRows = 3;

// Runs a step that starts Spark jobs: a failure becomes the ClientError of the computation (with its advice when
// the workers lack this package).
template <typename Body>
py::object spark_step(py::handle module, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nat::sparkframes::raise_if_workers_lack_package(error, module.attr("ClientError"));
        nat::HandlingError handling(error);
        nat::raise(module.attr("ClientError"), py::str(error.value()));
    }
}

// Rows whose two score lists differ in length compare one class's score with another's (two classes before, three
// after): no number says anything then, so such rows are refused, the first few shown with every column, as the
// caller names them. Rows with an empty or null list are left to the computation, which leaves them out.
void refuse_unequal_lengths(py::handle module, py::object frame, const sc::Sendable &names, py::object scores_orig,
                            py::object scores_pert) {
    py::object F = nat::sparkframes::functions();
    py::object orig_size = F.attr("size")(sc::column(names.name(scores_orig)));
    py::object pert_size = F.attr("size")(sc::column(names.name(scores_pert)));
    py::object unequal = orig_size.attr("__gt__")(0)
                             .attr("__and__")(pert_size.attr("__gt__")(0))
                             .attr("__and__")(orig_size.attr("__ne__")(pert_size));
    py::object mismatched = frame.attr("where")(unequal);
    py::list shown = spark_step(module, [&] { return mismatched.attr("limit")(kShownRows).attr("collect")(); });
    if (py::len(shown) == 0) return;
    py::object count = spark_step(module, [&] { return mismatched.attr("count")(); });
    py::list described;
    for (py::handle row : shown) {
        py::dict cells;
        for (auto item : py::reinterpret_borrow<py::dict>(row.attr("asDict")()))
            cells[names.caller_name(item.first)] = item.second;
        described.append(nat::format("{} ({} original against {} perturbed scores)", cells, py::len(cells[scores_orig]),
                                     py::len(cells[scores_pert])));
    }
    nat::raise(module.attr("ArgumentsError"),
               nat::format("mean_individual_disparity: original_scores_column {!r} and perturbed_scores_column {!r} "
                           "hold score lists of different lengths in {} rows; each row needs one score per class in "
                           "both, in the same class order. {}: {}",
                           scores_orig, scores_pert, count,
                           static_cast<py::ssize_t>(py::len(described)) < count.cast<py::ssize_t>()
                               ? nat::format("The first {}", py::len(described))
                               : py::str("Those rows"),
                           py::str("; ").attr("join")(described)));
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
    refuse_unequal_lengths(module, data_frame, names, scores_orig, scores_pert);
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
