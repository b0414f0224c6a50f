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
// after): no number says anything then, so such rows are refused. The computation counts them in its own
// aggregation (no job of its own, no failed task) and hands back the first such row it met, shown with every
// column. Rows with an empty or null list are left to the computation, which leaves them out.
[[noreturn]] void refuse_unequal_lists(py::handle module, py::handle scores_orig, py::handle scores_pert,
                                       py::handle shown) {
    nat::raise(module.attr("ArgumentsError"),
               nat::format("mean_individual_disparity: original_scores_column {!r} and perturbed_scores_column {!r} "
                           "hold score lists of different lengths; each row needs one score per class in both, in the "
                           "same class order. A row: {} ({} original against {} perturbed scores)",
                           scores_orig, scores_pert, shown[py::str("row")], shown[py::str("original")],
                           shown[py::str("perturbed")]));
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    if (py::isinstance(data_frame, module.attr("pd").attr("DataFrame"))) {
        orvanta_native::sparkframes::require_session(spark);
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
    py::tuple computed = spark_step(module, [&] {
        return module.attr("disparity_and_unequal_lists")(data_frame, names.name(scores_orig), names.name(scores_pert));
    });
    if (py::int_(computed[1]).cast<long long>() > 0)
        refuse_unequal_lists(module, scores_orig, scores_pert, computed[2]);
    py::object results = nat::plain(computed[0]);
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
                     {"orvanta.metrics.fairness.metrics.personequityscores", "disparity_and_unequal_lists",
                      "disparity_and_unequal_lists"},
                     {"orvanta.metrics.fairness.util.tablehelpers", "validate_transform_dataframe",
                      "validate_transform_dataframe"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    fp::PluginClass plugin(m, "MeanIndividualDisparityEvaluator", "MID");
    plugin.evaluate(&evaluate, "Mean individual disparity between the original and the perturbed class scores.", true);
}
