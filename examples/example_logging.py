"""The examples' report goes to standard output; of the library's log records only warnings and errors go to
standard error (docs/configuration.md, "Quieting the library's log records")."""
import logging


def warnings_only():
    handler = logging.StreamHandler()
    handler.setLevel(logging.WARNING)
    logging.basicConfig(handlers=[handler], format="%(message)s", force=True)
