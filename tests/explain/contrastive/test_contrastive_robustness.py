"""Every operation of the contrastive searches and the contrastive explainer, called with arbitrary values: a result
or a Python exception, never a crash of the interpreter and never SystemError."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import strategies as st
from robustness_values import DICTS, VALUES, draw_args, mostly, robustness_test, silenced

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.contrastive import pertinentfoil as pf
from orvanta.metrics.explainability.explainers.contrastive.gridfoil import (
    ContrastiveTabularExplainer, PertinentfoilModel, Transaction)
from orvanta.metrics.explainability.explainers.contrastive.onefieldflip import SingleFeatureCf

POINTS = mostly(st.one_of(st.lists(st.floats(), min_size=0, max_size=4).map(lambda v: np.array([v])),
                          st.lists(st.lists(st.floats(), min_size=3, max_size=3), max_size=3).map(np.array)))
MODES = mostly(st.sampled_from(["pp", "pn", "both"]))


class Model:
    def __init__(self, answer=None):
        self.answer = answer

    def predict(self, rows):
        if self.answer is not None:
            return self.answer
        n = len(rows)
        return np.tile([0.3, 0.7], (n, 1)), np.ones(n, dtype=int)


def engine(model=None, **kwargs):
    return pf.Pertinentfoil(model=model or Model(), base_value=["a", 0.0, 1.0], categorical_counts={0: {"a": 3, "b": 2}},
                            sd=np.ones(3), lb=np.full((1, 3), -2.0), ub=np.full((1, 3), 2.0), data_size=3,
                            debug=False, max_iter=2, q=3, **kwargs)


FEATURES = ["n0", "c1", "n2"]


def config(training_stats=None):
    return ExplainConfig(
        input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.CONTRASTIVE],
        problem_type=ProblemType.BINARY, parameters={"contrastive": {"single_feature_pn_default": False}},
        training_stats=training_stats if training_stats is not None else {
            "base_values": {0: 0.0, 1: "a", 2: 1}, "stds": {0: 1.0, 2: 2.0}, "mins": {0: -1.0, 2: 0},
            "maxs": {0: 1.0, 2: 5}, "categorical_counts": {1: {"a": 3, "b": 2}}},
        features=list(FEATURES), categorical_features=["c1"], numeric_features=["n0", "n2"],
        features_schema={"n2": "int"}, prediction_column="prediction", probability_column="probability")


def explainer():
    e = ContrastiveTabularExplainer(config())
    e.initialize()
    return e


def scoring(frame, *meta):
    n = len(frame)
    return np.array(["x"] * n), np.tile([0.6, 0.4], (n, 1))


FRAMES = mostly(st.builds(lambda n0, c1, n2: pd.DataFrame({"n0": [n0], "c1": [c1], "n2": [n2], "prediction": ["x"],
                                                           "probability": [[0.6, 0.4]]}),
                          VALUES, VALUES, VALUES))


def view(d):
    e = explainer()
    row = d.draw(mostly(st.fixed_dictionaries({"n0": VALUES, "c1": VALUES, "n2": VALUES},
                                              optional={"controllable_features": VALUES})))
    return Transaction(config=e.config, pertinentfoil_stats=e.pertinentfoil_stats, data_row=row)


def single(d):
    v = view(d)
    return SingleFeatureCf(model=PertinentfoilModel(transaction=v, scoring_fn=scoring), base_values=v.base_values,
                           categorical_counts=d.draw(mostly(st.just(v.categorical_counts))), standard_devs=v.stds,
                           lower_bounds=d.draw(mostly(st.just(v.lb))), upper_bounds=d.draw(mostly(st.just(v.ub))))


TARGETS = {
    "categorical_to_real": lambda d: pf.categorical_to_real(*draw_args(d, VALUES, DICTS)),
    "compute_sd_counts": lambda d: pf.compute_sd_counts(*draw_args(d, VALUES, VALUES, DICTS, DICTS)),
    "compute_numeric_columns": lambda d: pf.compute_numeric_columns(*draw_args(d, VALUES, VALUES)),
    "get_arg_max": lambda d: pf.get_arg_max(d.draw(mostly(POINTS))),
    "Pertinentfoil": lambda d: pf.Pertinentfoil(*draw_args(d, VALUES, VALUES, DICTS, VALUES, VALUES, VALUES, VALUES)),
    "Pertinentfoil.explain": lambda d: engine(Model(d.draw(mostly(st.just(None))))).explain(
        *draw_args(d, mostly(st.lists(st.sampled_from(["a", "b", 0.5, -1.0]), max_size=4).map(
            lambda v: np.array(v, dtype=object))), MODES)),
    "convert_from_numeric": lambda d: engine().convert_from_numeric(d.draw(POINTS)),
    "convert_to_numeric": lambda d: engine().convert_to_numeric(d.draw(mostly(st.just(np.array(["b", 1.0, 2.0],
                                                                                                dtype=object))))),
    "ISTA": lambda d: engine().ISTA(d.draw(POINTS)),
    "elasticnet_norm": lambda d: engine().elasticnet_norm(d.draw(POINTS)),
    "projection_operator": lambda d: engine().projection_operator(*draw_args(d, POINTS, POINTS, MODES)),
    "feature_importance": lambda d: engine().feature_importance(*draw_args(d, POINTS, POINTS)),
    "model_evaluation": lambda d: engine().model_evaluation(*draw_args(d, POINTS, POINTS, MODES, VALUES, VALUES,
                                                                        POINTS)),
    "predict_points": lambda d: engine().predict_points(d.draw(POINTS)),
    "gradient_estimation": lambda d: engine().gradient_estimation(*draw_args(d, VALUES, POINTS, VALUES, MODES, VALUES,
                                                                             VALUES, POINTS)),
    "get_pp": lambda d: engine().get_pp(*draw_args(d, POINTS, VALUES)),
    "get_pn": lambda d: engine().get_pn(*draw_args(d, POINTS, VALUES)),
    "Transaction": view,
    "PertinentfoilModel.predict": lambda d: PertinentfoilModel(transaction=view(d), scoring_fn=scoring).predict(
        d.draw(mostly(POINTS))),
    "SingleFeatureCf.explain": lambda d: single(d).explain(
        data=d.draw(mostly(st.just(np.array([0.5, "b", 3], dtype=object)))), prediction=d.draw(VALUES),
        explanation_features=d.draw(mostly(st.lists(st.sampled_from(FEATURES), max_size=3)))),
    "SingleFeatureCf.__get_optimized_num_cf": lambda d: single(d)._SingleFeatureCf__get_optimized_num_cf(
        *draw_args(d, mostly(st.just([0.5, "b", 3])), VALUES, VALUES, VALUES, VALUES, mostly(st.integers(0, 16)))),
    "ContrastiveTabularExplainer.explain": lambda d: ContrastiveTabularExplainer(
        config(d.draw(mostly(st.just(None))))).explain(data=d.draw(FRAMES), scoring_fn=scoring),
    "__get_precision": lambda d: explainer()._ContrastiveTabularExplainer__get_precision(d.draw(VALUES)),
    "__get_pp_pn": lambda d: explainer()._ContrastiveTabularExplainer__get_pp_pn(*draw_args(d, VALUES, VALUES, DICTS)),
    "__get_pertinentfoil_exp": lambda d: explainer()._ContrastiveTabularExplainer__get_pertinentfoil_exp(
        *draw_args(d, DICTS, DICTS)),
}


@pytest.fixture(scope="module", autouse=True)
def quiet_row_errors():
    """Failed rows are logged with their traceback; those records are of no interest here."""
    yield from silenced("orvanta.metrics.explainability.explainers.contrastive.gridfoil")


test_arbitrary_values_give_a_result_or_an_exception = robustness_test(TARGETS, max_examples=40)
