// SmoothedEmpiricalEvaluator: smoothed empirical differential fairness of every configured set of protected
// attributes, reported as exp(-epsilon).
#include "orvanta_native/fairplugins.hpp"
#include "orvanta_native/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;

namespace {

constexpr const char *kModuleName = "orvanta.metrics.fairness.impl.softdifferential";

py::object features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
    py::object features = py::list();
    if (!metrics_to_evaluate.is_none() && py::len(metrics_to_evaluate) > 0) {
        py::object params = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
        // The interpreter's `in`: a parameter entry that is None fails as a TypeError.
        int found = PySequence_Contains(params.ptr(), py::str("features").ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) features = params["features"];
    }
    return features;
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::object sources) {
    fp::check_evaluate_args(configuration, evaluation_request, sources);
    py::object logger = module.attr("MetricLogger")(kModuleName);
    nat::log(logger, "info", "evaluate", py::str("Smoothed empirical differential fairness evaluation started."));
    py::list sed_values;
    py::object validate_elem = module.attr("validate_elem");
    py::object processor = module.attr("processor");
    py::object list_type = py::type::of(py::list());

    fp::guarded(logger, true, [&]() -> py::object {
        py::object frame = processor.attr("dataframe_transformation")(spark, data_frame);
        py::tuple parsed = module.attr("parse_configuration")(configuration, self.attr("get_measurebundle_type")());
        py::object label = parsed[1], body = parsed[2];
        py::tuple fairness = module.attr("parse_fairness")(body, py::arg("unfavourable_label_enabled") = false);
        py::object metrics_configuration = fairness[0], favourable = fairness[2];

        py::object sets = self.attr("_get_features_to_evaluate")(metrics_configuration);
        validate_elem(sets, "features_to_evaluate", list_type);
        py::object features_list = body.attr("get")("protected_attributes");
        validate_elem(features_list, "features_list", list_type);
        processor.attr("validate_columns")(frame, label);
        py::list protected_names;
        for (py::handle entry : features_list) protected_names.append(entry["feature"]);
        for (py::handle set : sets) {
            for (py::handle attribute : set) {
                processor.attr("validate_columns")(frame, attribute);
                if (!protected_names.contains(attribute))
                    nat::raise(PyExc_ValueError,
                               fp::format("Attribute {} in not in available protected attribute list", attribute)
                                   .cast<std::string>());
            }
        }
        py::list useful;
        useful.append(label);
        for (py::handle name : protected_names) useful.append(name);
        frame = frame.attr("na").attr("drop")(py::arg("subset") = useful);
        py::object coded =
            processor.attr("process_favorable_label")(frame, label, favourable, py::arg("favorable_label_value") = 1);

        py::object np = module.attr("np");
        for (py::handle set : sets) {
            py::object value;
            try {
                py::object epsilon = fp::bound(module, "sed_metric")
                                         .attr("smoothed_empirical_differential_fairness")(
                                             coded, set, label, 1, py::arg("concentration") = 1.0);
                value = np.attr("exp")(-epsilon);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                nat::HandlingError handling(error);
                value = np.attr("nan");
                nat::log(logger, "error", "evaluate",
                         fp::format("Compute smoothed empirical differential fairness for {} failed since {}", set,
                                    py::str(error.value())));
            }
            nat::log(logger, "info", "evaluate",
                     fp::format("Smoothed empirical differential fairness for {} is {}", set, value));
            py::dict entry;
            entry[py::str(",").attr("join")(set)] = py::float_(value);
            sed_values.append(entry);
        }
        return py::none();
    });
    nat::log(logger, "info", "evaluate", py::str("Smoothed empirical differential fairness evaluation finished."));
    py::dict out;
    out[self.attr("get_metric_type")()] = sed_values;
    return out;
}

}  // namespace

ORVANTA_MODULE(softdifferential, m) {
    fp::guarded_imports(m, {{"fairloom.fairness.metrics.metrics", nullptr, "sed_metric"},
                            {"pyspark.sql", "SparkSession", "SparkSession"},
                            {"pyspark.sql", "DataFrame", "DataFrame"}});
    m.attr("processor") = py::module_::import("orvanta.metrics.fairness.util.tablecruncher");
    py::module_ reader = py::module_::import("orvanta.metrics.fairness.util.settingsreader");
    m.attr("parse_configuration") = reader.attr("parse_configuration");
    m.attr("parse_fairness") = reader.attr("parse_fairness");
    m.attr("validate_elem") = py::module_::import("orvanta.common.utils.inputchecks").attr("validate_elem");
    m.attr("MetricLogger") = py::module_::import("orvanta.common.utils.tracewriter").attr("MetricLogger");
    m.attr("np") = py::module_::import("numpy");
    m.attr("Metric") = py::module_::import("orvanta.core.metric").attr("Metric");
    m.attr("service_provider") = py::module_::import("servicelocator.lookup").attr("service_provider");
    py::module_ constants = py::module_::import("orvanta.common.utils.constants");
    m.attr("MetricGroupType") = constants.attr("MetricGroupType");
    m.attr("FairnessMetricType") = constants.attr("FairnessMetricType");
    py::handle module = m;

    py::object cls =
        nat::ClassBuilder("SmoothedEmpiricalEvaluator", m)
            .base(m.attr("Metric"))
            .method(
                "get_measurebundle_type",
                [module](py::object) { return module.attr("MetricGroupType").attr("FAIRNESS").attr("value"); },
                nullptr, py::arg("self"))
            .method(
                "get_metric_type",
                [module](py::object) { return module.attr("FairnessMetricType").attr("SED").attr("value"); },
                nullptr, py::arg("self"))
            .method("_get_features_to_evaluate", &features_to_evaluate, nullptr, py::arg("self"),
                    py::arg("metrics_to_evaluate"))
            .method(
                "evaluate",
                [module](py::object self, py::object spark, py::object configuration, py::object data_frame,
                         py::object evaluation_request, py::object sources, py::kwargs) {
                    return evaluate(module, self, spark, configuration, data_frame, evaluation_request, sources);
                },
                "Smoothed empirical differential fairness of every configured attribute set, as exp(-epsilon).",
                py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame"),
                py::arg("evaluation_request") = py::dict(), py::arg("sources") = py::list())
            .build();
    fp::register_class(m, cls, m.attr("Metric"));
}
