// MeanIndividualDisparityEvaluator: mean individual disparity between original and perturbed class scores.
#include "orvanta_native/fairplugins.hpp"
#include "orvanta_native/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;

namespace {

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::object sources) {
    fp::check_evaluate_args(configuration, evaluation_request, sources);
    if (py::isinstance(data_frame, module.attr("pd").attr("DataFrame")))
        data_frame = spark.attr("createDataFrame")(data_frame);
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
    py::dict fields;
    fields[scores_orig] = "array";
    fields[scores_pert] = "array";
    data_frame = module.attr("validate_transform_dataframe")(data_frame, fields);
    py::object results;
    try {
        results = fp::plain(module.attr("mean_individual_disparity")(data_frame, scores_orig, scores_pert));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nat::HandlingError handling(error);
        nat::raise(module.attr("ClientError"), py::str(error.value()));
    }
    nat::log(module.attr("logger"), "info", "evaluate", fp::format("Mean Individual Disparity is {}", results));
    py::list entry;
    entry.append(results);
    py::dict out;
    out[self.attr("get_metric_type")()] = entry;
    return out;
}

}  // namespace

ORVANTA_MODULE(persongapplug, m) {
    m.attr("pd") = py::module_::import("pandas");
    py::module_ faults = py::module_::import("orvanta.common.utils.faultcodes");
    m.attr("ArgumentsError") = faults.attr("ArgumentsError");
    m.attr("ClientError") = faults.attr("ClientError");
    m.attr("Metric") = py::module_::import("orvanta.core.metric").attr("Metric");
    py::module_ constants = py::module_::import("orvanta.common.utils.constants");
    m.attr("FairnessMetricType") = constants.attr("FairnessMetricType");
    m.attr("MetricGroupType") = constants.attr("MetricGroupType");
    m.attr("MetricLogger") = py::module_::import("orvanta.common.utils.tracewriter").attr("MetricLogger");
    m.attr("mean_individual_disparity") =
        py::module_::import("orvanta.metrics.fairness.metrics.personequityscores").attr("mean_individual_disparity");
    m.attr("validate_transform_dataframe") =
        py::module_::import("orvanta.metrics.fairness.util.tablehelpers").attr("validate_transform_dataframe");
    m.attr("service_provider") = py::module_::import("servicelocator.lookup").attr("service_provider");
    m.attr("logger") = m.attr("MetricLogger")("orvanta.metrics.fairness.impl.persongapplug");
    py::handle module = m;

    py::object cls =
        nat::ClassBuilder("MeanIndividualDisparityEvaluator", m)
            .base(m.attr("Metric"))
            .method(
                "get_measurebundle_type",
                [module](py::object) { return module.attr("MetricGroupType").attr("FAIRNESS").attr("value"); },
                nullptr, py::arg("self"))
            .method(
                "get_metric_type",
                [module](py::object) { return module.attr("FairnessMetricType").attr("MID").attr("value"); },
                nullptr, py::arg("self"))
            .method(
                "evaluate",
                [module](py::object self, py::object spark, py::object configuration, py::object data_frame,
                         py::object evaluation_request, py::object sources, py::kwargs) {
                    return evaluate(module, self, spark, configuration, data_frame, evaluation_request, sources);
                },
                "Mean individual disparity between the original and the perturbed class scores.", py::arg("self"),
                py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
                py::arg("evaluation_request") = py::dict(), py::arg("sources") = py::list())
            .build();
    fp::register_class(m, cls, m.attr("Metric"));
}
