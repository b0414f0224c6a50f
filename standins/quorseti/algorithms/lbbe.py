"""Stands in for the local black-box explainer base of the quorseti toolkit, which is not part of this system.

Only what its subclasses rely on: a base class with a constructor that takes no arguments.
"""


class LocalBBExplainer:
    """Explains one prediction of a model known only through its prediction function."""

    def __init__(self):
        pass

    def set_params(self, *argv, **kwargs):
        raise NotImplementedError

    def explain_instance(self, *argv, **kwargs):
        raise NotImplementedError
