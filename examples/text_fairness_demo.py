"""The text fairness transformers on a small set of reference letters that the project ships
(examples/data/reference_letters.csv, written for this example): ten pairs of letters that differ only in the
words of gender, three without any, and the hire probabilities of a model that favours the letters about men.

Three fits through MetricManager.fit_transformer (docs/text-fairness.md):
  - gender extraction: each letter's share of female and male words and its group, with and without a keyword of
    the example's own;
  - counterfactual texts: every letter with its gender words swapped;
  - individual-fairness post-processing: the model's probabilities smoothed so that letters which differ only in
    their gender words get similar scores.
Runs on embedded defaults: a local Spark session, nothing to download (the post-processor's embedding is a hashed one).
"""
import contextlib
import io
import json
import os
import tempfile

import pandas as pd
from orvanta.core.measurehub import MetricManager

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "reference_letters.csv")

# "ms" is not in the shipped word list; its counterpart ("mister") keeps the two keyword lists equally long.
KEYWORDS = {"gender": {"female": ["ms"], "male": ["mister"]}}

POSTPROCESSING = {"index_colname": "id", "num_classes": 2, "embedder": "hashed_1024", "embedding_dimensions": 1024,
                  "num_sensitive_directions": 4, "tau": 0.5, "theta": 1.0, "lambd": 4.0}


def load():
    return pd.read_csv(DATA)


def fit_quietly(spark, configuration, frame, **kwargs):
    """MetricManager.fit_transformer, without the two rows that the text transformers show on standard output
    (Spark's show(2)): the report prints its own."""
    with contextlib.redirect_stdout(io.StringIO()):
        return MetricManager().fit_transformer(spark, configuration, frame, **kwargs)


def run_configuration(transformer, params, columns=None):
    entry = {"params": params}
    if columns:
        entry["columns"] = columns
    return {"configuration": {"fairness": {"metrics_configuration": {transformer: entry}}}}


def extract_gender(spark, letters, keywords=None):
    params = {"doc_colname": "letter", "keep_cols": ["id"]}
    if keywords:
        params["protected_attributes_keywords"] = keywords
    frame = fit_quietly(spark, run_configuration("VEQTextPrepareStructuredData", params), letters)
    return frame.toPandas().sort_values("id").reset_index(drop=True)


def counterfactuals(spark, letters, checkpoint_dir):
    params = {"doc_colname": "letter", "attribute_to_perturb": "gender", "keep_cols": ["id"]}
    frame = fit_quietly(spark, run_configuration("VEQTextPerturbations", params), letters,
                        checkpoint_dir=checkpoint_dir)
    return frame.toPandas().sort_values("id").reset_index(drop=True)


def postprocess(spark, letters, twins):
    """Fits the post-processor on the letters, their counterfactuals and the model's scores, then returns the
    post-processed probabilities of the same letters."""
    rows = letters.merge(twins[["id", "counterfactual_text"]], on="id")
    columns = {"original_text": "letter", "counterfactual_text": "counterfactual_text", "yhat": "scores"}
    fitted = MetricManager().fit_transformer(
        spark, run_configuration("VEQIndividualFairnessPostprocessor", POSTPROCESSING, columns), rows)
    result = fitted.predict_proba(spark, spark.createDataFrame(letters), {"original_text": "letter", "yhat": "scores"})
    return result.select("idA", "f").toPandas().rename(columns={"idA": "id"}).sort_values("id").reset_index(drop=True)


def run(spark, letters=None):
    letters = load() if letters is None else letters
    with tempfile.TemporaryDirectory(prefix="orvanta-text-") as checkpoints:
        twins = counterfactuals(spark, letters, checkpoints)
    return {"letters": letters, "gender": extract_gender(spark, letters),
            "gender_with_keywords": extract_gender(spark, letters, KEYWORDS), "twins": twins,
            "smoothed": postprocess(spark, letters, twins)}


def hire(scores):
    return (json.loads(scores) if isinstance(scores, str) else list(scores))[1]


def report_lines(results):
    gender, keyworded = results["gender"], results["gender_with_keywords"]
    lines = ["Gender extraction: each letter's shares of female and male words (female, male) and its group.",
             "  groups: " + ", ".join(f"{group} {count}" for group, count in gender["gender"].value_counts().items())]
    for row in gender.head(3).itertuples():
        shares = ", ".join(f"{share:.2f}" for share in row.gender_freqs)
        lines.append(f"  letter {row.id}: ({shares}) {row.gender:<12} {row.text}")
    changed = keyworded[keyworded["gender"] != gender["gender"]]
    for row in changed.itertuples():
        lines.append(f"  with the keyword 'ms', letter {row.id} becomes {row.gender} "
                     f"(was {gender.loc[row.Index, 'gender']}): {row.text}")

    lines.append("")
    lines.append("Counterfactual texts: the gender words swapped (texts are normalised: lower case, punctuation kept).")
    for row in results["twins"].head(4).itertuples():
        lines.append(f"  {row.normalized_text}")
        lines.append(f"    -> {row.counterfactual_text}")

    lines.append("")
    lines.append("Individual-fairness post-processing: hire probability of each letter about a woman and of its "
                 "twin about a man, before -> after.")
    letters, smoothed = results["letters"], results["smoothed"]
    before = dict(zip(letters["id"], (hire(s) for s in letters["scores"])))
    after = dict(zip(smoothed["id"], (hire(f) for f in smoothed["f"])))
    groups = dict(zip(gender["id"], gender["gender"]))
    gaps_before, gaps_after = [], []
    for female_id in sorted(i for i, g in groups.items() if g == "female" and groups.get(i + 1) == "male"):
        male_id = female_id + 1
        gaps_before.append(before[male_id] - before[female_id])
        gaps_after.append(after[male_id] - after[female_id])
        lines.append(f"  letters {female_id}/{male_id}: {before[female_id]:.2f} / {before[male_id]:.2f} -> "
                     f"{after[female_id]:.2f} / {after[male_id]:.2f}")
    mean_before, mean_after = sum(gaps_before) / len(gaps_before), sum(gaps_after) / len(gaps_after)
    lines.append(f"  mean gap (man minus woman) over {len(gaps_before)} pairs: {mean_before:.2f} before, "
                 f"{mean_after:.2f} after")
    return lines


def main():
    from local_spark import local_spark

    with local_spark("orvanta-text-fairness-demo") as spark:
        results = run(spark)
    print("\n".join(report_lines(results)))


if __name__ == "__main__":
    main()
