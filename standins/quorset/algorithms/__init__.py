"""Stands in for the algorithms package of the quorset toolkit, which is not part of this system."""
