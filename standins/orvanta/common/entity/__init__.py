"""Stands in for the entity records of the orvanta package, which are not part of this system."""
