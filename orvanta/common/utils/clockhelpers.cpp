// DateTimeUtil: epoch milliseconds and the two UTC text forms of a point in time.
#include "interop/arguments.hpp"
#include "interop/interop.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <datetime.h>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kIsoFormat = "%Y-%m-%dT%H:%M:%S.%fZ";
constexpr const char *kDbFormat = "%Y-%m-%d %H:%M:%S.%f";

long long epoch_microseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Aware values are brought to UTC first, so that the text really is UTC; naive values are taken as UTC already.
py::object as_utc(py::handle date) {
    if (PyDateTime_Check(date.ptr())) {
        py::object tzinfo = date.attr("tzinfo");
        if (!tzinfo.is_none() && !date.attr("utcoffset")().is_none()) {
            py::handle utc = PyDateTime_TimeZone_UTC;
            return date.attr("astimezone")(utc).attr("replace")(py::arg("tzinfo") = py::none());
        }
    }
    return py::reinterpret_borrow<py::object>(date);
}

py::object format_with(py::handle date, const char *format) { return as_utc(date).attr("strftime")(format); }

std::string iso_now() {
    long long us = epoch_microseconds();
    std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    long micro = static_cast<long>(us % 1000000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    // Room for any int in every field (the compiler cannot bound struct tm's), so the text is never cut short.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micro);
    return text;
}

// The class's date_format is read when called, so that a caller who changed it gets that form.
py::object get_datetime_iso_format(py::handle module, py::object date) {
    return format_with(date,
                       nat::utf8_text(py::str(module.attr("DateTimeUtil").attr("date_format")), "date_format").c_str());
}

}  // namespace

ORVANTA_MODULE(clockhelpers, m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();

    nat::ClassBuilder("DateTimeUtil", m)
        .attr("date_format", py::str(kIsoFormat))
        .static_method(
            "current_milli_time",
            [] {
                // As round(time.time() * 1000): half-way readings go to the even millisecond.
                double seconds = static_cast<double>(epoch_microseconds()) / 1e6;
                return static_cast<long long>(std::nearbyint(seconds * 1000.0));
            },
            "The current time in milliseconds since the epoch.")
        .static_method("get_datetime_iso_format", nat::module_function(&get_datetime_iso_format),
                       "date: a datetime, written as UTC text in date_format (an aware one is converted to UTC first).",
                       py::arg("date"))
        .static_method(
            "get_current_datetime",
            [] {
                py::handle datetime = reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType);
                py::handle utc = PyDateTime_TimeZone_UTC;
                return datetime.attr("now")(utc).attr("replace")(py::arg("tzinfo") = py::none());
            },
            "The current UTC time as a naive datetime.")
        .static_method(
            "get_current_datetime_iso_format", [] { return iso_now(); },
            "The current UTC time as text, \"%Y-%m-%dT%H:%M:%S.%fZ\".")
        .static_method(
            "get_datetime_db_format", [](py::object date) { return format_with(date, kDbFormat); },
            "date: a datetime, written as UTC text \"%Y-%m-%d %H:%M:%S.%f\".", py::arg("date"))
        .build();
}
