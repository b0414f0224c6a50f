"""Stands in for the service-locator package, which is not part of this system."""
