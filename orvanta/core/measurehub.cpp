// MetricManager: the host's entry point. Evaluates the metric groups that a run configuration names, and fits the
// fairness transformer that it names.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;

namespace {

// The Spark data-frame class, or nothing when Spark is not installed.
std::optional<py::object> spark_data_frame_class() {
    try {
        // Late import: the check follows whether Spark can be imported when the call is made, not at load.
        return nat::optional_attr("pyspark.sql", "DataFrame");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_NameError)) throw;
        return std::nullopt;
    }
}

void validate_parameters(py::handle module, py::object /*self*/, py::object configuration, py::object dataframe,
                         py::object spark) {
    if (configuration.is_none() || !py::isinstance<py::dict>(configuration)) {
        nat::raise(module.attr("ArgumentsError"),
                   nat::format("The configuration value {0} is invalid.", configuration));
    }
    py::object groups = configuration.attr("get")("configuration");
    // A value that refuses a truth test (an array, a frame) ends validation with its own error.
    if (!nat::truth(groups))
        nat::raise(PyExc_ValueError, nat::format("The configuration attribute value {0} is invalid.", groups));
    if (dataframe.is_none()) nat::raise(PyExc_ValueError, "The dataframe argument can not be None.");

    // Without Spark the type check is skipped altogether, so any data reaches the groups.
    std::optional<py::object> spark_frame = spark_data_frame_class();
    if (!spark_frame) return;
    bool is_spark_frame = py::isinstance(dataframe, *spark_frame);
    if (!is_spark_frame && !py::isinstance(dataframe, module.attr("pd").attr("DataFrame")) &&
        !py::isinstance<py::dict>(dataframe)) {
        nat::raise(
            PyExc_ValueError,
            nat::format("Only Pandas and PySpark dataframes are supported currently. Given dataframe is of type {}",
                        py::type::of(dataframe)));
    }
    if (is_spark_frame && spark.is_none()) {
        nat::raise(PyExc_ValueError, "Providing a SparkSession is mandatory, if the Dataframe is a Pyspark Dataframe.");
    }
}

py::object fit_transformer(py::handle module, py::object /*self*/, py::object spark, py::object configuration,
                           py::object data_frame, py::kwargs kwargs) {
    nat::check_dict_arg(configuration, "configuration");
    data_frame = fp::transformer_frame(module, spark, data_frame);

    py::object inner = configuration.attr("get")("configuration");
    if (inner.is_none() || !py::isinstance<py::dict>(inner))
        nat::raise(module.attr("ArgumentsError"), py::str("There is no valid configuration found"));

    // `name, params, columns = definition`, with the interpreter's errors for a value that does not unpack so.
    std::vector<py::object> definition = nat::unpack(module.attr("get_transformer_definition")(inner), 3);
    py::object name = definition[0], params = definition[1], columns = definition[2];
    if (name.is_none())
        nat::raise(module.attr("ArgumentsError"), py::str("There is no valid transformer definition found"));
    fp::check_transformer_entry(inner, name, params);
    py::dict parameters = params.is_none() ? py::dict() : py::dict(params);

    py::object transformer = module.attr("TransformerFactory").attr("create")(name, **parameters);

    // The factory resolves names in any letter case, so the text transformers are recognised the same way.
    auto lowered = [](py::object text) { return py::isinstance<py::str>(text) ? text.attr("lower")() : text; };
    py::object kinds = module.attr("FairnessMetricType");
    py::object key = lowered(name);
    if (key.equal(lowered(kinds.attr("TPSD").attr("value"))) || key.equal(lowered(kinds.attr("TP").attr("value"))))
        return transformer.attr("fit_transform")(spark, data_frame, **kwargs);
    return transformer.attr("fit")(spark, data_frame, columns, **kwargs);
}

// Keys of "configuration" that name no registered group type: a misspelt group would otherwise run nothing without a
// word. That entry also holds settings that the groups read ("label_column", "features", ...), so only a dict that
// holds a group's "metrics_configuration" or whose key is close to a group type is named. Discovery found one group per
// key it knew.
void warn_unknown_groups(py::handle configuration, py::handle groups) {
    py::object entry = configuration[py::str("configuration")];
    if (!PyDict_Check(entry.ptr()) || py::len(entry) <= py::len(groups)) return;
    std::vector<std::string> known = nat::registered_group_types();
    py::set known_set;
    for (const std::string &name : known) known_set.add(py::str(name));
    for (auto &[key, value] : nat::dict_items(entry)) {
        if (nat::contains(known_set, key)) continue;
        // A group's entry is a dict; shared settings such as "features" (a list) may be spelt close to a group.
        if (!PyDict_Check(value.ptr())) continue;
        if (nat::contains(value, py::str("metrics_configuration")) || !nat::closest_name(key, known).is_none())
            nat::warn_unknown_name(key, known, "metric group", "configuration");
    }
}

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object evaluation_request, py::object metric_aggregator,
                    py::kwargs kwargs) {
    nat::check_group_evaluate_args(configuration, evaluation_request);
    // Its add runs only once every group has run: a value without one would fail after all the work, with the
    // AttributeError of that add, which the error raised here still is.
    if (!metric_aggregator.is_none() && !PyCallable_Check(py::getattr(metric_aggregator, "add", py::none()).ptr()))
        nat::raise(module.attr("MetricAggregatorError"),
                   nat::format("metric_aggregator must be None or an object with an add method (a Spark accumulator), "
                               "got {}",
                               nat::type_name(metric_aggregator)));
    nat::private_attr(self, "MetricManager", "validate_parameters")(configuration, data_frame, spark);

    py::object start_time = module.attr("DateTimeUtil").attr("current_milli_time")();
    py::object groups = module.attr("discover_group_metrics")(configuration);
    warn_unknown_groups(configuration, groups);
    py::kwargs timing;
    timing["start_time"] = start_time;
    nat::log(module.attr("logger"), "info", "evaluate", nat::format("Discovered groups : {}", py::str(groups)), timing);
    if (!nat::truth(groups)) {
        nat::log(module.attr("logger"), "info", "evaluate",
                 py::str("Could not find any metrics to evaluate with the given configuration."));
    }

    py::dict results;
    for (py::handle group : groups) {
        py::object result = group.attr("evaluate")(spark, configuration, data_frame, evaluation_request, **kwargs);
        results[group.attr("get_measurebundle_type")()] = result;
    }
    py::dict evaluation;
    evaluation["metrics_result"] = results;
    if (!metric_aggregator.is_none()) metric_aggregator.attr("add")(evaluation);
    return evaluation;
}

}  // namespace

ORVANTA_MODULE(measurehub, m) {
    nat::imports(m, {{"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.common.utils.clockhelpers", "DateTimeUtil", "DateTimeUtil"},
                     {"orvanta.common.utils.faultcodes", "ArgumentsError", "ArgumentsError"},
                     {"orvanta.common.utils.providerscanner", "discover_group_metrics", "discover_group_metrics"},
                     {"orvanta.metrics.fairness.transformers.transformer", "TransformerFactory", "TransformerFactory"},
                     {"orvanta.common.utils.constants", "FairnessMetricType", "FairnessMetricType"},
                     {"orvanta.metrics.fairness.transformers.utils", "get_transformer_definition",
                      "get_transformer_definition"}});
    // The engine also runs on pandas frames where Spark is not installed.
    nat::guarded_imports(m, {{"pyspark", "Accumulator", "Accumulator"},
                             {"pyspark.sql", "DataFrame", "DataFrame"},
                             {"pyspark.sql", "SparkSession", "SparkSession"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::ClassBuilder("MetricAggregatorError", m,
                      "A metric_aggregator without an add method, refused before any group runs: a TypeError, and the "
                      "AttributeError that its missing add gives.")
        .base(py::handle(PyExc_TypeError))
        .base(py::handle(PyExc_AttributeError))
        .build();

    nat::ClassBuilder("MetricManager", m,
                      "The entry point of the metrics: MetricManager().evaluate(spark, configuration, data_frame) runs "
                      "the metric groups that the run configuration names and returns {\"metrics_result\": {group "
                      "type: that group's result}}; fit_transformer fits the fairness transformer it names. A manager "
                      "keeps no state, so one serves every run.")
        .repr()
        .method(
            "__init__", [](py::object) {}, "A manager keeps no state: one can serve every run.", py::arg("self"))
        .method("evaluate", nat::module_function(&evaluate),
                "Evaluates the metric groups that the run configuration names and returns {\"metrics_result\": "
                "{group type: that group's result}}, in the configuration's order; a group that none of the "
                "registered ones answers runs nothing (a name close to a registered group's, or holding "
                "\"metrics_configuration\", is named in a UserWarning), and {\"metrics_result\": {}} comes back "
                "when none runs.\n\n"
                "spark: the SparkSession; needed when data_frame is a Spark DataFrame (SHAP's job mode takes only "
                "that), and by the fairness group with a pandas one too, which it converts with it. The explainers "
                "in process take None with a pandas data_frame.\n"
                "configuration: the run configuration, {\"configuration\": {...}} (see docs/configuration.md).\n"
                "data_frame: the scored rows, a Spark or pandas DataFrame.\n"
                "evaluation_request: passed on to every metric group.\n"
                "metric_aggregator: when given, receives the result through its add method (a Spark accumulator).\n"
                "Further keyword arguments are passed on to every metric group.",
                py::arg("self"), py::arg("spark") = py::none(), py::arg("configuration") = py::dict(),
                py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
                py::arg("metric_aggregator") = py::none())
        .method("fit_transformer", nat::module_function(&fit_transformer),
                "Builds the transformer that the run configuration names and fits it; returns what its fit_transform "
                "gives for the two text transformers (the transformed Spark DataFrame) or its fit for the others (the "
                "fitted transformer).\n\n"
                "spark: the SparkSession; a pandas data_frame is turned into a Spark one with it.\n"
                "configuration: the run configuration, {\"configuration\": {...}} naming the transformer.\n"
                "data_frame: the rows to fit on.\n"
                "Further keyword arguments are passed on to the transformer's fit.",
                py::arg("self"), py::arg("spark"), py::arg("configuration"), py::arg("data_frame") = py::none())
        .private_method("__validate_parameters", nat::module_function(&validate_parameters), nullptr, py::arg("self"),
                        py::arg("configuration"), py::arg("dataframe"), py::arg("spark"))
        .annotate("evaluate", {{"spark", "pyspark.sql.SparkSession | None"},
                               {"configuration", "dict | None"},
                               {"data_frame", "pyspark.sql.DataFrame | pandas.DataFrame | dict | None"},
                               {"evaluation_request", "dict | None"},
                               {"metric_aggregator", "typing.Any"},
                               {"return", "dict"}})
        .annotate("fit_transformer", {{"spark", "pyspark.sql.SparkSession | None"},
                                      {"configuration", "dict | None"},
                                      {"data_frame", "pyspark.sql.DataFrame | pandas.DataFrame | None"},
                                      {"return", "typing.Any"}})
        .build();
}
