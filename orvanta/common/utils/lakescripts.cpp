// CREATE TABLE text in the dialect of Apache Hive: the general generator over Spark-schema field descriptors and the
// explanations table. Builds and returns text only.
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

// A plain name stays bare, as Hive writes it; any other goes between backquotes, so it cannot end the statement.
py::str table_ident(py::handle name) {
    // The result is used unquoted only if it can stand bare in the statement. A dot makes a name
    // unfit for that, so "db.t" would be quoted as one name and the database has to come through
    // its own argument.
    py::str text = sql::plain_text(name);
    // The underscores are swapped for letters because isalnum refuses them: "sales_2024" is tested
    // as "salesa2024" and stays bare, while "my-table" and the empty text fail and get quoted. The
    // isascii test is needed as well, since isalnum alone also accepts accented and other
    // non-Latin letters.
    if (nat::truth(text.attr("isascii")()) && nat::truth(text.attr("replace")("_", "a").attr("isalnum")())) return text;
    return sql::quoted(name, "`");
}

// The Hive type of column `column`'s type: a Spark name through the map, a complex type {"type", "elementType"} as
// kind<element>, maps and structures by their parts. Type texts and kinds stand bare in the statement, so only
// well-formed ones are taken.
py::str hive_type(py::handle type_map, py::handle column, py::handle type, bool &complex) {
    // Each level of a nested type enters this function again, so the guard is taken once per
    // level. A descriptor that contains itself would otherwise recurse without end.
    nat::RecursionGuard guard(" in generate_table_ddl");
    if (PyUnicode_Check(type.ptr())) {
        py::str text = sql::plain_text(type);
        // The lookup takes the whole text: "long" becomes "bigint", while a name the map does not
        // hold, such as "string", goes on unchanged. Both then pass the same check, so a replaced
        // entry of the map is validated too.
        if (nat::contains(type_map, text)) text = type_map[text];
        return sql::type_text(text, column, sql::TypeForm::Hive);
    }
    if (!PyDict_Check(type.ptr()) || !nat::contains(type, py::str("type")))
        nat::raise(PyExc_ValueError,
                   nat::format("A field's \"type\" must be a type name or a complex type, got {}", py::repr(type)));
    nat::warn_unknown_keys(
        type, {"type", "elementType", "containsNull", "keyType", "valueType", "valueContainsNull", "fields"},
        nat::format("the type of column {!r}", column).cast<std::string>().c_str());
    // The flag is only ever set, never cleared. One complex type at any depth of any column
    // therefore marks the whole table, which the caller reads after its loop over the columns.
    complex = true;
    py::str kind = sql::type_text(type[py::str("type")], column, sql::TypeForm::Word);
    // Reads one required part of the type and renders it recursively. The column passed on stays
    // the outer one, so an error deep inside a nested type still names the table column it belongs
    // to.
    auto part = [&](const char *key) {
        if (!nat::contains(type, py::str(key)))
            nat::raise(PyExc_ValueError, nat::format("The complex type {} lacks \"{}\"", py::repr(type), key));
        return hive_type(type_map, column, type[py::str(key)], complex);
    };
    // The presence of "elementType" decides here, whatever the kind is, and it is tested before
    // map and struct. {"type": "array", "elementType": "long"} gives array<bigint>.
    if (nat::contains(type, py::str("elementType"))) return nat::format("{}<{}>", kind, part("elementType"));
    // The nullability keys are accepted among the known keys but leave no trace in the text:
    // string keys with long values give map<string,bigint> either way.
    if (nat::equals(kind, py::str("map"))) return nat::format("map<{},{}>", part("keyType"), part("valueType"));
    // A struct without "fields" does not enter this branch and ends in the error at the bottom, as
    // does an array without "elementType".
    if (nat::equals(kind, py::str("struct")) && nat::contains(type, py::str("fields"))) {
        py::object fields = type[py::str("fields")];
        if (!PyList_Check(fields.ptr()) && !PyTuple_Check(fields.ptr()))
            nat::raise(PyExc_ValueError, nat::format("The \"fields\" of the struct type of column {!r} must be a list "
                                                     "of fields {{\"name\": ..., \"type\": ...}}, got {}",
                                                     column, nat::type_name(fields)));
        py::list members;
        for (py::handle field : fields) {
            if (!PyDict_Check(field.ptr()) || !nat::contains(field, py::str("name")) ||
                !nat::contains(field, py::str("type")))
                nat::raise(PyExc_ValueError,
                           nat::format("A field of the struct type of column {!r} must be a dictionary holding "
                                       "\"name\" and \"type\", got {!r}",
                                       column, field));
            // Member names are quoted like column names, because a colon or comma in a bare name
            // would read as a separator of the struct type. A member "a" of type "long" becomes
            // `a`:bigint.
            members.append(nat::format("{}:{}", sql::quoted(field[py::str("name")], "`"),
                                       hive_type(type_map, column, field[py::str("type")], complex)));
        }
        return nat::format("struct<{}>", py::str(",").attr("join")(members));
    }
    nat::raise(PyExc_ValueError, nat::format("Unsupported complex type {}", py::repr(type)));
}

// Builds the statement by appending to one text in the order Hive's grammar expects: columns, row
// format, storage format, location, properties. Arguments are checked first, and a refused value
// raises before any text is returned.
py::str generate_table_ddl(py::handle module, py::object ddl_fields, py::object table_name, py::object database_name,
                           py::object path_to_hdfs_directory, py::object stored_as,
                           py::object row_format_delimited_fields, py::object table_properties) {
    nat::check_str_arg(database_name, "database_name");
    nat::check_str_arg(path_to_hdfs_directory, "path_to_hdfs_directory");
    nat::check_str_arg(stored_as, "stored_as");
    nat::check_dict_arg(table_properties, "table_properties");
    // The type test comes first so that a value without a length gets this message rather than an
    // error from len. The check applies to every storage format, although only the csv branch uses
    // the character.
    if (!PyUnicode_Check(row_format_delimited_fields.ptr()) || py::len(row_format_delimited_fields) != 1)
        nat::raise(PyExc_ValueError, nat::format("row_format_delimited_fields must be one character, got {}",
                                                 py::repr(row_format_delimited_fields)));

    // Strings and bytes are sequences too and would be walked character by character, so they are
    // refused by name. A single descriptor passed without its list is refused as well, since a
    // dictionary is no sequence in this sense.
    if (!PySequence_Check(ddl_fields.ptr()) || PyUnicode_Check(ddl_fields.ptr()) || PyBytes_Check(ddl_fields.ptr()))
        nat::raise(PyExc_TypeError, nat::format("ddl_fields must be a list of field descriptors {{\"name\": ..., "
                                                "\"type\": ...}} (the fields of a Spark schema's JSON form), got {}",
                                                nat::type_name(ddl_fields)));
    // The map is read from the module on each call, so a change to that attribute applies to the
    // next statement.
    py::object type_map = module.attr("spark_to_hive_map");
    bool collection_items = false;
    py::list columns;
    Py_ssize_t position = 0;
    for (py::handle field : ddl_fields) {
        // The keys of a field of a Spark schema's JSON form; a misspelt one would otherwise be passed over.
        py::str place = nat::format("ddl_fields[{}]", position++);
        nat::warn_unknown_keys(field, {"name", "type", "nullable", "metadata"}, place.cast<std::string>().c_str());
        if (!PyDict_Check(field.ptr()) || !nat::contains(field, py::str("name")) ||
            !nat::contains(field, py::str("type")))
            nat::raise(PyExc_ValueError, nat::format("{} must be a dictionary holding \"name\" and \"type\", got {}",
                                                     place, py::repr(field)));
        py::object name = field[py::str("name")];
        // A field {"name": "id", "type": "long"} yields the type bigint and the column text `id`
        // bigint. The same flag goes into each call and so collects over all columns.
        py::str type = hive_type(type_map, name, field[py::str("type")], collection_items);
        columns.append(nat::format("{} {}", sql::quoted(name, "`"), type));
    }
    py::str table = table_ident(table_name);
    // Database and table are quoted separately and joined by a bare dot, since quotes around the
    // whole would make it a single name. None or an empty database name leaves the table
    // unqualified.
    if (!database_name.is_none() && nat::truth(database_name))
        table = nat::format("{}.{}", table_ident(database_name), table);
    // With IF NOT EXISTS, Hive keeps a table that already has this name as it is, even when its
    // columns differ from those listed here.
    py::str ddl = nat::format("CREATE TABLE IF NOT EXISTS {} ({})", table, py::str(", ").attr("join")(columns));

    // The formats are compared exactly, in lower case: "CSV" matches no branch and ends in the
    // error, as does None.
    if (!stored_as.is_none() && nat::equals(stored_as, py::str("csv"))) {
        // The delimiter lands inside a quoted literal, so it is escaped: a bare quote character
        // would end the literal early.
        ddl = nat::format("{} ROW FORMAT DELIMITED FIELDS TERMINATED BY '{}'", ddl,
                          sql::escaped(row_format_delimited_fields));
        // Elements inside a complex value need a separator of their own in delimited text, so the
        // clause appears only when some column has a complex type.
        if (collection_items) ddl = nat::format("{} COLLECTION ITEMS TERMINATED BY '|'", ddl);
        // The trailing space stays in the result: without location and properties the statement
        // ends in "STORED AS TEXTFILE ;". Code that compares the exact text depends on it.
        ddl = nat::format("{} STORED AS TEXTFILE ", ddl);
    } else if (!stored_as.is_none() && nat::equals(stored_as, py::str("parquet"))) {
        ddl = nat::format("{} STORED AS PARQUET ", ddl);
    } else if (!stored_as.is_none() && nat::equals(stored_as, py::str("orc"))) {
        ddl = nat::format("{} STORED AS ORC ", ddl);
    } else {
        // This raises plain Exception, unlike the ValueError of the other refusals, so a caller
        // that catches only ValueError does not catch it.
        nat::raise(PyExc_Exception, nat::format("Unsupported storage format '{}' specified.", stored_as));
    }
    if (!path_to_hdfs_directory.is_none() && nat::truth(path_to_hdfs_directory))
        ddl = nat::format("{} LOCATION '{}'", ddl, sql::escaped(path_to_hdfs_directory));
    if (!table_properties.is_none() && nat::truth(table_properties)) {
        py::list pieces;
        // The items are copied into a list before the loop, and the pairs keep the dictionary's
        // order. {"orc.compress": "ZLIB"} gives 'orc.compress'='ZLIB'.
        for (auto item : py::list(table_properties.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            pieces.append(nat::format("'{}'='{}'", sql::escaped(pair[0]), sql::escaped(pair[1])));
        }
        ddl = nat::format("{} TBLPROPERTIES ({})", ddl, py::str(",").attr("join")(pieces));
    }
    return nat::format("{};", ddl);
}

// The list parameter is a new reference to the caller's Python list, not a copy, so the append is
// visible to the caller and the returned list may be ignored.
py::list field(const char *name, const char *type, py::list fields) {
    py::dict descriptor;
    descriptor["name"] = py::str(name);
    descriptor["type"] = py::str(type);
    fields.append(descriptor);
    return fields;
}

py::str generate_table_name(py::handle module, py::object prefix, py::object suffix) {
    return sql::table_name(prefix, suffix, module.attr("uuid"));
}

// Takes the name and the statement from the module's own functions, looked up at call time, so a
// replacement of either on the module is used here too. The row delimiter and table properties
// keep their defaults.
py::object generate_explanations_table_ddl(py::handle module, py::object database_name, py::object table_prefix,
                                           py::object table_suffix, py::object path_to_hdfs_directory,
                                           py::object stored_as) {
    nat::check_str_arg(database_name, "database_name");
    nat::check_str_arg(table_prefix, "table_prefix");
    nat::check_str_arg(table_suffix, "table_suffix");
    nat::check_str_arg(stored_as, "stored_as");
    // With no suffix given, each call gets a fresh random name, so two calls describe two
    // different tables.
    py::object name = module.attr("generate_table_name")(table_prefix, table_suffix);
    // Columns in name order.
    py::list fields;
    // None of the type names used here is a key of the type map, so they reach the statement
    // unchanged.
    field("created_at", "timestamp", fields);
    field("explanation", "binary", fields);
    field("explanation_type", "string", fields);
    field("record_id", "string", fields);
    field("status", "string", fields);
    // The arguments go by position, so their order must follow the parameters of
    // generate_table_ddl.
    return module.attr("generate_table_ddl")(fields, name, database_name, path_to_hdfs_directory, stored_as);
}

}  // namespace

ORVANTA_MODULE(lakescripts, m) {
    nat::imports(m, {{"uuid", nullptr, "uuid"}});
    py::dict type_map;
    // The first entry is written as std::pair because the bare braces after it have no type of
    // their own; the list takes its element type from that entry.
    for (auto [spark, hive] : {std::pair{"byte", "tinyint"},
                               {"short", "smallint"},
                               {"integer", "int"},
                               {"long", "bigint"},
                               {"calendarinterval", "interval"}})
        type_map[spark] = py::str(hive);
    m.attr("spark_to_hive_map") = type_map;

    m.def("generate_table_name", nat::with_module(m, &generate_table_name),
          "Table name \"{prefix}_table_{suffix}\" without dashes; a random UUID stands in for a falsy suffix.",
          py::arg("prefix"), py::arg("suffix") = py::none());
    nat::annotate(m, "generate_table_name", {{"prefix", "str"}, {"suffix", "str | None"}, {"return", "str"}});
    // The module is supplied as the first C++ parameter, so the names listed here start at the
    // second. The default properties dictionary is one object shared by all calls, which holds
    // only while the function never modifies it.
    m.def("generate_table_ddl", nat::with_module(m, &generate_table_ddl),
          "CREATE TABLE IF NOT EXISTS statement for Hive from field descriptors ({\"name\", \"type\"} as in a Spark "
          "schema's JSON form), stored as \"csv\" (delimited by the one character `row_format_delimited_fields`), "
          "\"parquet\" or \"orc\", with an optional LOCATION and TBLPROPERTIES. Column names go between backquotes; "
          "literals are escaped with a backslash. A type text must be a type name (words, then an optional (n) or "
          "(n, m)) or array<T>, map<K,V>, struct<name:T,...> or uniontype<T,...> of such types, else ValueError.",
          py::arg("ddl_fields"), py::arg("table_name"), py::arg("database_name") = py::none(),
          py::arg("path_to_hdfs_directory") = py::none(), py::arg("stored_as") = py::str("csv"),
          py::arg("row_format_delimited_fields") = py::str(","), py::arg("table_properties") = py::dict());
    nat::annotate(m, "generate_table_ddl",
                  {{"ddl_fields", "typing.Sequence[dict]"},
                   {"table_name", "str"},
                   {"database_name", "str | None"},
                   {"path_to_hdfs_directory", "str | None"},
                   {"stored_as", "str | None"},
                   {"row_format_delimited_fields", "str"},
                   {"table_properties", "dict | None"},
                   {"return", "str"}});
    // The default format is orc, not the csv of the general generator, so the delimiter clauses
    // appear only when a caller asks for csv.
    m.def("generate_explanations_table_ddl", nat::with_module(m, &generate_explanations_table_ddl),
          "CREATE TABLE IF NOT EXISTS statement of the explanations table (created_at, explanation, "
          "explanation_type, record_id, status), named by `generate_table_name(table_prefix, table_suffix)`.",
          py::arg("database_name") = py::none(), py::arg("table_prefix") = py::str("explanations"),
          py::arg("table_suffix") = py::none(), py::arg("path_to_hdfs_directory") = py::none(),
          py::arg("stored_as") = py::str("orc"));
    nat::annotate(m, "generate_explanations_table_ddl",
                  {{"database_name", "str | None"},
                   {"table_prefix", "str | None"},
                   {"table_suffix", "str | None"},
                   {"path_to_hdfs_directory", "str | None"},
                   {"stored_as", "str | None"},
                   {"return", "str"}});
}
