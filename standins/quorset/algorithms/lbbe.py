"""Stands in for the local black-box explainer base of the quorset toolkit, which is not part of this system.

The two toolkits share the one base class; this module offers it under the quorset name.
"""
from quorseti.algorithms.lbbe import LocalBBExplainer  # noqa: F401
