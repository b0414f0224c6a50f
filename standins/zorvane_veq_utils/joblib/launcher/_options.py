"""The launcher's command line and the files that it names, read alike by both of its processes."""
import argparse
import json

from orvanta.common.utils.tracewriter import _remember_secrets, redact_credentials


class _RedactingParser(argparse.ArgumentParser):
    def error(self, message):
        # An option it cannot read is quoted with its value, which may be a master URL with its password.
        super().error(redact_credentials(message))


def parser():
    parser = _RedactingParser(prog="python -m zorvane_veq_utils.joblib.launcher")
    parser.add_argument("--job", required=True, help="module.Class of the job")
    parser.add_argument("--arguments", required=True, help="JSON file of the job's arguments")
    parser.add_argument("--connection", required=True, help="JSON file of the location type and JDBC properties")
    parser.add_argument("--status-file", help="JSON-lines file that receives statuses and traces")
    parser.add_argument("--log-file", help="file that log records are appended to, instead of standard error")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--master", help="Spark master URL, e.g. spark://host:7077 (default: spark-submit's or local)")
    # No default here: argparse would not see a --cores equal to it beside --master.
    where.add_argument("--cores", type=int, help="cores of the local session when no master is given (default 2)")
    return parser


def read_json(path, what):
    with open(path, encoding="utf-8") as handle:
        try:
            value = json.load(handle)
        except ValueError as error:
            # The decoder's message says where, never what: the connection file holds passwords.
            raise ValueError(f"The {what} file {path} is not JSON: {error}") from None
    if not isinstance(value, dict):
        raise ValueError(f"The {what} file must hold one JSON object")
    return value


_JSON_TYPES = {list: "an array", str: "a text", bool: "true or false", int: "a number", float: "a number"}


def connection_properties(connection):
    properties = connection.get("jdbc_connection_properties")
    if properties is not None and not isinstance(properties, dict):
        # Named as the file names it, before anything reads the value (it may hold passwords).
        raise TypeError('The "jdbc_connection_properties" of the connection file must be a JSON object, not '
                        f"{_JSON_TYPES.get(type(properties), type(properties).__name__)}")
    return properties


def read_connection(options):
    """The connection file and its JDBC properties. The secrets of the --master URL and of the properties are remembered
    as soon as they are read, so that nothing that the process writes shows them."""
    _remember_secrets(options.master)
    connection = read_json(options.connection, "connection")
    properties = connection_properties(connection)
    _remember_secrets(properties)
    return connection, properties
