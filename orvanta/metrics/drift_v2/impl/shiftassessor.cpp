// DriftMetricsEvaluator: the drift metric group. Towards the metric engine its evaluate only checks argument types;
// towards the host, fit builds the baseline drift data set, or the production data set of a monitoring run against
// a stored baseline, on its own asyncio event loop, writes it as a drift archive and returns it.
//
// Each build runs under drift controls made from the configured "drift_controls" (for a production build without
// them, those stored in the baseline archive), installed on the building thread for the build and the archive
// write, then the thread's previous controls come back.
#include <functional>
#include <string>
#include <vector>

#include "interop/awaitables.hpp"
#include "interop/imports.hpp"
#include "interop/plugins.hpp"
#include "interop/interop.hpp"
#include "interop/isotimestamp.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace aw = orvanta_native::awaitables;

namespace {

constexpr const char *kSettings = "configuration.drift_v2.metrics_configuration.";

py::object read(py::handle module, py::handle configuration, const std::string &path,
                py::object fallback = py::none()) {
    return module.attr("get")(configuration, path, fallback);
}

py::object setting(py::handle module, py::handle configuration, const char *key, py::object fallback = py::none()) {
    return read(module, configuration, std::string(kSettings) + key, fallback);
}

// The keys the drift group reads in the "configuration" body, which every group shares.
const std::vector<std::string> kBodyKeys = {"problem_type",      "feature_columns",   "categorical_columns",
                                            "label_column",      "prediction_column", "probability_column",
                                            "monitoring_run_id", "record_id_column",  "record_timestamp_column",
                                            "drift_v2"};

// A misspelt key would leave its default in force without a word: each drift block names the keys it does not read.
// The "configuration" body around it is every group's, so only its keys spelt nearly as one the drift group reads
// are named there ("feature_column" would build a baseline of no feature, "monitoring_runid" a baseline where a
// production data set was meant).
void warn_unknown_settings(py::handle module, py::handle configuration) {
    nat::warn_near_keys(read(module, configuration, "configuration"), kBodyKeys, "configuration", 0.85);
    nat::warn_unknown_keys(read(module, configuration, "configuration.drift_v2"), {"metrics_configuration"},
                           "drift_v2");
    nat::warn_unknown_keys(read(module, configuration, "configuration.drift_v2.metrics_configuration"),
                           {"baseline_archive_path", "start_timestamp", "end_timestamp", "min_samples", "max_samples",
                            "archive_creation_flag", "archive_dir_path", "archive_file_name", "drift_controls"},
                           "drift_v2.metrics_configuration");
}

// A baseline without a feature column describes none of the model's inputs, and nothing later would say so.
void warn_without_features(py::handle module, py::handle feature_columns) {
    Py_ssize_t size = feature_columns.is_none() ? 0 : PyObject_Length(feature_columns.ptr());
    if (size < 0) PyErr_Clear();  // no length: the build names what is wrong with it
    if (size != 0) return;
    module.attr("warnings")
        .attr("warn")(
            "The drift baseline describes no feature column: 'feature_columns' in the 'configuration' body is missing "
            "or empty, so later production data sets can show no feature drift.",
            py::handle(PyExc_UserWarning), py::arg("stacklevel") = 1);
}

// Configured controls go through set_config_map, which names keys it does not know; those a baseline archive
// stored were named when that baseline was built.
py::object controls_from(py::handle module, py::handle drift_controls, bool stored = false) {
    py::object box = module.attr("ControlBox")();
    if (drift_controls.is_none()) return box;
    if (stored) {
        nat::check_dict_arg(drift_controls, "drift_controls");
        box.attr("drift_controls").attr("update")(drift_controls);
    } else {
        box.attr("set_config_map")(drift_controls);
    }
    return box;
}

// Runs the coroutine that `make` creates to completion under `box`. Where this thread already runs an event loop
// (a notebook), asyncio.run cannot, so the build runs on a helper thread with a loop of its own while this one
// waits.
py::object run_build(py::handle module, py::object box, const std::function<py::object()> &make) {
    py::object holder = module.attr("ControlBoxManager")().attr("get_thread_local")();
    py::object asyncio = module.attr("asyncio");
    if (asyncio.attr("_get_running_loop")().is_none()) {
        aw::ScopedAttribute installed(holder, "limitpanel", box);
        return asyncio.attr("run")(make());
    }
    py::object result, failure;
    py::cpp_function body([&]() {
        try {
            aw::ScopedAttribute installed(holder, "limitpanel", box);
            result = asyncio.attr("run")(make());
        } catch (py::error_already_set &error) {
            failure = error.value();
        }
    });
    py::object thread =
        module.attr("threading").attr("Thread")(py::arg("target") = body, py::arg("name") = "drift-build");
    thread.attr("start")();
    thread.attr("join")();
    if (failure) nat::raise(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr()))), failure);
    return result;
}

void archive(py::handle module, py::object box, py::object data_set, py::object configuration) {
    py::object holder = module.attr("ControlBoxManager")().attr("get_thread_local")();
    aw::ScopedAttribute installed(holder, "limitpanel", box);
    module.attr("create_archive")(py::arg("data_set") = data_set, py::arg("configuration") = configuration);
}

py::object create_baseline_data_set(py::handle module, py::object /*self*/, py::object data, py::object configuration,
                                    py::kwargs kwargs) {
    nat::check_dict_arg(configuration, "configuration");
    py::object problem_type = read(module, configuration, "configuration.problem_type");
    if (problem_type.is_none())
        nat::raise(PyExc_ValueError, "The 'configuration' dictionary should contain the 'problem_type'.");
    problem_type = module.attr("ProblemType")(problem_type);
    warn_unknown_settings(module, configuration);
    py::object feature_columns = read(module, configuration, "configuration.feature_columns", py::list());
    warn_without_features(module, feature_columns);
    py::object categorical_columns = read(module, configuration, "configuration.categorical_columns", py::list());
    py::object label_column = read(module, configuration, "configuration.label_column");
    py::object prediction_column = read(module, configuration, "configuration.prediction_column");
    py::object probability_column = read(module, configuration, "configuration.probability_column");
    py::object max_samples = setting(module, configuration, "max_samples");
    py::object drift_controls = setting(module, configuration, "drift_controls");
    py::dict arguments(kwargs);
    py::object feature_importance = module.attr("get")(arguments, "feature_importance");
    py::object scoring_fn = module.attr("get")(arguments, "scoring_fn");
    py::object box = controls_from(module, drift_controls);
    py::object data_set = run_build(module, box, [&]() -> py::object {
        return module.attr("DriftDataSet")
            .attr("factory")(
                py::arg("data") = data, py::arg("data_set_type") = module.attr("DataSetType").attr("BASELINE"),
                py::arg("feature_columns") = feature_columns, py::arg("feature_importance") = feature_importance,
                py::arg("problem_type") = problem_type, py::arg("categorical_columns") = categorical_columns,
                py::arg("label_column") = label_column, py::arg("prediction_column") = prediction_column,
                py::arg("probability_column") = probability_column, py::arg("max_samples") = max_samples,
                py::arg("scoring_fn") = scoring_fn, py::arg("drift_controls") = drift_controls);
    });
    archive(module, box, data_set, configuration);
    return data_set;
}

py::object parse_timestamp(py::object value) { return value.is_none() ? value : nat::parse_iso_timestamp(value); }

// A window must be one that some record can fall into, and its two ends must be comparable.
void check_window(py::handle start, py::handle end) {
    if (start.is_none() || end.is_none()) return;
    bool start_aware = !start.attr("utcoffset")().is_none();
    bool end_aware = !end.attr("utcoffset")().is_none();
    if (start_aware != end_aware)
        nat::raise(PyExc_ValueError,
                   "The start_timestamp and end_timestamp must both carry a UTC offset or both carry none.");
    if (nat::truth(start.attr("__gt__")(end)))
        nat::raise(PyExc_ValueError, nat::format("The start_timestamp {} is after the end_timestamp {}.",
                                                 start.attr("isoformat")(), end.attr("isoformat")()));
}

py::object create_production_data_set(py::handle module, py::object /*self*/, py::object data, py::object configuration,
                                      py::kwargs) {
    nat::check_dict_arg(configuration, "configuration");
    warn_unknown_settings(module, configuration);
    py::object path = setting(module, configuration, "baseline_archive_path");
    if (path.is_none() || nat::equals(path, py::str("")))
        nat::raise(PyExc_Exception, "The baseline archive path is missing from the configuration.");
    py::object baseline = module.attr("load_archive")(path);
    py::object monitoring_run_id = read(module, configuration, "configuration.monitoring_run_id");
    py::object record_id_column = read(module, configuration, "configuration.record_id_column", py::str("scoring_id"));
    py::object record_timestamp_column =
        read(module, configuration, "configuration.record_timestamp_column", py::str("scoring_timestamp"));
    py::object start = parse_timestamp(setting(module, configuration, "start_timestamp"));
    py::object end = parse_timestamp(setting(module, configuration, "end_timestamp"));
    check_window(start, end);
    py::object min_samples = setting(module, configuration, "min_samples");
    py::object max_samples = setting(module, configuration, "max_samples");
    py::object drift_controls = setting(module, configuration, "drift_controls");
    bool stored = drift_controls.is_none();
    if (stored) drift_controls = py::getattr(baseline, "drift_controls", py::none());
    py::object box = controls_from(module, drift_controls, stored);
    py::object data_set = module.attr("PayloadDataSet")();
    run_build(module, box, [&]() -> py::object {
        return data_set.attr("initialize")(
            py::arg("data") = data, py::arg("baseline_data_set") = baseline,
            py::arg("monitoring_run_id") = monitoring_run_id, py::arg("record_id_column") = record_id_column,
            py::arg("record_timestamp_column") = record_timestamp_column, py::arg("start_timestamp") = start,
            py::arg("end_timestamp") = end, py::arg("min_samples") = min_samples, py::arg("max_samples") = max_samples);
    });
    archive(module, box, data_set, configuration);
    return data_set;
}

py::object fit(py::handle module, py::object self, py::object /*spark*/, py::object configuration,
               py::object data_frame, py::kwargs kwargs) {
    nat::check_dict_arg(configuration, "configuration");
    // Any identifier, 0 included, names a monitoring run; only a missing or null one means a baseline build.
    py::object run_id = read(module, configuration, "configuration.monitoring_run_id");
    const char *builder = run_id.is_none() ? "create_baseline_data_set" : "create_production_data_set";
    return self.attr(builder)(py::arg("data") = data_frame, py::arg("configuration") = configuration, **kwargs);
}

constexpr const char *kFitDoc =
    R"(Builds a drift data set from `data_frame`, writes it as a drift archive and returns it.

Without "monitoring_run_id" in configuration["configuration"] this is a baseline build: give there
"problem_type" ("binary", "multiclass" or "regression"), "feature_columns" and "categorical_columns" (lists of
column names) and, as needed, "prediction_column", "probability_column" and "label_column"; the keywords
`feature_importance` and `scoring_fn` are stored with the data set. With a "monitoring_run_id" it is the
production build of that run: it compares `data_frame` with the baseline archive named by
configuration["configuration"]["drift_v2"]["metrics_configuration"]["baseline_archive_path"], within the
optional "start_timestamp" / "end_timestamp" window of that block.

spark: not used. configuration: the run configuration, a dict; the drift settings ("max_samples",
"archive_dir_path", "archive_file_name", "archive_creation_flag", "drift_controls", ...) go under
"drift_v2" -> "metrics_configuration", and a key that is not read there gets a UserWarning. data_frame: a
pandas DataFrame, or a dict of columns.

Returns the data set: `id`, `type` ("baseline" or "production"), `row_count`, `columns`, `statistics` (per
column: category counts, or count, min, max, mean, std and a histogram); a production data set also has
`drift`, per column {"jensen_shannon", "categories"} or {"overlap_coefficient", "total_variation",
"intervals"}. The archive is written to "archive_dir_path" ("." by default) unless "archive_creation_flag" is
false; docs/drift.md lists every key.)";

}  // namespace

ORVANTA_MODULE(shiftassessor, m) {
    // Slow to load, and only building a drift archive needs it.
    nat::deferred_imports(m, {{"asyncio", nullptr, "asyncio"}});
    nat::imports(m, {{"threading", nullptr, "threading"},
                     {"warnings", nullptr, "warnings"},
                     {"datetime", nullptr, "datetime"},
                     {"pandas", nullptr, "pd"}});
    nat::guarded_imports(m,
                         {{"pyspark.sql", "DataFrame", "DataFrame"}, {"pyspark.sql", "SparkSession", "SparkSession"}});
    nat::imports(m, {{"servicelocator.lookup", "service_provider", "service_provider"},
                     {"orvanta.common.utils.constants", "MetricGroupType", "MetricGroupType"},
                     {"orvanta.common.utils.constants", "ProblemType", "ProblemType"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.common.utils.corehelpers", "get", "get"},
                     {"orvanta.core.measurebundle", "MetricGroup", "MetricGroup"},
                     {"orvanta.metrics.drift_v2.entity.dataset.data_set", "DriftDataSet", "DriftDataSet"},
                     {"orvanta.metrics.drift_v2.entity.dataset.payload_data_set", "PayloadDataSet", "PayloadDataSet"},
                     {"orvanta.metrics.drift_v2.utils.constants", "DataSetType", "DataSetType"},
                     {"orvanta.metrics.drift_v2.utils.shiftarchive", "create_archive", "create_archive"},
                     {"orvanta.metrics.drift_v2.utils.shiftarchive", "load_archive", "load_archive"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "ControlBox", "ControlBox"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "ControlBoxManager", "ControlBoxManager"}});
    // The group writes no record through it: what a build leaves out, the drift records that computed it say.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::ClassBuilder builder("DriftMetricsEvaluator", m, "Drift metrics evaluator class");
    builder.base(m.attr("MetricGroup")).repr();
    nat::enum_value_method(builder, m, "get_measurebundle_type", {"MetricGroupType", "DRIFT"},
                           "Return the metric group type");
    builder
        .method(
            "evaluate",
            [](py::object, py::object, py::object configuration, py::object, py::object evaluation_request,
               py::kwargs) {
                nat::check_group_evaluate_args(configuration, evaluation_request);
                return py::none();
            },
            "Checks the argument types; drift data sets are built through fit.", py::arg("self"),
            py::arg("spark") = py::none(), py::arg("configuration") = py::dict(), py::arg("data_frame") = py::none(),
            py::arg("evaluation_request") = py::dict())
        .method("fit", nat::module_function(&fit), kFitDoc, py::arg("self"), py::arg("spark") = py::none(),
                py::arg("configuration") = py::dict(), py::arg("data_frame") = py::none())
        .method("create_baseline_data_set", nat::module_function(&create_baseline_data_set),
                "Builds and archives the baseline drift data set.", py::arg("self"), py::arg("data"),
                py::arg("configuration"))
        .method("create_production_data_set", nat::module_function(&create_production_data_set),
                "Builds and archives the production drift data set against the stored baseline.", py::arg("self"),
                py::arg("data"), py::arg("configuration"));
    nat::register_class(m, builder.build(), m.attr("MetricGroup"));
}
