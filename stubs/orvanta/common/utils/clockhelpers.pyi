from __future__ import annotations
import typing
__all__: list[str] = ['DateTimeUtil']
class DateTimeUtil:
    date_format: typing.ClassVar[str] = '%Y-%m-%dT%H:%M:%S.%fZ'
    @staticmethod
    def current_milli_time():
        """
        The current time in milliseconds since the epoch.
        """
    @staticmethod
    def get_current_datetime():
        """
        The current UTC time as a naive datetime.
        """
    @staticmethod
    def get_current_datetime_iso_format():
        """
        The current UTC time as text, "%Y-%m-%dT%H:%M:%S.%fZ".
        """
    @staticmethod
    def get_datetime_db_format(date):
        """
        date: a datetime, written as UTC text "%Y-%m-%d %H:%M:%S.%f".
        """
    @staticmethod
    def get_datetime_iso_format(date):
        """
        date: a datetime, written as UTC text in date_format (an aware one is converted to UTC first).
        """
