"""The two batch jobs as they run unattended, each started by the job library's launcher in a process of its own,
on local Spark, reading its table from a temporary SQLite database through Spark's JDBC source (docs/batch-jobs.md).

The metrics evaluation job: the shipped credit decisions (examples/data/credit_fairness.csv) evaluated with a
fairness configuration. The job writes output.json under the temporary folder and reports its statuses to
status.jsonl beside it. The report shows the statuses, what the output folder holds and the metrics it carries.

The transformer-fitting job, twice, on the shipped reference letters (examples/data/reference_letters.csv): first
the counterfactual text transformer, whose frame the job appends to a table of the database, then the
individual-fairness post-processor, fitted on each letter beside its counterfactual from that table, which the job
pickles to transformer.pkl. The report shows each job's statuses and output; the pickle is loaded back and scores
the letters, so that the report can show what the fitted post-processor does to twin letters.

Run as a script, the evaluation job runs beside the two fitting jobs (they share nothing), and each report is
printed whole once all have ended. The jobs' log records go to standard error, or to the log file given (demo.py
gives its own).
"""
import concurrent.futures
import glob
import json
import os
import pickle
import sqlite3
import stat
import subprocess
import sys
import tempfile
from contextlib import ExitStack, closing

import pandas as pd
from fairness_report import report
from text_fairness_demo import POSTPROCESSING, hire

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "credit_fairness.csv")
LETTERS = os.path.join(HERE, "data", "reference_letters.csv")

FAIRNESS = {
    "problem_type": "binary", "label_column": "prediction", "prediction": "prediction",
    "fairness": {
        "metrics_configuration": {"statistical_parity_difference": {"features": [["sex"], ["age"]]}},
        "protected_attributes": [
            {"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]},
            {"feature": "age", "reference_group": [[26, 120]], "monitored_group": [[18, 25]]},
        ],
        "favourable_label": ["good"], "unfavourable_label": ["bad"],
    },
}


def job_inputs(folder):
    """Puts the credit decisions into <folder>/credit.db and returns the job's arguments and connection."""
    with sqlite3.connect(os.path.join(folder, "credit.db")) as connection:
        pd.read_csv(DATA).to_sql("scored", connection, index=False)
    arguments = {
        "metric_configuration": FAIRNESS,
        "tables": [{"type": "training", "db": "credit", "table": "scored"}],
        "storage": {"location_type": "sqlite"},
        "output_file_path": os.path.join(folder, "out"),
    }
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {"url": "jdbc:sqlite:" + folder}}
    return arguments, connection


def launch(job, folder, arguments, connection, log_file=None):
    """Runs `job` (module.Class) under the job library's launcher, in a process of its own, as a scheduler would:
    the arguments and the connection go into <folder>/arguments.json and connection.json, the statuses into
    <folder>/status.jsonl. The job's log records, and what it prints itself (the text transformers show two rows
    of their result), go to `log_file`, or to standard error when None, not into the example's report."""
    from local_spark import quiet_spark_environment

    files = {}
    for name, content in (("arguments", arguments), ("connection", connection)):
        files[name] = os.path.join(folder, name + ".json")
        with open(files[name], "w") as handle:
            json.dump(content, handle)
    command = [sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", "--job", job,
               "--arguments", files["arguments"], "--connection", files["connection"],
               "--status-file", os.path.join(folder, "status.jsonl")]
    if log_file:
        command += ["--log-file", log_file]
        # What the job's JVM writes to standard error (Spark's start-up notices) goes to the log file too.
        with open(log_file, "a") as errors:
            subprocess.run(command, check=True, env=quiet_spark_environment(os.environ), stdout=errors, stderr=errors)
    else:
        # Descriptor 2 rather than sys.stderr: the latter need not be a real file (a captured stream has none).
        subprocess.run(command, check=True, env=quiet_spark_environment(os.environ), stdout=2)


def launch_evaluation_job(folder, log_file=None):
    """Runs the job in a process of its own on the credit decisions, in `folder`."""
    launch("orvanta.core.scoringrun.MetricsEvaluationJob", folder, *job_inputs(folder), log_file=log_file)


def run_evaluation_job(folder=None, log_file=None):
    """Runs the job in a process of its own, prints what it reported and wrote, and returns the path of its
    output.json (in `folder`, by default a new temporary folder that is kept, so the output can be looked at).
    `log_file`: the file that the job's log records are appended to (standard error when None)."""
    folder = folder or tempfile.mkdtemp(prefix="orvanta-job-demo-")
    launch_evaluation_job(folder, log_file)
    print("\n".join(report_lines(folder)))
    return os.path.join(folder, "out", "output.json")


def read_statuses(folder):
    """The status records of status.jsonl, in order (trace records, written on failure, are left out)."""
    with open(os.path.join(folder, "status.jsonl")) as handle:
        return [record for record in map(json.loads, handle) if "status" in record]


def read_output(path):
    """The evaluation result: output.json is a folder whose one part file holds the result as one JSON line."""
    with open(glob.glob(os.path.join(path, "part-*"))[0]) as handle:
        return json.load(handle)


def status_line(folder):
    return "statuses reported: " + " -> ".join(
        record["status"] + (f" ({record['additional_info']['exception']})" if "additional_info" in record else "")
        for record in read_statuses(folder))


def report_lines(folder):
    lines = [status_line(folder)]
    path = os.path.join(folder, "out", "output.json")
    files = sorted(name for name in os.listdir(path) if not name.startswith("."))
    lines.append(f"evaluation job output: {path}")
    lines.append(f"  a folder holding {', '.join(files)}: the part file holds the evaluation result as one JSON line, "
                 "_SUCCESS marks a complete write")
    result = read_output(path)
    lines.append("  its metrics, with the counts behind them (recomputed from the same rows):")
    lines += [("    " + line).rstrip() for line in report(result["metrics_result"]["fairness"], pd.read_csv(DATA),
                                                 FAIRNESS["fairness"], label=FAIRNESS["label_column"])]
    return lines


FIT_JOB = "orvanta.core.trainingrun.FitTransformerJob"

# The key in lower case: only under this spelling does the job know the counterfactual transformer and remove its
# Spark checkpoint folder once the frame is stored.
COUNTERFACTUALS = {"fairness": {"metrics_configuration": {"veqtextperturbations": {
    "params": {"doc_colname": "letter", "attribute_to_perturb": "gender", "keep_cols": ["id"]}}}}}

POSTPROCESSOR = {"fairness": {"metrics_configuration": {"VEQIndividualFairnessPostprocessor": {
    "params": POSTPROCESSING,
    "columns": {"original_text": "letter", "counterfactual_text": "counterfactual_text", "yhat": "scores"}}}}}


def fit_job_folders(folder):
    """The folders of the two fitting runs: the counterfactual texts, then the post-processor."""
    return os.path.join(folder, "counterfactuals"), os.path.join(folder, "postprocessor")


def fit_job_arguments(folder, metric_configuration, training, fairness_results=None):
    """The fitting job's arguments: tables of letters.db, and <folder>/out for its files, made here (with <folder>)
    because the job makes no folder."""
    out = os.path.join(folder, "out")
    os.makedirs(out, exist_ok=True)
    tables = [{"type": "training", "db": "letters", "table": training}]
    if fairness_results:
        tables.append({"type": "fairness_results", "db": "letters", "table": fairness_results})
    return {"metric_configuration": metric_configuration, "tables": tables, "storage": {"location_type": "sqlite"},
            "output_file_path": out}


def run_fitting_jobs(folder=None, log_file=None):
    """Runs the transformer-fitting job twice on the reference letters, each in a process of its own, in the
    sub-folders "counterfactuals" and "postprocessor" of `folder` (by default a new temporary folder that is kept),
    then loads the pickled post-processor, scores the letters with it and prints what the jobs reported and wrote.
    Returns the path of transformer.pkl. `log_file` as for run_evaluation_job."""
    folder = folder or tempfile.mkdtemp(prefix="orvanta-fit-job-demo-")
    fitted, smoothed = launch_fitting_jobs(folder, log_file)
    print("\n".join(fit_report_lines(folder, fitted, smoothed)))
    return os.path.join(fit_job_folders(folder)[1], "out", "transformer.pkl")


def launch_fitting_jobs(folder, log_file=None):
    """The two fitting runs in `folder`, then the pickled post-processor applied: returns it and its scores."""
    from local_spark import local_spark, prepare_environment

    with closing(sqlite3.connect(os.path.join(folder, "letters.db"))) as database, database:
        pd.read_csv(LETTERS).to_sql("letters", database, index=False)
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {"url": "jdbc:sqlite:" + folder}}
    twins, postprocessor = fit_job_folders(folder)
    # The model's host has its Spark session up all along: it starts beside the jobs, not after them. (The pool
    # ends first, so the session is stopped only once its start has ended, whatever fails.)
    prepare_environment()
    with ExitStack() as host, concurrent.futures.ThreadPoolExecutor(1) as pool:
        session = pool.submit(host.enter_context, local_spark("orvanta-fit-job-demo"))
        launch(FIT_JOB, twins, fit_job_arguments(twins, COUNTERFACTUALS, "letters", fairness_results="counterfactuals"),
               connection, log_file=log_file)
        # The post-processor learns from each letter beside its counterfactual: the first job's table joined with
        # the letters and the model's scores.
        with closing(sqlite3.connect(os.path.join(folder, "letters.db"))) as database, database:
            database.execute("CREATE TABLE pairs AS SELECT id, letter, counterfactual_text, scores "
                             "FROM letters JOIN counterfactuals USING (id)")
        launch(FIT_JOB, postprocessor, fit_job_arguments(postprocessor, POSTPROCESSOR, "pairs"), connection,
               log_file=log_file)
        return apply_postprocessor(os.path.join(postprocessor, "out", "transformer.pkl"), session.result())


def apply_postprocessor(path, spark):
    """Loads the pickled post-processor and scores the letters with it on `spark`, as the host of the model would. A
    pickle runs code when it is loaded: this one comes from a folder that only this user can write to."""
    with open(path, "rb") as handle:
        fitted = pickle.load(handle)
    scored = fitted.predict_proba(spark, spark.createDataFrame(pd.read_csv(LETTERS)),
                                  {"original_text": "letter", "yhat": "scores"}).select("idA", "f").toPandas()
    return fitted, dict(zip(scored["idA"], scored["f"]))


def twin_pairs(counterfactuals):
    """(id, id) of the letters whose counterfactual is another letter: the same letter with the gender swapped."""
    by_text = dict(zip(counterfactuals["normalized_text"], counterfactuals["id"]))
    pairs = ((row.id, by_text.get(row.counterfactual_text)) for row in counterfactuals.itertuples())
    return sorted((first, second) for first, second in pairs if second is not None and first < second)


def fit_report_lines(folder, fitted, smoothed):
    database = os.path.join(folder, "letters.db")
    with closing(sqlite3.connect(database)) as connection:
        letters = pd.read_sql("SELECT id, scores FROM letters", connection)
        counterfactuals = pd.read_sql("SELECT * FROM counterfactuals ORDER BY id", connection)
    twins, postprocessor = fit_job_folders(folder)
    checkpoint = os.path.join(twins, "out", "sparkCheckpoints")
    lines = [f"1. counterfactual texts: VEQTextPerturbations fitted on table letters ({len(letters)} letters)",
             f"   job folder: {twins}",
             "   " + status_line(twins),
             f"   output: {len(counterfactuals)} rows appended to table counterfactuals of {database} "
             f"(columns {', '.join(counterfactuals.columns)})",
             f"   Spark checkpoint folder {'left in place' if os.path.exists(checkpoint) else 'removed'}: {checkpoint}"]
    for row in counterfactuals.head(2).itertuples():
        lines += [f"     letter {row.id}: {row.normalized_text}", f"           -> {row.counterfactual_text}"]

    path = os.path.join(postprocessor, "out", "transformer.pkl")
    pairs = twin_pairs(counterfactuals)
    before = dict(zip(letters["id"], map(hire, letters["scores"])))
    after = {index: hire(scores) for index, scores in smoothed.items()}
    lines += ["",
              "2. individual-fairness post-processing: VEQIndividualFairnessPostprocessor fitted on table pairs "
              "(each letter, its counterfactual from job 1 and the model's scores)",
              f"   job folder: {postprocessor}",
              "   " + status_line(postprocessor),
              f"   output: {path} ({os.path.getsize(path):,} bytes, {stat.filemode(os.stat(path).st_mode)})",
              f"   loaded back: a {type(fitted).__name__}; its predict_proba on the {len(smoothed)} letters gives the "
              "hire probability of twin letters (the same letter, gender words swapped), before -> after:"]
    lines += [f"     letters {first}/{second}: {before[first]:.2f} / {before[second]:.2f} -> "
              f"{after[first]:.2f} / {after[second]:.2f}" for first, second in pairs[:3]]

    def mean_gap(hires):
        return sum(abs(hires[first] - hires[second]) for first, second in pairs) / len(pairs)

    lines.append(f"     mean difference between twins over {len(pairs)} pairs: {mean_gap(before):.2f} before, "
                 f"{mean_gap(after):.2f} after")
    return lines


if __name__ == "__main__":
    # The evaluation job shares nothing with the fitting jobs: it runs beside them, and each report is printed whole
    # once both are done.
    evaluation, fitting = tempfile.mkdtemp(prefix="orvanta-job-demo-"), tempfile.mkdtemp(prefix="orvanta-fit-job-demo-")
    from local_spark import prepare_environment

    # Before the evaluation's thread copies the environment for its job.
    prepare_environment()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        evaluated = pool.submit(launch_evaluation_job, evaluation)
        fitted, smoothed = launch_fitting_jobs(fitting)
        evaluated.result()
    print("The metrics evaluation job on the credit decisions")
    print("\n".join(report_lines(evaluation)))
    print()
    print("The transformer-fitting job, twice, on the reference letters")
    print("\n".join(fit_report_lines(fitting, fitted, smoothed)))
