// FitTransformerJob: the Spark batch job that reads the training table, fits the configured fairness transformer
// and stores the transformed text frame in the fairness results table or writes the fitted transformer as
// transformer.pkl, reporting its status.
#include "interop/batchjobs.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace jobs = orvanta_native::batchjobs;

namespace {

constexpr const char *kClass = "FitTransformerJob";
constexpr jobs::ReadKind kRead{kClass, "Found Training data connection info to fit transformer", false, true};

// The first key of the fairness metrics configuration that names one of the two text transformer types, or None.
py::object text_transformer_type(py::handle module, py::handle self, py::object metric_configuration) {
    py::object conf = module.attr("get")(metric_configuration, "fairness.metrics_configuration");
    // A fit of another family has no fairness metrics configuration at all: nothing to choose from.
    if (conf.is_none()) return py::none();
    if (!PyDict_Check(conf.ptr()))
        nat::raise(PyExc_TypeError, nat::format("The fairness metrics_configuration must be a dictionary, not {}",
                                                nat::type_name(conf)));
    py::object kinds = module.attr("FairnessMetricType");
    py::object tpsd = kinds.attr("TPSD").attr("value"), tp = kinds.attr("TP").attr("value");
    for (py::handle metric_type : conf) {
        if (nat::equals(metric_type, tpsd) || nat::equals(metric_type, tp)) {
            jobs::log(self, nat::format("Fairness Metric type: {}", metric_type));
            return py::reinterpret_borrow<py::object>(metric_type);
        }
    }
    return py::none();
}

// transformer.pkl is written to a new owner-only file in the same folder and renamed over the old one: the old
// file is never truncated first, and a link at the path is replaced, not followed.
void write_pickle(py::handle module, py::object transformer, py::object path) {
    py::object os = module.attr("os");
    py::object folder = os.attr("path").attr("dirname")(path);
    if (!nat::truth(folder)) folder = py::str(".");
    py::tuple created =
        module.attr("tempfile").attr("mkstemp")(py::arg("prefix") = ".transformer.pkl.", py::arg("dir") = folder);
    py::object descriptor = created[0], temporary = created[1];
    try {
        py::object handle = os.attr("fdopen")(descriptor, "wb");
        try {
            module.attr("pickle").attr("dump")(transformer, handle);
            handle.attr("flush")();
            os.attr("fsync")(handle.attr("fileno")());
        } catch (...) {
            handle.attr("close")();
            throw;
        }
        handle.attr("close")();
        os.attr("replace")(temporary, path);
    } catch (...) {
        // Leaves no half-written file behind; the original error is the one reported.
        try {
            os.attr("unlink")(temporary);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

py::object get_data(py::handle module, py::object self, py::object tables, py::object metric_configuration) {
    return jobs::get_data(module, self, tables, metric_configuration, kRead);
}

// The counterfactual text transformer (TP) checkpoints into the job's checkpoint folder, which nothing needs once
// its run ends.
bool checkpoints_removed_after(py::handle module, py::handle fairness_metric_type) {
    return !fairness_metric_type.is_none() &&
           nat::equals(fairness_metric_type, module.attr("FairnessMetricType").attr("TP").attr("value"));
}

// Errors of the removal are ignored, a missing folder included.
void remove_checkpoints(py::handle module, py::handle checkpoint_dir) {
    module.attr("shutil").attr("rmtree")(checkpoint_dir, py::arg("ignore_errors") = true);
}

// Reads the training table, fits the transformer and keeps what the fit returned. What was returned decides where
// it goes: a Spark frame is stored (it cannot be pickled), anything else is pickled, whatever type the
// configuration names.
void fit_and_keep(py::handle module, py::object self, py::dict configuration, py::object fairness_metric_type,
                  py::str output_base, py::object checkpoint_dir) {
    py::object tables = module.attr("get")(self.attr("arguments"), "tables");
    py::object spark_df = nat::private_attr(self, kClass, "get_data")(tables, configuration["configuration"]);

    py::object manager = module.attr("MetricManager")();
    // The transformer gets the connection without its secrets; the fairness store gets all of it.
    py::object transformer =
        manager.attr("fit_transformer")(self.attr("spark"), jobs::engine_configuration(configuration), spark_df,
                                        py::arg("checkpoint_dir") = checkpoint_dir);
    if (transformer.is_none()) {
        jobs::log(self, py::str("Fail to fit transformer"));
        nat::raise(PyExc_Exception, "Fail to fit transformer");
    }
    if (nat::is_instance(transformer, nat::bound(module, "DataFrame"))) {
        nat::private_attr(self, kClass, "save_data")(configuration, transformer, fairness_metric_type, checkpoint_dir);
    } else {
        py::object path = output_base + py::str("/transformer.pkl");
        jobs::log(self, nat::format("Saving fitted transformer as {}", path));
        write_pickle(module, transformer, path);
    }
}

void run_job(py::handle module, py::object self) {
    jobs::RememberedConnection remembered(self);
    jobs::log(self, py::str("Start running fit transformer job"));
    self.attr("save_status")("STARTED");
    // Every failure after "STARTED" is reported once as "FAILED" and raised, so the launcher sees it.
    jobs::reported(self, [&] {
        py::dict metric_configuration = jobs::metric_configuration(self);
        // Checked before anything is read: an empty path would put the checkpoints and the pickle at the root.
        py::str output_base = jobs::output_base(self);
        py::dict configuration = jobs::job_configuration(module, self, metric_configuration);
        jobs::log(self, py::str("####################### Fit Transformer Job - Start "
                                "########################################"));
        py::object fairness_metric_type = text_transformer_type(module, self, metric_configuration);
        py::object checkpoint_dir = output_base + py::str("/sparkCheckpoints");
        // A TP run leaves no checkpoint folder behind, whether it stores, pickles or fails.
        bool counterfactual = checkpoints_removed_after(module, fairness_metric_type);
        try {
            fit_and_keep(module, self, configuration, fairness_metric_type, output_base, checkpoint_dir);
        } catch (...) {
            if (counterfactual) {
                // The run's own error is the one reported, not one of the removal.
                try {
                    remove_checkpoints(module, checkpoint_dir);
                } catch (py::error_already_set &) {
                }
            }
            throw;
        }
        if (counterfactual) remove_checkpoints(module, checkpoint_dir);
        self.attr("save_status")("FINISHED");
    });
    jobs::log(self, py::str("####################### Fit Evaluation Job - End "
                            "########################################"));
}

void save_data(py::handle module, py::object self, py::object configuration, py::object fairness_df,
               py::object fairness_metric_type, py::object checkpoint_dir) {
    // Table names only: the configuration also holds the connection password.
    jobs::log(self, nat::format("Listing the tables {}", jobs::table_names(configuration["tables"])));
    py::object table = module.attr("DataTable")(py::arg("tables") = configuration["tables"],
                                                py::arg("table_type") = "fairness_results");
    jobs::log(self, nat::format("Saving the results to the table {}", table.attr("table")));
    if (!jobs::configured(table))
        nat::raise(PyExc_Exception, nat::format("The fairness results table is not configured: the transformed data "
                                                "frame of {} cannot be stored.",
                                                fairness_metric_type));
    py::object source =
        module.attr("DataSource")(py::arg("data_source") = configuration["storage"],
                                  py::arg("jdbc_conn_props") = configuration["jdbc_connection_properties"]);
    if (!nat::is_instance(fairness_df, nat::bound(module, "DataFrame"))) {
        py::str message = nat::format("Failed to save the results to the table {}", table.attr("table"));
        jobs::log(self, message);
        nat::raise(PyExc_Exception, message);
    }
    py::object store = module.attr("FairnessStore")(py::arg("spark") = self.attr("spark"),
                                                    py::arg("data_source") = source, py::arg("data_table") = table);
    jobs::log(self, nat::format("Fairness dataframe types {}", fairness_df.attr("dtypes")));
    store.attr("store_fairness_results")(fairness_df);
    if (checkpoints_removed_after(module, fairness_metric_type)) remove_checkpoints(module, checkpoint_dir);
}

}  // namespace

ORVANTA_MODULE(trainingrun, m) {
    jobs::job_imports(m);
    nat::imports(m, {{"shutil", nullptr, "shutil"},
                     {"orvanta.common.utils.constants", "FairnessMetricType", "FairnessMetricType"},
                     {"orvanta.metrics.fairness.store.fairness_store", "FairnessStore", "FairnessStore"},
                     {"os", nullptr, "os"},
                     {"pickle", nullptr, "pickle"},
                     {"tempfile", nullptr, "tempfile"}});

    nat::ClassBuilder(kClass, m, "Fits the configured fairness transformer on the training table and stores it.")
        .base(m.attr("TALVBaseJob"))
        .method("run_job", nat::module_function(&run_job),
                "Runs the fit once: statuses, table read, fit, then the stored frame or transformer.pkl.",
                py::arg("self"))
        .private_method("__save_data", nat::module_function(&save_data), nullptr, py::arg("self"),
                        py::arg("configuration"), py::arg("fairness_df"), py::arg("fairness_metric_type"),
                        py::arg("checkpoint_dir"))
        .private_method("__get_data", nat::module_function(&get_data), nullptr, py::arg("self"), py::arg("tables"),
                        py::arg("metric_configuration"))
        .private_method("__get_num_partitions", &jobs::num_partitions, nullptr, py::arg("self"),
                        py::arg("training_table"))
        .build();
}
