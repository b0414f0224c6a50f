// Column preparation for the fairness metrics: Spark frames in, protected attributes and labels recoded lazily.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace frames = orvanta_native::sparkframes;
namespace sc = orvanta_native::sparkcolumns;

namespace {

// The codes written over the attribute column: 0 marks a row in neither group, so it must stay
// different from the other two.
constexpr int kReferenceValue = 1;
constexpr int kMonitoredValue = -1;
constexpr int kDefaultValue = 0;

// Both arguments are refused when None, even though the session is used only for a pandas frame. A
// Spark frame is returned as the same object, without a copy or conversion.
py::object dataframe_transformation(py::handle module, py::object spark, py::object data_frame) {
    if (spark.is_none()) nat::raise(PyExc_ValueError, "Parameters invalid: spark is None.");
    if (data_frame.is_none()) nat::raise(PyExc_ValueError, "Parameters invalid: dataframe is None.");
    bool is_spark = py::isinstance(data_frame, nat::bound(module, "DataFrame"));
    // The pandas class is looked up only when the frame is not a Spark one, and the two flags can
    // never both be true.
    bool is_pandas = !is_spark && py::isinstance(data_frame, module.attr("pd").attr("DataFrame"));
    if (!is_spark && !is_pandas)
        nat::raise(PyExc_ValueError, "Parameters invalid: dataframe is not a spark dataframe or pandas dataframe.");
    if (is_pandas) return frames::from_pandas(spark, data_frame);
    return data_frame;
}

// The condition under which one filter item matches a row: a two-number list is an inclusive range, anything
// else is compared by equality. The item is checked before the attribute column is resolved, so a bad item is
// reported as such even when the frame lacks the column.
py::object item_condition(py::handle attribute, py::handle item) {
    // Only a list is read as a range: [18, 25] matches 18, 25 and what lies between, while [18] or
    // a list of three raises. A tuple is not a list and goes on to the equality comparison.
    if (PyList_Check(item.ptr())) {
        if (py::len(item) != 2) nat::raise(PyExc_ValueError, nat::format("length must be 2 for a range: {}", item));
        auto [low, high] = frames::range_bounds(item);
        return sc::column(attribute).attr("between")(low, high);
    }
    return frames::equals(sc::column(attribute), item);
}

// Each item wraps the frame in one more withColumn that writes hit_value where the item matches
// and keeps the current value elsewhere, so the items act as an "or". With the column at 0,
// hit_value 1 and items [[18, 25], 40], the values 20, 30 and 40 end as 1, 0 and 1. An empty list
// returns the frame unchanged.
py::object filter_frame(py::object F, py::object frame, py::handle attribute, py::handle filtered_column,
                        py::handle filter_list, py::handle hit_value) {
    for (py::handle item : filter_list) {
        py::object condition = item_condition(attribute, item);
        // The otherwise branch reads filtered_column, so that column must exist before the first
        // item. A null attribute makes a range condition null, which Spark's when treats as no
        // match, so the row keeps its value.
        frame = frame.attr("withColumn")(
            filtered_column, F.attr("when")(condition, hit_value).attr("otherwise")(sc::column(filtered_column)));
    }
    return frame;
}

// The caller provides filtered_column in spark_df with its starting values, since rows that match
// nothing keep what they have.
py::object process_data_with_filter(py::handle module, py::object spark_df, py::object attribute,
                                    py::object filtered_column, py::object filter_list, py::object hit_value) {
    frames::refuse_string_list(filter_list, "filter_list");
    return filter_frame(nat::bound(module, "F"), spark_df, attribute, filtered_column, filter_list, hit_value);
}

// Works in a spare column that starts at 0 and takes the attribute's name at the end. With
// reference_group [[26, 60]] and monitored_group [[18, 30]], 40 becomes 1, 20 becomes -1, 70 stays
// 0, and 28, which is in both, becomes -1.
py::object process_protected_attributes(py::object df, py::object attribute, py::object reference_group,
                                        py::object monitored_group) {
    frames::refuse_string_list(reference_group, "reference_group");
    frames::refuse_string_list(monitored_group, "monitored_group");
    py::object F = frames::session_functions("df");
    // withColumn replaces a column that has the same name, so the spare column needs a name the
    // frame does not use yet.
    py::str processed(frames::unused_column_name(df, "__attribute_processed"));
    py::object frame = df.attr("withColumn")(processed, F.attr("lit")(kDefaultValue));
    // Monitored items run last, so a row in both groups counts as monitored.
    frame = filter_frame(F, frame, attribute, processed, reference_group, py::int_(kReferenceValue));
    frame = filter_frame(F, frame, attribute, processed, monitored_group, py::int_(kMonitoredValue));
    // The original column is dropped only now because every condition above reads it; recoding in
    // place would let a later item match a code, such as 1, instead of a real value. The recoded
    // column ends up last in the frame, not in its old position.
    return frame.attr("drop")(attribute).attr("withColumnRenamed")(processed, attribute);
}

py::object process_favorable_label(py::object df, py::object label, py::object favorable_label,
                                   py::object favorable_label_value, py::object unfavorable_label_value) {
    return frames::recode_favorable(df, label, favorable_label, favorable_label_value, unfavorable_label_value,
                                    "favorable_label");
}

void validate_columns(py::handle module, py::object df, py::object columns) {
    py::object type = py::type::of(df);
    // This compares the exact type, so an instance of a DataFrame subclass is refused here
    // although the isinstance test in dataframe_transformation accepts it.
    if (!type.is(nat::bound(module, "DataFrame")))
        nat::raise(PyExc_ValueError, nat::format("subclass is not DataFrame but {}", type));
    py::object names = df.attr("columns");
    if (Py_TYPE(columns.ptr()) == &PyList_Type) {
        // Every named column must be there; the message lists those that are not.
        py::list missing;
        for (py::handle name : columns)
            if (!nat::contains(names, name)) missing.append(name);
        // An empty list is refused as well, and the message then shows an empty list. For a frame
        // with columns a and b, asking for ["a", "z"] reports only z.
        if (py::len(columns) == 0 || py::len(missing) != 0)
            nat::raise(PyExc_ValueError, nat::format("column {} not found in dataframe.", missing));
        return;
    }
    if (Py_TYPE(columns.ptr()) == &PyUnicode_Type) {
        if (!nat::contains(names, columns))
            nat::raise(PyExc_ValueError, nat::format("column {} not found in dataframe.", columns));
        return;
    }
    // Reached by everything whose type is not exactly list or str, so tuples and subclasses of the
    // two are refused too.
    nat::raise(PyExc_ValueError, nat::format("type of columns is not list or str, but {}.", py::type::of(columns)));
}

}  // namespace

ORVANTA_MODULE(tablecruncher, m) {
    nat::imports(m, {{"pandas", nullptr, "pd"}});
    // The code above reads these two names through nat::bound, unlike pd, which it reads with
    // module.attr.
    nat::guarded_imports(m, {{"pyspark.sql", "DataFrame", "DataFrame"}, {"pyspark.sql.functions", nullptr, "F"}});

    m.def("dataframe_transformation", nat::with_module(m, &dataframe_transformation),
          "Returns the frame as a Spark frame, converting a pandas frame with the given session.", py::arg("spark"),
          py::arg("data_frame"));
    // Bound without with_module because the function has no module parameter; it gets the Spark
    // functions from session_functions instead.
    m.def("process_protected_attributes", &process_protected_attributes,
          "Recodes the attribute column: 1 for the reference group, -1 for the monitored group, 0 otherwise.",
          py::arg("df"), py::arg("attribute"), py::arg("reference_group"), py::arg("monitored_group"));
    m.def("process_data_with_filter", nat::with_module(m, &process_data_with_filter),
          "Sets filtered_column to hit_value on the rows whose attribute matches an item of filter_list.",
          py::arg("spark_df"), py::arg("attribute"), py::arg("filtered_column"), py::arg("filter_list"),
          py::arg("hit_value") = 1);
    // With these defaults 0 means unfavourable, whereas in a recoded attribute column 0 means that
    // the row is in neither group.
    m.def("process_favorable_label", &process_favorable_label,
          "Recodes the label column to the favourable code where it holds a favourable value, else the unfavourable "
          "code.",
          py::arg("df"), py::arg("label"), py::arg("favorable_label"), py::arg("favorable_label_value") = 1,
          py::arg("unfavorable_label_value") = 0);
    m.def("has_column", &frames::has_column, "True when the frame has a column of exactly this name.", py::arg("df"),
          py::arg("column"));
    m.def("validate_columns", nat::with_module(m, &validate_columns),
          "Raises ValueError unless the Spark frame has the named column, or every column of the named list.",
          py::arg("df"), py::arg("columns"));
}
