// Settings keys that the library does not read. A misspelt key would otherwise leave its default in force without
// a word, so every settings block names its unknown keys in a warning (never an error: a caller may pass keys that
// another layer reads), with the known key it most likely meant.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace orvanta_native {

namespace py = pybind11;

// The known name closest to `name` (difflib's close match), or None when none is close enough to suggest.
py::object closest_name(py::handle name, const std::vector<std::string> &known);

// The keys of `settings` (a mapping; anything else has none here) that are not in `known`, in the mapping's order.
py::list unknown_keys(py::handle settings, const std::vector<std::string> &known);

// One UserWarning for each key of `settings` (a mapping; anything else has no keys here) not in `known`, in the
// mapping's order: "<block>: unknown key 'featurs_count' is ignored; did you mean 'features_count'?". The warning
// names the Python line that called into the library, and a filter that shows a warning once per line (Python's
// default), per module or once shows it so however often the call runs, also where a library that the call uses
// changed the filters in between (every warnings.catch_warnings does, and empties Python's own record of what it
// showed). A filter that the caller sets (the filters in force differ from those the warning was shown under) lets it
// show again, as Python would.
void warn_unknown_keys(py::handle settings, const std::vector<std::string> &known, const char *block);
void warn_unknown_keys(py::handle settings, std::initializer_list<const char *> known, const char *block);

// The same warning for each text key of `settings` that is not in `known` but is spelt nearly as one of them
// (difflib's ratio at least `cutoff`), naming that one. For a block that several readers share, such as the run
// configuration's "configuration" body: a key that resembles none of `known` may be another reader's and passes
// without a word.
void warn_near_keys(py::handle settings, const std::vector<std::string> &known, const char *block, double cutoff);

// The same warning for one unknown name that is no key of a mapping (a metric group's or metric's name):
// "<block>: unknown <what> 'limee' is ignored; did you mean 'lime'?".
void warn_unknown_name(py::handle name, const std::vector<std::string> &known, const char *what, const char *block);

// The names of `known` as strings (the keys of a dict, the items of a list of names).
std::vector<std::string> names_of(py::handle known);

}  // namespace orvanta_native
