"""Stands in for the explainability configuration record of the orvanta package, which is not part of this system.

Only the fields that the explainers read; every field is a keyword argument with an empty default.
"""


class ExplainConfig:
    """What an explainer is asked to do, handed to its constructor: SomeExplainer(ExplainConfig(...)).

    Every field is a keyword argument: input_data_type (an InputDataType member: STRUCTURED, TEXT, IMAGE),
    problem_type (a ProblemType member), metric_types (the ExplainabilityMetricType members or values to run),
    features (the columns to explain, in order), categorical_features and numeric_features (names among them),
    features_schema ({feature: type name}), prediction_column, probability_column, meta_fields, class_labels,
    label_column, training_stats and training_data (what the LIME and prototype explainers learn from), and
    parameters ({metric type value: that explainer's settings}, e.g. {"shap": {"algorithm": "kernel", ...}}).
    ExplainConfig.load(run_configuration) builds one from a run configuration.
    """

    # The column whose values name the explained records (None: no record ids).
    record_id_column = None

    def __init__(self, input_data_type=None, metric_types=None, problem_type=None, parameters=None,
                 training_stats=None, features=None, categorical_features=None, numeric_features=None,
                 features_schema=None, prediction_column=None, probability_column=None, meta_fields=None,
                 training_data=None, label_column=None, features_indexes=None, class_labels=None):
        self.input_data_type = input_data_type
        self.metric_types = [] if metric_types is None else metric_types
        self.problem_type = problem_type
        self.parameters = {} if parameters is None else parameters
        self.training_stats = training_stats
        self.features = [] if features is None else features
        self.categorical_features = [] if categorical_features is None else categorical_features
        self.numeric_features = [] if numeric_features is None else numeric_features
        self.features_schema = {} if features_schema is None else features_schema
        self.prediction_column = prediction_column
        self.probability_column = probability_column
        self.meta_fields = [] if meta_fields is None else meta_fields
        self.training_data = training_data
        self.label_column = label_column
        # Feature name -> its position in `features`.
        self.features_indexes = ({name: i for i, name in enumerate(self.features)} if features_indexes is None
                                 else features_indexes)
        self.class_labels = class_labels

    def __repr__(self):
        # What identifies the request, each value shortened: features or labels never fill the screen.
        from reprlib import repr as shorten

        def shown(value):
            return getattr(value, "value", value)

        fields = {"input_data_type": shown(self.input_data_type), "problem_type": shown(self.problem_type),
                  "metric_types": [shown(m) for m in self.metric_types] if isinstance(self.metric_types, (list, tuple))
                  else self.metric_types,
                  "features": self.features}
        return f"{type(self).__name__}({', '.join(f'{k}={shorten(v)}' for k, v in fields.items())})"

    @classmethod
    def load(cls, configuration):
        """The record of a run configuration: the fields from its "configuration" entry, the parameters from the
        explainability group's "metrics_configuration" (one copy per metric, so a run's writes stay in the record)."""
        from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType

        if configuration is None:
            configuration = {}
        if not isinstance(configuration, dict):
            raise ValueError(f"The run configuration must be a dictionary, not {type(configuration).__name__}.")
        settings = configuration.get("configuration") or {}
        if not isinstance(settings, dict):
            raise ValueError("The 'configuration' entry of the run configuration must be a dictionary.")
        metrics = (settings.get("explainability") or {}).get("metrics_configuration") or {}
        parameters = {key: dict(value) if isinstance(value, dict) else value for key, value in metrics.items()}
        features = list(settings.get("features") or [])
        categorical = list(settings.get("categorical_features") or [])
        numeric = settings.get("numeric_features")
        input_type = settings.get("input_data_type") or InputDataType.STRUCTURED.value
        problem_type = settings.get("problem_type")
        record = cls(
            input_data_type=_member(InputDataType, input_type, "input_data_type"),
            metric_types=[ExplainabilityMetricType(key) for key in metrics if key in set(ExplainabilityMetricType)],
            problem_type=_member(ProblemType, problem_type, "problem_type") if problem_type is not None else None,
            parameters=parameters,
            training_stats=settings.get("training_statistics"),
            features=features,
            categorical_features=categorical,
            numeric_features=list(numeric) if numeric is not None else [f for f in features if f not in categorical],
            features_schema=dict(settings.get("features_schema") or {}),
            prediction_column=settings.get("prediction_column"),
            probability_column=settings.get("probability_column"),
            meta_fields=list(settings.get("meta_fields") or []),
            label_column=settings.get("label_column"),
            class_labels=settings.get("class_labels"))
        record.record_id_column = settings.get("record_id_column")
        return record


def _member(kind, value, key):
    """kind(value), whose ValueError ("'x' is not a valid ProblemType") also lists the values that are valid."""
    try:
        return kind(value)
    except ValueError as error:
        valid = [member.value for member in kind]
        raise ValueError(f"{error}: the configuration's {key!r} must be one of {valid}") from None
