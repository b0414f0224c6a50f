from __future__ import annotations
from orvanta.common.utils.inputchecks import validate_elem
__all__: list[str] = ['parse_configuration', 'parse_fairness', 'parse_metrics_configuration', 'validate_elem']
def parse_configuration(configuration, measurebundle_type):
    """
    Returns (problem type, label column, metric-group body) of a checked run configuration.
    """
def parse_fairness(fairness_body, favourable_label_enabled = True, unfavourable_label_enabled = False):
    """
    Returns the metrics configuration, the protected attributes and the enabled label lists of a checked fairness body.
    """
def parse_metrics_configuration(metrics_configuration, metric_type):
    """
    Returns the entry of a checked metrics configuration for the metric type, or None.
    """
