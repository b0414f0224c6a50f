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
// would garble every text while hiding next to nothing. The shapes below still hide them where a text shows them.
inline constexpr Py_ssize_t kShortestRemembered = 5;

// `text` with every remembered secret (see remember_secrets) where it stands as a whole token (no letter or digit
// joined to it; one before it that ends an escape joins it where the escape writes one too), as it is and as JSON
// (with ensure_ascii on or off) and a repr write it, once or twice, and the secrets of these shapes, replaced by
// "***" (names in any letter case):
// - `key=value` where the key is named like a secret; a key is the longest stretch of letters, digits, "_", "." and "-"
//   before the "=", so it starts after any other character. Blanks may stand around "=" and before the key: any
//   space but a line's end (what str.isspace takes and str.splitlines does not split at), also one that JSON or a
//   repr escaped ("\t", "\xa0", "\u00a0", "\U000000a0"). The value: a quoted one up to its closing quote on the line
//   (without one, to the end of the line), where a backslash takes the next character as it is (libpq's "\'" and
//   "\\"), also with both quotes escaped by a backslash as JSON or a repr writes them; a braced value up to the first
//   "}" that is not doubled ("password={a;{b}", "}}" for "}"); else up to the next ";", "&", blank, quote or escaped
//   quote, and in a list (MySQL's "(host=h,user=x,password=...)", Java's "{password=..., user=x}"), after "(", "{",
//   "[" or ",", up to the next "," or the list's end as well: the closing bracket of the innermost bracket still open
//   before the key, ")" when none is, where the brackets inside a quoted value, a string and a secret found are text.
//   Nothing but blanks up to where the value ends: the blanks are the value;
// - the password of a URL's user information ("postgresql://user:secret@host"): from the first ":" of the user
//   information to its end, the last "@" before the URL ends at a blank, a quote, "/", "?" or "#". SQL Server's own
//   form ("sqlserver://host[:port];...") carries no user information, and a parameter above wins over a user
//   information that would hold its key;
// - Oracle's "jdbc:oracle:thin:user/secret@host" (also a double-quoted secret).
// A text that is JSON or a repr of Python values, whole or line by line after words without "=", is read as its
// reader reads it: each string's text (keys too) is decoded and redacted as that text alone, where a line's end is
// a value's character, and written back in its own escapes; nothing between the strings changes, and a call's
// keyword argument named like a secret has its value hidden. Any other text is read fail safe: every
// shape is looked for wherever it may start, inside the value of a key before it too, and the union of all values
// found is hidden (a key=value whose key stands inside a URL's or Oracle's match wins over it); a quote after "="
// opens a value, which ends at a quote of its kind that no letter, digit or "_" follows (or its line's end, "\n" or
// "\r"), and the text inside it is read on for secrets that end past it.
// Time is proportional to the text's length for the shapes, and to the text's length once more per remembered
// secret and per escaped form of one, in a text with a backslash. A value that is not a str is turned into its text
// first.
py::str redact_credentials(py::handle text);

// `value` with redact_credentials applied to every text in it: a str, and the texts inside dicts (keys and values),
// lists and tuples at any depth (rebuilt as plain containers where something changed). Anything else, and a
// container without a secret, comes back as the same object. A self-containing container is left to its encoder.
// Walked without recursion, so any depth is taken.
py::object redact_texts(py::handle value);

// Remembers secrets for every later redact_credentials of the process (all modules share them): from a dict of
// connection properties, the values of its secret keys (see secret_key; a number counts as its text) and the
// secrets that the shapes above find in its text values (its URL, whatever the key is called); from a str, the
// secrets that the shapes find in it; a text of spaces only, raw or as JSON or a repr escapes them, is never
// remembered. None remembers nothing; another type raises TypeError. Returns what it remembered, to be handed to
// forget_secrets: a secret stays remembered until every call that remembered it was undone.
py::tuple remember_secrets(py::handle source);

// Undoes one remember_secrets call, given what it returned.
void forget_secrets(py::handle remembered);

// Every secret remembered now, longest first.
py::tuple remembered_secrets();

// Whether a connection property's name holds one of the secret words (secrets::kSecretWords in secretchars.hpp, any
// letter case): its value is a secret.
bool secret_key(py::handle key);

}  // namespace orvanta_native
