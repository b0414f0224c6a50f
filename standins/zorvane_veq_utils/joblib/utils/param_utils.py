"""Stands in for the job library's dotted-path reader of nested dictionaries."""

__all__ = ["get"]


def get(dictionary, path, default=None):
    """The value at the dot-separated `path` of nested dictionaries, or `default` where a key on it is missing.

    A value on the way that is not a dictionary (None included) also gives `default`: the callers use the path only
    to reach optional settings.
    """
    if not isinstance(path, str):
        raise TypeError(f"path must be a text of dot-separated keys, not {type(path).__name__}")
    current = dictionary
    for key in path.split("."):
        if not isinstance(current, dict) or key not in current:
            return default
        current = current[key]
    return current
