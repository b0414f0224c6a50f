from __future__ import annotations
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import apply_fair_projector
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import batch_coordinate_descent_py
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import extract_data
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import fit_fair_projector
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import graph_laplacian
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import inverse_multinomial_logit
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import multinomial_logit
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import obtain_all_embeddings
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import oos_graph
from fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers.equitysmoother_helper import oos_prediction_py
import numpy as np
import pandas as pd
from pyspark.sql import functions as F
from pyspark.storagelevel import StorageLevel
import sklearn.base
from sklearn.base import BaseEstimator
from sklearn.base import ClassifierMixin
from sklearn.utils.validation import check_is_fitted
import typing
__all__: list[str] = ['BaseEstimator', 'ClassifierMixin', 'F', 'IndividualFairnessPostprocessor', 'StorageLevel', 'apply_fair_projector', 'batch_coordinate_descent_py', 'check_is_fitted', 'extract_data', 'fit_fair_projector', 'graph_laplacian', 'inverse_multinomial_logit', 'multinomial_logit', 'np', 'obtain_all_embeddings', 'oos_graph', 'oos_prediction_py', 'pd']
class IndividualFairnessPostprocessor(sklearn.base.BaseEstimator, sklearn.base.ClassifierMixin):
    """
    Post-processing method that transforms individual scores based on fair projections to achieve individual fairness (after: Petersen et al., Post-processing for Individual Fairness, NeurIPS 2021).
    
    `fit(spark, df)` reads the index column, "original_text", "counterfactual_text" and "yhat" (arrays of `num_classes` probabilities); `predict(spark, df)` reads the index column, "original_text" and "yhat" and returns the post-processed probabilities "f" and logits "f_logit" with the index as "idA".
    """
    def __init__(self, index_colname, num_classes, theta = 0.001, tau = 1.0, lambd = 1.0, approx_num_neighbors = None, num_sensitive_directions = 25, embedder = 'sent_small_bert_L2_128', embedding_dimensions = 128, embedder_path = None, n_jobs_graph_creation = -1, batch_coo_num_iters = 10000, batch_coo_grad_tol = 1e-06, persist_storage_level = ...):
        ...
    def fit(self, spark, df):
        """
        Learns the fair projector, the graph and the post-processed training logits; returns the estimator.
        """
    def predict(self, spark, df_test):
        """
        The post-processed probabilities "f" and logits "f_logit" of new rows, by "idA".
        """
    def set_score_request(self, *, sample_weight: bool | NoneType | str = '$UNCHANGED$') -> IndividualFairnessPostprocessor:
        """
                Request metadata passed to the ``score`` method.
        
                Note that this method is only relevant if
                ``enable_metadata_routing=True`` (see :func:`sklearn.set_config`).
                Please see :ref:`User Guide <metadata_routing>` on how the routing
                mechanism works.
        
                The options for each parameter are:
        
                - ``True``: metadata is requested, and passed to ``score`` if provided. The request is ignored if metadata is not provided.
        
                - ``False``: metadata is not requested and the meta-estimator will not pass it to ``score``.
        
                - ``None``: metadata is not requested, and the meta-estimator will raise an error if the user provides it.
        
                - ``str``: metadata should be passed to the meta-estimator with this given alias instead of the original name.
        
                The default (``sklearn.utils.metadata_routing.UNCHANGED``) retains the
                existing request. This allows you to change the request for some
                parameters and not others.
        
                .. versionadded:: 1.3
        
                .. note::
                    This method is only relevant if this estimator is used as a
                    sub-estimator of a meta-estimator, e.g. used inside a
                    :class:`~sklearn.pipeline.Pipeline`. Otherwise it has no effect.
        
                Parameters
                ----------
                sample_weight : str, True, False, or None,                     default=sklearn.utils.metadata_routing.UNCHANGED
                    Metadata routing for ``sample_weight`` parameter in ``score``.
        
                Returns
                -------
                self : object
                    The updated object.
        """
