"""Stands in for the text annotation library of the toolkit's text estimators, whose Java library and models cannot
run here.

Five pipeline stages under the library's names, with only the settings the toolkit uses (any other setter raises
``NotImplementedError``): ``DocumentAssembler``, ``DocumentNormalizer``, ``Tokenizer``, ``EntityRulerApproach``
(fitted to an ``EntityRulerModel``) and ``Finisher``, plus ``ReadAs``. They are thin ``pyspark.ml`` stages; the work
of normalising, tokenising and matching runs in C++ (``_textkernels``) under ``mapInArrow``, and pyarrow assembles
the flat results into annotation columns of type ``array<struct<annotatorType, begin, end, result, metadata:
map<string,string>, embeddings>>``. Documents and tokens carry null ``metadata`` and ``embeddings`` (nothing reads
them, and converting them cost a third of a pass); chunks carry "entity", "id" and "sentence".

Rules (all of them in ``native/kernels/text/textkernels.hpp``): the normaliser blanks every character but ASCII
letters, digits, "_", white space and ".,:;", collapses white space and lower-cases; tokens are the runs between
white space with ".,:;!?()[]{}" split off their edges, exceptions kept whole; the matcher takes whole tokens from
every entry of the pattern file (the first entry that names a word gives its label). Exceptions and patterns compare
without ASCII letter case. Offsets count code points, ``end`` inclusive. Pattern files are read once, when the ruler
is fitted, and shipped with the fitted model.
"""
import functools
import json

import numpy as np
import pyarrow as pa
from fairloom.annotate import _textkernels
from pyspark.ml import Estimator, Model, Transformer
from pyspark.sql import functions as F
from pyspark.sql import types as T

ANNOTATION_TYPE = T.ArrayType(
    T.StructType(
        [
            T.StructField("annotatorType", T.StringType()),
            T.StructField("begin", T.IntegerType()),
            T.StructField("end", T.IntegerType()),
            T.StructField("result", T.StringType()),
            T.StructField("metadata", T.MapType(T.StringType(), T.StringType())),
            T.StructField("embeddings", T.ArrayType(T.FloatType())),
        ]
    )
)
_NORMALIZER_PATTERN = r"[^\w\d\s\.\,\:\;]"


class ReadAs:
    TEXT = "TEXT"


def _col(name):
    return F.col("`" + name.replace("`", "``") + "`")


def _one_column(value, setter):
    if isinstance(value, (list, tuple)):
        if len(value) != 1:
            raise NotImplementedError(f"{setter} takes one column in this stand-in")
        value = value[0]
    if not isinstance(value, str):
        raise TypeError(f"{setter} takes a column name")
    return value


# ---- Arrow helpers -------------------------------------------------------------------------------------------------


def _text_buffers(array):
    """(offsets, data, valid) of a string array, as the kernels take them."""
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    if len(array) == 0:
        return np.zeros(1, dtype=np.int64), None, None
    width = np.int64 if pa.types.is_large_string(array.type) else np.int32
    buffers = array.buffers()
    offsets = np.frombuffer(
        buffers[1], dtype=width, count=len(array) + 1, offset=array.offset * np.dtype(width).itemsize
    ).astype(np.int64)
    valid = None
    if array.null_count:
        valid = array.is_valid().to_numpy(zero_copy_only=False).astype(np.uint8)
    return offsets, buffers[2], valid


def _strings(offsets, data):
    return pa.Array.from_buffers(
        pa.string(), len(offsets) - 1, [None, pa.py_buffer(np.asarray(offsets, dtype=np.int32)), pa.py_buffer(data)]
    )


def _labels(codes, names):
    """Strings picked by code from a few names."""
    return pa.DictionaryArray.from_arrays(pa.array(codes, pa.int32()), pa.array(names, pa.string())).dictionary_decode()


def _annotations(kind, row_offsets, begin, end, results, metadata):
    """List column of annotations; `metadata` maps each key to (codes, names) giving one value per annotation."""
    n = len(begin)
    keys = list(metadata)
    width = len(keys)
    key_codes = np.tile(np.arange(width, dtype=np.int32), n)
    value_names, value_codes = [], np.empty(n * width, dtype=np.int32)
    for position, key in enumerate(keys):
        codes, names = metadata[key]
        value_codes[position::width] = np.asarray(codes, dtype=np.int32) + len(value_names)
        value_names.extend(names)
    if width:
        meta = pa.MapArray.from_arrays(
            pa.array(np.arange(n + 1, dtype=np.int32) * width),
            _labels(key_codes, keys),
            _labels(value_codes, value_names),
        )
    else:
        meta = pa.nulls(n, pa.map_(pa.string(), pa.string()))
    embeddings = pa.nulls(n, pa.list_(pa.float32()))
    elements = pa.StructArray.from_arrays(
        [
            _labels(np.zeros(n, dtype=np.int32), [kind]),
            pa.array(begin, pa.int32()),
            pa.array(end, pa.int32()),
            results,
            meta,
            embeddings,
        ],
        names=["annotatorType", "begin", "end", "result", "metadata", "embeddings"],
    )
    return pa.ListArray.from_arrays(pa.array(np.asarray(row_offsets, dtype=np.int32)), elements)


def _flat(batch, column):
    """(row offsets from 0, flat struct array) of an annotation column; a null row has no annotations."""
    array = batch.column(batch.schema.get_field_index(column))
    offsets = array.offsets.to_numpy().astype(np.int64)
    if array.null_count:
        lengths = np.diff(offsets)
        lengths[array.is_null().to_numpy(zero_copy_only=False)] = 0
        keep = np.repeat(array.is_valid().to_numpy(zero_copy_only=False), np.diff(offsets))
        flat = array.values.slice(offsets[0], offsets[-1] - offsets[0]).filter(pa.array(keep))
        return np.concatenate([[0], np.cumsum(lengths)]), flat
    return offsets - offsets[0], array.values.slice(offsets[0], offsets[-1] - offsets[0])


def _with_column(batch, name, values):
    names = [field for field in batch.schema.names if field != name]
    columns = [batch.column(batch.schema.get_field_index(field)) for field in names]
    return pa.RecordBatch.from_arrays(columns + [values], names=names + [name])


def _map_batches(df, output, function):
    fields = [field for field in df.schema.fields if field.name != output]
    schema = T.StructType(fields + [T.StructField(output, ANNOTATION_TYPE)])
    return df.mapInArrow(function, schema)


# ---- per-batch work, pickled by reference to run on Spark's workers ------------------------------------------------


def _normalize_batches(batches, input_col, output_col, lowercase):
    for batch in batches:
        rows, docs = _flat(batch, input_col)
        offsets, data = _textkernels.normalize(*_text_buffers(docs.field("result")), lowercase)
        lengths = np.diff(offsets)
        yield _with_column(
            batch,
            output_col,
            _annotations(
                "document", rows, np.zeros(len(lengths), dtype=np.int32), lengths - 1, _strings(offsets, data), {}
            ),
        )


def _tokenize_batches(batches, input_col, output_col, exceptions):
    for batch in batches:
        rows, docs = _flat(batch, input_col)
        shift = docs.field("begin").fill_null(0).to_numpy(zero_copy_only=False).astype(np.int32)
        doc_rows, begin, end, token_offsets, token_data = _textkernels.tokenize(
            *_text_buffers(docs.field("result")), shift, exceptions
        )
        yield _with_column(
            batch,
            output_col,
            _annotations("token", doc_rows[rows], begin, end, _strings(token_offsets, token_data), {}),
        )


def _rule_batches(batches, token_col, output_col, entries):
    matcher = _textkernels.Matcher([patterns for _, _, patterns in entries])
    labels = [label for label, _, _ in entries]
    ids = [entry_id for _, entry_id, _ in entries]
    for batch in batches:
        rows, tokens = _flat(batch, token_col)
        found = matcher.match(*_text_buffers(tokens.field("result")))
        hit = found >= 0
        counts = np.concatenate([[0], np.cumsum(hit)])
        mask = pa.array(hit)
        codes = found[hit]
        sentence = (np.zeros(len(codes), dtype=np.int32), ["0"])
        metadata = {"entity": (codes, labels), "id": (codes, ids), "sentence": sentence}
        yield _with_column(
            batch,
            output_col,
            _annotations(
                "chunk",
                counts[rows],
                tokens.field("begin").filter(mask).to_numpy(zero_copy_only=False),
                tokens.field("end").filter(mask).to_numpy(zero_copy_only=False),
                tokens.field("result").filter(mask).cast(pa.string()),
                metadata,
            ),
        )


# ---- stages --------------------------------------------------------------------------------------------------------


class _StandInStage:
    """Setters the toolkit does not use are missing here, and asking for one says so."""

    def __getattr__(self, name):
        if name.startswith(("set", "get")):
            raise NotImplementedError(f"{type(self).__name__}.{name} is not supported by this stand-in")
        raise AttributeError(name)

    def _need(self, *names):
        missing = [name for name in names if name not in self._settings]
        if missing:
            raise ValueError(f"{type(self).__name__} needs {', '.join(missing)} to be set")
        return [self._settings[name] for name in names]

    def _only(self, setter, value, allowed):
        if value != allowed:
            raise NotImplementedError(f"{type(self).__name__}.{setter} supports only {allowed!r} in this stand-in")
        return self


class DocumentAssembler(_StandInStage, Transformer):
    def __init__(self):
        super().__init__()
        self._settings = {}

    def setInputCol(self, value):
        self._settings["input"] = _one_column(value, "setInputCol")
        return self

    def setOutputCol(self, value):
        self._settings["output"] = _one_column(value, "setOutputCol")
        return self

    def _transform(self, dataset):
        input_col, output_col = self._need("input", "output")
        text = _col(input_col)
        annotation = F.struct(
            F.lit("document").alias("annotatorType"),
            F.lit(0).alias("begin"),
            (F.length(text) - 1).cast("int").alias("end"),
            text.alias("result"),
            F.create_map(F.lit("sentence"), F.lit("0")).alias("metadata"),
            F.array().cast("array<float>").alias("embeddings"),
        )
        documents = F.array(annotation)
        empty = F.filter(documents, lambda _: F.lit(False))
        return dataset.withColumn(output_col, F.when(text.isNull(), empty).otherwise(documents))


class DocumentNormalizer(_StandInStage, Transformer):
    def __init__(self):
        super().__init__()
        self._settings = {"lowercase": False}

    def setInputCols(self, value):
        self._settings["input"] = _one_column(value, "setInputCols")
        return self

    def setOutputCol(self, value):
        self._settings["output"] = _one_column(value, "setOutputCol")
        return self

    def setAction(self, value):
        return self._only("setAction", value, "clean")

    def setPatterns(self, value):
        return self._only("setPatterns", list(value), [_NORMALIZER_PATTERN])

    def setReplacement(self, value):
        return self._only("setReplacement", value, " ")

    def setPolicy(self, value):
        return self._only("setPolicy", value, "pretty_all")

    def setLowercase(self, value):
        self._settings["lowercase"] = bool(value)
        return self

    def _transform(self, dataset):
        input_col, output_col, lowercase = self._need("input", "output", "lowercase")
        work = functools.partial(_normalize_batches, input_col=input_col, output_col=output_col, lowercase=lowercase)
        return _map_batches(dataset, output_col, work)


class Tokenizer(_StandInStage, Transformer):
    def __init__(self):
        super().__init__()
        self._settings = {"exceptions": []}

    def setInputCols(self, value):
        self._settings["input"] = _one_column(value, "setInputCols")
        return self

    def setOutputCol(self, value):
        self._settings["output"] = _one_column(value, "setOutputCol")
        return self

    def setCaseSensitiveExceptions(self, value):
        return self._only("setCaseSensitiveExceptions", value, False)

    def setExceptions(self, value):
        if isinstance(value, str) or not all(isinstance(item, str) for item in value):
            raise TypeError("setExceptions takes a list of texts")
        self._settings["exceptions"] = list(value)
        return self

    def _transform(self, dataset):
        input_col, output_col, exceptions = self._need("input", "output", "exceptions")
        work = functools.partial(_tokenize_batches, input_col=input_col, output_col=output_col, exceptions=exceptions)
        return _map_batches(dataset, output_col, work)


def _read_entries(path):
    with open(path) as handle:
        document = json.load(handle)
    if not isinstance(document, list):
        raise ValueError(f"pattern file {path} must hold a JSON array of entries")
    entries = []
    for entry in document:
        patterns = entry["patterns"]
        if isinstance(patterns, str) or not all(isinstance(pattern, str) for pattern in patterns):
            raise ValueError(f"patterns of entry {entry.get('id')!r} in {path} must be a list of texts")
        entries.append((str(entry["label"]), str(entry.get("id", entry["label"])), list(patterns)))
    return entries


class EntityRulerModel(_StandInStage, Model):
    def __init__(self, token_col, output_col, entries):
        super().__init__()
        self._settings = {"token": token_col, "output": output_col, "entries": entries}

    def _transform(self, dataset):
        token_col, output_col, entries = self._need("token", "output", "entries")
        work = functools.partial(_rule_batches, token_col=token_col, output_col=output_col, entries=entries)
        return _map_batches(dataset, output_col, work)


class EntityRulerApproach(_StandInStage, Estimator):
    def __init__(self):
        super().__init__()
        self._settings = {"use_storage": True}

    def setInputCols(self, value):
        if isinstance(value, str) or len(value) != 2:
            raise NotImplementedError("setInputCols takes [document column, token column] in this stand-in")
        self._settings["input"] = list(value)
        return self

    def setOutputCol(self, value):
        self._settings["output"] = _one_column(value, "setOutputCol")
        return self

    def setPatternsResource(self, path, read_as=ReadAs.TEXT, options=None):
        self._only("setPatternsResource", (read_as, options), (ReadAs.TEXT, {"format": "json"}))
        self._settings["path"] = path
        return self

    def setCaseSensitive(self, value):
        return self._only("setCaseSensitive", value, False)

    def setSentenceMatch(self, value):
        return self._only("setSentenceMatch", value, False)

    def setEnablePatternRegex(self, value):
        return self._only("setEnablePatternRegex", value, False)

    def setLazyAnnotator(self, value):
        return self._only("setLazyAnnotator", value, False)

    def setUseStorage(self, value):
        # The patterns travel with the fitted model either way; the setting has no effect here.
        self._settings["use_storage"] = bool(value)
        return self

    def _fit(self, dataset):
        (_, token_col), output_col, path = self._need("input", "output", "path")
        return EntityRulerModel(token_col, output_col, _read_entries(path))


class Finisher(_StandInStage, Transformer):
    def __init__(self):
        super().__init__()
        self._settings = {}

    def setInputCols(self, value):
        self._settings["input"] = _one_column(value, "setInputCols")
        return self

    def setOutputCols(self, value):
        self._settings["output"] = _one_column(value, "setOutputCols")
        return self

    def setCleanAnnotations(self, value):
        return self._only("setCleanAnnotations", value, False)

    def setOutputAsArray(self, value):
        return self._only("setOutputAsArray", value, False)

    def _transform(self, dataset):
        input_col, output_col = self._need("input", "output")
        return dataset.withColumn(output_col, F.concat_ws("#", _col(input_col).getField("result")))


__all__ = [
    "DocumentAssembler",
    "DocumentNormalizer",
    "EntityRulerApproach",
    "EntityRulerModel",
    "Finisher",
    "ReadAs",
    "Tokenizer",
]
