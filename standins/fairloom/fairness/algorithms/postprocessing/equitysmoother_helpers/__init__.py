"""Stands in for the support package of the individual-fairness post-processor, which is not part of this system."""
