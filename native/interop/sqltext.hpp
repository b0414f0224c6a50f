// What the DDL and filter-text builders share: the generated table name, identifiers between quotes and literal
// text escaped for the engines that read it. Everything is joined as Python text, so names pass through unchanged
// whatever characters they hold.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native::sqltext {

namespace py = pybind11;

// "{prefix}_table_{suffix}" with every "-" removed; a falsy suffix is replaced by the text of `uuid_module.uuid4()`.
py::str table_name(py::handle prefix, py::handle suffix, py::handle uuid_module);

// The text form of `value` as a plain str: a str by its characters, anything else by str(value). A str subclass
// could answer `replace`, `upper`, `format` or str() with text of its own choosing, so everything written into a
// statement goes through this.
py::str plain_text(py::handle value);

// `name` between `quote` characters, each quote inside doubled ("a""b" for Tessra, `a``b` for Hive and Spark SQL).
py::str quoted(py::handle name, const char *quote);

// The text form of `value` for a '...' literal of Hive and Spark SQL, which read a backslash as an escape: "\" and
// "'" get a backslash in front (doubling the quote would be read as two literals).
py::str escaped(py::handle value);

// Which type texts a DDL builder writes: one type name word (the kind of a complex type given as a dictionary);
// a column type of letters, digits and underscores in one or more words ("double precision"), with an optional
// "(n)", "(n, m)" (n may end in K, M or G, as LOB sizes do) or "(max)" and further words after it ("varchar(8) for
// bit data"); or that, and Hive's array<T>, map<K,V>, struct<name:T,...> and uniontype<T,...> built of such types.
enum class TypeForm { Word, Plain, Hive };

// `type` as plain text when it is a str of the given form, else ValueError naming `column`. The type text stands
// bare in the statement, so anything else (a quote, a parenthesis or a semicolon in the wrong place) could end the
// column and start a statement of the caller's.
py::str type_text(py::handle type, py::handle column, TypeForm form);

// The text of a column length, which stands bare in parentheses: a non-negative whole number (Python's and NumPy's
// bools excluded), or a str holding what a type text may hold between its parentheses ("64", "10,2", "10, 2", "max"),
// else ValueError naming `column`.
py::str length_text(py::handle length, py::handle column);

// True when `text` reads as a plain number literal in Spark SQL: digits with an optional fraction and exponent and
// an optional sign, or a fraction n/m. "nan", "inf" and the like are not: Spark reads them as column names.
bool is_number_literal(py::handle text);

// Shows Markdown in a notebook (IPython's display of a Markdown object); outside one, where a display only shows the
// object's repr, prints the text. `module` binds IPython's `display`, `Markdown` and `get_ipython`.
void show_markdown(py::handle module, py::handle markdown);

}  // namespace orvanta_native::sqltext
