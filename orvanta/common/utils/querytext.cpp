// Spark SQL filter text (what follows WHERE): categorical and numeric range conditions and their combination.
// Column names go between backquotes and values into '...' literals, both escaped as Spark's parser reads them, and
// operators come from a fixed set, so caller values cannot change what the condition does in Spark SQL. Engines that
// read no backslash escapes (SQLite, PostgreSQL, ...) would end a literal early: they get bound parameters instead.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sqltext.hpp"
#include "interop/values.hpp"

#include <initializer_list>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sql = orvanta_native::sqltext;

namespace {

constexpr std::initializer_list<const char *> kComparisons = {
    "=", "!=", "<>", "<", "<=", ">", ">=", "like", "not like"};
constexpr std::initializer_list<const char *> kJoiners = {"and", "or"};

void check_operator(py::handle op, std::initializer_list<const char *> allowed, const char *argument) {
    py::object lowered = py::str(op).attr("lower")();
    for (const char *word : allowed)
        if (nat::equals(lowered, py::str(word))) return;
    py::list words;
    for (const char *word : allowed) words.append(py::str(word));
    nat::raise(PyExc_ValueError, nat::format("Unsupported {} {}: use one of {} (any letter case)", argument,
                                             py::repr(op), py::str(", ").attr("join")(words)));
}

void check_text(py::handle value, const char *name, bool required) {
    if (required) nat::check_required_arg(value, &PyUnicode_Type, name);
    else nat::check_str_arg(value, name);
}

py::str column(py::handle name) { return sql::quoted(name, "`"); }

// A bound stands bare in the text, so only numbers are taken, and only those whose text reads back as a number:
// Spark would read nan or inf as a column name (and a number type's own text form could be anything).
py::str bound(py::handle range, int position, py::handle numbers, py::handle col_name) {
    py::object value = range[py::int_(position)];
    if (PyUnicode_Check(value.ptr()) || !nat::is_instance(value, numbers.attr("Number")))
        nat::raise(PyExc_ValueError,
                   nat::format("Range bounds must be numbers, got {} in {}", py::repr(value), py::repr(range)));
    py::str text = sql::plain_text(nat::format("{}", value));
    if (!sql::is_number_literal(text))
        nat::raise(PyExc_ValueError,
                   nat::format("Range bounds must be finite numbers: the {} bound {!r} of {!r} for column {!r}",
                               position == 0 ? "lower" : "upper", value, range, col_name));
    return text;
}

py::str get_cat_filter_query(py::object col_name, py::object op, py::object values, py::object concat_operator) {
    check_text(col_name, "col_name", false);
    check_text(op, "operator", false);
    nat::check_required_arg(values, &PyList_Type, "values");
    check_text(concat_operator, "concat_operator", true);
    check_operator(op, kComparisons, "operator");
    check_operator(concat_operator, kJoiners, "concat_operator");
    py::list pieces;
    for (py::handle value : values) pieces.append(nat::format("{} {} '{}'", column(col_name), op, sql::escaped(value)));
    return py::str(nat::format(" {} ", concat_operator).attr("join")(pieces));
}

py::str get_num_filter_query(py::handle module, py::object col_name, py::object ranges, py::object include,
                             py::object concat_operator) {
    check_text(col_name, "col_name", false);
    nat::check_required_arg(ranges, &PyList_Type, "ranges");
    check_text(concat_operator, "concat_operator", true);
    check_operator(concat_operator, kJoiners, "concat_operator");
    bool inside = nat::truth(include);
    // Excluding is the negation of including with the same joiner: "outside any range" joins its pieces with the
    // dual operator (or <-> and), else a row outside one range but inside another would pass.
    py::object joiner = concat_operator;
    if (!inside) {
        bool is_or = nat::equals(py::str(concat_operator).attr("lower")(), py::str("or"));
        joiner = py::str(is_or ? "and" : "or");
        if (nat::truth(py::str(concat_operator).attr("isupper")())) joiner = joiner.attr("upper")();
    }
    py::object numbers = module.attr("numbers");
    py::str name = column(col_name);
    py::list pieces;
    for (py::handle range : ranges) {
        if (PyUnicode_Check(range.ptr()) || !PySequence_Check(range.ptr()) || PySequence_Size(range.ptr()) < 2) {
            PyErr_Clear();
            nat::raise(PyExc_ValueError,
                       nat::format("Each range needs a lower and an upper bound, got {}", py::repr(range)));
        }
        py::str lower = bound(range, 0, numbers, col_name), upper = bound(range, 1, numbers, col_name);
        const char *form = inside ? "({0} >= {1} and {0} <= {2})" : "({0} < {1} or {0} > {2})";
        pieces.append(nat::format(form, name, lower, upper));
    }
    return py::str(nat::format(" {} ", joiner).attr("join")(pieces));
}

py::str concat_query(py::object query1, py::object op, py::object query2) {
    check_text(query1, "query1", false);
    check_text(op, "operator", false);
    check_text(query2, "query2", false);
    check_operator(op, kJoiners, "operator");
    return nat::format("({}) {} ({})", query1, op, query2);
}

}  // namespace

ORVANTA_MODULE(querytext, m) {
    nat::imports(m, {{"numbers", nullptr, "numbers"}});
    nat::ClassBuilder("SQLUtils", m,
                      "Builders of Spark SQL filter text (the condition after WHERE). Values are escaped with a "
                      "backslash, as Spark SQL reads them: never send the text to SQLite, PostgreSQL or another "
                      "engine that reads no backslash escapes (bind the values as parameters there).")
        .repr()
        .static_method("get_cat_filter_query", &get_cat_filter_query,
                       "`col_name` <operator> 'value' for each of `values`, joined by `concat_operator` (and/or). "
                       "operator: =, !=, <>, <, <=, >, >=, LIKE or NOT LIKE.",
                       py::arg("col_name"), py::arg("operator"), py::arg("values"),
                       py::arg("concat_operator") = py::str("or"))
        .static_method(
            "get_num_filter_query", nat::module_function(&get_num_filter_query),
            "Rows whose `col_name` lies in any of `ranges` ([lower, upper] of finite numbers, both included) when "
            "`include` is true, or outside all of them when it is false; pieces joined by `concat_operator` "
            "(and/or), whose dual joins the excluding form.",
            py::arg("col_name"), py::arg("ranges"), py::arg("include") = true,
            py::arg("concat_operator") = py::str("or"))
        .static_method("concat_query", &concat_query, "(query1) <operator> (query2), operator and/or.",
                       py::arg("query1"), py::arg("operator"), py::arg("query2"))
        .annotate("get_cat_filter_query", {{"col_name", "str"},
                                           {"operator", "str"},
                                           {"values", "list"},
                                           {"concat_operator", "str"},
                                           {"return", "str"}})
        .annotate("get_num_filter_query", {{"col_name", "str"},
                                           {"ranges", "list"},
                                           {"include", "bool"},
                                           {"concat_operator", "str"},
                                           {"return", "str"}})
        .annotate("concat_query", {{"query1", "str"}, {"operator", "str"}, {"query2", "str"}, {"return", "str"}})
        .build();
}
