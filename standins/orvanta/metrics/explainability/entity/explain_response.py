"""Stands in for the explanation response records and schemas of the orvanta package, which are not part of this system.

Records are built by keyword; a schema's dump turns one record into plain dictionaries and lists, ready for JSON.
Feature objects (plain records whose fields exist only once assigned) dump as the dictionary of their fields.
"""


class Prediction:
    def __init__(self, value=None, explanation_features=None, probability=None):
        self.value = value
        self.explanation_features = explanation_features
        self.probability = probability


class ExplanationFeature:
    def __init__(self, feature_value=None, weight=None, positions=None, raw_weight=None, **fields):
        self.feature_value = feature_value
        self.weight = weight
        self.positions = positions
        self.raw_weight = raw_weight
        # Other explainers' fields (the contrastive ones: feature_name, importance).
        for name, value in fields.items():
            setattr(self, name, value)


class ErrorTarget:
    def __init__(self, type, name):
        self.type = type
        self.name = name


class Error:
    def __init__(self, code=None, message=None, target=None, vals=None):
        self.code = code
        self.message = message
        self.target = target
        self.vals = vals


class LimeExplanation:
    def __init__(self, predictions=None, error=None):
        if predictions is not None and error is not None:
            raise ValueError("A LIME explanation holds either predictions or an error, not both.")
        self.predictions = predictions
        self.error = error


class LimeImageExplanation:
    def __init__(self, input_features=None, predictions=None, error=None):
        if error is not None and (input_features is not None or predictions is not None):
            raise ValueError("A LIME image explanation holds either its features and predictions or an error.")
        self.input_features = input_features
        self.predictions = predictions
        self.error = error


def _plain(value):
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if hasattr(value, "__dict__"):
        return {k: _plain(v) for k, v in vars(value).items()}
    return value


def _error(error):
    return {"error": {"code": error.code, "message": error.message,
                      "target": {"type": error.target.type, "name": error.target.name},
                      "vals": list(error.vals or [])}}


class LimeExplanationSchema:
    def dump(self, explanation):
        if explanation.error is not None:
            return _error(explanation.error)
        return {"predictions": [
            {"value": p.value,
             "explanation_features": _plain(p.explanation_features),
             "probability": p.probability}
            for p in explanation.predictions]}


class LimeImageExplanationSchema:
    def dump(self, explanation):
        if explanation.error is not None:
            return _error(explanation.error)
        return {"input_features": _plain(explanation.input_features), "predictions": _plain(explanation.predictions)}


class PertinentPositive:
    def __init__(self, features=None):
        self.features = [] if features is None else features


class PertinentNegative:
    def __init__(self, features=None, prediction=None, probability=None, is_pn_closest_point_to_pp=None):
        self.features = [] if features is None else features
        self.prediction = prediction
        self.probability = probability
        self.is_pn_closest_point_to_pp = is_pn_closest_point_to_pp


class ContrastiveExplanation:
    def __init__(self, pertinent_positive=None, pertinent_negative=None, error=None):
        if error is not None and (pertinent_positive is not None or pertinent_negative is not None):
            raise ValueError("A contrastive explanation holds either its pertinent features or an error, not both.")
        self.pertinent_positive = pertinent_positive
        self.pertinent_negative = pertinent_negative
        self.error = error


def _json_ready(value):
    """Decimal values as floats, NumPy scalars and arrays as plain numbers and lists."""
    from decimal import Decimal

    import numpy as np

    if isinstance(value, Decimal):
        return float(value)
    if isinstance(value, np.ndarray):
        return [_json_ready(v) for v in value.tolist()]
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    if isinstance(value, dict):
        return {k: _json_ready(v) for k, v in value.items()}
    return value


def _contrastive_features(features):
    return [{"feature_name": f.feature_name, "feature_value": _json_ready(f.feature_value),
             "importance": _json_ready(f.importance)} for f in features]


class ContrastiveExplanationSchema:
    def dump(self, explanation):
        if explanation.error is not None:
            return _error(explanation.error)
        positive, negative = explanation.pertinent_positive, explanation.pertinent_negative
        return {"pertinent_positive": {"features": _contrastive_features(positive.features if positive else [])},
                "pertinent_negative": {"features": _contrastive_features(negative.features if negative else []),
                                       "prediction": _json_ready(negative.prediction if negative else None),
                                       "probability": _json_ready(negative.probability if negative else None),
                                       "is_pn_closest_point_to_pp":
                                           negative.is_pn_closest_point_to_pp if negative else None}}
