// mean_individual_disparity: how often the top class changes between original and perturbed class scores, and how
// far the score of the originally predicted class moves.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// A column name as a quoted SQL identifier, so that any name (blanks, dots, back-quotes) refers to its column
// and nothing else.
py::str quoted(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        nat::raise(PyExc_TypeError, nat::format("column names must be str, not {}", nat::type_name(name)));
    return orvanta_native::sparkcolumns::quoted(name);
}

py::object plain_mean(py::handle value) {
    if (value.is_none()) return py::none();
    PyObject *number = PyNumber_Float(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// One aggregation over the rows with scores on both sides: the flip rate, the mean score change and the values of
// `extra` (further aggregate columns over those rows, computed in the same job), in this order.
py::object disparity_row(py::handle module, py::object df, py::str orig, py::str pert, const py::list &extra) {
    py::object array_max = nat::bound(module, "array_max"), expr = nat::bound(module, "expr");
    py::object when = nat::bound(module, "when"), abs = nat::bound(module, "abs"), mean = nat::bound(module, "mean");
    py::object size = nat::bound(module, "size"), col = nat::bound(module, "col");
    py::object orig_col = col(orig), pert_col = col(pert);

    // Rows without scores on either side say nothing about a flipped prediction: they are left out.
    py::object has_scores = size(orig_col).attr("__gt__")(0).attr("__and__")(size(pert_col).attr("__gt__")(0));
    py::object frame = df.attr("where")(has_scores);
    py::object orig_score = array_max(orig_col);
    const char *top_class = "nullif(array_position({0}, array_max({0})), 0)";
    py::object orig_label = expr(nat::format(top_class, orig));
    py::object pert_label = expr(nat::format(top_class, pert));
    py::object flipped = when(orig_label.attr("__eq__")(pert_label), 0).attr("otherwise")(1);
    py::object pert_aligned = pert_col[orig_label.attr("__sub__")(1)];
    py::object score_diff = abs(orig_score.attr("__sub__")(pert_aligned));

    py::list aggregates;
    aggregates.append(mean(flipped));
    aggregates.append(mean(score_diff));
    for (py::handle column : extra) aggregates.append(column);
    // One aggregation gives everything: a single row comes back to the driver.
    return frame.attr("select")(*aggregates).attr("first")();
}

py::dict means(py::handle row) {
    py::dict result;
    result["predictions"] = plain_mean(row[py::int_(0)]);
    result["scores"] = plain_mean(row[py::int_(1)]);
    return result;
}

py::dict mean_individual_disparity(py::handle module, py::object df, py::object scores_orig, py::object scores_pert) {
    return means(disparity_row(module, df, quoted(scores_orig), quoted(scores_pert), py::list()));
}

// The plug-in's computation: score lists of different lengths in one row compare one class's score with another's,
// so it refuses them; they are counted in the computation's own aggregation, with the first such row met (its
// columns as JSON and both lengths), so that finding them costs no job and fails no task.
py::tuple disparity_and_unequal_lists(py::handle module, py::object df, py::object scores_orig,
                                      py::object scores_pert) {
    py::str orig = quoted(scores_orig), pert = quoted(scores_pert);
    py::object F = nat::bound(module, "F");
    py::object orig_size = F.attr("size")(F.attr("col")(orig)), pert_size = F.attr("size")(F.attr("col")(pert));
    py::object unequal = orig_size.attr("__ne__")(pert_size);
    py::list cells;
    for (py::handle name : df.attr("columns")) cells.append(orvanta_native::sparkcolumns::column(name));
    py::object example = F.attr("struct")(F.attr("to_json")(F.attr("struct")(*cells)).attr("alias")("row"),
                                          orig_size.attr("alias")("original"), pert_size.attr("alias")("perturbed"));
    py::list extra;
    extra.append(F.attr("sum")(F.attr("when")(unequal, 1).attr("otherwise")(0)));
    extra.append(F.attr("first")(F.attr("when")(unequal, example), py::arg("ignorenulls") = true));
    py::object row = disparity_row(module, df, orig, pert, extra);
    py::object count = row[py::int_(2)];
    py::object first = row[py::int_(3)];
    py::object shown = py::none();
    if (!first.is_none()) {
        py::dict fields;
        for (const char *name : {"row", "original", "perturbed"}) fields[name] = first[py::str(name)];
        shown = fields;
    }
    return py::make_tuple(means(row), count.is_none() ? py::int_(0) : py::int_(count), shown);
}

}  // namespace

ORVANTA_MODULE(personequityscores, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}});
    nat::guarded_imports(m, {{"pyspark.sql", "functions", "F"}});
    nat::guarded_imports(m, {{"pyspark.sql.functions", "array_max", "array_max"},
                             {"pyspark.sql.functions", "expr", "expr"},
                             {"pyspark.sql.functions", "when", "when"},
                             {"pyspark.sql.functions", "abs", "abs"},
                             {"pyspark.sql.functions", "mean", "mean"},
                             {"pyspark.sql.functions", "size", "size"},
                             {"pyspark.sql.functions", "col", "col"}});
    m.def("mean_individual_disparity", nat::with_module(m, &mean_individual_disparity),
          "Share of rows whose top class differs between the original and the perturbed scores (\"predictions\") and "
          "the mean absolute change of the originally top class's score (\"scores\"); rows with an empty score array "
          "are left out.",
          py::arg("df"), py::arg("scores_orig"), py::arg("scores_pert"));
    m.def("disparity_and_unequal_lists", nat::with_module(m, &disparity_and_unequal_lists),
          "(mean_individual_disparity's result, the number of rows whose two non-empty score lists differ in length, "
          "the first such row met as {\"row\": its columns as JSON, \"original\": length, \"perturbed\": length} or "
          "None), all from one aggregation.",
          py::arg("df"), py::arg("scores_orig"), py::arg("scores_pert"));
}
