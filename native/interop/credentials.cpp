#include "interop/credentials.hpp"

namespace orvanta_native {

namespace {

// The value runs to the next parameter separator, blank or quote: drivers' messages quote the URL or end the line
// after it. The key may have a prefix ("sslpassword", "db_pwd"), but must end in the word, so that
// "passwordless=1" stays.
constexpr const char *kParameter = R"((?i)([;?&][\w.-]*(?:password|passwd|pwd)=)[^;&\s'"]+)";

// scheme://user:secret@host. The secret runs to the last "@" before the path, query or fragment, so that an "@"
// left unescaped in a password does not leave its tail behind. A scheme starts where a run of scheme characters
// does: tried from inside every run, a long word would cost time quadratic in its length.
constexpr const char *kUserInfo = R"((?i)(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*://[^/?#\s:@'"]*):[^/?#\s'"]*@)";

}  // namespace

py::str redact_credentials(py::handle text) {
    // Late import: an interop helper that the jobs and the logger call without a module to hand it; Python's re
    // caches the compiled patterns.
    py::object sub = py::module_::import("re").attr("sub");
    py::object redacted = sub(kParameter, py::str("\\g<1>") + py::str(kRedacted), py::str(text));
    redacted = sub(kUserInfo, py::str("\\g<1>:") + py::str(kRedacted) + py::str("@"), redacted);
    return py::str(redacted);
}

}  // namespace orvanta_native
