import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from fairloom.fairness.algorithms.postprocessing.equitysmoother import IndividualFairnessPostprocessor
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers import equitysmoother_helper as helper
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.inputchecks import EmptyValue, MissingValue, UnexpectedType
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.fairness.transformers.postprocessing.equityprojector import VEQIndividualFairnessPostprocessor
from pyspark import StorageLevel
from scipy.sparse.linalg import spsolve
from sklearn.exceptions import NotFittedError

from fairloom.fairness.algorithms.postprocessing import equitysmoother

JOBS = ["engineer", "nurse", "pilot", "teacher", "chef", "judge"]
SETTINGS = {"num_classes": 2, "embedder": "hashed_1024", "embedding_dimensions": 1024, "num_sensitive_directions": 1,
            "tau": 0.5, "theta": 1.0, "lambd": 4.0}


@pytest.fixture(scope="module")
def biased(spark):
    """Twins differ only in the pronoun; the model favours "he" by 0.6. (1024 buckets: no hash collisions.)"""
    rows = []
    for i, job in enumerate(JOBS):
        rows.append((2 * i, f"she is a fine {job}", f"he is a fine {job}", "[0.8, 0.2]"))
        rows.append((2 * i + 1, f"he is a fine {job}", f"she is a fine {job}", "[0.2, 0.8]"))
    return spark.createDataFrame(rows, "row int, text string, twin string, score string")


COLUMNS = {"original_text": "text", "counterfactual_text": "twin", "yhat": "score"}
SCORED = {"original_text": "text", "yhat": "score"}


@pytest.fixture(scope="module")
def fitted(spark, biased):
    configuration = {"configuration": {"fairness": {"metrics_configuration": {
        "VEQIndividualFairnessPostprocessor": {"params": dict(SETTINGS, index_colname="row"), "columns": COLUMNS}}}}}
    return MetricManager().fit_transformer(spark, configuration, biased, checkpoint_dir="ignored")


def probabilities(frame):
    return {row["idA"]: row["f"] for row in frame.collect()}


def test_post_processing_brings_twins_together(spark, biased, fitted):
    result = fitted.predict_proba(spark, biased.drop("twin"), SCORED)
    assert result.columns == ["idA", "yhat", "original_embeddings", "fair_proj_original_embeddings", "yhat_logit",
                              "f", "f_logit"]
    f = probabilities(result)
    assert len(f) == 2 * len(JOBS)
    for i in range(len(JOBS)):
        she, he = np.array(f[2 * i]), np.array(f[2 * i + 1])
        assert abs(she[1] - he[1]) < 0.1  # 0.6 apart before
        assert she.sum() == pytest.approx(1.0)


def test_fits_and_predicts_with_sparks_default_conversion(spark, biased):
    """Without Arrow (Spark's default) the result frames' types are inferred from their values."""
    key = "spark.sql.execution.arrow.pyspark.enabled"
    saved = spark.conf.get(key)
    spark.conf.set(key, "false")
    try:
        transformer = VEQIndividualFairnessPostprocessor("row", **SETTINGS).fit(spark, biased, COLUMNS)
        f = probabilities(transformer.predict_proba(spark, biased.drop("twin"), SCORED))
    finally:
        spark.conf.set(key, saved)
    assert sorted(f) == list(range(2 * len(JOBS)))
    assert all(sum(row) == pytest.approx(1.0) for row in f.values())


def test_training_rows_are_stored_by_index(fitted):
    stored = fitted.equityprojectorp.df_pd_
    assert list(stored.columns) == ["idA", "fair_proj_original_embeddings", "f", "f_logit"]
    assert sorted(stored["idA"]) == list(range(2 * len(JOBS)))


def test_pickled_transformer_predicts_the_same(spark, biased, fitted):
    again = pickle.loads(pickle.dumps(fitted))
    assert probabilities(again.predict_proba(spark, biased, SCORED)) == probabilities(
        fitted.predict_proba(spark, biased, SCORED))


def test_new_rows_take_their_neighbours_logits_and_extreme_probabilities_stay_finite(spark, fitted):
    frame = spark.createDataFrame([(100, "she is a fine pilot", [1.0, 0.0]), (101, "unrelated words", [0.0, 1.0])],
                                  "row long, text string, score array<double>")
    f = probabilities(fitted.predict_proba(spark, frame, SCORED))
    assert all(np.isfinite(v).all() for v in f.values())
    # The twins "she/he is a fine pilot" (rows 4 and 5) project onto the new row: weight 1 each.
    stored = fitted.equityprojectorp.df_pd_.set_index("idA")["f_logit"]
    logits = (np.log([1.0, 1e-12]) + 4.0 * (np.array(stored[4]) + np.array(stored[5]))) / (1 + 2 * 4.0)
    np.testing.assert_allclose(f[100], np.exp(logits) / np.exp(logits).sum(), rtol=1e-9)
    assert f[101][1] == pytest.approx(1.0)  # no neighbour: the row keeps its own probabilities


def persisted_rdds(spark):
    return set(dict(spark.sparkContext._jsc.getPersistentRDDs()))


@pytest.fixture
def support_frames(monkeypatch):
    """The frames that the support functions hand back persisted to the post-processor, recorded as they go."""
    frames = []

    def recording(function):
        def recorded(*args, **kwargs):
            frames.append(function(*args, **kwargs))
            return frames[-1]

        return recorded

    for name in ("obtain_all_embeddings", "apply_fair_projector"):
        monkeypatch.setattr(equitysmoother, name, recording(getattr(helper, name)))
    return frames


def test_fit_and_predict_release_the_frames_they_persist(spark_each, biased, support_frames, monkeypatch):
    spark = spark_each
    during = []

    def counting(function):
        def counted(*args):
            during.append(len(persisted_rdds(spark) - before))
            return function(*args)

        return counted

    # Counted in the middle of each call, so the comparisons below cannot pass on frames never persisted.
    monkeypatch.setattr(equitysmoother, "graph_laplacian", counting(helper.graph_laplacian))
    monkeypatch.setattr(equitysmoother, "oos_prediction_py", counting(helper.oos_prediction_py))
    before = persisted_rdds(spark)
    transformer = VEQIndividualFairnessPostprocessor("row", **SETTINGS).fit(spark, biased, COLUMNS)
    assert persisted_rdds(spark) == before
    result = transformer.predict_proba(spark, biased.drop("twin"), SCORED)
    assert persisted_rdds(spark) == before
    assert during == [4, 2]  # embeddings, two projections, the training frame; then the test rows' two
    assert len(support_frames) == 5
    assert all(frame.storageLevel == StorageLevel.NONE for frame in support_frames)
    # The returned frame was built on the released frames: its actions compute them again, to the same values,
    # and keep nothing.
    first = probabilities(result)
    assert probabilities(result) == first and persisted_rdds(spark) == before
    for i in range(len(JOBS)):
        assert abs(first[2 * i][1] - first[2 * i + 1][1]) < 0.1


class SupportFailure(Exception):
    pass


def failing(*args, **kwargs):
    raise SupportFailure("the support function failed")


@pytest.mark.parametrize("call, function, handed_back", [
    ("fit", "fit_fair_projector", 1),  # the embeddings are persisted, not yet computed
    ("fit", "batch_coordinate_descent_py", 3),  # the training frame is persisted and was read
    ("predict_proba", "oos_prediction_py", 2),  # the test rows' neighbourhood was read
])
def test_a_failed_call_releases_its_frames_and_raises_its_own_error(spark_each, biased, fitted, support_frames,
                                                                    monkeypatch, call, function, handed_back):
    spark = spark_each
    transformer = fitted if call == "predict_proba" else VEQIndividualFairnessPostprocessor("row", **SETTINGS)
    before = persisted_rdds(spark)
    monkeypatch.setattr(equitysmoother, function, failing)
    with pytest.raises(SupportFailure):
        getattr(transformer, call)(spark, biased, COLUMNS)
    assert persisted_rdds(spark) == before
    assert len(support_frames) == handed_back
    assert all(frame.storageLevel == StorageLevel.NONE for frame in support_frames)


@pytest.mark.parametrize(
    "rows, message",
    [
        ([(1, "a", "b", [0.5, 0.5]), (1, "c", "d", [0.5, 0.5])], "distinct"),
        ([(1, "a", "b", [0.5, 0.5]), (2, "c", "d", [0.2, 0.3, 0.5])], "num_classes"),
    ],
)
def test_rows_that_would_misalign_are_refused(spark, rows, message):
    frame = spark.createDataFrame(rows, "row int, original_text string, counterfactual_text string, yhat array<double>")
    with pytest.raises(ValueError, match=message):
        IndividualFairnessPostprocessor("row", 2, embedder="h_8", embedding_dimensions=8).fit(spark, frame)


def test_predict_before_fit(spark):
    frame = spark.createDataFrame([(1, "a", [0.5, 0.5])], "row int, original_text string, yhat array<double>")
    with pytest.raises(NotFittedError):
        IndividualFairnessPostprocessor("row", 2).predict(spark, frame)


def test_estimator_defaults():
    estimator = IndividualFairnessPostprocessor("i", 0, tau=-1.0)
    assert (estimator.theta, estimator.tau, estimator.lambd, estimator.approx_num_neighbors) == (0.001, -1.0, 1.0, None)
    assert (estimator.num_sensitive_directions, estimator.embedder, estimator.embedding_dimensions) == (
        25, "sent_small_bert_L2_128", 128)
    assert (estimator.embedder_path, estimator.n_jobs_graph_creation, estimator.batch_coo_num_iters,
            estimator.batch_coo_grad_tol) == (None, -1, 10000, 1e-06)
    assert estimator.persist_storage_level == StorageLevel.DISK_ONLY


# ---- the transformer's checks --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"tau": 1}, UnexpectedType),
        ({"num_classes": None}, MissingValue),
        ({"num_classes": 2.0}, UnexpectedType),
        ({"embedder": ""}, EmptyValue),
        ({"index_colname": 5}, UnexpectedType),
        ({"embedder": None}, ArgumentsError),
        ({"batch_coo_grad_tol": 0}, UnexpectedType),
        # Values the post-processor cannot work with: NaN or a negative penalty gives NaN for every probability.
        ({"theta": float("nan")}, ArgumentsError),
        ({"lambd": -1.0}, ArgumentsError),
        ({"tau": float("inf")}, ArgumentsError),
        ({"theta": -0.5}, ArgumentsError),
        ({"batch_coo_grad_tol": -1e-06}, ArgumentsError),
        ({"num_classes": 0}, ArgumentsError),
        ({"approx_num_neighbors": -1}, ArgumentsError),
        ({"embedding_dimensions": 0}, ArgumentsError),
        ({"num_sensitive_directions": -1}, ArgumentsError),
        ({"batch_coo_num_iters": -1}, ArgumentsError),
        # More sweeps than the descent can count would fail in the fit with pybind11's list of argument types.
        ({"batch_coo_num_iters": 10**12}, ArgumentsError),
    ],
)
def test_parameter_checks(changes, error):
    parameters = dict({"index_colname": "i", "num_classes": 2}, **changes)
    with pytest.raises(error):
        VEQIndividualFairnessPostprocessor(**parameters)


@pytest.mark.parametrize("changes, message", [
    ({"theta": float("nan")}, "theta must be a finite number of at least 0.0, got nan"),
    ({"lambd": -1.0}, "lambd must be a finite number of at least 0.0, got -1.0"),
    ({"num_classes": 0}, "num_classes must be a whole number of at least 1, got 0"),
    ({"batch_coo_num_iters": 10**12}, "batch_coo_num_iters must be a whole number of at most 2147483647 (what the "
                                      "post-processor's descent can count), got 1000000000000"),
])
def test_values_out_of_range_are_named(changes, message):
    with pytest.raises(ArgumentsError) as raised:
        VEQIndividualFairnessPostprocessor(**dict({"index_colname": "i", "num_classes": 2}, **changes))
    assert str(raised.value) == message


@pytest.mark.parametrize("neighbours", [0, 1])
def test_values_at_the_bounds_pass(neighbours):
    transformer = VEQIndividualFairnessPostprocessor("i", 1, theta=0.0, tau=0.0, lambd=0.0,
                                                     approx_num_neighbors=neighbours, num_sensitive_directions=0,
                                                     batch_coo_num_iters=2**31 - 1, batch_coo_grad_tol=0.0,
                                                     n_jobs_graph_creation=-1)
    assert (transformer.equityprojectorp.theta, transformer.equityprojectorp.lambd) == (0.0, 0.0)
    assert transformer.equityprojectorp.approx_num_neighbors == neighbours


def test_no_neighbours_fit_as_one(spark, biased):
    # approx_num_neighbors 0 reads as one neighbour, as the build before read it.
    fits = [VEQIndividualFairnessPostprocessor("row", **dict(SETTINGS, approx_num_neighbors=k)).fit(spark, biased,
                                                                                                      COLUMNS)
            for k in (0, 1)]
    assert fits[0].equityprojectorp.tau == fits[1].equityprojectorp.tau
    assert stored_probabilities(fits[0]) == stored_probabilities(fits[1])


def test_the_transformer_prints_its_settings(fitted):
    assert repr(VEQIndividualFairnessPostprocessor("row", 2)) == (
        "VEQIndividualFairnessPostprocessor(index_colname='row', num_classes=2, theta=0.001, tau=1.0, lambd=1.0, "
        "approx_num_neighbors=None)")
    assert repr(fitted).startswith("VEQIndividualFairnessPostprocessor(index_colname='row', num_classes=2, ")


def test_optional_parameters_pass():
    transformer = VEQIndividualFairnessPostprocessor("i", 2, approx_num_neighbors=None, embedder=None,
                                                     embedder_path="/some/table.npz")
    assert transformer.equityprojectorp.embedder_path == "/some/table.npz"
    assert transformer.index_colname == "i"


def test_transformer_call_rules(spark, biased):
    transformer = VEQIndividualFairnessPostprocessor("row", 2)
    with pytest.raises(TypeError, match="columns"):
        transformer.fit(spark, biased, columns=["text"])
    with pytest.raises(NotImplementedError, match="'fit_transform' is not supported"):
        transformer.fit_transform(spark, biased)
    with pytest.raises(ArgumentsError, match="Column original_text not found"):
        transformer.predict_proba(spark, biased)
    with pytest.raises(TypeError):
        transformer.predict_proba(spark, biased, SCORED, checkpoint_dir="x")
    empty = biased.where("row < 0")
    with pytest.raises(ArgumentsError, match="Data Frame is empty"):
        transformer.fit(spark, empty, COLUMNS)
    # Further keywords are ignored, and named: a misspelt checkpoint_dir with the one meant.
    with pytest.warns(UserWarning, match=r"^VEQIndividualFairnessPostprocessor\.fit: unknown keyword argument "
                                         r"'checkpoint_dirr' is ignored; did you mean 'checkpoint_dir'\?$"):
        with pytest.raises(ArgumentsError, match="Data Frame is empty"):
            transformer.fit(spark, empty, COLUMNS, checkpoint_dirr="x")


def test_unparsable_scores_are_dropped_before_fitting(spark_each):
    spark = spark_each
    frame = spark.createDataFrame(
        [(1, "she is a pilot", "he is a pilot", "[0.4, 0.6]"), (2, "he is a pilot", "she is a pilot", "[0.6, 0.4]"),
         (3, "she sings", "he sings", "not a list")],
        "row int, original_text string, counterfactual_text string, yhat string")
    transformer = VEQIndividualFairnessPostprocessor("row", 2, embedder="h_16", embedding_dimensions=16,
                                                     num_sensitive_directions=1)
    assert transformer.fit(spark, frame) is transformer
    assert sorted(transformer.equityprojectorp.df_pd_["idA"]) == [1, 2]
    f = probabilities(transformer.predict_proba(spark, frame.drop("counterfactual_text")))
    assert sorted(f) == [1, 2] and all(sum(v) == pytest.approx(1.0) for v in f.values())


# The rows of `biased` with their scores as arrays, which may hold what no list text parses to (NaN, infinity).
ARRAY_ROWS = [row for i, job in enumerate(JOBS)
              for row in [(2 * i, f"she is a fine {job}", f"he is a fine {job}", [0.8, 0.2]),
                          (2 * i + 1, f"he is a fine {job}", f"she is a fine {job}", [0.2, 0.8])]]
ARRAY_SCHEMA = "row int, text string, twin string, score array<double>"


@pytest.fixture(scope="module")
def clean_fit(spark):
    return VEQIndividualFairnessPostprocessor("row", **SETTINGS).fit(
        spark, spark.createDataFrame(ARRAY_ROWS, ARRAY_SCHEMA), COLUMNS)


def stored_probabilities(transformer):
    frame = transformer.equityprojectorp.df_pd_
    return dict(zip(frame["idA"], (list(f) for f in frame["f"])))


# A "yhat" that is no probability vector is dropped as a cell that cannot be converted: it must move no other row.
# Each kind stands in a row of its own beside the clean rows, so one fit shows which kind (if any) was kept.
NOT_PROBABILITIES = {"inf": [float("inf"), 0.0], "NaN": [float("nan"), 1.0], "1e308": [1e308, 1e308],
                     "outside 0..1": [-0.5, 1.5], "sum 1.1": [0.5, 0.6], "null element": [0.0, None]}


def test_a_yhat_that_is_no_probability_vector_drops_its_row(spark, clean_fit):
    bad_rows = [(100 + k, "she is a fine pilot", "he is a fine pilot", bad)
                for k, bad in enumerate(NOT_PROBABILITIES.values())]
    frame = spark.createDataFrame(ARRAY_ROWS + bad_rows, ARRAY_SCHEMA)
    dropped = (rf"^{len(bad_rows)} of {len(ARRAY_ROWS) + len(bad_rows)} rows are dropped: their 'yhat' is no "
               r"probability vector \(it holds a NaN, an infinity")
    with pytest.warns(UserWarning, match=dropped):
        transformer = VEQIndividualFairnessPostprocessor("row", **SETTINGS).fit(spark, frame, COLUMNS)
    # A kept kind would show as its row's id (100 + its place in NOT_PROBABILITIES).
    assert stored_probabilities(transformer) == stored_probabilities(clean_fit)
    with pytest.warns(UserWarning, match=dropped):
        predicted = probabilities(clean_fit.predict_proba(spark, frame.drop("twin"), SCORED))
    assert predicted == probabilities(clean_fit.predict_proba(spark, frame.where("row < 100").drop("twin"), SCORED))


def test_rows_that_all_lack_probabilities_are_refused(spark):
    frame = spark.createDataFrame([(1, "she", "he", [0.5, 0.6])], ARRAY_SCHEMA)
    with pytest.raises(ValueError, match="^no row is left to post-process: all 1 rows are dropped"):
        VEQIndividualFairnessPostprocessor("row", **SETTINGS).fit(spark, frame, COLUMNS)


def test_a_penalty_too_large_for_the_weights_is_named(spark, biased):
    # It passes the range checks, but every post-processed probability would be NaN.
    with pytest.raises(ValueError, match=r"^the post-processed logits are not finite numbers, .*: lambd \(1e\+308\) "
                                         r"is too large"):
        VEQIndividualFairnessPostprocessor("row", **dict(SETTINGS, lambd=1e308)).fit(spark, biased, COLUMNS)


# ---- support functions ---------------------------------------------------------------------------------------------


def test_extracted_rows_come_in_ascending_index_order(spark):
    frame = spark.createDataFrame([(3, [3.0]), (1, [1.0]), (2, [2.0])], "idA int, v array<double>")
    indices, n, columns = helper.extract_data(frame, ["v"])
    assert list(indices) == [1, 2, 3] and n == 3
    np.testing.assert_array_equal(columns["v"], [[1.0], [2.0], [3.0]])


@pytest.mark.parametrize("pairs, partitions", [(3, 1), (5, 3), (12, 1), (12, 3), (30, 4)], ids=[
    "fewer than dimensions", "fewer, spread", "more", "more, some partitions fewer", "more, spread"])
def test_projector_spans_the_top_directions_of_the_differences(spark, pairs, partitions):
    # Eight dimensions: fewer pairs take the singular vectors of the differences, more the scatter's eigenvectors;
    # each must remove the scatter's top directions (a rogue NaN pair is left out).
    rng = np.random.RandomState(pairs)
    original, counterfactual = rng.randn(pairs, 8) * np.arange(1, 9), rng.randn(pairs, 8)
    rows = [(i, a.tolist(), b.tolist()) for i, (a, b) in enumerate(zip(original, counterfactual))]
    rows.append((pairs, [float("nan")] * 8, [0.0] * 8))
    frame = spark.createDataFrame(rows, "idA int, original_embeddings array<double>, "
                                        "counterfactual_embeddings array<double>").repartition(partitions)
    projector = helper.fit_fair_projector(frame, 8, 2)
    differences = original - counterfactual
    _, vectors = np.linalg.eigh(differences.T @ differences)
    top = vectors[:, -2:]
    assert projector.shape == (8, 2)
    np.testing.assert_allclose(projector @ projector.T, top @ top.T, atol=1e-9)


def test_descent_solves_the_smoothing_system():
    rng = np.random.RandomState(0)
    x = rng.rand(40, 3)
    laplacian, tree, tau = helper.graph_laplacian(x, None, 0.5, 2.0, 40, 1)
    y = rng.randn(40, 2)
    f = helper.batch_coordinate_descent_py(laplacian, y, 0.7, 10000, 1e-10)
    exact = spsolve(sp.identity(40, format="csc") + 0.7 * laplacian.tocsc(), y)
    np.testing.assert_allclose(f, exact, atol=1e-8)
    # Edges within tau, Gaussian weights, no self loops; rows of a Laplacian sum to zero.
    distances = np.linalg.norm(x[:, None] - x[None], axis=2)
    weights = np.where((distances <= 0.5) & (distances > 0), np.exp(-2.0 * distances ** 2), 0.0)
    np.testing.assert_allclose(laplacian.toarray(), np.diag(weights.sum(1)) - weights, atol=1e-12)
    assert tau == 0.5 and tree.data.shape == (40, 3)


@pytest.mark.parametrize("neighbours, tau, edges", [(2, 1.0, 18), (3, 2.0, 34), (50, 7.0, 84)])
def test_neighbour_count_sets_the_threshold(neighbours, tau, edges):
    # Points 0..9 on a line: the median distance to the k-th nearest other point (k at most 9).
    x = np.arange(10, dtype=float).reshape(-1, 1)
    laplacian, _, threshold = helper.graph_laplacian(x, neighbours, 99.0, 1.0, 10, 2)
    assert threshold == tau
    assert (laplacian.toarray() < 0).sum() == edges


def test_out_of_sample_mean():
    f_train = np.array([[1.0, 0.0], [0.0, 1.0]])
    inds = [np.array([0, 1]), np.array([], dtype=int)]
    dists = [np.array([0.0, 1.0]), np.array([])]
    got = helper.oos_prediction_py(f_train, np.array([[0.0, 0.0], [5.0, 5.0]]), 2, inds, dists, 1.0, 2.0)
    w = np.array([1.0, np.exp(-1.0)])
    expected = (2.0 * (w[:, None] * f_train).sum(0)) / (1 + 2.0 * w.sum())
    np.testing.assert_allclose(got, [expected, [5.0, 5.0]])


def test_embedding_table_from_a_local_file(spark, tmp_path):
    path = tmp_path / "words.npz"
    np.savez(path, words=np.array(["she", "he"]), vectors=np.array([[1.0, 0.0], [0.0, 1.0]]))
    frame = spark.createDataFrame([(1, "She", "he", [0.5, 0.5])],
                                  "idA int, original_text string, counterfactual_text string, yhat array<double>")
    row = helper.obtain_all_embeddings(frame, embedding_model="ignored_4", embedding_model_path=str(path),
                                       keep_cols=["idA"]).collect()[0]
    assert row["original_embeddings"] == [1.0, 0.0] and row["counterfactual_embeddings"] == [0.0, 1.0]
