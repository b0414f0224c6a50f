"""Stands in for the job library's utilities."""
