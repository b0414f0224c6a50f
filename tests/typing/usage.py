"""Calls a user writes against the public API, checked by mypy against the stubs that the package ships.

Each `# type: ignore[...]` marks a call that the stubs must reject: with `warn_unused_ignores`, a stub that stopped
declaring the parameters makes the ignore unused and the check fails.
"""

import datetime

from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.corehelpers import convert_to_pandas
from orvanta.common.utils.inputchecks import MissingValue, validate_type
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor

manager = MetricManager()
manager.evaluate(spark=None, configuration={}, data_frame=None)
manager.evaluate(nonexistent=1)  # **kwargs takes any keyword
manager.fit_transformer()  # type: ignore[call-arg]

DateTimeUtil.get_datetime_db_format(datetime.datetime(2024, 1, 2))
DateTimeUtil.get_datetime_db_format()  # type: ignore[call-arg]
DateTimeUtil.current_milli_time(1)  # type: ignore[call-arg]

validate_type({}, "configuration", dict, mandatory=False)
validate_type({}, "configuration", dict, required=False)  # type: ignore[call-arg]
error: ValueError = MissingValue("label_column")

convert_to_pandas(None)
convert_to_pandas(df=None)  # type: ignore[call-arg]

PositiveCoefficientsRegressor(use_constraint=False)
PositiveCoefficientsRegressor(constraint=False)  # type: ignore[call-arg]
