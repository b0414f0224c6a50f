// CREATE TABLE text of the result tables for a Tessra database: the general builder over a table schema dictionary
// and the explanations table, shown as Markdown in a notebook. Builds text only; it touches no database.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/sqltext.hpp"
#include "interop/values.hpp"

#include <string>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sql = orvanta_native::sqltext;

namespace {

constexpr const char *kQuote = "\"";

py::str ident(py::handle name) { return sql::quoted(name, kQuote); }

py::str generate_table_name(py::handle module, py::object prefix, py::object suffix) {
    return sql::table_name(prefix, suffix, module.attr("uuid"));
}

// One column: quoted name, mapped type in upper case, then length, NOT NULL, PRIMARY KEY and DEFAULT as asked.
py::str column_text(py::handle type_map, py::handle name, py::handle column_spec, bool primary_key_given) {
    // A misspelt key ("lenght") would otherwise leave the column without what it asked for.
    nat::warn_unknown_keys(column_spec, {"type", "length", "not_null", "unique", "default"},
                           nat::format("column {!r} of table_schema", name).cast<std::string>().c_str());
    if (!PyDict_Check(column_spec.ptr()) || !nat::contains(column_spec, py::str("type")))
        nat::raise(PyExc_ValueError,
                   nat::format("The description of column {} must be a dictionary holding \"type\"", py::repr(name)));
    py::object type = column_spec[py::str("type")];
    if (!PyUnicode_Check(type.ptr()))
        nat::raise(PyExc_ValueError,
                   nat::format("The \"type\" of column {} must be text, got {}", py::repr(name), py::repr(type)));
    type = sql::plain_text(type);
    if (nat::contains(type_map, type)) type = type_map[type];
    type = sql::type_text(type, name, sql::TypeForm::Plain);
    py::str piece = nat::format("{} {}", ident(name), type.attr("upper")());
    auto has = [&](const char *key) { return nat::contains(column_spec, py::str(key)); };
    // A null length would write "(None)", which no engine reads.
    if (has("length") && !column_spec[py::str("length")].is_none())
        piece = nat::format("{}({})", piece, sql::length_text(column_spec[py::str("length")], name));
    if (has("not_null") && nat::truth(column_spec[py::str("not_null")])) piece = nat::format("{} NOT NULL", piece);
    if (!primary_key_given && has("unique") && nat::truth(column_spec[py::str("unique")]))
        piece = nat::format("{} PRIMARY KEY", piece);
    // A default is an SQL expression: written as given.
    if (has("default")) piece = nat::format("{} DEFAULT {}", piece, column_spec[py::str("default")]);
    return piece;
}

py::str generate_table_ddl_from_schema(py::handle module, py::object schema_name, py::object table_name,
                                       py::object table_schema, py::object primary_key_cols,
                                       py::object partition_column) {
    nat::check_str_arg(schema_name, "schema_name");
    nat::check_str_arg(table_name, "table_name");
    nat::check_dict_arg(table_schema, "table_schema");
    nat::check_list_arg(primary_key_cols, "primary_key_cols");
    nat::check_str_arg(partition_column, "partition_column");
    if (!nat::truth(schema_name)) nat::raise(PyExc_Exception, "Schema Name is required.");
    if (!nat::truth(table_name)) nat::raise(PyExc_Exception, "Table Name is required");
    nat::warn_unknown_keys(table_schema, {"columns"}, "table_schema");
    if (table_schema.is_none() || !nat::contains(table_schema, py::str("columns")) ||
        !PyDict_Check(table_schema[py::str("columns")].ptr()))
        nat::raise(PyExc_ValueError, "table_schema must hold a \"columns\" dictionary");
    if (primary_key_cols.is_none()) nat::raise(PyExc_ValueError, "primary_key_cols must be a list, possibly empty");

    bool primary_key_given = nat::truth(primary_key_cols);
    py::object type_map = module.attr("spark_to_tessra_map");
    py::list components;
    for (auto item : py::list(table_schema[py::str("columns")].attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        components.append(column_text(type_map, pair[0], pair[1], primary_key_given));
    }
    if (primary_key_given) {
        py::list names;
        for (py::handle key : primary_key_cols) names.append(ident(key));
        components.append(nat::format("PRIMARY KEY({})", py::str(",").attr("join")(names)));
    }
    if (!partition_column.is_none())
        components.append(nat::format("{} BIGINT GENERATED ALWAYS AS IDENTITY", ident(partition_column)));
    return nat::format("CREATE TABLE {}.{} ({});", ident(schema_name), ident(table_name),
                       py::str(", ").attr("join")(components));
}

py::str alter_table_ddl(py::object schema_name, py::object table_name, py::object create_ddl,
                        py::object partition_column) {
    nat::check_str_arg(schema_name, "schema_name");
    nat::check_str_arg(table_name, "table_name");
    nat::check_str_arg(create_ddl, "create_ddl");
    nat::check_str_arg(partition_column, "partition_column");
    py::str table = nat::format("{}.{}", ident(schema_name), ident(table_name));
    py::str column = ident(partition_column);
    py::list statements;
    statements.append(nat::format("ALTER TABLE {} ADD COLUMN {} BIGINT NOT NULL DEFAULT 0;", table, column));
    statements.append(nat::format("ALTER TABLE {} ALTER COLUMN {} DROP DEFAULT;", table, column));
    statements.append(nat::format("ALTER TABLE {} ALTER COLUMN {} SET GENERATED ALWAYS AS IDENTITY;", table, column));
    // A quote inside the REORG argument is itself doubled, as the text is an SQL literal there.
    statements.append(nat::format("CALL SYSPROC.ADMIN_CMD('REORG TABLE {}');", table.attr("replace")("'", "''")));
    statements.append(nat::format("UPDATE {} SET {} = DEFAULT;", table, column));
    py::list items;
    for (std::size_t i = 0; i < statements.size(); ++i) items.append(nat::format("{}. `{}`", i + 1, statements[i]));
    return nat::format(
        "**Create Table SQL Query:** Run the following query, to create a new table\n{}\n\n"
        "**Alter Table SQL Queries:** Run the following queries, in the given order, to add a partition "
        "column in your existing table.\n{}",
        create_ddl, py::str("\n").attr("join")(items));
}

// The explanations table of the evaluation job's result store, with its index; returned and shown as Markdown.
py::str generate_explanations_table_ddl(py::handle module, py::object schema_name, py::object table_prefix,
                                        py::object table_suffix, py::object partition_column) {
    nat::check_str_arg(schema_name, "schema_name");
    nat::check_str_arg(table_prefix, "table_prefix");
    nat::check_str_arg(table_suffix, "table_suffix");
    nat::check_str_arg(partition_column, "partition_column");
    py::str table_name = generate_table_name(module, table_prefix, table_suffix);
    auto column = [](const char *type, py::object length, bool not_null) {
        py::dict column_spec;
        column_spec["type"] = py::str(type);
        if (!length.is_none()) column_spec["length"] = length;
        column_spec["not_null"] = py::bool_(not_null);
        column_spec["unique"] = py::bool_(false);
        return column_spec;
    };
    py::dict columns;
    columns["record_id"] = column("string", py::int_(64), true);
    columns["created_at"] = column("timestamp", py::none(), false);
    columns["explanation_type"] = column("string", py::int_(64), false);
    columns["explanation"] = column("binary", py::none(), false);
    columns["status"] = column("string", py::int_(64), false);
    py::dict table_schema;
    table_schema["columns"] = columns;
    py::object create = module.attr("generate_table_ddl_from_schema")(schema_name, table_name, table_schema,
                                                                      py::arg("partition_column") = partition_column);
    py::str index = nat::format("CREATE INDEX {} ON {}.{} (\"record_id\", \"created_at\" DESC)",
                                ident(nat::format("{}_index", table_name)), ident(schema_name), ident(table_name));
    py::str markdown = nat::format("- `{}`\n\n\n- `{}`", create, index);
    if (!partition_column.is_none())
        markdown = module.attr("__alter_table_ddl")(schema_name, table_name, markdown, partition_column);
    sql::show_markdown(module, markdown);
    return markdown;
}

}  // namespace

ORVANTA_MODULE(warehousescripts, m) {
    nat::imports(m, {{"IPython.display", "display", "display"},
                     {"IPython.display", "Markdown", "Markdown"},
                     {"IPython", "get_ipython", "get_ipython"},
                     {"uuid", nullptr, "uuid"}});

    py::dict type_map;
    for (auto [spark, tessra] : {std::pair{"boolean", "boolean"},
                                 {"byte", "bigint"},
                                 {"short", "bigint"},
                                 {"integer", "bigint"},
                                 {"long", "bigint"},
                                 {"float", "double"},
                                 {"double", "double"},
                                 {"timestamp", "timestamp"},
                                 {"string", "varchar"},
                                 {"binary", "blob"}})
        type_map[spark] = py::str(tessra);
    m.attr("spark_to_tessra_map") = type_map;

    m.def("generate_table_name", nat::with_module(m, &generate_table_name),
          "Table name \"{prefix}_table_{suffix}\" without dashes; a random UUID stands in for a falsy suffix.",
          py::arg("prefix"), py::arg("suffix") = py::none());
    nat::annotate(m, "generate_table_name", {{"prefix", "str"}, {"suffix", "str | None"}, {"return", "str"}});
    m.def("generate_table_ddl_from_schema", nat::with_module(m, &generate_table_ddl_from_schema),
          "One CREATE TABLE statement from a table schema dictionary {\"columns\": {name: {\"type\", \"length\", "
          "\"not_null\", \"unique\", \"default\"}}}: columns in order, then PRIMARY KEY(primary_key_cols), then the "
          "identity column `partition_column`. Names are quoted (a quote inside is doubled); defaults are written as "
          "given. A type must be a type name (words, then an optional (n), (n, m) or (max)) and a length a "
          "non-negative whole number or text holding what those parentheses hold (\"64\", \"10,2\", \"max\"), "
          "else ValueError.",
          py::arg("schema_name"), py::arg("table_name"), py::arg("table_schema"),
          py::arg("primary_key_cols") = py::list(), py::arg("partition_column") = py::none());
    nat::annotate(m, "generate_table_ddl_from_schema",
                  {{"schema_name", "str"},
                   {"table_name", "str"},
                   {"table_schema", "dict"},
                   {"primary_key_cols", "list"},
                   {"partition_column", "str | None"},
                   {"return", "str"}});
    m.def("__alter_table_ddl", &alter_table_ddl,
          "Markdown: the create statement, then the five statements that add the identity column `partition_column` "
          "to an existing table.",
          py::arg("schema_name"), py::arg("table_name"), py::arg("create_ddl"), py::arg("partition_column"));
    m.def("generate_explanations_table_ddl", nat::with_module(m, &generate_explanations_table_ddl),
          "The explanations table and its index (and, with `partition_column`, the statements that add that column to "
          "an existing table) as Markdown: shown in a notebook (printed elsewhere) and returned.",
          py::arg("schema_name"), py::arg("table_prefix") = py::str("explanations"),
          py::arg("table_suffix") = py::none(), py::arg("partition_column") = py::none());
    nat::annotate(m, "generate_explanations_table_ddl",
                  {{"schema_name", "str"},
                   {"table_prefix", "str"},
                   {"table_suffix", "str | None"},
                   {"partition_column", "str | None"},
                   {"return", "str"}});
}
