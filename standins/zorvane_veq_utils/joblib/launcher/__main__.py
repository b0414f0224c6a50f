"""`python -m zorvane_veq_utils.joblib.launcher`: the launcher's supervising process (see the package's page)."""
import sys

from zorvane_veq_utils.joblib.launcher._supervisor import main

sys.exit(main())
