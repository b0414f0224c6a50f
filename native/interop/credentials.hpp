// Credentials taken out of the texts that the library writes (log records, job statuses, saved error traces). Driver
// errors quote the URL they were given, so an error's text can carry a password that the caller only put into the
// URL; and any text may quote a secret that the job was given, in whatever shape.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

// The marker that stands where a secret was.
inline constexpr const char *kRedacted = "***";

// Secrets shorter than this are not remembered: masking a value of one or two letters (or a short word) everywhere
// would garble every text while hiding next to nothing. The shapes below still hide them where a URL shows them.
inline constexpr Py_ssize_t kShortestRemembered = 5;

// `text` with every remembered secret (see remember_secrets) and the secrets of these shapes replaced by "***",
// any letter case for the names:
// - the value of a parameter named like a password (ending in "password", "passwd" or "pwd") after ";", "?", "&"
//   or ":" (Db2's first property), blanks and tabs allowed after the separator and around "=": up to the next ";",
//   "&", blank or quote, or a whole braced value ("password={a;b}");
// - the same after "(" or "," (MySQL's "(host=h,user=x,password=...)"), up to the next "," or ")" as well;
// - the password of a URL's user information ("postgresql://user:secret@host"), "@" and blanks included, up to the
//   "@" before the host on the same line; a port number followed by a blank is not taken for one;
// - Oracle's "jdbc:oracle:thin:user/secret@host" (also a double-quoted secret).
// Anything else, including a key=value pair of another name and a user name without a password, stays as it is.
// A value that is not a str is turned into its text first.
py::str redact_credentials(py::handle text);

// `value` with redact_credentials applied to every text in it: a str, and the texts inside dicts (keys and values),
// lists and tuples at any depth (rebuilt as plain containers where something changed). Anything else, and a
// container without a secret, comes back as the same object. A self-containing container is left to its encoder.
py::object redact_texts(py::handle value);

// Remembers secrets for every later redact_credentials of the process (all modules share them): from a dict of
// connection properties, the text values of its secret keys (see secret_key) and the secrets that the shapes above
// find in its "url"; from a str, the secrets that the shapes find in it. None remembers nothing; another type raises
// TypeError.
void remember_secrets(py::handle source);

// Forgets every remembered secret.
void forget_secrets();

// Whether a connection property's name holds "password", "passwd", "pwd", "secret", "token" or "credential" (any
// letter case): its value is a secret.
bool secret_key(py::handle key);

}  // namespace orvanta_native
