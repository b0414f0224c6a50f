// FairnessMetricsEvaluator: the fairness metric group; converts pandas input once, runs the configured fairness
// plug-ins one after another and collects their entries, with an empty "sources" list last.
#include "interop/fairplugins.hpp"
#include "interop/fairtotals.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace frames = orvanta_native::sparkframes;

namespace {

constexpr const char *kNoSession =
    "argument 'spark' is None: converting a pandas data frame to a Spark data frame needs the Spark session, and the "
    "fairness group evaluates every frame on Spark; pass the SparkSession as 'spark'";

void init(py::handle module, py::object self) {
    self.attr("logger") = module.attr("MetricLogger")(module.attr("__name__"));
}

py::list compute_sources(py::object, py::object) { return py::list(); }

py::object transform_metric_results(py::object, py::object metric_results, py::object sources) {
    nat::check_dict_arg(metric_results, "metric_results");
    nat::check_list_arg(sources, "sources");
    metric_results["sources"] = sources;
    return metric_results;
}

// The keys among `keys` that name no fairness transformer: the metrics configuration also holds the transformers
// that MetricManager.fit_transformer fits, which are no metrics and need no warning. Should the transformer modules
// fail to load, every key stays: the warning is kept rather than the evaluation failed.
py::list without_transformers(py::handle module, py::list keys) {
    py::object classes;
    try {
        classes = module.attr("get_all_classes")(module.attr("VEQTransformer"));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return keys;
    }
    py::list kept;
    for (py::handle key : keys)
        if (!PyUnicode_Check(key.ptr()) || !nat::contains(classes, key.attr("lower")())) kept.append(key);
    return kept;
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::kwargs kwargs) {
    nat::check_group_evaluate_args(configuration, evaluation_request);
    py::object logger = self.attr("logger");
    py::object sources = nat::private_attr(self, "FairnessMetricsEvaluator", "compute_sources")(data_frame);
    if (py::isinstance(data_frame, module.attr("pd").attr("DataFrame"))) {
        nat::log(logger, "info", "evaluate", py::str("DataFrame is pandas dataframe, convert it to spark dataframe."));
        // Refused here, naming this group: the explainers in process take no session with a pandas frame, so a caller
        // whose run configuration names both groups must learn which of them wants one.
        frames::require_session(spark, kNoSession);
        fp::refuse_empty_pandas(module, data_frame);
        // Not cached: the counting plug-ins read the Arrow batches once, in their shared count, and the other
        // plug-ins' reads cost less than building a cache first (one more Spark job), measured at 1e5 to 5e6 rows.
        data_frame = frames::distributed_frame(spark, data_frame);
    }
    // The counting plug-ins share one count of the frame's rows, kept with this evaluation's own frame object.
    data_frame = orvanta_native::fairtotals::evaluation_frame(module, data_frame);
    py::dict results;
    py::object group_type = self.attr("get_measurebundle_type")();
    py::object plugins = module.attr("discover_metrics")(configuration, group_type);
    py::list unclaimed = nat::unclaimed_metric_types(configuration, group_type, plugins);
    if (py::len(unclaimed) > 0) unclaimed = without_transformers(module, unclaimed);
    nat::warn_unclaimed(logger, group_type, unclaimed);
    nat::log(logger, "info", "evaluate",
             nat::format("Fairness Metric - Evaluating individual fairness metrics. Evaluators {}", plugins));
    for (py::handle plugin : plugins) {
        py::object metric_type = plugin.attr("get_metric_type")();
        nat::log(logger, "info", "evaluate", nat::format("Evaluating Fairness Metric '{}'", metric_type));
        py::object result =
            plugin.attr("compute_metrics")(spark, configuration, data_frame, evaluation_request, sources, **kwargs);
        if (py::len(result) > 0) results[metric_type] = result[metric_type];
    }
    return nat::private_attr(self, "FairnessMetricsEvaluator", "transform_metric_results")(results, sources);
}

}  // namespace

ORVANTA_MODULE(equityassessor, m) {
    nat::imports(m, {{"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.common.utils.constants", "MetricGroupType", "MetricGroupType"},
                     {"orvanta.core.measurebundle", "MetricGroup", "MetricGroup"},
                     {"orvanta.common.utils.providerscanner", "discover_metrics", "discover_metrics"},
                     {"orvanta.metrics.fairness.transformers.transformer", "VEQTransformer", "VEQTransformer"},
                     {"orvanta.metrics.fairness.transformers.utils", "get_all_classes", "get_all_classes"},
                     {"servicelocator.lookup", "service_provider", "service_provider"}});
    nat::guarded_imports(m,
                         {{"pyspark.sql", "SparkSession", "SparkSession"}, {"pyspark.sql", "DataFrame", "DataFrame"}});

    nat::ClassBuilder builder("FairnessMetricsEvaluator", m);
    builder.base(m.attr("MetricGroup")).method("__init__", nat::module_function(&init), nullptr, py::arg("self"));
    fp::fairness_group_type(builder, m)
        .method("evaluate", nat::module_function(&evaluate),
                "Runs the configured fairness metrics and returns their results with the sources list.\n\n"
                "spark: the SparkSession, also for a pandas data_frame, which is converted to a Spark one with it.",
                py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none(),
                py::arg("evaluation_request") = py::dict())
        .private_method("__compute_sources", &compute_sources, nullptr, py::arg("self"), py::arg("production_df"))
        .private_method("__transform_metric_results", &transform_metric_results, nullptr, py::arg("self"),
                        py::arg("metric_results"), py::arg("sources") = py::list());
    nat::register_class(m, builder.build(), m.attr("MetricGroup"));
}
