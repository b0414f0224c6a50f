"""`python -m zorvane_veq_utils.joblib.launcher`: the launcher's supervising process (see the package's page)."""
import sys

from zorvane_veq_utils.joblib.launcher._supervisor_stop import Signals

# Before the rest of the supervisor is imported (only this package, _stop and _supervisor_stop, of the standard library
# alone, have loaded): a stop that comes while the rest loads is the run's.
signals = Signals.take()

from zorvane_veq_utils.joblib.launcher._supervisor import main  # noqa: E402

sys.exit(main(signals=signals))
