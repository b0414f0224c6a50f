"""Loaded by the interpreters of a launcher run in a test of its start: as a Python built without ctypes (or without
the libffi that it needs), `import ctypes` fails."""
import sys

# An import of a module that sys.modules holds as None raises ImportError.
sys.modules["_ctypes"] = None
