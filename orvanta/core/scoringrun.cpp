// MetricsEvaluationJob: the Spark batch job that reads the training table, evaluates the configured metrics on it in
// job mode, stores the local explanations, writes the evaluation result as output.json and reports its status.
#include "interop/batchjobs.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace jobs = orvanta_native::batchjobs;

namespace {

constexpr const char *kClass = "MetricsEvaluationJob";
constexpr const char *kSampleSizeKey = "result_sample_size";
constexpr jobs::ReadKind kRead{kClass, "Found Training data connection info for computing metrics", true, false};

py::object get_data(py::handle module, py::object self, py::object tables, py::object metric_configuration) {
    return jobs::get_data(module, self, tables, metric_configuration, kRead);
}

// Where output.json goes: its Hadoop path, file system and parent folder. Its hidden siblings are named "." + the
// output's name + ".staging-" or ".replaced-" + a uuid4 hex token: the new output while it is written, the old one
// while the new one is moved in.
struct OutputPlace {
    py::object hadoop_path, target, fs, parent;
    py::str name;

    explicit OutputPlace(py::object sc, py::object path) {
        hadoop_path = sc.attr("_jvm").attr("org").attr("apache").attr("hadoop").attr("fs").attr("Path");
        target = hadoop_path(path);
        fs = target.attr("getFileSystem")(sc.attr("_jsc").attr("hadoopConfiguration")());
        parent = target.attr("getParent")();
        name = target.attr("getName")();
    }

    py::str prefix(const char *kind) const { return py::str(".") + name + py::str(kind); }
    py::object sibling(const char *kind, py::str token) const { return hadoop_path(parent, prefix(kind) + token); }
};

constexpr const char *kStaging = ".staging-";
constexpr const char *kReplaced = ".replaced-";

// Whether `entry` is a sibling of `kind` that this library made for the output: the prefix and then a token of 32
// lowercase hex digits, nothing else.
bool own_sibling(const OutputPlace &place, py::str entry, const char *kind) {
    py::str prefix = place.prefix(kind);
    if (!nat::truth(entry.attr("startswith")(prefix))) return false;
    py::str token = entry.attr("removeprefix")(prefix);
    return py::len(token) == 32 && py::len(token.attr("strip")("0123456789abcdef")) == 0;
}

// A killed run leaves what it was in the middle of: a staging folder (killed while writing), or the previous output
// moved aside with no output.json (killed between the two renames), or a moved-aside output beside the new one
// (killed before removing it). Runs on one output path must not overlap (two writers could not swap their outputs
// safely anyway), and neither a pid nor a lock tells from another host whether a writer still lives, so every such
// sibling found at the start of a run is stale: the newest moved-aside output goes back in place when output.json is
// missing, the rest is removed. Nothing else in the folder is touched.
void tidy_output(py::object self, py::object path) {
    OutputPlace place(self.attr("sc"), path);
    if (!nat::truth(place.fs.attr("exists")(place.parent))) return;
    std::vector<py::object> leftovers, replaced;
    for (py::handle status : place.fs.attr("listStatus")(place.parent)) {
        if (!nat::truth(status.attr("isDirectory")())) continue;
        py::str entry = status.attr("getPath")().attr("getName")();
        if (own_sibling(place, entry, kStaging)) leftovers.push_back(py::reinterpret_borrow<py::object>(status));
        if (own_sibling(place, entry, kReplaced)) replaced.push_back(py::reinterpret_borrow<py::object>(status));
    }
    if (!replaced.empty() && !nat::truth(place.fs.attr("exists")(place.target))) {
        // The last write into a folder is its commit, so the newest one holds the last complete result.
        auto newest = replaced.begin();
        for (auto status = replaced.begin(); status != replaced.end(); ++status)
            if ((*status).attr("getModificationTime")() > (*newest).attr("getModificationTime")()) newest = status;
        py::object previous = (*newest).attr("getPath")();
        if (!nat::truth(place.fs.attr("rename")(previous, place.target)))
            nat::raise(PyExc_OSError, nat::format("Could not restore the previous output {} from {}", path,
                                                  previous.attr("toString")()));
        jobs::log(self, nat::format("Restored the previous output {}, left aside by a stopped run", path));
        replaced.erase(newest);
    }
    leftovers.insert(leftovers.end(), replaced.begin(), replaced.end());
    for (const py::object &status : leftovers) {
        py::object leftover = status.attr("getPath")();
        const char *outcome = nat::truth(place.fs.attr("delete")(leftover, true))
                                  ? "Removed {}, left by a stopped run"
                                  : "Could not remove {}, left by a stopped run";
        jobs::log(self, nat::format(outcome, leftover.attr("toString")()));
    }
}

void run_job(py::handle module, py::object self) {
    jobs::RememberedConnection remembered(self);
    jobs::log(self, py::str("Start Executing Metric Evaluator Job for computing metrics"));
    self.attr("save_status")("STARTED");
    // Every failure after "STARTED" is reported once as "FAILED", so a run never ends on "STARTED" alone.
    jobs::reported(self, [&] {
        py::dict metric_configuration = jobs::metric_configuration(self);
        // Checked before anything is read: an empty path would write (and first delete) at the file-system root.
        py::str output_base = jobs::output_base(self);
        py::object path = output_base + py::str("/output.json");
        tidy_output(self, path);
        jobs::log(self, py::str("####################### Metrics Evaluation Job - Start "
                                "########################################"));
        py::dict configuration = jobs::job_configuration(module, self, metric_configuration);
        py::object tables = configuration["tables"];
        py::object spark_df = nat::private_attr(self, kClass, "get_data")(tables, metric_configuration);

        py::object manager = module.attr("MetricManager")();
        // The plug-ins get the connection without its secrets; the explanation store gets all of it.
        py::object metrics_result =
            manager.attr("evaluate")(self.attr("spark"), jobs::engine_configuration(configuration), spark_df,
                                     py::arg("metric_aggregator") = py::none(), py::arg("is_job") = true,
                                     py::arg("data_file_path") = self.attr("arguments").attr("get")("data_file_path"));
        nat::private_attr(self, kClass, "store_update_explanations")(metrics_result, configuration);
        jobs::log(self, py::str("Finished Executing Metric Evaluator Job for computing metrics."));

        jobs::log(self, nat::format("Saving metrics output data to file {}", path));
        nat::private_attr(self, kClass, "save_metric_data")(module.attr("json").attr("dumps")(metrics_result), path);
        self.attr("save_status")("FINISHED");
    });
    jobs::log(self, py::str("####################### Metrics Evaluation Job - End "
                            "########################################"));
}

// The sampling percentage of the stored local explanations: about `sample_size` of `total` records, capped at the
// integer 100; a sample size of 0 gives 0.0 (none come back into the output); a run that explained nothing (an
// empty table) asks for all of it.
py::object sample_percent(py::object sample_size, py::object total) {
    if (PyBool_Check(sample_size.ptr()) || !(PyLong_Check(sample_size.ptr()) || PyFloat_Check(sample_size.ptr())) ||
        !(sample_size >= py::int_(0)))
        nat::raise(PyExc_ValueError,
                   nat::format("result_sample_size must be a number of 0 or more, not {!r}", sample_size));
    if (!nat::truth(total) || !(sample_size < total)) return py::int_(100);
    return sample_size / total * py::int_(100);
}

py::list explanation_types(py::handle module, py::object shap_parameters) {
    py::object local = module.attr("ExplanationType").attr("LOCAL").attr("value");
    py::object global = module.attr("ExplanationType").attr("GLOBAL").attr("value");
    py::object types = shap_parameters.attr("get")("explanation_types");
    if (!nat::truth(types)) {
        py::list defaults;
        defaults.append(local);
        defaults.append(global);
        return defaults;
    }
    if (!PyList_Check(types.ptr()))
        nat::raise(PyExc_TypeError,
                   nat::format("shap explanation_types must be a list, not {}", nat::type_name(types)));
    py::list unknown;
    for (py::handle type : types)
        if (!nat::equals(type, local) && !nat::equals(type, global)) unknown.append(type);
    // Unknown types would leave an empty entry in the output with no word of why.
    if (py::len(unknown) > 0)
        nat::raise(PyExc_ValueError, nat::format("Unknown shap explanation_types {}: expected {} or {}", unknown,
                                                 py::str(local), py::str(global)));
    return py::reinterpret_borrow<py::list>(types);
}

py::dict shap_entry(py::handle module, py::object entry, py::object store, py::object configuration) {
    py::object parameters =
        module.attr("get")(configuration, "configuration.explainability.metrics_configuration.shap");
    if (parameters.is_none()) parameters = py::dict();
    py::list types = explanation_types(module, parameters);
    py::object local_type = module.attr("ExplanationType").attr("LOCAL").attr("value");
    py::object global_type = module.attr("ExplanationType").attr("GLOBAL").attr("value");
    py::object frames = nat::bound(module, "DataFrame");
    py::object local = entry.attr("get")("local_explanations");

    py::dict result;
    py::object value;
    if (nat::contains(types, local_type) && !store.is_none()) {
        if (nat::is_instance(local, frames)) store.attr("store_explanations")(local);
        // Read only now: the write has evaluated the frame, which fills the accumulator.
        value = entry["global_explanation"].attr("value");
        py::object percent = sample_percent(parameters.attr("get")(kSampleSizeKey, 1000), value["total_records"]);
        result["local_explanations"] = store.attr("get_explanations")(py::arg("percent") = percent);
    } else {
        local.attr("count")();
        value = entry["global_explanation"].attr("value");
    }
    if (nat::contains(types, global_type)) result["global_explanation"] = value;
    return result;
}

void store_update_explanations(py::handle module, py::object self, py::object metrics_result,
                               py::object configuration) {
    py::object explainability = module.attr("get")(metrics_result, "metrics_result.explainability");
    if (!nat::truth(explainability)) return;
    if (!PyDict_Check(explainability.ptr()))
        nat::raise(PyExc_TypeError, nat::format("The explainability result must be a dictionary, not {}",
                                                nat::type_name(explainability)));
    py::object frames = nat::bound(module, "DataFrame");
    // The job is the last user of the local explanations frames. SHAP's job mode hands its frame over persisted (so
    // that each partition adds to the accumulator once), and nothing else would release it: every frame is released
    // once the frames are stored or counted, and also when this step fails.
    std::vector<py::object> local_frames;
    for (auto item : py::reinterpret_borrow<py::dict>(explainability)) {
        py::object local = PyDict_Check(item.second.ptr()) ? item.second.attr("get")("local_explanations") : py::none();
        if (nat::is_instance(local, frames)) local_frames.push_back(local);
    }
    py::dict updated;
    nat::sparkframes::releasing(local_frames, "releasing an explanations frame of the evaluation job", [&] {
        py::object table = module.attr("DataTable")(py::arg("tables") = configuration["tables"],
                                                    py::arg("table_type") = "explain_results");
        py::object store = nat::private_attr(self, kClass, "get_explanations_store")(
            py::arg("explain_results_table") = table, py::arg("configuration") = configuration);
        py::object shap = module.attr("ExplainabilityMetricType").attr("SHAP").attr("value");
        for (auto item : py::reinterpret_borrow<py::dict>(explainability)) {
            py::object metric_type = py::reinterpret_borrow<py::object>(item.first);
            py::object entry = py::reinterpret_borrow<py::object>(item.second);
            if (nat::equals(metric_type, shap)) {
                updated[metric_type] = shap_entry(module, entry, store, configuration);
                continue;
            }
            py::object local = PyDict_Check(entry.ptr()) ? entry.attr("get")("local_explanations") : py::none();
            if (nat::is_instance(local, frames)) {
                if (!store.is_none()) store.attr("store_explanations")(local);
            } else {
                // A plain result of another explainability type goes into the output as it is.
                updated[metric_type] = entry;
            }
        }
    });
    metrics_result["metrics_result"]["explainability"] = updated;
}

py::object get_explanations_store(py::handle module, py::object self, py::object table, py::object configuration) {
    if (jobs::configured(table)) {
        py::object source =
            module.attr("DataSource")(py::arg("data_source") = configuration["storage"],
                                      py::arg("jdbc_conn_props") = configuration["jdbc_connection_properties"]);
        return module.attr("ExplanationsStore")(py::arg("spark") = self.attr("spark"), py::arg("data_source") = source,
                                                py::arg("data_table") = table);
    }
    jobs::log(self, py::str("The explanations result table is not configured. Not initializing explanations store."));
    return py::none();
}

// The JSON text goes verbatim into the one part file of the output folder: Spark's JSON round trip would re-sort
// keys and drop empty objects. The folder is built as a hidden sibling and swapped in when complete, so a failed
// write leaves the previous output in place.
void save_metric_data(py::handle module, py::object self, py::object json_data, py::object path) {
    nat::check_str_arg(json_data, "json_data");
    nat::check_str_arg(path, "path");
    if (json_data.is_none() || path.is_none()) nat::raise(PyExc_TypeError, "json_data and path must be texts");
    py::object sc = self.attr("sc");
    OutputPlace place(sc, path);
    py::object target = place.target, fs = place.fs;
    py::str token = module.attr("uuid").attr("uuid4")().attr("hex");
    py::object staging = place.sibling(kStaging, token);
    py::object retired = place.sibling(kReplaced, token);

    py::list lines;
    lines.append(json_data);
    sc.attr("parallelize")(lines, 1).attr("saveAsTextFile")(staging.attr("toString")());
    bool had_output = nat::truth(fs.attr("exists")(target));
    if (had_output && !nat::truth(fs.attr("rename")(target, retired))) {
        fs.attr("delete")(staging, true);
        nat::raise(PyExc_OSError, nat::format("Could not move the previous output {} aside", path));
    }
    if (!nat::truth(fs.attr("rename")(staging, target))) {
        if (had_output) fs.attr("rename")(retired, target);
        fs.attr("delete")(staging, true);
        nat::raise(PyExc_OSError, nat::format("Could not move the new output into {}", path));
    }
    if (had_output) fs.attr("delete")(retired, true);
}

}  // namespace

ORVANTA_MODULE(scoringrun, m) {
    jobs::job_imports(m);
    nat::imports(
        m, {{"json", nullptr, "json"},
            {"uuid", nullptr, "uuid"},
            {"orvanta.common.utils.constants", "ExplainabilityMetricType", "ExplainabilityMetricType"},
            {"orvanta.metrics.explainability.entity.constants", "ExplanationType", "ExplanationType"},
            {"orvanta.metrics.explainability.store.explanations_store", "ExplanationsStore", "ExplanationsStore"}});

    nat::ClassBuilder(kClass, m, "Evaluates the configured metrics over the training table and writes output.json.")
        .base(m.attr("TALVBaseJob"))
        .method("run_job", nat::module_function(&run_job),
                "Runs the evaluation once: statuses, table read, evaluation, stored explanations, output.json.",
                py::arg("self"))
        .private_method("__get_data", nat::module_function(&get_data), nullptr, py::arg("self"), py::arg("tables"),
                        py::arg("metric_configuration"))
        .private_method("__get_num_partitions", &jobs::num_partitions, nullptr, py::arg("self"),
                        py::arg("training_table"))
        .private_method("__store_update_explanations", nat::module_function(&store_update_explanations), nullptr,
                        py::arg("self"), py::arg("metrics_result"), py::arg("configuration"))
        .private_method("__get_explanations_store", nat::module_function(&get_explanations_store), nullptr,
                        py::arg("self"), py::arg("explain_results_table"), py::arg("configuration"))
        .private_method("__save_metric_data", nat::module_function(&save_metric_data), nullptr, py::arg("self"),
                        py::arg("json_data"), py::arg("path"))
        .build();
}
