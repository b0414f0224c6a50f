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

py::dict mean_individual_disparity(py::handle module, py::object df, py::object scores_orig, py::object scores_pert) {
    py::object array_max = nat::bound(module, "array_max"), expr = nat::bound(module, "expr");
    py::object when = nat::bound(module, "when"), abs = nat::bound(module, "abs"), mean = nat::bound(module, "mean");
    py::object size = nat::bound(module, "size"), col = nat::bound(module, "col");
    py::str orig = quoted(scores_orig), pert = quoted(scores_pert);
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

    // One aggregation gives both means: a single row comes back to the driver.
    py::object row = frame.attr("select")(mean(flipped), mean(score_diff)).attr("first")();
    py::dict result;
    result["predictions"] = plain_mean(row[py::int_(0)]);
    result["scores"] = plain_mean(row[py::int_(1)]);
    return result;
}

}  // namespace

ORVANTA_MODULE(personequityscores, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}});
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
}
