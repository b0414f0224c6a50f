"""Stands in for the maker's job library (zorvane_veq_utils), which is not part of this system."""
