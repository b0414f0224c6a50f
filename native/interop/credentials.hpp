// Credentials in connection URLs, taken out of the texts that the library writes (log records, job statuses, saved
// error traces). Driver errors quote the URL they were given, so an error's text can carry a password that the
// caller only put into the URL.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

// The marker that stands where a secret was.
inline constexpr const char *kRedacted = "***";

// `text` with the value of every URL parameter named like a password (";password=", "?pwd=", "&db_passwd=", any
// letter case) and the password of a URL's user information ("postgresql://user:secret@host") replaced by "***".
// Anything else, including a key=value pair of another name and a user name without a password, stays as it is.
// A value that is not a str is turned into its text first.
py::str redact_credentials(py::handle text);

}  // namespace orvanta_native
