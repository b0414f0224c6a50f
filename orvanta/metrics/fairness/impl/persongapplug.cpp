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

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    if (py::isinstance(data_frame, module.attr("pd").attr("DataFrame")))
        data_frame = orvanta_native::sparkframes::from_pandas(spark, data_frame);
    py::object body = configuration.attr("get")("configuration");
    py::object mid_config =
        body["fairness"]["metrics_configuration"][module.attr("FairnessMetricType").attr("MID").attr("value")];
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
    py::object results;
    try {
        results = nat::plain(
            module.attr("mean_individual_disparity")(data_frame, names.name(scores_orig), names.name(scores_pert)));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nat::HandlingError handling(error);
        nat::raise(module.attr("ClientError"), py::str(error.value()));
    }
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
