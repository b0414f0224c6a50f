"""Stands in for the support module of the individual-fairness post-processor, which is not part of this system.

The ten functions the post-processor imports, built small:

- Embeddings: no model is loaded. An ``embedding_model`` name gives a deterministic hashed sentence embedding (the
  annotation stand-in's normaliser and tokenizer, each token's signed hash bucket, mean, unit length) whose size is
  the number at the end of the name ("sent_small_bert_L2_128" -> 128; 128 without one). ``embedding_model_path``
  names a local ``.npz`` file with a ``words`` vector of texts and a ``vectors`` matrix (one row per word); a text's
  embedding is the unit-length mean of its tokens' rows. The path wins when both are given.
- Fair projector: the ``num_sensitive_directions`` top eigenvectors (a d x k array) of the scatter of the
  differences between the embeddings of a text and of its counterfactual; applying it removes those directions.
- Logits: log of the probabilities clipped to [1e-12, 1]; the inverse is the softmax.
- Graph: edges between distinct rows within ``tau`` (an exact search over blocks of inner products, computed by
  BLAS on ``n_jobs_graph_creation`` threads and thresholded in C++: in embedding dimensions a ball tree prunes
  little), weighted exp(-theta d^2), the CSR Laplacian D - W.
  scikit-learn's ``BallTree`` over the rows answers the neighbour queries of new rows and, with
  ``approx_num_neighbors`` k, sets ``tau`` to the median distance of a row to its k-th nearest neighbour.
- Descent and out-of-sample smoothing run in C++ (``_smoothing``) with the GIL released.
- Rows gathered on the driver come in ascending order of "idA".

``checkpoint`` and ``storage_level`` persist a produced frame at that level (nothing when the level is None).
"""
import functools
import re

import numpy as np
import pyarrow as pa
import scipy.sparse as sp
from fairloom.annotate import _text_buffers, _textkernels
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers import _smoothing
from pyspark.sql import functions as F
from pyspark.sql import types as T
from threadpoolctl import threadpool_limits

DEFAULT_DIMENSIONS = 128
_PROBABILITY_FLOOR = 1e-12
_VECTOR = T.ArrayType(T.DoubleType())


def _col(name):
    return F.col("`" + name.replace("`", "``") + "`")


def _settle(frame, checkpoint, storage_level):
    return frame.persist(storage_level) if checkpoint and storage_level is not None else frame


def _matrix(array, width):
    """n x width matrix of a list<double> Arrow column; null rows read as NaN."""
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    lengths = array.value_lengths().fill_null(width).to_numpy(zero_copy_only=False)
    if len(lengths) and np.any(lengths != width):
        raise ValueError(f"every embedding must have {width} numbers, found {int(lengths[lengths != width][0])}")
    out = np.full((len(array), width), np.nan)
    valid = array.is_valid().to_numpy(zero_copy_only=False)
    if valid.any():
        out[valid] = array.filter(array.is_valid()).flatten().to_numpy(zero_copy_only=False).reshape(-1, width)
    return out


def _vector_column(matrix, null_mask=None):
    n, width = matrix.shape
    offsets = pa.array(np.arange(n + 1, dtype=np.int32) * width)
    mask = pa.array(null_mask) if null_mask is not None and null_mask.any() else None
    return pa.ListArray.from_arrays(offsets, pa.array(matrix.ravel()), mask=mask)


def _append(batch, name, values):
    names = [field for field in batch.schema.names if field != name]
    return pa.RecordBatch.from_arrays([batch.column(batch.schema.get_field_index(f)) for f in names] + [values],
                                      names=names + [name])


def _frame_with(df, columns, function):
    fields = [field for field in df.schema.fields if field.name not in columns]
    schema = T.StructType(fields + [T.StructField(name, _VECTOR) for name in columns])
    return df.mapInArrow(function, schema)


# ---- embeddings ----------------------------------------------------------------------------------------------------


def _dimensions_of(model_name):
    found = re.search(r"_(\d+)$", model_name)
    return int(found.group(1)) if found else DEFAULT_DIMENSIONS


def _load_table(path):
    with np.load(path, allow_pickle=False) as table:
        words, vectors = table["words"], np.asarray(table["vectors"], dtype=np.float64)
    if words.ndim != 1 or vectors.ndim != 2 or len(words) != len(vectors):
        raise ValueError(f"{path} must hold a 'words' vector and a 'vectors' matrix with one row per word")
    return [str(word) for word in words], np.ascontiguousarray(vectors)


def _embed_batches(batches, pairs, dims, table):
    for batch in batches:
        for text_col, out_col in pairs:
            texts = batch.column(batch.schema.get_field_index(text_col))
            buffers = _text_buffers(texts)
            if table is None:
                embedded = _textkernels.embed_hashed(*buffers, dims)
            else:
                embedded = _textkernels.embed_table(*buffers, table[0], table[1])
            nulls = texts.is_null().to_numpy(zero_copy_only=False)
            batch = _append(batch, out_col, _vector_column(embedded, nulls))
        yield batch


def obtain_all_embeddings(df, col_prefix=None, embedding_model="sent_small_bert_L2_128", embedding_model_path=None,
                          keep_cols=None, checkpoint=False, storage_level=None):
    prefixes = ["original", "counterfactual"] if col_prefix is None else list(col_prefix)
    pairs = [(prefix + "_text", prefix + "_embeddings") for prefix in prefixes]
    keep = list(keep_cols or [])
    frame = df.select(*[_col(name) for name in keep + [text for text, _ in pairs]])
    if embedding_model_path is not None:
        table, dims = _load_table(embedding_model_path), None
    elif embedding_model is not None:
        table, dims = None, _dimensions_of(embedding_model)
    else:
        raise ValueError("an embedding model name or a path to a word-vector table is needed")
    work = functools.partial(_embed_batches, pairs=pairs, dims=dims, table=table)
    return _settle(_frame_with(frame, [out for _, out in pairs], work), checkpoint, storage_level)


# ---- fair projector ------------------------------------------------------------------------------------------------


def _scatter_batches(batches, dims):
    """One row per partition that holds pairs: the differences themselves while they are fewer than the
    dimensions, else their d x d scatter. Either goes as the raw bytes of a float64 array: a d x d list of numbers
    would cross to the driver as a million Python floats, which took seconds a partition."""
    parts, count = [], 0
    for batch in batches:
        differences = _matrix(batch.column(0), dims) - _matrix(batch.column(1), dims)
        parts.append(differences[~np.isnan(differences).any(axis=1)])
        count += len(parts[-1])
    if count == 0:
        return
    differences = np.concatenate(parts)
    payload = differences if count < dims else differences.T @ differences
    yield pa.RecordBatch.from_arrays([pa.array([count]), pa.array([np.ascontiguousarray(payload).tobytes()])],
                                     names=["pairs", "payload"])


def fit_fair_projector(df, embedding_dimensions, num_sensitive_directions):
    dims = int(embedding_dimensions)
    if dims < 1 or num_sensitive_directions < 0:
        raise ValueError("embedding_dimensions must be positive and num_sensitive_directions not negative")
    pairs = df.select(_col("original_embeddings"), _col("counterfactual_embeddings"))
    schema = T.StructType([T.StructField("pairs", T.LongType()), T.StructField("payload", T.BinaryType())])
    rows = pairs.mapInArrow(functools.partial(_scatter_batches, dims=dims), schema).collect()
    k = min(int(num_sensitive_directions), dims)
    parts = [np.frombuffer(row["payload"], dtype=np.float64).reshape(-1, dims) for row in rows]
    count = sum(row["pairs"] for row in rows)
    if 0 < count < dims and k <= count:
        # Fewer pairs than dimensions: the scatter's top eigenvectors are the differences' top right singular
        # vectors, from an n x d SVD instead of the d x d eigen-decomposition, which took seconds.
        _, _, vt = np.linalg.svd(np.concatenate(parts), full_matrices=False)
        return np.ascontiguousarray(vt[:k].T)
    scatter = np.zeros((dims, dims))
    for row, part in zip(rows, parts):
        scatter += part.T @ part if row["pairs"] < dims else part
    values, vectors = np.linalg.eigh(scatter)
    return np.ascontiguousarray(vectors[:, ::-1][:, :k])


def _project_batches(batches, data_colname, projector):
    dims = projector.shape[0]
    for batch in batches:
        column = batch.column(batch.schema.get_field_index(data_colname))
        x = _matrix(column, dims)
        projected = x - (x @ projector) @ projector.T
        nulls = column.is_null().to_numpy(zero_copy_only=False)
        yield _append(batch, "fair_proj_" + data_colname, _vector_column(np.nan_to_num(projected), nulls))


def apply_fair_projector(df, projector, spark, idx_colname="idA", data_colname="original_embeddings",
                         checkpoint=False, storage_level=None):
    work = functools.partial(_project_batches, data_colname=data_colname, projector=np.asarray(projector))
    return _settle(_frame_with(df, ["fair_proj_" + data_colname], work), checkpoint, storage_level)


# ---- logits --------------------------------------------------------------------------------------------------------


def multinomial_logit(df, colname, num_classes):
    # Probabilities of 0 or 1 would give infinite logits.
    clipped = F.transform(_col(colname), lambda p: F.log(F.greatest(F.least(p.cast("double"), F.lit(1.0)),
                                                                       F.lit(_PROBABILITY_FLOOR))))
    return df.withColumn(colname + "_logit", clipped)


def inverse_multinomial_logit(df, colname):
    logits = _col(colname + "_logit")
    top = F.array_max(logits)
    exps = F.transform(logits, lambda x: F.exp(x - top))
    total = F.aggregate(exps, F.lit(0.0), lambda acc, x: acc + x)
    return df.withColumn(colname, F.transform(exps, lambda x: x / total))


# ---- driver-side data ----------------------------------------------------------------------------------------------


def _stack(cells, name):
    if len(cells) == 0:
        return np.empty((0, 0))
    try:
        return np.stack([np.asarray(cell, dtype=np.float64) for cell in cells])
    except ValueError as error:
        raise ValueError(f"the arrays of column '{name}' differ in length") from error


def _gather(df, cols):
    frame = df.select(_col("idA"), *[_col(name) for name in cols]).toPandas().sort_values("idA", kind="stable")
    return frame["idA"].to_numpy(), {name: _stack(frame[name].to_numpy(), name) for name in cols}


def extract_data(df, cols):
    indices, extracted = _gather(df, list(cols))
    return indices, len(indices), extracted


# ---- graph and smoothing -------------------------------------------------------------------------------------------


def _radius_edges(x, radius, n_jobs, block=512):
    """Pairs of distinct rows within the radius: inner products of row blocks by BLAS (on n_jobs threads; -1 all),
    the distances and the threshold in C++."""
    norms = np.einsum("ij,ij->i", x, x)
    parts = []
    with threadpool_limits(limits=None if n_jobs is None or n_jobs < 0 else int(n_jobs), user_api="blas"):
        for start in range(0, len(x), block):
            products = x[start:start + block] @ x[start:].T
            parts.append(_smoothing.radius_block(products, norms, start, start, radius))
    if not parts:
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64), np.empty(0)
    return tuple(np.concatenate([part[k] for part in parts]) for k in range(3))


def graph_laplacian(X_train, approx_num_neighbors, tau, theta, n_train, n_jobs_graph_creation):
    # Late import: every Python worker of the executors imports this module for its batch functions, and none builds
    # a tree; scikit-learn's import would cost each of them seconds.
    from sklearn.neighbors import BallTree

    x = np.ascontiguousarray(X_train, dtype=np.float64)
    tree = BallTree(x)
    if approx_num_neighbors is not None and n_train > 1:
        k = max(1, min(int(approx_num_neighbors), n_train - 1))
        distances, _ = tree.query(x, k=k + 1)
        tau = float(np.median(distances[:, k]))
    rows, cols, lengths = _radius_edges(x, float(tau), n_jobs_graph_creation)
    w = sp.csr_matrix((np.exp(-theta * lengths**2), (rows, cols)), shape=(n_train, n_train))
    laplacian = (sp.diags(np.asarray(w.sum(axis=1)).ravel()) - w).tocsr()
    return laplacian, tree, float(tau)


def batch_coordinate_descent_py(L, yhat_logit, lambd, batch_coo_num_iters, batch_coo_grad_tol):
    laplacian = sp.csr_matrix(L)
    laplacian.sort_indices()
    return _smoothing.laplacian_descent(
        laplacian.indptr.astype(np.int64), laplacian.indices.astype(np.int64), laplacian.data.astype(np.float64),
        np.asarray(yhat_logit, dtype=np.float64), float(lambd), int(batch_coo_num_iters), float(batch_coo_grad_tol),
    )


def oos_graph(df_test, df_pd_, BT_, tau):
    indices_test, extracted = _gather(df_test, ["fair_proj_original_embeddings", "yhat_logit"])
    n_test = len(indices_test)
    # The tree's rows are the training rows in ascending "idA" order.
    train = df_pd_.sort_values("idA", kind="stable")
    f_logit_train = _stack(train["f_logit"].to_numpy(), "f_logit")
    if n_test:
        nearby_train_inds, nearby_train_dists = BT_.query_radius(
            extracted["fair_proj_original_embeddings"], r=tau, return_distance=True
        )
    else:
        nearby_train_inds, nearby_train_dists = [], []
    return indices_test, nearby_train_inds, nearby_train_dists, f_logit_train, extracted["yhat_logit"], n_test


def oos_prediction_py(f_logit_train, yhat_logit_test, n_test, nearby_train_inds, nearby_train_dists, theta, lambd):
    y = np.asarray(yhat_logit_test, dtype=np.float64).reshape(n_test, -1) if n_test else np.empty((0, 0))
    lengths = [len(row) for row in nearby_train_inds]
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    neighbours = np.concatenate(nearby_train_inds).astype(np.int64) if lengths else np.empty(0, dtype=np.int64)
    distances = np.concatenate(nearby_train_dists).astype(np.float64) if lengths else np.empty(0)
    train = np.asarray(f_logit_train, dtype=np.float64)
    if train.ndim != 2:
        train = train.reshape(len(train), -1) if len(train) else np.empty((0, y.shape[1] if y.ndim == 2 else 0))
    return _smoothing.out_of_sample(train, y, offsets, neighbours, distances, float(theta), float(lambd))
