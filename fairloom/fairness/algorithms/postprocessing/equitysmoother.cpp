// Individual-fairness post-processing of class probabilities: sentence embeddings of the texts, a projection that
// removes the directions in which a text and its counterfactual differ, a graph over the projected training rows,
// and logits smoothed over that graph (training rows) or towards their training neighbours (new rows).
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sc = orvanta_native::sparkcolumns;

namespace {

constexpr const char *kReleasing = "releasing a persisted frame of the individual-fairness post-processor";
constexpr const char *kClassDoc =
    "Post-processing method that transforms individual scores based on fair projections to achieve individual "
    "fairness (after: Petersen et al., Post-processing for Individual Fairness, NeurIPS 2021).\n\n"
    "`fit(spark, df)` reads the index column, \"original_text\", \"counterfactual_text\" and \"yhat\" (arrays of "
    "`num_classes` probabilities); `predict(spark, df)` reads the index column, \"original_text\" and \"yhat\" and "
    "returns the post-processed probabilities \"f\" and logits \"f_logit\" with the index as \"idA\".";

// How far the class probabilities of a row may add up from 1: room for probabilities rounded to a few digits.
constexpr double kSumTolerance = 0.01;

// Rows are paired with their logits by index value and every array is read as num_classes numbers, so duplicate
// index values or arrays of another length would misalign rows silently: refused. A "yhat" that is no probability
// vector (NaN, an infinity, a value below 0 or above 1, or values that do not add up to 1) would move the graph's
// figures for every other row: such a row is dropped, as a cell that cannot be converted is, with one warning that
// says how many and why. All in one Spark job; returns the frame of the rows kept.
py::object checked_rows(py::handle module, py::object self, py::object frame) {
    py::object F = module.attr("F");
    py::object num_classes = self.attr("num_classes");
    py::object index = sc::column(py::str("idA"));
    py::object wrong =
        F.attr("when")(F.attr("size")(sc::column(py::str("yhat"))).attr("__ne__")(num_classes), 1).attr("otherwise")(0);
    // Spark orders NaN above every number, so "x <= 1" refuses it; a null element leaves the test null, and null
    // counts as a failed test.
    py::object usable =
        F.attr("coalesce")(F.attr("expr")(nat::format("forall(yhat, x -> x >= 0D AND x <= 1D) AND "
                                                      "abs(aggregate(yhat, 0D, (total, x) -> total + x) - 1D) <= {}D",
                                                      kSumTolerance)),
                           F.attr("lit")(false));
    py::object unusable = F.attr("when")(usable, 0).attr("otherwise")(1);
    py::object row =
        frame
            .attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"),
                         F.attr("count_distinct")(index).attr("alias")("distinct"),
                         F.attr("count")(index).attr("alias")("present"), F.attr("sum")(wrong).attr("alias")("wrong"),
                         F.attr("sum")(unusable).attr("alias")("unusable"))
            .attr("first")();
    long long rows = row[py::str("rows")].cast<long long>();
    if (row[py::str("present")].cast<long long>() != rows || row[py::str("distinct")].cast<long long>() != rows) {
        nat::raise(PyExc_ValueError,
                   nat::format("the index column {!r} must hold a distinct non-null value in every row",
                               self.attr("index_colname")));
    }
    py::object wrong_rows = row[py::str("wrong")];
    if (!wrong_rows.is_none() && wrong_rows.cast<long long>() > 0) {
        nat::raise(PyExc_ValueError,
                   nat::format("every 'yhat' array must hold num_classes ({}) probabilities; {} rows do not",
                               num_classes, wrong_rows));
    }
    py::object unusable_rows = row[py::str("unusable")];
    if (unusable_rows.is_none() || unusable_rows.cast<long long>() == 0) return frame;
    py::str why = nat::format(
        "their 'yhat' is no probability vector (it holds a NaN, an infinity, a value below 0 or "
        "above 1, or values that do not add up to 1 within {}), so it cannot be read as class "
        "probabilities",
        kSumTolerance);
    if (unusable_rows.cast<long long>() == rows)
        nat::raise(PyExc_ValueError,
                   nat::format("no row is left to post-process: all {} rows are dropped, as {}", rows, why));
    py::str message = nat::format("{} of {} rows are dropped: {}", unusable_rows, rows, why);
    if (PyErr_WarnEx(PyExc_UserWarning, message.cast<std::string>().c_str(), 1) < 0) throw py::error_already_set();
    return frame.attr("where")(usable);
}

// Post-processed logits that are not finite make every probability NaN. With finite logits of the scores (they are
// clipped) and finite graph weights, only a penalty too large for the weights gets there: refused, naming it.
void require_finite(py::handle module, py::object self, py::handle logits) {
    py::object np = module.attr("np");
    if (nat::truth(np.attr("isfinite")(np.attr("asarray")(logits, py::arg("dtype") = "float64")).attr("all")())) return;
    nat::raise(PyExc_ValueError,
               nat::format("the post-processed logits are not finite numbers, so every probability would be NaN: "
                           "lambd ({!r}) is too large for the graph's weights; choose a smaller lambd",
                           self.attr("lambd")));
}

py::object indexed(py::object self, py::object df) {
    py::object frame = df.attr("withColumnRenamed")(self.attr("index_colname"), "idA");
    return frame.attr("withColumn")("idB", sc::column(py::str("idA")));
}

py::dict storage(py::object self) {
    py::dict keywords;
    keywords["checkpoint"] = py::bool_(true);
    keywords["storage_level"] = self.attr("persist_storage_level");
    return keywords;
}

// The support functions hand back their frames persisted (`checkpoint`, `storage_level`): each is recorded in
// `persisted`, for release once the call that made it no longer needs it.
py::object embeddings(py::handle module, py::object self, py::object frame, bool both,
                      std::vector<py::object> &persisted) {
    py::dict keywords = storage(self);
    if (!both) {
        py::list prefixes;
        prefixes.append(py::str("original"));
        keywords["col_prefix"] = prefixes;
    }
    keywords["embedding_model"] = self.attr("embedder");
    keywords["embedding_model_path"] = self.attr("embedder_path");
    py::list keep;
    for (const char *name : {"idA", "idB", "yhat"}) keep.append(py::str(name));
    keywords["keep_cols"] = keep;
    py::object embedded = module.attr("obtain_all_embeddings")(frame, **keywords);
    persisted.push_back(embedded);
    return both ? embedded.attr("drop")("original_text", "counterfactual_text")
                : embedded.attr("drop")("original_text");
}

py::object projected(py::handle module, py::object self, py::object spark, py::object frame, const char *column,
                     std::vector<py::object> &persisted) {
    py::dict keywords = storage(self);
    keywords["idx_colname"] = py::str("idA");
    keywords["data_colname"] = py::str(column);
    persisted.push_back(module.attr("apply_fair_projector")(frame, self.attr("fair_projector_"), spark, **keywords));
    return persisted.back();
}

// "idA" (ascending) paired with the logit rows in their order, the probabilities "f" added. Plain ints and floats
// only: without Arrow, Spark infers the frame's types from the values and knows no NumPy scalar.
py::object evaluation_frame(py::handle module, py::object spark, py::object indices, py::object logits) {
    py::list ordered;
    for (py::handle index : nat::builtin("sorted")(indices)) ordered.append(py::int_(nat::as_index(index)));
    py::list rows;
    // float(v): py::float_ would keep a NumPy float64 (a float subclass), whose type Spark's row conversion
    // cannot infer.
    py::object to_float = nat::builtin("float");
    for (py::handle row : logits) {
        py::list values;
        for (py::handle value : row) values.append(to_float(value));
        rows.append(values);
    }
    py::dict columns;
    columns["idA"] = ordered;
    columns["f_logit"] = rows;
    py::object frame = nat::sparkframes::from_pandas(spark, module.attr("pd").attr("DataFrame")(columns));
    frame = module.attr("inverse_multinomial_logit")(frame, "f");
    return frame.attr("select")("idA", "f", "f_logit");
}

py::object fit(py::handle module, py::object self, py::object spark, py::object df) {
    py::object frame = checked_rows(module, self, indexed(self, df));
    // Every frame persisted here serves this call alone: what prediction needs is collected into `df_pd_`.
    std::vector<py::object> persisted;
    nat::sparkframes::releasing(persisted, kReleasing, [&] {
        frame = embeddings(module, self, frame, true, persisted);
        self.attr("fair_projector_") = module.attr("fit_fair_projector")(frame, self.attr("embedding_dimensions"),
                                                                         self.attr("num_sensitive_directions"));
        frame = projected(module, self, spark, frame, "original_embeddings", persisted);
        frame = projected(module, self, spark, frame, "counterfactual_embeddings", persisted);
        frame = module.attr("multinomial_logit")(frame, "yhat", self.attr("num_classes"));
        frame = frame.attr("persist")(self.attr("persist_storage_level"));
        persisted.push_back(frame);

        py::tuple extracted = module.attr("extract_data")(
            frame, py::make_tuple(py::str("fair_proj_original_embeddings"), py::str("yhat_logit")));
        py::object indices = extracted[0], n_train = extracted[1], columns = extracted[2];
        py::tuple graph = module.attr("graph_laplacian")(
            columns[py::str("fair_proj_original_embeddings")], self.attr("approx_num_neighbors"), self.attr("tau"),
            self.attr("theta"), n_train, self.attr("n_jobs_graph_creation"));
        self.attr("BT_") = graph[1];
        self.attr("tau") = graph[2];
        py::object f_logit_coo = module.attr("batch_coordinate_descent_py")(
            graph[0], columns[py::str("yhat_logit")], self.attr("lambd"), self.attr("batch_coo_num_iters"),
            self.attr("batch_coo_grad_tol"));
        require_finite(module, self, f_logit_coo);
        py::object evaluation = evaluation_frame(module, spark, indices, f_logit_coo);
        py::object joined = frame.attr("join")(evaluation, py::arg("on") = "idA", py::arg("how") = "inner");
        self.attr("df_pd_") = joined
                                  .attr("drop")("idB", "yhat", "yhat_logit", "original_embeddings",
                                                "counterfactual_embeddings", "fair_proj_counterfactual_embeddings")
                                  .attr("toPandas")();
    });
    return self;
}

py::object predict(py::handle module, py::object self, py::object spark, py::object df_test) {
    module.attr("check_is_fitted")(self, py::make_tuple(py::str("fair_projector_"), py::str("df_pd_"), py::str("BT_")));
    py::object frame = checked_rows(module, self, indexed(self, df_test));
    // The test rows' persisted frames serve the neighbourhood search, the one action here. The returned frame is
    // still built on them: released, each action on it computes the embeddings again (the same values).
    std::vector<py::object> persisted;
    py::object result;
    nat::sparkframes::releasing(persisted, kReleasing, [&] {
        frame = embeddings(module, self, frame, false, persisted);
        frame = projected(module, self, spark, frame, "original_embeddings", persisted);
        frame = module.attr("multinomial_logit")(frame, "yhat", self.attr("num_classes"));
        py::tuple neighbourhood =
            module.attr("oos_graph")(frame, self.attr("df_pd_"), self.attr("BT_"), self.attr("tau"));
        py::object f_logit_test =
            module.attr("oos_prediction_py")(neighbourhood[3], neighbourhood[4], neighbourhood[5], neighbourhood[1],
                                             neighbourhood[2], self.attr("theta"), self.attr("lambd"));
        require_finite(module, self, f_logit_test);
        py::object evaluation = evaluation_frame(module, spark, neighbourhood[0], f_logit_test);
        result = frame.attr("join")(evaluation, py::arg("on") = "idA", py::arg("how") = "inner").attr("drop")("idB");
    });
    return result;
}

}  // namespace

ORVANTA_MODULE(equitysmoother, m) {
    const char *helpers = "fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper";
    nat::imports(m, {{"sklearn.base", "BaseEstimator", "BaseEstimator"},
                     {"sklearn.base", "ClassifierMixin", "ClassifierMixin"},
                     {"sklearn.utils.validation", "check_is_fitted", "check_is_fitted"},
                     {"pandas", nullptr, "pd"},
                     {"numpy", nullptr, "np"},
                     {"pyspark", "StorageLevel", "StorageLevel"},
                     {"pyspark.sql.functions", nullptr, "F"},
                     {helpers, "obtain_all_embeddings", "obtain_all_embeddings"},
                     {helpers, "fit_fair_projector", "fit_fair_projector"},
                     {helpers, "apply_fair_projector", "apply_fair_projector"},
                     {helpers, "multinomial_logit", "multinomial_logit"},
                     {helpers, "inverse_multinomial_logit", "inverse_multinomial_logit"},
                     {helpers, "extract_data", "extract_data"},
                     {helpers, "graph_laplacian", "graph_laplacian"},
                     {helpers, "batch_coordinate_descent_py", "batch_coordinate_descent_py"},
                     {helpers, "oos_graph", "oos_graph"},
                     {helpers, "oos_prediction_py", "oos_prediction_py"}});

    nat::ClassBuilder("IndividualFairnessPostprocessor", m, kClassDoc)
        .base(m.attr("BaseEstimator"))
        .base(m.attr("ClassifierMixin"))
        .method(
            "__init__",
            [](py::object self, py::object index_colname, py::object num_classes, py::object theta, py::object tau,
               py::object lambd, py::object approx_num_neighbors, py::object num_sensitive_directions,
               py::object embedder, py::object embedding_dimensions, py::object embedder_path,
               py::object n_jobs_graph_creation, py::object batch_coo_num_iters, py::object batch_coo_grad_tol,
               py::object persist_storage_level) {
                self.attr("index_colname") = index_colname;
                self.attr("num_classes") = num_classes;
                self.attr("theta") = theta;
                self.attr("tau") = tau;
                self.attr("lambd") = lambd;
                self.attr("approx_num_neighbors") = approx_num_neighbors;
                self.attr("num_sensitive_directions") = num_sensitive_directions;
                self.attr("embedder") = embedder;
                self.attr("embedding_dimensions") = embedding_dimensions;
                self.attr("embedder_path") = embedder_path;
                self.attr("n_jobs_graph_creation") = n_jobs_graph_creation;
                self.attr("batch_coo_num_iters") = batch_coo_num_iters;
                self.attr("batch_coo_grad_tol") = batch_coo_grad_tol;
                self.attr("persist_storage_level") = persist_storage_level;
            },
            nullptr, py::arg("self"), py::arg("index_colname"), py::arg("num_classes"), py::arg("theta") = 0.001,
            py::arg("tau") = 1.0, py::arg("lambd") = 1.0, py::arg("approx_num_neighbors") = py::none(),
            py::arg("num_sensitive_directions") = 25, py::arg("embedder") = "sent_small_bert_L2_128",
            py::arg("embedding_dimensions") = 128, py::arg("embedder_path") = py::none(),
            py::arg("n_jobs_graph_creation") = -1, py::arg("batch_coo_num_iters") = 10000,
            py::arg("batch_coo_grad_tol") = 1e-06,
            py::arg("persist_storage_level") = m.attr("StorageLevel").attr("DISK_ONLY"))
        .method("fit", nat::module_function(&fit),
                "Learns the fair projector, the graph and the post-processed training logits; returns the estimator.",
                py::arg("self"), py::arg("spark"), py::arg("df"))
        .method("predict", nat::module_function(&predict),
                "The post-processed probabilities \"f\" and logits \"f_logit\" of new rows, by \"idA\".",
                py::arg("self"), py::arg("spark"), py::arg("df_test"))
        .build();
}
