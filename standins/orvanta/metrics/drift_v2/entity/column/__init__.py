"""Stands in for the drift entity records of the orvanta package, which are not part of this system."""
