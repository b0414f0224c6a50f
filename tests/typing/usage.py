"""Calls a user writes against the public API, checked by mypy against the stubs that the package ships.

Each `# type: ignore[...]` marks a call that the stubs must reject: with `warn_unused_ignores`, a stub that stopped
declaring the parameters makes the ignore unused and the check fails.
"""

import datetime

import pandas as pd
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.corehelpers import convert_to_pandas
from orvanta.common.utils.inputchecks import MissingValue, validate_type
from orvanta.common.utils.lakescripts import generate_table_ddl
from orvanta.common.utils.querytext import SQLUtils
from orvanta.common.utils.warehousescripts import generate_table_name
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.nonnegfitter import PositiveCoefficientsRegressor
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer

from orvanta.metrics.drift_v2.utils import shiftarchive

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

# Types of the entry points: results are usable as their declared types, and a value of the wrong type is refused.
result: dict = manager.evaluate(configuration={"configuration": {}}, data_frame=pd.DataFrame())
manager.evaluate(configuration=[])  # type: ignore[arg-type]
manager.fit_transformer(None, configuration="fairness")  # type: ignore[arg-type]

explainer = ShapKernelExplainer(ExplainConfig())
supported: bool | None = explainer.is_supported()
response: dict = explainer.explain_data(pd.DataFrame())
explainer.explain_data(pd.DataFrame(), scoring_fn=None)  # type: ignore[call-arg]
ShapKernelExplainer("config")  # type: ignore[arg-type]

name: str = generate_table_name("explanations")
generate_table_name(7)  # type: ignore[arg-type]
statement: str = generate_table_ddl([{"name": "a", "type": "string"}], "t", stored_as="orc")
generate_table_ddl([], "t", table_properties=[])  # type: ignore[arg-type]
condition: str = SQLUtils.concat_query("a = 1", "and", "b = 2")
SQLUtils.get_cat_filter_query("col", "=", ("a", "b"))  # type: ignore[arg-type]
count: int = SQLUtils.concat_query("a", "or", "b")  # type: ignore[assignment]

# The archive limits take an integer or a float.
shiftarchive.MAX_ARCHIVE_MEMBER_BYTES = 512 << 20
shiftarchive.MAX_ARCHIVE_BYTES = 2.5 * 2**30
shiftarchive.MAX_ARCHIVE_MEMBERS = "many"  # type: ignore[assignment]
