// Coroutines that run one SQL query through a SQLAlchemy engine on an asyncio event loop: the whole result as a
// pandas frame, or the "count" or "timestamp" of its first row. Connecting, reading and closing run as one job on
// the loop's default executor, so the loop never blocks on the database and a connection is used by one thread.
// Values from outside go in `params`, bound by the driver: no literal in the text has to be escaped for a dialect.
#include "interop/awaitables.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/isotimestamp.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <memory>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace aw = orvanta_native::awaitables;

namespace {

// Values a database driver takes as they are; a parameter of any other type is the one named when a bind fails.
bool plainly_bound(py::handle module, py::handle value) {
    return value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
           PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
           nat::is_instance(value, py::make_tuple(module.attr("_dt").attr("date"), module.attr("_dt").attr("time"),
                                                  module.attr("_dt").attr("timedelta")));
}

// A value no driver takes fails in the driver as an interface or programming error, whose words SQLAlchemy keeps as
// the cause of the general error: the parameters of an unusual type are named on that error, with the driver's
// reason, so the caller need not dig.
void note_unbound_params(py::handle module, py::handle general, py::handle refused, py::handle params) {
    py::object errors = module.attr("sqlalchemy").attr("exc");
    bool binding = nat::is_instance(refused, errors.attr("InterfaceError")) ||
                   nat::is_instance(refused, errors.attr("ProgrammingError"));
    if (params.is_none() || !binding) return;
    py::object reason = py::str(refused.attr("orig"));
    for (auto &[name, value] : nat::dict_items(params)) {
        if (plainly_bound(module, value)) continue;
        general.attr("add_note")(
            nat::format("params[{!r}] holds a value of type {}, which the database driver may not take; its reason: {}",
                        name, nat::type_name(value), reason));
    }
}

// The executor job: connect, write "Executing query.", read, close. A SQLAlchemy error anywhere in it becomes the
// general error naming the query, with the SQLAlchemy error as its cause, once the connection is closed.
py::object connect_and_read(py::handle module, py::object query, py::object data, py::object params) {
    try {
        py::object connection = data.attr("connect")();
        py::object frame;
        try {
            nat::log(module.attr("logger"), "info", "execute_query", py::str("Executing query."),
                     module.attr("get_logging_params")(py::arg("query") = query));
            py::object read_sql = module.attr("pd").attr("read_sql");
            // Without parameters the text goes to the driver as written (a colon in it means nothing); with them it
            // is SQLAlchemy text, whose :name placeholders work alike on every dialect.
            frame = params.is_none() ? read_sql(query, connection)
                                     : read_sql(module.attr("sqlalchemy").attr("text")(query), connection,
                                                py::arg("params") = params);
        } catch (py::error_already_set &) {
            nat::except_exception([&] { connection.attr("close")(); }, [](py::error_already_set &) {});
            throw;
        }
        connection.attr("close")();
        return frame;
    } catch (py::error_already_set &error) {
        // Only SQLAlchemy's own errors are wrapped. What the driver raises bare, unwrapped by SQLAlchemy (SQLite's
        // OverflowError for an integer beyond 64 bits, the UnicodeEncodeError of a lone surrogate), names the
        // caller's value at fault: it passes unchanged.
        bool refused = error.matches(module.attr("sqlalchemy").attr("exc").attr("SQLAlchemyError"));
        if (!refused) throw;
        py::object general = py::reinterpret_borrow<py::object>(PyExc_Exception)(
            nat::format("Got an error while executing the query {}", query));
        Py_INCREF(error.value().ptr());  // SetCause steals it
        PyException_SetCause(general.ptr(), error.value().ptr());
        note_unbound_params(module, general, error.value(), params);
        nat::HandlingError handling(error);
        nat::raise(PyExc_Exception, general);
    }
}

// The arguments every coroutine checks when it is called; `data` is used, and so checked, only once awaited.
void check_arguments(py::handle query, py::handle params) {
    nat::check_required_arg(query, &PyUnicode_Type, "query");
    nat::check_dict_arg(params, "params");
}

// `data` as the awaited coroutine is about to connect with it. Without connect() it fails there with the
// AttributeError of the lookup, in words that say what it must be; a database URL's text is not repeated, as it
// may hold a password.
void check_engine(py::handle module, py::handle data) {
    bool url = PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr());
    if (!url && py::hasattr(data, "connect")) return;
    nat::raise(module.attr("NotAnEngineError"),
               nat::format("Argument 'data' must be a SQLAlchemy engine, got a {}{}", nat::type_name(data),
                           url ? " (a database URL?): pass sqlalchemy.create_engine(url) instead"
                               : ", which has no connect(): pass sqlalchemy.create_engine(url)"));
}

// A parameter as the driver binds it: NumPy scalars as their Python values (SQLite binds a NumPy integer as a blob
// that equals no number), a pandas Timestamp as a datetime, pandas' NA and NaT as NULL. A NumPy value without a
// plain form (a datetime64) is refused.
py::object bound_value(py::handle module, py::handle value) {
    py::object pd = module.attr("pd");
    if (value.is(pd.attr("NA")) || value.is(pd.attr("NaT"))) return py::none();
    if (nat::is_instance(value, pd.attr("Timestamp"))) return value.attr("to_pydatetime")();
    return module.attr("get_python_types")(value);
}

// A copy of `params` with each value as bound_value gives it; the caller's dict is left as it was.
py::object bound_params(py::handle module, py::object params) {
    if (params.is_none()) return params;
    py::dict bound;
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        py::object value = bound_value(module, item.second);
        bool plain = !nat::is_instance(value, module.attr("np").attr("generic")) || PyUnicode_Check(value.ptr()) ||
                     PyBytes_Check(value.ptr());
        if (!plain)
            nat::raise(PyExc_TypeError, nat::format("params[{!r}] holds a NumPy {} value, which the database driver "
                                                    "cannot bind; pass it as a Python value (a datetime, a number or a "
                                                    "text)",
                                                    item.first, nat::type_name(value)));
        bound[item.first] = value;
    }
    return bound;
}

py::object execute_query(py::handle module, py::object query, py::object data, py::object params) {
    check_arguments(query, params);
    params = bound_params(module, params);
    auto start_time = std::make_shared<py::object>();
    return aw::make_coroutine([module, query, data, params, start_time](py::object previous) -> aw::Step {
        if (!*start_time) {
            *start_time = module.attr("DateTimeUtil").attr("current_milli_time")();
            check_engine(module, data);
            py::cpp_function job(nat::with_module(module, &connect_and_read));
            return aw::Step::await_(module.attr("asyncify_fn")(job, query, data, params));
        }
        nat::log(module.attr("logger"), "info", "execute_query", py::str("Executed query."),
                 module.attr("get_logging_params")(py::arg("query") = query, py::arg("start_time") = *start_time));
        return aw::Step::finish(previous);
    });
}

// The named column of the first row, as the frame holds it.
py::object first_cell(py::handle frame, const char *column) {
    if (!nat::contains(frame.attr("columns"), py::str(column)))
        nat::raise(PyExc_ValueError, nat::format("The query result has no column '{}'; its columns are {}", column,
                                                 py::list(frame.attr("columns"))));
    if (py::len(frame) == 0)
        nat::raise(PyExc_ValueError, nat::format("The query returned no row to read '{}' from", column));
    return frame[py::str(column)].attr("iloc")[py::int_(0)];
}

py::object to_timestamp(py::handle module, py::object value) {
    py::object pd = module.attr("pd");
    bool null = value.is_none() || value.is(pd.attr("NaT")) ||
                (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr())));
    if (null) nat::raise(PyExc_ValueError, "The query's first row holds a null timestamp");
    // Drivers hand back date-times of their own (PostgreSQL's as pandas Timestamps).
    if (nat::is_instance(value, pd.attr("Timestamp"))) return value.attr("to_pydatetime")();
    if (nat::is_instance(value, module.attr("datetime"))) return value;
    if (!PyUnicode_Check(value.ptr()))
        nat::raise(PyExc_ValueError, nat::format("The query's first row holds a timestamp of type {}, not text or a "
                                                 "date-time",
                                                 nat::type_name(value)));
    return nat::parse_iso_timestamp(value);
}

// A coroutine that awaits execute_query and hands the module and its frame to `finish`.
template <typename Finish>
py::object after_query(py::handle module, py::object query, py::object data, py::object params, Finish finish) {
    check_arguments(query, params);
    params = bound_params(module, params);
    auto awaited = std::make_shared<bool>(false);
    return aw::make_coroutine([module, query, data, params, awaited, finish](py::object previous) -> aw::Step {
        if (!*awaited) {
            *awaited = true;
            py::kwargs keywords;
            keywords["query"] = query;
            keywords["data"] = data;
            if (!params.is_none()) keywords["params"] = params;
            return aw::Step::await_(module.attr("execute_query")(**keywords));
        }
        return aw::Step::finish(finish(module, previous));
    });
}

py::object execute_count_query(py::handle module, py::object query, py::object data, py::object params) {
    return after_query(module, query, data, params,
                       [](py::handle, py::object frame) { return first_cell(frame, "count"); });
}

py::object execute_timestamp_query(py::handle module, py::object query, py::object data, py::object params) {
    return after_query(module, query, data, params, [](py::handle module, py::object frame) {
        return to_timestamp(module, first_cell(frame, "timestamp"));
    });
}

}  // namespace

ORVANTA_MODULE(backgroundreader, m) {
    nat::imports(m, {{"datetime", "datetime", "datetime"},
                     {"datetime", nullptr, "_dt"},
                     {"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"},
                     {"sqlalchemy", nullptr, "sqlalchemy"},
                     {"orvanta.common.utils.corehelpers", "get_python_types", "get_python_types"},
                     {"orvanta.common.utils.clockhelpers", "DateTimeUtil", "DateTimeUtil"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.metrics.drift_v2.utils.backgroundtasks", "read_sql_async", "read_sql_async"},
                     {"orvanta.metrics.drift_v2.utils.backgroundtasks", "asyncify_fn", "asyncify_fn"},
                     {"orvanta.metrics.drift_v2.utils.shiftarchive", "get_logging_params", "get_logging_params"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
    nat::ClassBuilder("NotAnEngineError", m,
                      "A `data` that is no SQLAlchemy engine (a database URL, None), found when the coroutine is "
                      "awaited: the AttributeError that looking up its connect() gives, and a TypeError, as the "
                      "argument is of the wrong type.")
        .base(py::handle(PyExc_AttributeError))
        .base(py::handle(PyExc_TypeError))
        .build();
    aw::bind_coroutine_type(m);
    m.def("execute_query", nat::with_module(m, &execute_query),
          "Coroutine: the result of the SQL text `query` as a pandas data frame, read through the SQLAlchemy engine "
          "`data` on the event loop's default executor. With `params` (a dict) the query is SQLAlchemy text and its "
          ":name placeholders are bound to those values by the driver (NumPy scalars as their Python values, a pandas "
          "Timestamp as a datetime, pandas' NA and NaT as NULL). `data` must be the engine, not its URL text: "
          "anything without connect() raises NotAnEngineError (an AttributeError and a TypeError) when awaited. A "
          "SQLAlchemy error becomes Exception(\"Got an error while executing the query <query>\") with that error as "
          "its cause, and a note naming each parameter of an unusual type with the driver's reason; what the driver "
          "raises itself for a bound value it refuses passes unchanged (SQLite: OverflowError for an integer beyond "
          "64 bits).",
          py::arg("query"), py::arg("data"), py::arg("params") = py::none());
    m.def("execute_count_query", nat::with_module(m, &execute_count_query),
          "Coroutine: the \"count\" of the first row of the result of `query` (read with the engine `data`, "
          "placeholders bound to `params`).",
          py::arg("query"), py::arg("data"), py::arg("params") = py::none());
    m.def("execute_timestamp_query", nat::with_module(m, &execute_timestamp_query),
          "Coroutine: the \"timestamp\" of the first row of the result of `query` as a datetime: strict ISO 8601 text "
          "(YYYY-MM-DD, optionally a separator and HH[:MM[:SS[.fff|.ffffff]]], optionally +HH:MM; no Z) or a "
          "date-time the driver returned. A null is a ValueError. Placeholders are bound to `params`.",
          py::arg("query"), py::arg("data"), py::arg("params") = py::none());
}
