"""Stands in for the job library's job package: the base class, the launcher and the table utilities."""
