import glob
import json
import os
import tempfile

import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.fairness.transformers.preprocessing.text.perturbations import VEQTextPerturbations
from orvanta.metrics.fairness.transformers.preprocessing.text.proserows import VEQTextPrepareStructuredData

from fairloom.fairness import languagehelpers

PACKAGE_METADATA = os.path.join(os.path.dirname(languagehelpers.__file__), "text_metadata")
KEYWORDS = {"gender": {"female": ["Nurse"], "male": ["doctor"]}}


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Temporary folders of the transformers land here, so the test sees what stays behind."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def texts(spark):
    return spark.createDataFrame(
        [("She thanked the nurse", 1), ("The doctor and HIM", 2), (None, 3), ("plain words", 4)], "t string, k int")


def run(spark, name, params, frame, **kwargs):
    configuration = {"configuration": {"fairness": {"metrics_configuration": {name: {"params": params}}}}}
    return MetricManager().fit_transformer(spark, configuration, frame, **kwargs)


def package_files():
    return sorted(os.listdir(PACKAGE_METADATA))


def test_extraction_through_the_manager_with_keywords_leaves_no_file(spark, texts, private_tmp):
    before = package_files()
    result = run(spark, "VEQTextPrepareStructuredData",
                 {"doc_colname": "t", "keep_cols": ["k"], "protected_attributes_keywords": KEYWORDS}, texts)
    assert result.columns == ["text", "k", "gender_freqs", "gender"]
    got = {r["k"]: (r["gender"], r["gender_freqs"]) for r in result.collect()}
    # The row with a null text is dropped; the keywords count.
    assert got == {1: ("female", [1.0, 0.0]), 2: ("male", [0.0, 1.0]), 4: ("None", [0.0, 0.0])}
    assert package_files() == before and os.listdir(private_tmp) == []


@pytest.mark.parametrize("name, params, shown", [
    ("VEQTextPrepareStructuredData", {"doc_colname": "t", "keep_cols": ["k"]}, "|text|"),
    ("VEQTextPerturbations", {"doc_colname": "t", "attribute_to_perturb": "gender", "keep_cols": ["k"]},
     "|normalized_text|"),
], ids=["extraction", "perturbation"])
def test_the_first_two_rows_are_shown_on_standard_output(spark, texts, tmp_path, capsys, name, params, shown):
    run(spark, name, params, texts, checkpoint_dir=str(tmp_path))
    lines = capsys.readouterr().out.splitlines()
    # Spark's table of two rows: a border, the header, a border, two rows, a border, then the note on the rest.
    header = next(i for i, line in enumerate(lines) if line.replace(" ", "").startswith(shown))
    assert [line[0] for line in lines[header - 1:header + 5]] == ["+", "|", "+", "|", "|", "+"]
    assert lines[header + 5] == "only showing top 2 rows"


@pytest.mark.parametrize("name, params", [
    ("VEQTextPrepareStructuredData", {"doc_colname": "t", "keep_cols": ["k"]}),
    ("VEQTextPerturbations", {"doc_colname": "t", "attribute_to_perturb": "gender", "keep_cols": ["k"]}),
], ids=["extraction", "perturbation"])
@pytest.mark.parametrize("dtype, missing", [
    ("object", [np.nan, None]),
    ("object", [pd.NA, pd.NaT]),
    # pandas' own text dtype holds pd.NA, which Spark's row conversion cannot take a type from.
    ("string", [pd.NA, None]),
], ids=["NaN and None", "NA and NaT", "string dtype"])
def test_missing_texts_of_a_pandas_frame_are_dropped(spark_each, tmp_path, name, params, dtype, missing):
    # Spark's row conversion (Arrow off) would make the document "NaN" of a missing text among texts.
    frame = pd.DataFrame({"t": pd.Series(["She thanked him", *missing, "NaN"], dtype=dtype), "k": [1, 2, 3, 4]})
    result = run(spark_each, name, params, frame, checkpoint_dir=str(tmp_path))
    assert sorted(row["k"] for row in result.collect()) == [1, 4]
    assert frame["t"].isna().tolist() == [False, True, True, False]  # the caller's frame is as it was


@pytest.mark.parametrize("name, params", [
    ("VEQTextPrepareStructuredData", {"doc_colname": "t"}),
    ("VEQTextPerturbations", {"doc_colname": "t", "attribute_to_perturb": "gender"}),
], ids=["extraction", "perturbation"])
def test_a_text_column_without_any_value_is_named(spark_default, tmp_path, name, params):
    # Spark's row conversion (Arrow off, its default) cannot take a type from it: its CANNOT_DETERMINE_TYPE, in words
    # that name the column. (Arrow gives the column a type, and the text column's type check then names it.)
    from pyspark.errors import PySparkValueError

    frame = pd.DataFrame({"t": pd.Series([pd.NA, None], dtype="object"), "k": [1, 2]})
    with pytest.raises(PySparkValueError, match=r"^column 't' of the pandas DataFrame holds no value in any of its 2 "
                                                r"rows \(every cell is missing\)"):
        run(spark_default, name, params, frame, checkpoint_dir=str(tmp_path))


# --- what a frame argument, a keep column or a keyword that is wrong gives ------------------------------------------

TRANSFORMER_RUNS = [
    pytest.param("VEQTextPrepareStructuredData", {"doc_colname": "t", "keep_cols": ["k"]}, id="extraction"),
    pytest.param("VEQTextPerturbations", {"doc_colname": "t", "attribute_to_perturb": "gender", "keep_cols": ["k"]},
                 id="perturbation"),
    pytest.param("VEQIndividualFairnessPostprocessor", {"index_colname": "k", "num_classes": 2}, id="post-processor"),
]


@pytest.mark.parametrize("name, params", TRANSFORMER_RUNS)
@pytest.mark.parametrize("frame", [None, [("a", 1)], {"t": ["a"]}, np.array([["a", 1]], dtype=object)],
                         ids=["None", "list", "dict", "array"])
def test_a_frame_argument_that_is_no_frame_is_named(spark, name, params, frame):
    # Reading its schema fails as the AttributeError; the words say which argument and what it must be.
    with pytest.raises(AttributeError, match=r"^argument 'data_frame' must be a Spark DataFrame \(MetricManager"
                                             r"\.fit_transformer also takes a pandas one, which it converts\), got "
                                             + type(frame).__name__):
        run(spark, name, params, frame)


@pytest.mark.parametrize("name, params", TRANSFORMER_RUNS[:2])
def test_a_keep_column_the_frame_lacks_is_named(spark, texts, tmp_path, name, params):
    from fairloom.fairness.languagehelpers import KeepColumnError
    from pyspark.errors import AnalysisException

    params = dict(params, keep_cols=["k", "kk"])
    with pytest.raises(KeepColumnError) as raised:
        run(spark, name, params, texts, checkpoint_dir=str(tmp_path))
    assert str(raised.value) == "keep_cols names the column 'kk', which the frame lacks; its columns are ['t', 'k']"
    assert isinstance(raised.value, AnalysisException) and isinstance(raised.value, KeyError)


def test_an_unknown_keyword_is_warned_or_refused_by_name(spark, texts, tmp_path):
    # The extraction transformer ignores further keywords (a warning names one that is close to checkpoint_dir); the
    # counterfactual transformer takes checkpoint_dir alone and refuses the rest in the interpreter's words.
    with pytest.warns(UserWarning, match=r"^VEQTextPrepareStructuredData\.fit_transform: unknown keyword argument "
                                         r"'checkpoint_dirr' is ignored; did you mean 'checkpoint_dir'\?$"):
        run(spark, "VEQTextPrepareStructuredData", {"doc_colname": "t"}, texts, checkpoint_dirr=str(tmp_path))
    with pytest.raises(TypeError, match=r"^VEQTextPerturbations\.fit_transform\(\) got an unexpected keyword "
                                        r"argument 'checkpoint_dirr'; did you mean 'checkpoint_dir'\?$"):
        run(spark, "VEQTextPerturbations", {"doc_colname": "t", "attribute_to_perturb": "gender"}, texts,
            checkpoint_dirr=str(tmp_path))


def test_text_transformers_print_their_settings():
    assert repr(VEQTextPrepareStructuredData("t", keep_cols=["k"])) == (
        "VEQTextPrepareStructuredData(doc_colname='t', protected_attributes=['gender'], "
        "extraction_mode='strong_majority', keep_cols=['k'], normalize_document=True)")
    assert repr(VEQTextPerturbations("t", "gender")) == (
        "VEQTextPerturbations(doc_colname='t', attribute_to_perturb='gender', keep_cols=[], normalize_document=True)")


def test_extraction_with_keywords_runs_twice(spark, texts, private_tmp):
    transformer = VEQTextPrepareStructuredData("t", protected_attributes_keywords=KEYWORDS)
    assert transformer.protected_attributes_metadata["gender"].startswith(str(private_tmp))
    for _ in range(2):
        rows = transformer.fit_transform(spark, texts, checkpoint_dir="ignored").collect()
        assert [r["gender"] for r in rows] == ["female", "male", "None"]
    assert os.listdir(private_tmp) == []


def test_extraction_defaults(spark):
    transformer = VEQTextPrepareStructuredData("t")
    assert transformer.protected_attributes == ["gender"]
    assert transformer.protected_attributes_metadata == {"gender": "gender_words.json"}
    estimator = transformer.text_prep_sd
    assert (estimator.use_storage, estimator.extraction_mode, estimator.keep_cols) == (False, "strong_majority", [])


def test_perturbation_through_the_manager_with_keywords(spark, texts, private_tmp, tmp_path):
    before = package_files()
    result = run(spark, "VEQTextPerturbations",
                 {"doc_colname": "t", "attribute_to_perturb": "gender", "keep_cols": ["k"],
                  "protected_attributes_keywords": KEYWORDS},
                 texts, checkpoint_dir=str(tmp_path / "ck"))
    got = {r["k"]: r["counterfactual_text"] for r in result.collect()}
    # Null texts have no counterfactual and are not passed on.
    assert got == {1: "he thanked the doctor", 2: "the nurse and her", 4: "plain words"}
    assert package_files() == before and os.listdir(private_tmp) == []
    assert glob.glob(str(tmp_path / "ck" / "*"))  # the generator checkpointed into the given folder


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: VEQTextPrepareStructuredData("t", ["gender", "race"]), "Protected Attribute race is not supported for extraction"),
        (lambda: VEQTextPrepareStructuredData("t", ["Gender"]), "Protected Attribute Gender is not supported for extraction"),
        (lambda: VEQTextPerturbations("t", "Gender"), "Protected Attribute Gender is not supported for perturbation"),
        (lambda: VEQTextPerturbations("t", "gender", {"gender": "../../x.json"}), "bare file name"),
        (lambda: VEQTextPrepareStructuredData("t", protected_attributes_metadata={"gender": "/etc/hosts"}), "bare file name"),
        (lambda: VEQTextPerturbations("t", "gender", protected_attributes_keywords={"gender": {"male": ["x"]}}),
         "must name both labels"),
        # A text where a list of names is meant would be read letter by letter.
        (lambda: VEQTextPrepareStructuredData("t", "gender"),
         r"^protected_attributes must be a list of names, got the text 'gender': write \['gender'\]$"),
        (lambda: VEQTextPrepareStructuredData("t", keep_cols="id"),
         r"^keep_cols must be a list of names, got the text 'id': write \['id'\]$"),
        (lambda: VEQTextPerturbations("t", "gender", keep_cols="id", protected_attributes_keywords=KEYWORDS),
         r"^keep_cols must be a list of names, got the text 'id': write \['id'\]$"),
    ],
)
def test_construction_errors(build, message, private_tmp):
    with pytest.raises(ArgumentsError, match=message.replace("(", r"\(")):
        build()
    assert os.listdir(private_tmp) == []


# Each text transformer with the attribute list its keyword writer checks against, and that list's operation word.
KEYWORD_SAVERS = [
    pytest.param(VEQTextPrepareStructuredData, lambda keywords=None: VEQTextPrepareStructuredData(
        "t", protected_attributes_keywords=keywords), "extraction", id="extraction"),
    pytest.param(VEQTextPerturbations, lambda keywords=None: VEQTextPerturbations(
        "t", "gender", protected_attributes_keywords=keywords), "perturbation", id="perturbation"),
]


@pytest.mark.parametrize("cls, build, operation", KEYWORD_SAVERS)
def test_the_constructor_saves_keywords_through_the_private_method(cls, build, operation, private_tmp, monkeypatch):
    mangled = f"_{cls.__name__}__save_new_keywords"
    original = getattr(cls, mangled)
    calls = []

    def spy(self):
        calls.append(self)
        return original(self)

    # Looked up by its mangled name on the instance, as a private method of the class is.
    monkeypatch.setattr(cls, mangled, spy)
    build()
    assert calls == []
    transformer = build(KEYWORDS)
    assert len(calls) == 1 and calls[0] is transformer
    (path,) = transformer.tmp_files
    assert transformer.protected_attributes_metadata == {"gender": path}
    assert path.startswith(str(private_tmp)) and os.listdir(private_tmp) == []


@pytest.mark.parametrize("cls, build, operation", KEYWORD_SAVERS)
def test_save_new_keywords_on_a_built_transformer(cls, build, operation, private_tmp):
    transformer = build()
    save = getattr(transformer, f"_{cls.__name__}__save_new_keywords")
    transformer.protected_attributes_keywords = {"gender": {"female": ["Matron"], "male": ["patron"]}}
    assert save() is None
    (path,) = transformer.tmp_files
    assert transformer.protected_attributes_metadata == {"gender": path}
    with open(path) as written:
        patterns = {entry["label"]: entry["patterns"] for entry in json.load(written)}
    assert patterns["female"][-1] == "matron" and patterns["male"][-1] == "patron"
    # The attributes the writer accepts are the transformer's own, and its messages name the transformer's work.
    transformer.protected_attributes_keywords = {"race": {"male": ["x"], "female": ["y"]}}
    with pytest.raises(ArgumentsError, match=f"^Protected Attribute race is not supported for {operation}$"):
        save()
    assert transformer.tmp_files == [path]


@pytest.mark.parametrize("transformer", [lambda: VEQTextPrepareStructuredData("t"),
                                         lambda: VEQTextPerturbations("t", "gender")])
def test_frames_without_texts_are_refused(spark, transformer):
    frame = spark.createDataFrame([(None, 1)], "t string, k int")
    with pytest.raises(ArgumentsError, match="Data Frame is empty or does not have valid data in it"):
        transformer().fit_transform(spark, frame)
    with pytest.raises(ArgumentsError, match="Column t not found"):
        transformer().fit_transform(spark, frame.drop("t"))


def test_perturbation_call_rules(spark, texts):
    transformer = VEQTextPerturbations("t", "gender")
    with pytest.raises(TypeError, match="checkpoint_dir"):
        transformer.fit_transform(spark, texts, checkpoint_dir=3)
    with pytest.raises(TypeError):
        transformer.fit_transform(spark, texts, is_job=True)
    with pytest.raises(NotImplementedError, match="'fit' is not supported"):
        transformer.fit(spark, texts)


# Runs in a child interpreter whose Spark workers start the base interpreter (the bare_workers fixture): the
# annotation stages run the toolkit's code on the workers, which cannot import it. One line per transformer.
WORKERS_WITHOUT_PACKAGE = r"""
import os
from pyspark.sql import SparkSession
from orvanta.metrics.fairness.transformers.preprocessing.text.perturbations import VEQTextPerturbations
from orvanta.metrics.fairness.transformers.preprocessing.text.proserows import VEQTextPrepareStructuredData

spark = SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false").getOrCreate()
spark.sparkContext.setLogLevel("OFF")
frame = spark.createDataFrame([("She thanked the nurse",)], "t string")
checkpoints = os.path.abspath("checkpoints")
for name, run in [
    ("VEQTextPrepareStructuredData", lambda: VEQTextPrepareStructuredData("t").fit_transform(spark, frame)),
    ("VEQTextPerturbations",
     lambda: VEQTextPerturbations("t", "gender").fit_transform(spark, frame, checkpoint_dir=checkpoints)),
]:
    try:
        run()
    except Exception as error:
        print("RAISED", name, type(error).__name__, str(error).replace("\n", " "))
"""


@pytest.fixture(scope="module")
def raised_on_bare_workers(bare_workers):
    return {line.split()[1]: line for line in bare_workers(WORKERS_WITHOUT_PACKAGE)}


@pytest.mark.parametrize("transformer", ["VEQTextPrepareStructuredData", "VEQTextPerturbations"])
def test_workers_without_the_package_get_a_message_that_names_pyspark_python(raised_on_bare_workers, transformer):
    line = raised_on_bare_workers[transformer]
    assert line.split()[2] == "PythonException", line
    assert "cannot import 'fairloom'" in line and "PYSPARK_PYTHON" in line and "docs/cluster.md" in line, line


# A setting the run configuration misspells is named, with the one meant, before any Spark work: pybind11 would list
# every parameter's type instead.
@pytest.mark.parametrize("entry, message", [
    ({"VEQTextPrepareStructuredData": {"params": {"doc_colnme": "t"}}},
     r"^VEQTextPrepareStructuredData\(\) got an unexpected keyword argument 'doc_colnme'; did you mean 'doc_colname'\?; "
     r"its parameters: doc_colname, protected_attributes, extraction_mode, "),
    ({"VEQTextPerturbations": {"params": {"doc_colname": "t", "attribute_to_perturb": "gender", "keep_col": ["k"]}}},
     r"^VEQTextPerturbations\(\) got an unexpected keyword argument 'keep_col'; did you mean 'keep_cols'\?; "),
    ({"VEQIndividualFairnessPostprocessor": {"params": {"index_colname": "k", "num_classes": 2, "thetaa": 0.1}}},
     r"^VEQIndividualFairnessPostprocessor\(\) got an unexpected keyword argument 'thetaa'; did you mean 'theta'\?; "),
    ({"VEQTextPerturbations": {"params": {"doc_colname": "t"}}},
     r"^VEQTextPerturbations: missing a required argument: 'attribute_to_perturb'$"),
    ({"VEQTextPrepareStructuredData": {"parms": {"doc_colname": "t"}}},
     r"^VEQTextPrepareStructuredData: the transformer's entry has no \"params\" but the unknown key 'parms'; did you "
     r"mean 'params'\?$"),
], ids=["extraction", "perturbation", "post-processor", "required", "params entry"])
def test_misspelt_settings_are_named_through_the_manager(spark, texts, entry, message):
    configuration = {"configuration": {"fairness": {"metrics_configuration": entry}}}
    with pytest.raises(TypeError, match=message):
        MetricManager().fit_transformer(spark, configuration, texts)


def test_an_unknown_key_of_the_transformer_entry_is_warned(spark, texts):
    entry = {"params": {"doc_colname": "t"}, "colums": {"yhat": "y"}}
    configuration = {"configuration": {"fairness": {"metrics_configuration": {"VEQTextPrepareStructuredData": entry}}}}
    with pytest.warns(UserWarning, match=r"^transformer 'VEQTextPrepareStructuredData': unknown key 'colums' is "
                                         r"ignored; did you mean 'columns'\?$"):
        MetricManager().fit_transformer(spark, configuration, texts)
