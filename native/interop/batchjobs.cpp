#include "interop/batchjobs.hpp"

#include <string>

#include "interop/credentials.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace orvanta_native::batchjobs {

void job_imports(py::module_ &m) {
    imports(m, {{"sys", nullptr, "sys"},
                {"orvanta.common.entity.config", "DataSource", "DataSource"},
                {"orvanta.common.entity.config", "DataTable", "DataTable"},
                {"zorvane_veq_utils.joblib.jobs.talv_spark_job", "TALVBaseJob", "TALVBaseJob"},
                {"zorvane_veq_utils.joblib.utils.db_utils", "DbUtils", "DbUtils"}});
    public_names(m, "zorvane_veq_utils.joblib.utils.constants");
    imports(m, {{"zorvane_veq_utils.joblib.utils.param_utils", "get", "get"},
                {"orvanta.core.measurehub", "MetricManager", "MetricManager"}});
    guarded_imports(m, {{"pyspark.sql.dataframe", "DataFrame", "DataFrame"}});
}

void log(py::handle job, py::handle text) { job.attr("logger").attr("info")(redact_credentials(text)); }

RememberedConnection::RememberedConnection(py::handle job) {
    py::object properties = job.attr("jdbc_connection_properties");
    // Another type is left to the table read, which reports it.
    if (PyDict_Check(properties.ptr())) remembered_ = remember_secrets(properties);
}

RememberedConnection::~RememberedConnection() {
    if (!remembered_) return;
    // Runs while the job's error may be on its way out: that error stays the one raised.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        forget_secrets(remembered_);
    } catch (py::error_already_set &) {
    }
    PyErr_Restore(type, value, trace);
}

namespace {

void report(py::handle job, py::error_already_set &error) {
    HandlingError handling(error);
    // A driver's error quotes the JDBC URL, password and all; the error raised again keeps its own text.
    py::str text = redact_credentials(error.value());
    py::dict info;
    info["exception"] = text;
    job.attr("save_status")("FAILED", py::arg("additional_info") = info);
    log(job, format("Exception {} ", text));
    job.attr("save_exception_trace")(text);
}

}  // namespace

void report_failure(py::handle job, py::error_already_set &error) {
    // A job whose Python workers cannot import this library (SHAP's job mode explains the rows there) fails with
    // only a Java trace: the status and the caller get the message that says what to set instead.
    try {
        sparkframes::raise_if_workers_lack_package(error, PyExc_RuntimeError);
    } catch (py::error_already_set &translated) {
        report(job, translated);
        throw;
    }
    report(job, error);
    throw error;
}

py::dict metric_configuration(py::handle job) {
    py::object value = job.attr("arguments").attr("get")("metric_configuration");
    if (!truth(value))
        raise(PyExc_Exception, "The metric configuration for computing metrics is missing in the argument");
    if (!PyDict_Check(value.ptr()))
        raise(PyExc_TypeError,
              format("The metric_configuration argument must be a dictionary, not {}", type_name(value)));
    return py::reinterpret_borrow<py::dict>(value);
}

py::str output_base(py::handle job) {
    py::object value = job.attr("arguments").attr("get")("output_file_path");
    if (value.is_none()) raise(PyExc_ValueError, "The output_file_path argument is missing");
    if (!PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError, format("The output_file_path argument must be a text, not {}", type_name(value)));
    if (!truth(value.attr("strip")())) raise(PyExc_ValueError, "The output_file_path argument is empty");
    return py::reinterpret_borrow<py::str>(value);
}

py::dict job_configuration(py::handle module, py::handle job, py::object metric_configuration) {
    py::object get = module.attr("get");
    py::object arguments = job.attr("arguments");
    py::dict configuration;
    configuration["configuration"] = metric_configuration;
    configuration["storage"] = get(arguments, "storage");
    configuration["jdbc_connection_properties"] = job.attr("jdbc_connection_properties");
    configuration["tables"] = get(arguments, "tables");
    return configuration;
}

py::dict engine_configuration(py::dict job_configuration) {
    // A new dictionary: the job configuration itself keeps the full properties for the stores.
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(job_configuration.ptr()));
    if (!copy) throw py::error_already_set();
    py::object properties = job_configuration["jdbc_connection_properties"];
    if (PyDict_Check(properties.ptr())) {
        py::dict kept;
        for (const auto &[key, value] : dict_items(properties))
            if (!secret_key(key)) kept[key] = value;
        copy["jdbc_connection_properties"] = kept;
    }
    return copy;
}

py::list table_names(py::handle tables) {
    py::list names;
    if (!PyList_Check(tables.ptr())) return names;
    for (py::handle entry : tables) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::list parts;
        for (const char *field : {"db", "schema", "table"}) {
            py::object part = entry.attr("get")(field);
            if (truth(part)) parts.append(py::str(part));
        }
        names.append(format("{}: {}", entry.attr("get")("type"), py::str(".").attr("join")(parts)));
    }
    return names;
}

bool configured(py::handle data_table) { return truth(data_table.attr("db")) && truth(data_table.attr("table")); }

namespace {

// A read that fails in the JVM (a table or database that does not exist, a refused connection) raises Py4J's error,
// whose text is the whole Java stack trace. The job reports the table, the database and the Java error's own line
// instead; the Java error stays reachable as the context, left out of printed tracebacks.
[[noreturn]] void read_failure(py::handle module, py::handle training, py::error_already_set &error) {
    // Only a loaded Py4J raises its error; looked up in sys.modules, so a read that failed before Spark was
    // imported keeps its own error.
    py::object py4j = module.attr("sys").attr("modules").attr("get")("py4j.protocol");
    if (py4j.is_none() || !error.matches(py4j.attr("Py4JJavaError"))) throw error;
    // The Java error quotes the URL it was given, with the password that the URL carries.
    py::object java_error = redact_credentials(error.value().attr("java_exception").attr("toString")());
    py::object table = training.attr("table");
    if (truth(training.attr("schema"))) table = format("{}.{}", training.attr("schema"), table);
    HandlingError handling(error);
    py::object readable = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(format(
        "The training table {} of the database {} could not be read: {}", table, training.attr("db"), java_error));
    readable.attr("__suppress_context__") = true;
    raise(py::type::handle_of(readable), readable);
}

}  // namespace

py::object get_data(py::handle module, py::handle job, py::object tables, py::object metric_configuration,
                    const ReadKind &kind) {
    py::object training = module.attr("DataTable")(py::arg("tables") = tables, py::arg("table_type") = "training");
    if (!configured(training))
        raise(PyExc_Exception, "The database and/or table for reading training data is missing.");
    log(job, py::str(kind.announcement));
    log(job,
        format("DB {} - Table.schema {}.{}", training.attr("db"), training.attr("schema"), training.attr("table")));
    py::object get = module.attr("get");
    py::list columns_to_filter;
    if (kind.filter_prediction) {
        py::object prediction = get(metric_configuration, "prediction", py::none());
        if (truth(prediction)) columns_to_filter.append(prediction);
    }
    py::object partitions = private_attr(job, kind.class_name, "get_num_partitions")(training);

    py::kwargs keywords;
    keywords["schema_name"] = training.attr("schema");
    keywords["connection_properties"] = job.attr("jdbc_connection_properties");
    keywords["columns_to_map"] = py::list();
    keywords["columns_to_filter"] = columns_to_filter;
    keywords["probability_column"] = get(metric_configuration, "probability", py::none());
    keywords["num_partitions"] = partitions;
    keywords["partition_column"] = training.attr("partition_column");
    if (kind.pass_bounds) {
        keywords["lower_bound"] = training.attr("lower_bound");
        keywords["upper_bound"] = training.attr("upper_bound");
    }
    keywords["record_timestamp_column"] = get(metric_configuration, "record_timestamp_column", py::none());
    try {
        return module.attr("DbUtils").attr("get_table_as_dataframe")(
            job.attr("spark"), job.attr("location_type"), training.attr("db"), training.attr("table"), **keywords);
    } catch (py::error_already_set &error) {
        read_failure(module, training, error);
    }
}

namespace {

py::object whole_number(py::handle settings, const char *key) {
    py::object value = settings.attr("get")(key);
    if (value.is_none()) raise(PyExc_ValueError, format("spark_settings needs \"{}\" beside its other entry", key));
    PyObject *number = PyNumber_Long(value.ptr());
    if (number != nullptr) return py::reinterpret_steal<py::object>(number);
    py::error_already_set error;
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw error;
    HandlingError handling(error);
    raise(PyExc_ValueError, format("spark_settings \"{}\" must be a whole number, not {!r}", py::str(key), value));
}

}  // namespace

py::int_ num_partitions(py::handle job, py::handle training_table) {
    py::object count = training_table.attr("num_partitions");
    if (!truth(count)) {
        py::object settings = job.attr("arguments").attr("get")("spark_settings");
        if (truth(settings)) {
            if (!PyDict_Check(settings.ptr()))
                raise(PyExc_TypeError,
                      format("The spark_settings argument must be a dictionary, not {}", type_name(settings)));
            count = whole_number(settings, "max_num_executors") * whole_number(settings, "executor_cores");
        } else {
            count = py::int_(1);
        }
    }
    return py::int_(count);
}

}  // namespace orvanta_native::batchjobs
