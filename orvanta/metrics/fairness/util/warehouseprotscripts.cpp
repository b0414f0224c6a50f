// Tessra CREATE TABLE text of the fairness text-result tables (protected-attribute extraction and perturbation),
// built with the Tessra table helpers and shown as Markdown.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sqltext.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Describes one column as nullable and not unique. The "length" key is left out altogether when no
// length is given, rather than being set to None.
py::dict column_entry(py::object type, py::object length = py::none()) {
    py::dict out;
    out["type"] = type;
    out["not_null"] = py::bool_(false);
    out["unique"] = py::bool_(false);
    if (!length.is_none()) out["length"] = length;
    return out;
}

// Adds the caller's columns (a name already present keeps its place and takes the new description).
void add_columns(py::dict &columns, py::handle additional_cols) {
    if (additional_cols.is_none()) return;
    for (py::handle description : additional_cols) {
        // The dict test must come first: "in" on a text looks for a substring, so a plain string
        // containing both words would pass the two key tests.
        if (!PyDict_Check(description.ptr()) || !nat::contains(description, py::str("name")) ||
            !nat::contains(description, py::str("type")))
            nat::raise(PyExc_ValueError,
                       nat::format("Every additional column must be a dictionary with \"name\" and \"type\", got {}",
                                   py::repr(description)));
        // The type must be text because it goes into the column description unchanged. It is
        // checked after the keys, so the message can name the column.
        py::object type = description[py::str("type")];
        if (!PyUnicode_Check(type.ptr()))
            nat::raise(PyExc_ValueError, nat::format("The \"type\" of additional column {} must be text, got {}",
                                                     py::repr(description[py::str("name")]), py::repr(type)));
        // Only "name" and "type" are taken over; other keys of the description are ignored, and
        // the column gets the nullable, not unique defaults and no length.
        columns[description[py::str("name")]] = column_entry(type);
    }
}

// The shared last step of both table functions: it settles the table name, wraps the columns in a
// schema dict, has the statement generated, then shows the Markdown and returns that same text.
py::str finish(py::handle module, const char *prefix, py::object schema_name, py::object table_name, py::dict columns,
               py::object partition_column) {
    // Only None leads to a generated name, with a fresh uuid4 in it; an empty string is passed on
    // as given.
    if (table_name.is_none())
        table_name = module.attr("generate_table_name")(prefix, py::str(module.attr("uuid").attr("uuid4")()));
    py::dict table_schema;
    table_schema["columns"] = columns;
    py::object statement = module.attr("generate_table_ddl_from_schema")(
        schema_name, table_name, table_schema, py::arg("partition_column") = partition_column);
    // The result is a Markdown list item with the statement in backticks, followed by a blank
    // line. A caller that wants to run the SQL has to take it out of that wrapping first.
    py::str markdown = nat::format("- `{}`\n\n", statement);
    orvanta_native::sqltext::show_markdown(module, markdown);
    return markdown;
}

// Runs before any column is built, so a wrong argument raises under its Python name and nothing
// has been displayed yet.
void check_common(py::handle schema_name, py::handle table_name, py::handle additional_cols,
                  py::handle partition_column) {
    nat::check_str_arg(schema_name, "schema_name");
    nat::check_str_arg(table_name, "table_name");
    nat::check_list_arg(additional_cols, "additional_cols");
    nat::check_str_arg(partition_column, "partition_column");
}

// Fills a dict keyed by column name, whose insertion order is the column order: the text, the
// caller's columns, then the label and its frequencies. For ["gender"] alone that is text, gender,
// gender_freqs.
py::str extraction_table_ddl(py::handle module, py::object protected_attributes, py::object schema_name,
                             py::object table_name, py::object additional_cols, py::object partition_column) {
    nat::check_required_arg(protected_attributes, &PyList_Type, "protected_attributes");
    check_common(schema_name, table_name, additional_cols, partition_column);
    py::dict columns;
    columns["text"] = column_entry(py::str("long varchar"));
    add_columns(columns, additional_cols);
    for (py::handle attribute : protected_attributes) {
        // Other attributes add no columns and raise no error, so ["age"] gives the same table as
        // an empty list.
        if (!nat::equals(attribute, py::str("gender"))) continue;
        // Runs after add_columns, so an additional column called "gender" or "gender_freqs" keeps
        // its place but takes the description given here. As the dict holds each name once,
        // "gender" listed twice still gives one pair of columns.
        columns[attribute] = column_entry(py::str("string"), py::int_(64));
        columns[nat::format("{}_freqs", attribute)] = column_entry(py::str("varchar"), py::int_(200));
    }
    return finish(module, "fairness_prot_attr_extract", schema_name, table_name, columns, partition_column);
}

// The two text columns are entered first, so they lead the table. An additional column that reuses
// one of their names changes its type but not its position.
py::str perturbation_table_ddl(py::handle module, py::object schema_name, py::object table_name,
                               py::object additional_cols, py::object partition_column) {
    check_common(schema_name, table_name, additional_cols, partition_column);
    py::dict columns;
    columns["normalized_text"] = column_entry(py::str("long varchar"));
    columns["counterfactual_text"] = column_entry(py::str("long varchar"));
    add_columns(columns, additional_cols);
    return finish(module, "fairness_prot_attr_perturb", schema_name, table_name, columns, partition_column);
}

}  // namespace

ORVANTA_MODULE(warehouseprotscripts, m) {
    // finish() passes the module on to show_markdown, while the two table helpers and uuid are
    // fetched from it by name, so the last string of each entry must stay equal to the name that
    // is looked up.
    nat::imports(m, {{"IPython.display", "display", "display"},
                     {"IPython.display", "Markdown", "Markdown"},
                     {"IPython", "get_ipython", "get_ipython"},
                     {"uuid", nullptr, "uuid"},
                     {"orvanta.common.utils.warehousescripts", "generate_table_ddl_from_schema",
                      "generate_table_ddl_from_schema"},
                     {"orvanta.common.utils.warehousescripts", "generate_table_name", "generate_table_name"}});

    // schema_name has no default, so Python callers must always pass it; the table name and the
    // partition column may be left out.
    m.def(
        "generate_prot_attr_extraction_table_ddl", nat::with_module(m, &extraction_table_ddl),
        "Markdown of the CREATE TABLE statement of the protected-attribute extraction results table: \"text\", the "
        "additional columns ({\"name\", \"type\"} each), for \"gender\" in `protected_attributes` its label and label "
        "frequencies, then the identity column `partition_column`. Shown in a notebook (printed elsewhere) and "
        "returned.",
        py::arg("protected_attributes"), py::arg("schema_name"), py::arg("table_name") = py::none(),
        py::arg("additional_cols") = py::none(), py::arg("partition_column") = py::none());
    // These names mirror the py::arg list above and have to change together with it.
    nat::annotate(m, "generate_prot_attr_extraction_table_ddl",
                  {{"protected_attributes", "list[str]"},
                   {"schema_name", "str"},
                   {"table_name", "str | None"},
                   {"additional_cols", "list[dict] | None"},
                   {"partition_column", "str | None"},
                   {"return", "str"}});
    // Takes the same optional arguments as the extraction function, but schema_name comes first
    // here because there is no attribute list, which matters to callers that pass arguments by
    // position.
    m.def("generate_prot_attr_perturbation_table_ddl", nat::with_module(m, &perturbation_table_ddl),
          "Markdown of the CREATE TABLE statement of the protected-attribute perturbation results table: "
          "\"normalized_text\", \"counterfactual_text\", the additional columns, then the identity column "
          "`partition_column`. Shown in a notebook (printed elsewhere) and returned.",
          py::arg("schema_name"), py::arg("table_name") = py::none(), py::arg("additional_cols") = py::none(),
          py::arg("partition_column") = py::none());
    nat::annotate(m, "generate_prot_attr_perturbation_table_ddl",
                  {{"schema_name", "str"},
                   {"table_name", "str | None"},
                   {"additional_cols", "list[dict] | None"},
                   {"partition_column", "str | None"},
                   {"return", "str"}});
}
