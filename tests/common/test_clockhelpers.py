import datetime as dt
import time

import pytest
from orvanta.common.utils.clockhelpers import DateTimeUtil

UTC_PLUS_2 = dt.timezone(dt.timedelta(hours=2))


@pytest.mark.parametrize(
    "value, iso, db",
    [
        (dt.datetime(2023, 5, 17, 8, 30, 12, 45310), "2023-05-17T08:30:12.045310Z", "2023-05-17 08:30:12.045310"),
        (dt.datetime(2023, 5, 17, 8, 30, 12), "2023-05-17T08:30:12.000000Z", "2023-05-17 08:30:12.000000"),
        (dt.date(2023, 5, 17), "2023-05-17T00:00:00.000000Z", "2023-05-17 00:00:00.000000"),
        # Aware values are converted to UTC before they are written.
        (dt.datetime(2023, 5, 17, 1, 0, 0, 5, tzinfo=UTC_PLUS_2), "2023-05-16T23:00:00.000005Z",
         "2023-05-16 23:00:00.000005"),
        (dt.datetime(2023, 5, 17, 8, 0, tzinfo=dt.timezone.utc), "2023-05-17T08:00:00.000000Z",
         "2023-05-17 08:00:00.000000"),
    ],
)
def test_text_forms(value, iso, db):
    assert DateTimeUtil.get_datetime_iso_format(value) == iso
    assert DateTimeUtil.get_datetime_db_format(value) == db


def test_current_readings_agree_with_the_system_clock():
    before = time.time() * 1000
    millis = DateTimeUtil.current_milli_time()
    after = time.time() * 1000
    assert type(millis) is int
    # Rounded to the millisecond from a reading to the microsecond: within one of the readings around it.
    assert before - 1 <= millis <= after + 1

    # Between readings of the system clock taken before and after (both to the microsecond, rounded down), however
    # long the calls take.
    before = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    now = DateTimeUtil.get_current_datetime()
    text = DateTimeUtil.get_current_datetime_iso_format()
    after = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    assert now.tzinfo is None
    assert before <= now <= after
    assert len(text) == 27 and text.endswith("Z")
    assert now <= dt.datetime.strptime(text, DateTimeUtil.date_format) <= after


def test_class_attribute_and_class_level_calls():
    assert DateTimeUtil.date_format == "%Y-%m-%dT%H:%M:%S.%fZ"
    # Every operation is used on the class; an instance offers the same operations.
    assert DateTimeUtil().get_datetime_db_format(dt.datetime(2020, 1, 2)) == "2020-01-02 00:00:00.000000"
