// CREATE TABLE text in the dialect of Apache Hive: the general generator over Spark-schema field descriptors and the
// explanations table. Builds and returns text only.
#include "interop/interop.hpp"
#include "interop/sqltext.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sql = orvanta_native::sqltext;

namespace {

// A plain name stays bare, as Hive writes it; any other goes between backquotes, so it cannot end the statement.
py::str table_ident(py::handle name) {
    py::str text = sql::plain_text(name);
    if (nat::truth(text.attr("isascii")()) && nat::truth(text.attr("replace")("_", "a").attr("isalnum")())) return text;
    return sql::quoted(name, "`");
}

// The Hive type of column `column`'s type: a Spark name through the map, a complex type {"type", "elementType"} as
// kind<element>, maps and structures by their parts. Type texts and kinds stand bare in the statement, so only
// well-formed ones are taken.
py::str hive_type(py::handle type_map, py::handle column, py::handle type, bool &complex) {
    nat::RecursionGuard guard(" in generate_table_ddl");
    if (PyUnicode_Check(type.ptr())) {
        py::str text = sql::plain_text(type);
        if (nat::contains(type_map, text)) text = type_map[text];
        return sql::type_text(text, column, sql::TypeForm::Hive);
    }
    if (!PyDict_Check(type.ptr()) || !nat::contains(type, py::str("type")))
        nat::raise(PyExc_ValueError,
                   py::str("A field's \"type\" must be a type name or a complex type, got {}").format(py::repr(type)));
    complex = true;
    py::str kind = sql::type_text(type[py::str("type")], column, sql::TypeForm::Word);
    auto part = [&](const char *key) {
        if (!nat::contains(type, py::str(key)))
            nat::raise(PyExc_ValueError, py::str("The complex type {} lacks \"{}\"").format(py::repr(type), key));
        return hive_type(type_map, column, type[py::str(key)], complex);
    };
    if (nat::contains(type, py::str("elementType"))) return py::str("{}<{}>").format(kind, part("elementType"));
    if (nat::equals(kind, py::str("map"))) return py::str("map<{},{}>").format(part("keyType"), part("valueType"));
    if (nat::equals(kind, py::str("struct")) && nat::contains(type, py::str("fields"))) {
        py::list members;
        for (py::handle field : type[py::str("fields")])
            members.append(py::str("{}:{}").format(sql::quoted(field[py::str("name")], "`"),
                                                   hive_type(type_map, column, field[py::str("type")], complex)));
        return py::str("struct<{}>").format(py::str(",").attr("join")(members));
    }
    nat::raise(PyExc_ValueError, py::str("Unsupported complex type {}").format(py::repr(type)));
}

py::str generate_table_ddl(py::handle module, py::object ddl_fields, py::object table_name, py::object database_name,
                           py::object path_to_hdfs_directory, py::object stored_as,
                           py::object row_format_delimited_fields, py::object table_properties) {
    nat::check_str_arg(database_name, "database_name");
    nat::check_str_arg(path_to_hdfs_directory, "path_to_hdfs_directory");
    nat::check_str_arg(stored_as, "stored_as");
    nat::check_dict_arg(table_properties, "table_properties");
    if (!PyUnicode_Check(row_format_delimited_fields.ptr()) || py::len(row_format_delimited_fields) != 1)
        nat::raise(PyExc_ValueError, py::str("row_format_delimited_fields must be one character, got {}")
                                         .format(py::repr(row_format_delimited_fields)));

    py::object type_map = module.attr("spark_to_hive_map");
    bool collection_items = false;
    py::list columns;
    for (py::handle field : ddl_fields) {
        py::object name = field[py::str("name")];
        py::str type = hive_type(type_map, name, field[py::str("type")], collection_items);
        columns.append(py::str("{} {}").format(sql::quoted(name, "`"), type));
    }
    py::str table = table_ident(table_name);
    if (!database_name.is_none() && nat::truth(database_name))
        table = py::str("{}.{}").format(table_ident(database_name), table);
    py::str ddl = py::str("CREATE TABLE IF NOT EXISTS {} ({})").format(table, py::str(", ").attr("join")(columns));

    if (!stored_as.is_none() && nat::equals(stored_as, py::str("csv"))) {
        ddl = py::str("{} ROW FORMAT DELIMITED FIELDS TERMINATED BY '{}'")
                  .format(ddl, sql::escaped(row_format_delimited_fields));
        if (collection_items) ddl = py::str("{} COLLECTION ITEMS TERMINATED BY '|'").format(ddl);
        ddl = py::str("{} STORED AS TEXTFILE ").format(ddl);
    } else if (!stored_as.is_none() && nat::equals(stored_as, py::str("parquet"))) {
        ddl = py::str("{} STORED AS PARQUET ").format(ddl);
    } else if (!stored_as.is_none() && nat::equals(stored_as, py::str("orc"))) {
        ddl = py::str("{} STORED AS ORC ").format(ddl);
    } else {
        nat::raise(PyExc_Exception, py::str("Unsupported storage format '{}' specified.").format(stored_as));
    }
    if (!path_to_hdfs_directory.is_none() && nat::truth(path_to_hdfs_directory))
        ddl = py::str("{} LOCATION '{}'").format(ddl, sql::escaped(path_to_hdfs_directory));
    if (!table_properties.is_none() && nat::truth(table_properties)) {
        py::list pieces;
        for (auto item : py::list(table_properties.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            pieces.append(py::str("'{}'='{}'").format(sql::escaped(pair[0]), sql::escaped(pair[1])));
        }
        ddl = py::str("{} TBLPROPERTIES ({})").format(ddl, py::str(",").attr("join")(pieces));
    }
    return py::str("{};").format(ddl);
}

py::list field(const char *name, const char *type, py::list fields) {
    py::dict descriptor;
    descriptor["name"] = py::str(name);
    descriptor["type"] = py::str(type);
    fields.append(descriptor);
    return fields;
}

}  // namespace

ORVANTA_MODULE(lakescripts, m) {
    m.attr("uuid") = py::module_::import("uuid");
    py::dict type_map;
    for (auto [spark, hive] : {std::pair{"byte", "tinyint"},
                               {"short", "smallint"},
                               {"integer", "int"},
                               {"long", "bigint"},
                               {"calendarinterval", "interval"}})
        type_map[spark] = py::str(hive);
    m.attr("spark_to_hive_map") = type_map;

    py::handle module = m;
    m.def(
        "generate_table_name",
        [module](py::object prefix, py::object suffix) { return sql::table_name(prefix, suffix, module.attr("uuid")); },
        "Table name \"{prefix}_table_{suffix}\" without dashes; a random UUID stands in for a falsy suffix.",
        py::arg("prefix"), py::arg("suffix") = py::none());
    m.def(
        "generate_table_ddl",
        [module](py::object ddl_fields, py::object table_name, py::object database_name,
                 py::object path_to_hdfs_directory, py::object stored_as, py::object row_format_delimited_fields,
                 py::object table_properties) {
            return generate_table_ddl(module, ddl_fields, table_name, database_name, path_to_hdfs_directory, stored_as,
                                      row_format_delimited_fields, table_properties);
        },
        "CREATE TABLE IF NOT EXISTS statement for Hive from field descriptors ({\"name\", \"type\"} as in a Spark "
        "schema's JSON form), stored as \"csv\" (delimited by the one character `row_format_delimited_fields`), "
        "\"parquet\" or \"orc\", with an optional LOCATION and TBLPROPERTIES. Column names go between backquotes; "
        "literals are escaped with a backslash. A type text must be a type name (words, then an optional (n) or "
        "(n, m)) or array<T>, map<K,V>, struct<name:T,...> or uniontype<T,...> of such types, else ValueError.",
        py::arg("ddl_fields"), py::arg("table_name"), py::arg("database_name") = py::none(),
        py::arg("path_to_hdfs_directory") = py::none(), py::arg("stored_as") = py::str("csv"),
        py::arg("row_format_delimited_fields") = py::str(","), py::arg("table_properties") = py::dict());
    m.def(
        "generate_explanations_table_ddl",
        [module](py::object database_name, py::object table_prefix, py::object table_suffix,
                 py::object path_to_hdfs_directory, py::object stored_as) {
            nat::check_str_arg(database_name, "database_name");
            nat::check_str_arg(table_prefix, "table_prefix");
            nat::check_str_arg(table_suffix, "table_suffix");
            nat::check_str_arg(stored_as, "stored_as");
            py::object name = module.attr("generate_table_name")(table_prefix, table_suffix);
            // Columns in name order.
            py::list fields;
            field("created_at", "timestamp", fields);
            field("explanation", "binary", fields);
            field("explanation_type", "string", fields);
            field("record_id", "string", fields);
            field("status", "string", fields);
            return module.attr("generate_table_ddl")(fields, name, database_name, path_to_hdfs_directory, stored_as);
        },
        "CREATE TABLE IF NOT EXISTS statement of the explanations table (created_at, explanation, "
        "explanation_type, record_id, status), named by `generate_table_name(table_prefix, table_suffix)`.",
        py::arg("database_name") = py::none(), py::arg("table_prefix") = py::str("explanations"),
        py::arg("table_suffix") = py::none(), py::arg("path_to_hdfs_directory") = py::none(),
        py::arg("stored_as") = py::str("orc"));
}
