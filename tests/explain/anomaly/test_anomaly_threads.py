"""Anomaly attributions asked for in several threads at once are the ones asked for one after another, and the
kernels' own threads hand their failures back to the caller."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from anomaly_cases import saturating_model
from concurrency import in_threads
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierfoil import ContrastiveAnomalyExplainer
from test_outlierfoil_rows import STATS


def test_threads_give_the_sequential_attributions(config, frame):
    # A third row without its observed target: the imputation runs too. (A missing feature would be reported as
    # NaN, which compares unequal to itself.)
    data = pd.concat([frame, pd.DataFrame({"a": [0.3], "b": [-1.0], "c": [2.0], "y": [np.nan], "pred": [0.0]})],
                     ignore_index=True)
    explain_config = config({"sigma_yf": 0.1, "x_scales": [1.0, 2.0, 0.5], "lc_stats": STATS})

    def explain():
        return ContrastiveAnomalyExplainer(explain_config).explain(data=data, scoring_fn=saturating_model)

    sequential = explain()
    assert len(sequential) == 3 and sequential[0] and sequential[2]
    assert explain() == sequential
    assert in_threads(explain) == [sequential] * 6


# Every row block of the predictive uncertainty asks for a 64 x 2e6 scratch block (1 GB), beyond the address space
# left to the process, so the kernel's worker threads fail along with the calling one. A worker's exception that
# escaped its thread would end the process (std::terminate); carried back, it is the caller's MemoryError.
FAILING_WORKERS = """
import resource
import numpy as np
from orvanta.metrics.explainability.explainers.contrastive_anamoly.outlierhelper import quantify_uncertainty

references, rows = 2_000_000, 64 * 20_000
x, xtrain, ytrain = np.zeros((rows, 1)), np.zeros((references, 1)), np.zeros(references)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.RLIM_INFINITY))
try:
    quantify_uncertainty(lambda data: np.zeros(len(data)), x, xtrain, ytrain)
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs Linux address-space limits and more than one core")
def test_worker_thread_failure_reaches_the_caller():
    run = subprocess.run([sys.executable, "-c", FAILING_WORKERS], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "MemoryError"), run.stderr
