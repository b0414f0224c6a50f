"""Runs SQL statements in a Spark session with Hive support, metastore and warehouse in a given folder, in a process
of its own (a Spark session cannot switch its catalogue once started). Reads {"folder", "statements", "queries"}
as JSON on standard input; prints the rows of each query as JSON."""
import json
import os
import sys

from pyspark.sql import SparkSession

job = json.load(sys.stdin)
folder = job["folder"]
spark = (
    SparkSession.builder.master("local[1]")
    .appName("orvanta-hive-ddl")
    .config("spark.ui.enabled", "false")
    .config("spark.sql.warehouse.dir", os.path.join(folder, "warehouse"))
    .config("spark.hadoop.javax.jdo.option.ConnectionURL",
            f"jdbc:derby:;databaseName={os.path.join(folder, 'metastore')};create=true")
    .config("spark.driver.extraJavaOptions", f"-Dderby.system.home={folder}")
    .enableHiveSupport()
    .getOrCreate()
)
spark.sparkContext.setLogLevel("ERROR")
for statement in job["statements"]:
    spark.sql(statement)
print(json.dumps([[list(row) for row in spark.sql(query).collect()] for query in job["queries"]], default=str))
spark.stop()
