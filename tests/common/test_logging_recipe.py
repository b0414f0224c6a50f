"""The recipe of docs/configuration.md for quieting chosen modules, run as a user runs it: configured before the
library loads, then evaluations that load the plug-ins (which set their loggers' thresholds as they load and run)."""

import json
import os
import re
import subprocess
import sys

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "configuration.md")

EVALUATIONS = """
import pandas as pd
from orvanta.common.utils.tracewriter import MetricLogger
from orvanta.core.measurehub import MetricManager

quality = {"configuration": {"custom_quality_metric": {"metrics_configuration": {"userhitrate": {}}}}}
# Discovery loads every plug-in module during this call; the custom quality group is not registered, so the engine
# logs that it found nothing to run.
MetricManager().evaluate(None, quality, pd.DataFrame({"a": [1]}))
from orvanta.metrics.custom_quality_metric.impl.usergradeassessor import CustomQualityMetricEvaluator

print(CustomQualityMetricEvaluator().evaluate(None, quality))  # the group and its plug-in log as they run
MetricLogger("orvanta.metrics.custom_quality_metric.probe").log_warning("a warning of a quieted module")
"""


def recipe():
    """The first code block after the heading "Quieting some modules"."""
    with open(DOC, encoding="utf-8") as handle:
        text = handle.read()
    section = text[text.index("### Quieting some modules"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_documented_filter_quiets_the_named_modules_through_plugin_loading():
    run = subprocess.run([sys.executable, "-c", recipe() + EVALUATIONS], capture_output=True, text=True, timeout=300,
                         cwd=os.path.dirname(__file__))
    assert run.returncode == 0, run.stderr
    assert "'userhitrate': 0.95386" in run.stdout
    records = []
    for line in run.stderr.splitlines():
        name, _, message = line.partition(" ")
        records.append((name, json.loads(message) if message.startswith("{") else message))
    library = [(name, record["log_level"], record["message_details"]) for name, record in records
               if isinstance(record, dict)]
    # The engine's records reach the handler ...
    assert ("orvanta.core.measurehub", "INFO", "Could not find any metrics to evaluate with the given configuration.") \
        in library
    # ... while those of the quieted families and libraries do not, except at warning level.
    quieted = [(name, level) for name, level, _ in library if name.startswith("orvanta.metrics")]
    assert quieted == [("orvanta.metrics.custom_quality_metric.probe", "WARNING")]
    assert not [name for name, _ in records if name.split(".")[0] in ("matplotlib", "h5py")]
