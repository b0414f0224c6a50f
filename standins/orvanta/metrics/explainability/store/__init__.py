"""Stands in for the result stores of the explainability package, which are not part of this system."""
