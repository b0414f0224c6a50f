from __future__ import annotations
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.inputchecks import validate_type
import orvanta.metrics.fairness.transformers.transformer
from orvanta.metrics.fairness.transformers.transformer import VEQTransformer
from orvanta.metrics.fairness.util.tablehelpers import validate_transform_dataframe
import typing
__all__: list[str] = ['ArgumentsError', 'VEQIndividualFairnessPostprocessor', 'VEQTransformer', 'validate_transform_dataframe', 'validate_type']
class VEQIndividualFairnessPostprocessor(orvanta.metrics.fairness.transformers.transformer.VEQTransformer):
    """
    Post-processing method that transforms individual scores based on fair projections to achieve individual fairness (after: Petersen et al., Post-processing for Individual Fairness, NeurIPS 2021).
    
    `columns` maps the roles "original_text", "counterfactual_text" and "yhat" to the caller's column names; a role it leaves out stands for the column of the same name.
    """
    __abstractmethods__: typing.ClassVar[frozenset]
    def __init__(self, index_colname, num_classes, theta = 0.001, tau = 1.0, lambd = 1.0, approx_num_neighbors = None, num_sensitive_directions = 25, embedder = 'sent_small_bert_L2_128', embedding_dimensions = 128, embedder_path = None, n_jobs_graph_creation = -1, batch_coo_num_iters = 10000, batch_coo_grad_tol = 1e-06):
        ...
    def __repr__(self):
        ...
    def fit(self, spark, data_frame, columns = None, **kwargs):
        """
        Fits the post-processor on the frame's texts, counterfactual texts and class probabilities.
        """
    def predict_proba(self, spark, data_frame, columns = None):
        """
        The post-processed probabilities "f" and logits "f_logit" by row index "idA".
        """
def __getattr__(name):
    ...
_orvanta_deferred: dict
