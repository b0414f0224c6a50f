// What the DDL and filter-text builders share: the generated table name, identifiers between quotes and literal
// text escaped for the engines that read it. Everything is joined as Python text, so names pass through unchanged
// whatever characters they hold.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native::sqltext {

namespace py = pybind11;

// "{prefix}_table_{suffix}" with every "-" removed; a falsy suffix is replaced by the text of `uuid_module.uuid4()`.
py::str table_name(py::handle prefix, py::handle suffix, py::handle uuid_module);

// `name` between `quote` characters, each quote inside doubled ("a""b" for Tessra, `a``b` for Hive and Spark SQL).
py::str quoted(py::handle name, const char *quote);

// The text form of `value` for a '...' literal of Hive and Spark SQL, which read a backslash as an escape: "\" and
// "'" get a backslash in front (doubling the quote would be read as two literals).
py::str escaped(py::handle value);

// Shows Markdown in a notebook (IPython's display of a Markdown object); outside one, where a display only shows the
// object's repr, prints the text. `module` binds IPython's `display`, `Markdown` and `get_ipython`.
void show_markdown(py::handle module, py::handle markdown);

}  // namespace orvanta_native::sqltext
