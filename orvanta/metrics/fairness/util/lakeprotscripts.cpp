// Hive CREATE TABLE text of the fairness text-result tables (protected-attribute extraction and perturbation),
// built with the Hive table helpers.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Documents run long and hold commas and line breaks: "string" columns (Spark refuses texts past a varchar's
// length) in ORC unless the caller asks for another format.
constexpr const char *kTextType = "string";
constexpr const char *kTextStorage = "orc";

// Builds one column descriptor, a dict with "name" and "type", and appends it. py::list is a
// reference to a Python list, so the caller's list itself grows, and the order of the calls is the
// order of the descriptors in it.
void add(py::list &fields, py::object name, const char *type) {
    py::dict descriptor;
    descriptor["name"] = name;
    descriptor["type"] = py::str(type);
    fields.append(descriptor);
}

// Hands everything to generate_table_ddl by position, in another order than its own parameters:
// the table name goes before the database name, and the row format goes last. The values are all
// plain Python objects, so two swapped ones would still compile; change both orders together.
py::object statement(py::handle module, py::list fields, py::object database_name, py::object table_name,
                     py::object row_format_delimited_fields, py::object path_to_hdfs_directory, py::object stored_as) {
    return module.attr("generate_table_ddl")(fields, table_name, database_name, path_to_hdfs_directory, stored_as,
                                             row_format_delimited_fields);
}

// Both table functions call this before they make a name or a field list, so a wrong argument is
// reported under the name the Python caller used for it.
void check(py::handle database_name, py::handle table_name, py::handle additional_cols, py::handle stored_as) {
    nat::check_str_arg(database_name, "database_name");
    nat::check_str_arg(table_name, "table_name");
    nat::check_list_arg(additional_cols, "additional_cols");
    nat::check_str_arg(stored_as, "stored_as");
}

// Only None asks for a generated name, made from the prefix and the text of a fresh uuid4, so two
// calls without a table name get different names. Any other value, an empty string included, is
// returned as it is.
py::object name_or_generated(py::handle module, py::object table_name, const char *prefix) {
    if (!table_name.is_none()) return table_name;
    return module.attr("generate_table_name")(prefix, py::str(module.attr("uuid").attr("uuid4")()));
}

// Appends the caller's descriptors as the same objects, without copying them or comparing their
// names with those already in the list. They must therefore have the form that add() builds, since
// generate_table_ddl receives both kinds in one list.
void append_additional(py::list &fields, py::handle additional_cols) {
    if (additional_cols.is_none()) return;
    for (py::handle descriptor : additional_cols) fields.append(descriptor);
}

// Collects the descriptors in a fixed order: the text, the caller's columns, then the frequencies
// and the label. With protected_attributes ["gender"] and no additional columns the list is text
// string, gender_freqs array<double>, gender string.
py::object extraction_table_ddl(py::handle module, py::object protected_attributes, py::object database_name,
                                py::object table_name, py::object additional_cols,
                                py::object row_format_delimited_fields, py::object path_to_hdfs_directory,
                                py::object stored_as) {
    // Checked apart from the shared arguments because only this function takes it, and before
    // them, so it is the one reported when several are wrong. The loop below relies on it being a
    // list.
    nat::check_required_arg(protected_attributes, &PyList_Type, "protected_attributes");
    check(database_name, table_name, additional_cols, stored_as);
    table_name = name_or_generated(module, table_name, "fairness_prot_attr_extract");
    py::list fields;
    add(fields, py::str("text"), kTextType);
    append_additional(fields, additional_cols);
    for (py::handle attribute : protected_attributes) {
        // Any other attribute is passed over without an error and gets no columns: ["age",
        // "gender"] gives the same fields as ["gender"], and an empty list leaves just the text
        // and the additional columns.
        if (!nat::equals(attribute, py::str("gender"))) continue;
        add(fields, nat::format("{}_freqs", attribute), "array<double>");
        // The loop variable is a handle that owns no reference, while add() takes an owning
        // object; reinterpret_borrow takes a new reference, so the list's own one is not given
        // away.
        add(fields, py::reinterpret_borrow<py::object>(attribute), "string");
    }
    return statement(module, fields, database_name, table_name, row_format_delimited_fields, path_to_hdfs_directory,
                     stored_as);
}

// Works like the extraction function but has no attribute list: the two text columns are fixed and
// come first, and the caller's columns follow them.
py::object perturbation_table_ddl(py::handle module, py::object database_name, py::object table_name,
                                  py::object additional_cols, py::object row_format_delimited_fields,
                                  py::object path_to_hdfs_directory, py::object stored_as) {
    check(database_name, table_name, additional_cols, stored_as);
    table_name = name_or_generated(module, table_name, "fairness_prot_attr_perturb");
    py::list fields;
    add(fields, py::str("normalized_text"), kTextType);
    add(fields, py::str("counterfactual_text"), kTextType);
    append_additional(fields, additional_cols);
    return statement(module, fields, database_name, table_name, row_format_delimited_fields, path_to_hdfs_directory,
                     stored_as);
}

}  // namespace

ORVANTA_MODULE(lakeprotscripts, m) {
    // The functions above fetch these helpers from the module by name at call time, so the last
    // string of each entry must match the name given to module.attr(). The entry with nullptr
    // binds the uuid module itself, on which uuid4 is then looked up.
    nat::imports(m, {{"uuid", nullptr, "uuid"},
                     {"orvanta.common.utils.lakescripts", "generate_table_ddl", "generate_table_ddl"},
                     {"orvanta.common.utils.lakescripts", "generate_table_name", "generate_table_name"}});

    // with_module supplies the leading module parameter, so Python callers see only the arguments
    // listed here, and their order must follow the C++ parameters. The "orc" default applies when
    // stored_as is left out; an explicit None replaces it and reaches generate_table_ddl as None.
    m.def("generate_prot_attr_extraction_table_ddl", nat::with_module(m, &extraction_table_ddl),
          "Hive CREATE TABLE statement of the protected-attribute extraction results table: \"text\", the additional "
          "field descriptors, and for each \"gender\" in `protected_attributes` its label frequencies and label.",
          py::arg("protected_attributes"), py::arg("database_name") = py::none(), py::arg("table_name") = py::none(),
          py::arg("additional_cols") = py::none(), py::arg("row_format_delimited_fields") = py::str(","),
          py::arg("path_to_hdfs_directory") = py::none(), py::arg("stored_as") = py::str(kTextStorage));
    // The names here repeat those of the py::arg list above, plus "return"; a parameter that is
    // added or renamed has to be changed in both places.
    nat::annotate(m, "generate_prot_attr_extraction_table_ddl",
                  {{"protected_attributes", "list[str]"},
                   {"database_name", "str | None"},
                   {"table_name", "str | None"},
                   {"additional_cols", "list[dict] | None"},
                   {"row_format_delimited_fields", "str"},
                   {"path_to_hdfs_directory", "str | None"},
                   {"stored_as", "str | None"},
                   {"return", "str"}});
    m.def("generate_prot_attr_perturbation_table_ddl", nat::with_module(m, &perturbation_table_ddl),
          "Hive CREATE TABLE statement of the protected-attribute perturbation results table: \"normalized_text\", "
          "\"counterfactual_text\" and the additional field descriptors.",
          py::arg("database_name") = py::none(), py::arg("table_name") = py::none(),
          py::arg("additional_cols") = py::none(), py::arg("row_format_delimited_fields") = py::str(","),
          py::arg("path_to_hdfs_directory") = py::none(), py::arg("stored_as") = py::str(kTextStorage));
    nat::annotate(m, "generate_prot_attr_perturbation_table_ddl",
                  {{"database_name", "str | None"},
                   {"table_name", "str | None"},
                   {"additional_cols", "list[dict] | None"},
                   {"row_format_delimited_fields", "str"},
                   {"path_to_hdfs_directory", "str | None"},
                   {"stored_as", "str | None"},
                   {"return", "str"}});
}
