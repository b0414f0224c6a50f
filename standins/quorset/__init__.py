"""Stands in for the quorset toolkit package, which is not part of this system."""
