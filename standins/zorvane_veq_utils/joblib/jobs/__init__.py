"""Stands in for the job library's job classes."""
