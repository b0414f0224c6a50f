from __future__ import annotations
import logging as logging
__all__: list[str] = ['ClientError', 'EmptyValue', 'MissingValue', 'UnexpectedType', 'logging', 'validate_elem', 'validate_type']
class ClientError(Exception):
    def __init__(self, error_msg, reason = None):
        ...
    def __str__(self):
        ...
class MissingValue(ClientError, ValueError):
    def __init__(self, value_name, reason = None):
        """
        value_name: the name of the element, shown in the message.
        reason: an optional text kept on the error as its reason.
        """
class EmptyValue(ClientError, ValueError):
    def __init__(self, value_name, reason = None):
        """
        value_name: the name of the element, shown in the message.
        reason: an optional text kept on the error as its reason.
        """
class UnexpectedType(ClientError, ValueError):
    def __init__(self, el_name, expected_type, actual_type):
        """
        el_name: the name of the element.
        expected_type: the class, or the classes, that were expected.
        actual_type: the class that was found.
        """
def validate_elem(el, el_name, expected_type, mandatory = True, subclass = False, empty = False):
    """
    As validate_type, with empty values refused unless empty is true; failures raise ValueError. Returns True.
    
    el: the value.
    el_name: its name, shown in the error.
    expected_type: a class, or a list of classes of which one must match.
    mandatory: whether None is refused.
    subclass: whether instances of subclasses match too.
    empty: whether an empty value is accepted.
    """
def validate_type(el, el_name, expected_type, mandatory = True, empty = True, subclass = False):
    """
    Raises MissingValue, EmptyValue or UnexpectedType when a value does not have the expected type.
    
    el: the value.
    el_name: its name, shown in the error.
    expected_type: a class, or a list of classes of which one must match.
    mandatory: whether None is refused (MissingValue).
    empty: whether an empty value is accepted (otherwise EmptyValue).
    subclass: whether instances of subclasses match too (otherwise the exact class is needed).
    """
