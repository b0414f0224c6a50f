"""What a new user runs first: a fairness audit of a criminal risk score and LIME explanations of a census income
model, both on public data (examples/README.md), then the metric engine on data shipped in examples/data, group
counts of two batches merged by a Spark accumulator, drift archives and a batch job with what its output holds.

The report goes to standard output. The library's own log records (one JSON object per line) go to a log file,
named at the end: the demo configures logging before it loads the library, so the library's records are
unchanged, only their destination differs. Runs on embedded defaults: a local Spark session and the public data
that the set-up put in its cache.
"""

import logging
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LOG_FILE = os.environ.get("ORVANTA_DEMO_LOG", os.path.join(HERE, "..", "build", "demo", "orvanta-demo.log"))


def send_logs_to_file(path):
    """Every record of the library (and of Spark's Python side) goes to `path`, as the library formats it.

    The library sets up logging only when nothing has done so yet, so a handler installed first takes over. The file
    is emptied first and then written in append mode: the batch job, a process of its own, appends its records to
    it too, and this process's later records go after them instead of over them."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    open(path, "w").close()
    logging.basicConfig(filename=path, filemode="a", format="%(message)s", level=logging.INFO, force=True)
    return os.path.abspath(path)


def group_counts(rows, configuration):
    """Rows and favourable decisions on both sides of each protected attribute (statistical parity's sides: the
    reference group and every other row) in one batch of rows: numbers that add up across batches."""
    from fairness_report import matches

    fairness = configuration["fairness"]
    decided = rows[configuration["label_column"]].isin(fairness["favourable_label"])
    counts = {}
    for attribute in fairness["protected_attributes"]:
        reference = matches(rows[attribute["feature"]], attribute["reference_group"])
        counts[attribute["feature"]] = {side: {"rows": int(mask.sum()), "favourable": int(decided[mask].sum())}
                                        for side, mask in (("monitored", ~reference), ("reference", reference))}
    return {"fairness_counts": counts}


def accumulate_counts(spark, rows, configuration, batches=2):
    """The group counts of each batch of rows added to a DictParam accumulator, as hosts add the results of several
    evaluations; returns the merged counts."""
    from orvanta.common.utils.mapsummer import DictParam

    accumulator = spark.sparkContext.accumulator({}, DictParam())
    size = -(-len(rows) // batches)
    for start in range(0, len(rows), size):
        accumulator.add(group_counts(rows.iloc[start:start + size], configuration))
    return accumulator.value["fairness_counts"]


def accumulator_lines(merged, configuration):
    """Each attribute's merged counts and the parity difference they give, as a person reads them."""
    from fairness_report import describe_items

    lines = []
    for attribute in configuration["fairness"]["protected_attributes"]:
        sides = merged[attribute["feature"]]
        rate = {side: c["favourable"] / c["rows"] for side, c in sides.items()}
        reference = describe_items(attribute["reference_group"])
        lines.append(f"  {attribute['feature']}: all but {reference}: {sides['monitored']['favourable']} of "
                     f"{sides['monitored']['rows']} favourable ({rate['monitored']:.1%}); {reference}: "
                     f"{sides['reference']['favourable']} of {sides['reference']['rows']} "
                     f"({rate['reference']:.1%}); parity difference {rate['monitored'] - rate['reference']:+.3f}")
    return lines


def section(title):
    print()
    print(title)
    print("=" * len(title))


def main():
    log_path = send_logs_to_file(LOG_FILE)
    sys.path.insert(0, HERE)
    import adult_lime_demo
    import drift_demo
    import engine_demo
    import jobs_demo
    import recidivism_audit
    from fairness_report import report
    from local_spark import local_spark
    from orvanta.common.utils.clockhelpers import DateTimeUtil
    from orvanta.common.utils.mapsummer import DictParam
    from orvanta.common.utils.tracewriter import MetricLogger
    from public_data import load_compas

    logger = MetricLogger(__name__)
    start = DateTimeUtil.current_milli_time()
    audit_rows = recidivism_audit.audit_rows(load_compas())
    with local_spark("orvanta-demo") as spark:
        audit = recidivism_audit.evaluate_audit(spark, audit_rows)
        merged = accumulate_counts(spark, engine_demo.load(), engine_demo.RUN_CONFIGURATION["configuration"])
        evaluated = spark.sparkContext.accumulator({}, DictParam())
        engine_demo.evaluate_shipped_data(spark, evaluated)
        evaluated = evaluated.value["metrics_result"]

    section("Fairness audit of a criminal risk score: two-year recidivism, Broward County, Florida")
    print("\n".join(recidivism_audit.report_lines(audit, audit_rows)))

    section("LIME: a scikit-learn model of census income (UCI Adult), five held-out rows explained")
    rows, _, response = adult_lime_demo.explain(adult_lime_demo.load())
    print("\n".join(adult_lime_demo.report_lines(rows, response)))

    section("Metric engine: examples/data/credit_scored.csv through MetricManager.evaluate")
    body = engine_demo.RUN_CONFIGURATION["configuration"]
    print("\n".join(report(evaluated["fairness"], engine_demo.load(), body["fairness"], label=body["label_column"])))
    print()
    print("approval_summary, a group the demo registers itself: share of favourable decisions per value")
    for column, shares in evaluated["approval_summary"].items():
        print(f"  {column}: " + ", ".join(f"{value} {rate:.1%}" for value, rate in shares.items()))

    section("Accumulator: the same rows in two batches, their group counts merged by DictParam (numbers add up)")
    print("\n".join(accumulator_lines(merged, engine_demo.RUN_CONFIGURATION["configuration"])))

    section("Drift: a baseline archive from the shipped credit data, then a production build against it")
    # Kept beside the log file, where a reader can load them back.
    drift_demo.run_drift_demo(os.path.join(os.path.dirname(log_path), "drift-archives"))

    section("Batch job: the evaluation job on the credit data in a SQLite table, run by the job launcher")
    jobs_demo.run_evaluation_job(log_file=log_path)

    logger.log_info("Demo finished", start_time=start, attributes=sorted(merged))
    print()
    print(f"The library's log records (JSON, one per line) and the batch job's are in {log_path}")


if __name__ == "__main__":
    main()
