"""scikit-learn reads the estimators' parameters from their constructor signatures (get_params, clone, repr)."""
import pytest
from fairloom.fairness.algorithms.postprocessing.equitysmoother import IndividualFairnessPostprocessor
from fairloom.fairness.algorithms.preprocessing.prosevariants import GenerateTextPerturbations
from fairloom.fairness.datasets.prosetabulator import TextPrepareStructuredData
from sklearn.base import clone

GENDER = {"gender": "gender_words.json"}


@pytest.mark.parametrize(
    "build, changed",
    [
        (lambda: IndividualFairnessPostprocessor("row", 3, tau=0.5, embedder_path="t.npz"),
         {"index_colname": "row", "num_classes": 3, "tau": 0.5, "embedder_path": "t.npz"}),
        (lambda: TextPrepareStructuredData(GENDER, "doc", ["k"], False, "weak_majority"),
         {"doc_colname": "doc", "keep_cols": ["k"], "normalize_document": False, "extraction_mode": "weak_majority"}),
        (lambda: GenerateTextPerturbations("gender", GENDER, "doc", ["k"]),
         {"attribute_to_perturb": "gender", "doc_colname": "doc", "keep_cols": ["k"]}),
    ],
)
def test_parameters_read_back_and_clone(build, changed):
    estimator = build()
    params = estimator.get_params()
    assert {name: params[name] for name in changed} == changed
    copy = clone(estimator)
    assert type(copy) is type(estimator) and copy is not estimator
    assert copy.get_params() == params
    for name, value in changed.items():
        if isinstance(value, str):
            assert f"{name}={value!r}" in repr(estimator).replace("\n", "").replace(" ", "")
