"""Stands in for the result stores of the fairness package, which are not part of this system."""
