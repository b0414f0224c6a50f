// Hive CREATE TABLE text of the fairness text-result tables (protected-attribute extraction and perturbation),
// built with the Hive table helpers.
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Documents run long and hold commas and line breaks: "string" columns (Spark refuses texts past a varchar's
// length) in ORC unless the caller asks for another format.
constexpr const char *kTextType = "string";
constexpr const char *kTextStorage = "orc";

void add(py::list &fields, py::object name, const char *type) {
    py::dict descriptor;
    descriptor["name"] = name;
    descriptor["type"] = py::str(type);
    fields.append(descriptor);
}

py::object statement(py::handle module, py::list fields, py::object database_name, py::object table_name,
                     py::object row_format_delimited_fields, py::object path_to_hdfs_directory, py::object stored_as) {
    return module.attr("generate_table_ddl")(fields, table_name, database_name, path_to_hdfs_directory, stored_as,
                                             row_format_delimited_fields);
}

void check(py::handle database_name, py::handle table_name, py::handle additional_cols, py::handle stored_as) {
    nat::check_str_arg(database_name, "database_name");
    nat::check_str_arg(table_name, "table_name");
    nat::check_list_arg(additional_cols, "additional_cols");
    nat::check_str_arg(stored_as, "stored_as");
}

py::object name_or_generated(py::handle module, py::object table_name, const char *prefix) {
    if (!table_name.is_none()) return table_name;
    return module.attr("generate_table_name")(prefix, py::str(module.attr("uuid").attr("uuid4")()));
}

void append_additional(py::list &fields, py::handle additional_cols) {
    if (additional_cols.is_none()) return;
    for (py::handle descriptor : additional_cols) fields.append(descriptor);
}

}  // namespace

ORVANTA_MODULE(lakeprotscripts, m) {
    m.attr("uuid") = py::module_::import("uuid");
    py::object tables = py::module_::import("orvanta.common.utils.lakescripts");
    m.attr("generate_table_ddl") = tables.attr("generate_table_ddl");
    m.attr("generate_table_name") = tables.attr("generate_table_name");

    py::handle module = m;
    m.def(
        "generate_prot_attr_extraction_table_ddl",
        [module](py::object protected_attributes, py::object database_name, py::object table_name,
                 py::object additional_cols, py::object row_format_delimited_fields, py::object path_to_hdfs_directory,
                 py::object stored_as) {
            if (protected_attributes.is_none() || !PyList_CheckExact(protected_attributes.ptr()))
                nat::raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                  "protected_attributes", "list", nat::type_name(protected_attributes).c_str());
            check(database_name, table_name, additional_cols, stored_as);
            table_name = name_or_generated(module, table_name, "fairness_prot_attr_extract");
            py::list fields;
            add(fields, py::str("text"), kTextType);
            append_additional(fields, additional_cols);
            for (py::handle attribute : protected_attributes) {
                if (!nat::equals(attribute, py::str("gender"))) continue;
                add(fields, py::str("{}_freqs").format(attribute), "array<double>");
                add(fields, py::reinterpret_borrow<py::object>(attribute), "string");
            }
            return statement(module, fields, database_name, table_name, row_format_delimited_fields,
                             path_to_hdfs_directory, stored_as);
        },
        "Hive CREATE TABLE statement of the protected-attribute extraction results table: \"text\", the additional "
        "field descriptors, and for each \"gender\" in `protected_attributes` its label frequencies and label.",
        py::arg("protected_attributes"), py::arg("database_name") = py::none(), py::arg("table_name") = py::none(),
        py::arg("additional_cols") = py::none(), py::arg("row_format_delimited_fields") = py::str(","),
        py::arg("path_to_hdfs_directory") = py::none(), py::arg("stored_as") = py::str(kTextStorage));
    nat::annotate(m, "generate_prot_attr_extraction_table_ddl",
                  {{"protected_attributes", "list[str]"},
                   {"database_name", "str | None"},
                   {"table_name", "str | None"},
                   {"additional_cols", "list[dict] | None"},
                   {"row_format_delimited_fields", "str"},
                   {"path_to_hdfs_directory", "str | None"},
                   {"stored_as", "str | None"},
                   {"return", "str"}});
    m.def(
        "generate_prot_attr_perturbation_table_ddl",
        [module](py::object database_name, py::object table_name, py::object additional_cols,
                 py::object row_format_delimited_fields, py::object path_to_hdfs_directory, py::object stored_as) {
            check(database_name, table_name, additional_cols, stored_as);
            table_name = name_or_generated(module, table_name, "fairness_prot_attr_perturb");
            py::list fields;
            add(fields, py::str("normalized_text"), kTextType);
            add(fields, py::str("counterfactual_text"), kTextType);
            append_additional(fields, additional_cols);
            return statement(module, fields, database_name, table_name, row_format_delimited_fields,
                             path_to_hdfs_directory, stored_as);
        },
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
