// What the two Spark batch jobs share: their load-time names, the failure report around everything after
// "STARTED", the checked job arguments, the job configuration (with and without the connection secrets), the
// training-table read with its partition count, and the log text that lists the configured tables by name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "interop/interop.hpp"

namespace orvanta_native::batchjobs {

namespace py = pybind11;

// The import table part that both jobs share: the job library (the job base, the table reader, its constants and
// `get`), the configuration records, the metric engine, `sys`, and (when Spark is installed) DataFrame.
void job_imports(py::module_ &m);

// `job.logger.info(text)`, with the credentials of connection URLs redacted.
void log(py::handle job, py::handle text);

// While alive, the secrets of the job's JDBC connection properties (when they are a dict) are remembered, so that
// whatever the job and the library write holds none of them, in whatever shape an error quotes them. Held for the
// whole run_job: a host that runs jobs in process must not keep paying for, and masking, a finished job's secrets.
class RememberedConnection {
public:
    explicit RememberedConnection(py::handle job);
    ~RememberedConnection();
    RememberedConnection(const RememberedConnection &) = delete;
    RememberedConnection &operator=(const RememberedConnection &) = delete;

private:
    py::object remembered_;
};

// Reports an error of the Exception family once: save_status("FAILED", additional_info={"exception": text}), the
// log line "Exception {} " and save_exception_trace(text), all while the error is handled (so the trace holds its
// traceback); then raises the same error again. `text` is the error's text with the credentials of connection URLs
// redacted. A failure of Python workers that cannot import this library is reported and raised as the RuntimeError of
// sparkframes::raise_if_workers_lack_package instead, the failure as its context. Errors outside that family
// (interrupts, exits) pass untouched.
[[noreturn]] void report_failure(py::handle job, py::error_already_set &error);

template <typename Body>
void reported(py::handle job, Body &&body) {
    except_exception(std::forward<Body>(body), [job](py::error_already_set &error) { report_failure(job, error); });
}

// The "metric_configuration" argument: an Exception "The metric configuration for computing metrics is missing in
// the argument" when it tests false, TypeError when it is not a dictionary.
py::dict metric_configuration(py::handle job);

// The "output_file_path" argument, a non-empty text: an empty or missing one would put the outputs (and the removal
// of the old ones) at the file-system root.
py::str output_base(py::handle job);

// The job configuration: "configuration", "storage", "jdbc_connection_properties" (the job's member), "tables".
py::dict job_configuration(py::handle module, py::handle job, py::object metric_configuration);

// A copy of the job configuration for the metric engine and its plug-ins: the JDBC connection properties without
// their secret entries (see secret_key in credentials.hpp), which only the result stores need.
py::dict engine_configuration(py::dict job_configuration);

// "<type>: <db>.<schema>.<table>" for each entry of "tables": names only, never connection settings.
py::list table_names(py::handle tables);

// Whether a DataTable names both its database and its table.
bool configured(py::handle data_table);

// The training-table read shared by both jobs (the fitting job passes the bounds and filters nothing). A read that
// fails in the JVM (a table or database that is not there) raises RuntimeError naming the table and the database,
// with the Java error's own line (credentials redacted) instead of its stack trace.
struct ReadKind {
    const char *class_name;    // the job class, for its private __get_num_partitions
    const char *announcement;  // logged once the training table is found
    bool filter_prediction;    // evaluation: rows without a prediction are left out
    bool pass_bounds;          // fitting: the record's lower and upper bound
};
py::object get_data(py::handle module, py::handle job, py::object tables, py::object metric_configuration,
                    const ReadKind &kind);
py::int_ num_partitions(py::handle job, py::handle training_table);

}  // namespace orvanta_native::batchjobs
