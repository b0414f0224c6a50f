"""Stands in for the explainability configuration record of the orvanta package, which is not part of this system.

Only the fields that the explainers read; every field is a keyword argument with an empty default.
"""


class ExplainConfig:
    def __init__(self, input_data_type=None, metric_types=None, problem_type=None, parameters=None,
                 training_stats=None, features=None, categorical_features=None, numeric_features=None,
                 features_schema=None, prediction_column=None, probability_column=None, meta_fields=None,
                 training_data=None, label_column=None, features_indexes=None):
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
