// Individual-fairness post-processing of class probabilities: sentence embeddings of the texts, a projection that
// removes the directions in which a text and its counterfactual differ, a graph over the projected training rows,
// and logits smoothed over that graph (training rows) or towards their training neighbours (new rows).
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sc = orvanta_native::sparkcolumns;

namespace {

constexpr const char *kClassDoc =
    "Post-processing method that transforms individual scores based on fair projections to achieve individual "
    "fairness (after: Petersen et al., Post-processing for Individual Fairness, NeurIPS 2021).\n\n"
    "`fit(spark, df)` reads the index column, \"original_text\", \"counterfactual_text\" and \"yhat\" (arrays of "
    "`num_classes` probabilities); `predict(spark, df)` reads the index column, \"original_text\" and \"yhat\" and "
    "returns the post-processed probabilities \"f\" and logits \"f_logit\" with the index as \"idA\".";

const char *const kHelpers[] = {"obtain_all_embeddings", "fit_fair_projector",          "apply_fair_projector",
                                "multinomial_logit",     "inverse_multinomial_logit",   "extract_data",
                                "graph_laplacian",       "batch_coordinate_descent_py", "oos_graph",
                                "oos_prediction_py"};

py::object helper(py::handle module, const char *name) { return module.attr(name); }

// Rows are paired with their logits by index value and every array is read as num_classes numbers, so duplicate
// index values or arrays of another length would misalign rows silently: refuse them (one Spark job).
void check_rows(py::object self, py::object frame) {
    py::object F = nat::sparkframes::functions();
    py::object num_classes = self.attr("num_classes");
    py::object index = sc::column(py::str("idA"));
    py::object wrong =
        F.attr("when")(F.attr("size")(sc::column(py::str("yhat"))).attr("__ne__")(num_classes), 1).attr("otherwise")(0);
    py::object row =
        frame
            .attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"),
                         F.attr("count_distinct")(index).attr("alias")("distinct"),
                         F.attr("count")(index).attr("alias")("present"), F.attr("sum")(wrong).attr("alias")("wrong"))
            .attr("first")();
    long long rows = row[py::str("rows")].cast<long long>();
    if (row[py::str("present")].cast<long long>() != rows || row[py::str("distinct")].cast<long long>() != rows) {
        nat::raise(PyExc_ValueError, py::str("the index column {!r} must hold a distinct non-null value in every row")
                                         .format(self.attr("index_colname")));
    }
    py::object wrong_rows = row[py::str("wrong")];
    if (!wrong_rows.is_none() && wrong_rows.cast<long long>() > 0) {
        nat::raise(PyExc_ValueError,
                   py::str("every 'yhat' array must hold num_classes ({}) probabilities; {} rows do not")
                       .format(num_classes, wrong_rows));
    }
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

py::object embeddings(py::handle module, py::object self, py::object frame, bool both) {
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
    py::object embedded = helper(module, "obtain_all_embeddings")(frame, **keywords);
    return both ? embedded.attr("drop")("original_text", "counterfactual_text")
                : embedded.attr("drop")("original_text");
}

py::object projected(py::handle module, py::object self, py::object spark, py::object frame, const char *column) {
    py::dict keywords = storage(self);
    keywords["idx_colname"] = py::str("idA");
    keywords["data_colname"] = py::str(column);
    return helper(module, "apply_fair_projector")(frame, self.attr("fair_projector_"), spark, **keywords);
}

// "idA" (ascending) paired with the logit rows in their order, the probabilities "f" added. Plain ints and floats
// only: without Arrow, Spark infers the frame's types from the values and knows no NumPy scalar.
py::object evaluation_frame(py::handle module, py::object spark, py::object indices, py::object logits) {
    py::list ordered;
    for (py::handle index : module.attr("sorted")(indices)) ordered.append(py::int_(nat::as_index(index)));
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
    frame = helper(module, "inverse_multinomial_logit")(frame, "f");
    return frame.attr("select")("idA", "f", "f_logit");
}

py::object fit(py::handle module, py::object self, py::object spark, py::object df) {
    py::object frame = indexed(self, df);
    check_rows(self, frame);
    frame = embeddings(module, self, frame, true);
    self.attr("fair_projector_") = helper(module, "fit_fair_projector")(frame, self.attr("embedding_dimensions"),
                                                                        self.attr("num_sensitive_directions"));
    frame = projected(module, self, spark, frame, "original_embeddings");
    frame = projected(module, self, spark, frame, "counterfactual_embeddings");
    frame = helper(module, "multinomial_logit")(frame, "yhat", self.attr("num_classes"));
    frame = frame.attr("persist")(self.attr("persist_storage_level"));

    py::tuple extracted = helper(module, "extract_data")(
        frame, py::make_tuple(py::str("fair_proj_original_embeddings"), py::str("yhat_logit")));
    py::object indices = extracted[0], n_train = extracted[1], columns = extracted[2];
    py::tuple graph = helper(module, "graph_laplacian")(
        columns[py::str("fair_proj_original_embeddings")], self.attr("approx_num_neighbors"), self.attr("tau"),
        self.attr("theta"), n_train, self.attr("n_jobs_graph_creation"));
    self.attr("BT_") = graph[1];
    self.attr("tau") = graph[2];
    py::object f_logit_coo = helper(module, "batch_coordinate_descent_py")(
        graph[0], columns[py::str("yhat_logit")], self.attr("lambd"), self.attr("batch_coo_num_iters"),
        self.attr("batch_coo_grad_tol"));
    py::object evaluation = evaluation_frame(module, spark, indices, f_logit_coo);
    py::object joined = frame.attr("join")(evaluation, py::arg("on") = "idA", py::arg("how") = "inner");
    self.attr("df_pd_") = joined
                              .attr("drop")("idB", "yhat", "yhat_logit", "original_embeddings",
                                            "counterfactual_embeddings", "fair_proj_counterfactual_embeddings")
                              .attr("toPandas")();
    return self;
}

py::object predict(py::handle module, py::object self, py::object spark, py::object df_test) {
    module.attr("check_is_fitted")(self, py::make_tuple(py::str("fair_projector_"), py::str("df_pd_"), py::str("BT_")));
    py::object frame = indexed(self, df_test);
    check_rows(self, frame);
    frame = embeddings(module, self, frame, false);
    frame = projected(module, self, spark, frame, "original_embeddings");
    frame = helper(module, "multinomial_logit")(frame, "yhat", self.attr("num_classes"));
    py::tuple neighbourhood =
        helper(module, "oos_graph")(frame, self.attr("df_pd_"), self.attr("BT_"), self.attr("tau"));
    py::object f_logit_test =
        helper(module, "oos_prediction_py")(neighbourhood[3], neighbourhood[4], neighbourhood[5], neighbourhood[1],
                                            neighbourhood[2], self.attr("theta"), self.attr("lambd"));
    py::object evaluation = evaluation_frame(module, spark, neighbourhood[0], f_logit_test);
    return frame.attr("join")(evaluation, py::arg("on") = "idA", py::arg("how") = "inner").attr("drop")("idB");
}

}  // namespace

ORVANTA_MODULE(equitysmoother, m) {
    py::module_ sklearn_base = py::module_::import("sklearn.base");
    m.attr("BaseEstimator") = sklearn_base.attr("BaseEstimator");
    m.attr("ClassifierMixin") = sklearn_base.attr("ClassifierMixin");
    m.attr("check_is_fitted") = py::module_::import("sklearn.utils.validation").attr("check_is_fitted");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("sorted") = py::module_::import("builtins").attr("sorted");
    m.attr("StorageLevel") = py::module_::import("pyspark").attr("StorageLevel");
    py::module_ helpers =
        py::module_::import("fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper");
    for (const char *name : kHelpers) m.attr(name) = helpers.attr(name);
    py::handle module = m;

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
        .method(
            "fit", [module](py::object self, py::object spark, py::object df) { return fit(module, self, spark, df); },
            "Learns the fair projector, the graph and the post-processed training logits; returns the estimator.",
            py::arg("self"), py::arg("spark"), py::arg("df"))
        .method(
            "predict",
            [module](py::object self, py::object spark, py::object df_test) {
                return predict(module, self, spark, df_test);
            },
            "The post-processed probabilities \"f\" and logits \"f_logit\" of new rows, by \"idA\".", py::arg("self"),
            py::arg("spark"), py::arg("df_test"))
        .build();
}
