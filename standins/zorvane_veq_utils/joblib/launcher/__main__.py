"""`python -m zorvane_veq_utils.joblib.launcher`: the launcher as a process of its own (see the package's page)."""
import sys

from zorvane_veq_utils.joblib.launcher._run import _main
from zorvane_veq_utils.joblib.launcher._stderr import _print_redacted, _redact_standard_error

sys.excepthook = _print_redacted
_redact_standard_error()
# Ends the process itself, with the run's exit code.
_main(None, for_process=True)
