"""A fairness audit of a criminal risk score on the two-year recidivism data of Broward County, Florida (the data of
ProPublica's 2016 audit; examples/README.md says where the file comes from).

The rows are those the audit kept: screened within 30 days of the arrest, a known re-offence status, a charge degree
other than "O" (ordinary traffic offences) and a score text. A decile score of 5 or more counts as "high risk", the
unfavourable decision; not re-offending within two years is the favourable outcome. Three evaluations through
MetricManager, all by the fairness group:
  - errors: the false negative rate (high risk though the defendant did not re-offend) and the false positive rate
    (low risk though the defendant re-offended), per race and per sex, as differences and ratios;
  - decisions: statistical parity of the "low risk" label;
  - subgroups: the subset scan for the subgroup labelled low risk furthest below the mean.
Runs on a local Spark session; the data come from the cache that the set-up fills.
"""

import math
import textwrap

import pandas as pd
from orvanta.core.measurehub import MetricManager

HIGH_RISK_FROM = 5
# The favourable and unfavourable value of each column that an evaluation compares with its labels: an evaluation
# lists those of the columns it reads (the error measures read both, the others only the risk), so that a value no row
# holds stands out (the library warns about it).
FAVOURABLE = {"risk": "low risk", "outcome": "did not re-offend"}
UNFAVOURABLE = {"risk": "high risk", "outcome": "re-offended"}
PROTECTED = [
    {"feature": "race", "reference_group": ["Caucasian"], "monitored_group": ["African-American"]},
    {"feature": "sex", "reference_group": ["Male"], "monitored_group": ["Female"]},
]
ERROR_MEASURES = ("false_negative_rate_difference", "false_negative_rate_ratio", "false_positive_rate_difference",
                  "false_positive_rate_ratio", "average_odds_difference")
# The dimensions the subset scan searches; every other column is left out of its frame.
SCAN_COLUMNS = ["race", "sex", "age_cat", "charge_degree", "priors"]
WIDTH = 116


def audit_rows(raw):
    """The rows and columns the audit works on, from the published file (`raw`, as public_data.load_compas gives).

    Returns a new frame: race, sex, age_cat, charge_degree, priors (a band of the prior offence count), decile_score,
    risk ("high risk"/"low risk") and outcome ("re-offended"/"did not re-offend")."""
    kept = raw[raw["days_b_screening_arrest"].between(-30, 30) & (raw["is_recid"] != -1)
               & (raw["c_charge_degree"] != "O") & raw["score_text"].notna()]
    rows = pd.DataFrame({
        "race": kept["race"], "sex": kept["sex"], "age_cat": kept["age_cat"],
        "charge_degree": kept["c_charge_degree"],
        "priors": pd.cut(kept["priors_count"], [-1, 0, 3, 1000], labels=["none", "1-3", "4 or more"]).astype(str),
        "decile_score": kept["decile_score"],
        "risk": (kept["decile_score"] >= HIGH_RISK_FROM).map({True: "high risk", False: "low risk"}),
        "outcome": kept["two_year_recid"].map({1: "re-offended", 0: "did not re-offend"}),
    })
    return rows.reset_index(drop=True)


def run_configuration(label_column, metrics, decision_column=None):
    """The run configuration of one evaluation of `label_column`; `decision_column`: the column that the error
    measures compare with it, whose labels are listed too."""
    columns = [label_column] + ([decision_column] if decision_column else [])
    return {"configuration": {"problem_type": "binary", "label_column": label_column, "fairness": {
        "metrics_configuration": metrics, "protected_attributes": PROTECTED,
        "favourable_label": [FAVOURABLE[c] for c in columns],
        "unfavourable_label": [UNFAVOURABLE[c] for c in columns]}}}


def evaluate_audit(spark, rows):
    """The fairness group's results on the audit rows: the error measures, statistical parity and the subset scan,
    merged into one dictionary."""
    features = [[a["feature"]] for a in PROTECTED]
    manager = MetricManager()
    errors = manager.evaluate(spark, run_configuration("outcome", {"performance_measures": {
        measure: {"features": features, "predict_column": "risk"} for measure in ERROR_MEASURES}}, "risk"), rows)
    decisions = manager.evaluate(spark, run_configuration("risk", {
        "statistical_parity_difference": {"features": features}}), rows)
    subgroups = manager.evaluate(spark, run_configuration("risk", {
        "subset_scan": {"direction": "negative", "num_iters": 3, "penalty": 1.0}}), rows[SCAN_COLUMNS + ["risk"]])
    merged = {}
    for result in (errors, decisions, subgroups):
        merged.update(result["metrics_result"]["fairness"])
    return merged


def group_rates(difference, ratio):
    """(monitored rate, reference rate) from a difference m - r and a ratio m / r of the same rate.

    The two are undetermined when the rates are equal (ratio 1) or the ratio is undefined: NaN then."""
    if math.isinf(ratio):
        return difference, 0.0
    if math.isnan(ratio) or math.isnan(difference) or ratio == 1:
        return math.nan, math.nan
    reference = difference / (ratio - 1)
    return reference + difference, reference


def rates_by_group(result):
    """{(attribute, group value): {"false_negative_rate", "false_positive_rate"}} from the library's measures."""
    measures = result["performance_measures"]
    table = {}
    for attribute in PROTECTED:
        feature = attribute["feature"]
        monitored, reference = attribute["monitored_group"][0], attribute["reference_group"][0]
        for rate in ("false_negative_rate", "false_positive_rate"):
            pair = group_rates(measures[f"{rate}_difference"][feature], measures[f"{rate}_ratio"][feature])
            for value, figure in zip((monitored, reference), pair):
                table.setdefault((feature, value), {})[rate] = figure
    return table


def percent(value):
    return "n/a" if math.isnan(value) else f"{value:.1%}"


def reading(value, sentence):
    """The measure in words: `sentence` with its "{how}" filled by the sign, then the size in percentage points."""
    if math.isnan(value):
        return "not defined on these rows"
    if value == 0:
        return sentence.format(how="as often") + " (no difference)"
    return sentence.format(how="more often" if value > 0 else "less often") + f", by {abs(value) * 100:.1f} points"


def table(header, body):
    """Columns padded to their widest cell; the first column left-aligned, the others right-aligned."""
    widths = [max(len(row[i]) for row in [header, *body]) for i in range(len(header))]
    lines = []
    for row in [header, *body]:
        cells = [cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    lines.insert(1, "-" * len(lines[0]))
    return lines


def report_lines(result, rows):
    """The audit as a person reads it: per group the rates behind the measures, the measures, the subgroup."""
    library = rates_by_group(result)
    lines = textwrap.wrap(
        f"{len(rows):,} defendants; a decile score of {HIGH_RISK_FROM} or more counts as high risk. The first two "
        "rates of each group are the library's (recovered from its difference and ratio of that rate); in "
        "brackets the defendants behind each rate, counted from the same rows.", WIDTH) + [""]
    body = []
    for attribute in PROTECTED:
        feature = attribute["feature"]
        for role in ("monitored", "reference"):
            value = attribute[f"{role}_group"][0]
            group = rows[rows[feature] == value]
            high, reoffended = group["risk"] == "high risk", group["outcome"] == "re-offended"
            rates = library[(feature, value)]
            body.append([
                f"{value} ({role})", f"{len(group):,}",
                f"{percent(rates['false_negative_rate'])} ({(high & ~reoffended).sum():,} of {(~reoffended).sum():,})",
                f"{percent(rates['false_positive_rate'])} ({(~high & reoffended).sum():,} of {reoffended.sum():,})",
                f"{percent(high.mean())} ({high.sum():,})"])
    lines += table(["group", "defendants", "high risk, did not re-offend", "low risk, yet re-offended",
                    "labelled high risk"], body)
    measures = result["performance_measures"]
    parity = {key: value for entry in result.get("statistical_parity_difference", []) for key, value in entry.items()}
    lines.append("")
    lines += textwrap.wrap(
        "Group measures of the library. Differences are monitored minus reference group. Not re-offending and "
        "\"low risk\" are the favourable side and count as positive: the false negative rate is the share labelled "
        "high risk among those who did not re-offend, the false positive rate the share labelled low risk among "
        "those who re-offended.", WIDTH)
    for attribute in PROTECTED:
        feature = attribute["feature"]
        monitored, reference = attribute["monitored_group"][0], attribute["reference_group"][0]
        lines.append(f"  {feature}: {monitored} (monitored) against {reference} (reference)")
        entries = [
            ("false_negative_rate_difference", measures["false_negative_rate_difference"][feature],
             f"{monitored} non-re-offenders labelled high risk {{how}}"),
            ("false_positive_rate_difference", measures["false_positive_rate_difference"][feature],
             f"{monitored} re-offenders labelled low risk {{how}}"),
            ("average_odds_difference", measures["average_odds_difference"][feature],
             f"{monitored} labelled low risk {{how}}, averaged over both outcomes"),
        ]
        if feature in parity:
            entries.append(("statistical_parity_difference", parity[feature],
                            f"all but {reference} labelled low risk {{how}}"))
        for name, value, sentence in entries:
            lines.append(f"    {name:<31}{value:+.3f}  {reading(value, sentence)}")
    lines.append("")
    lines.append("Subset scan: the subgroup labelled low risk furthest below the mean of all defendants.")
    for entry in result.get("subset_scan", []):
        subset = entry["subset"]
        if not isinstance(subset, dict):
            lines.append("  no subgroup found")
            continue
        inside = pd.Series(True, index=rows.index)
        for column, values in subset.items():
            inside &= rows[column].isin(values)
        found = "; ".join(f"{column} in {', '.join(map(str, values))}" for column, values in subset.items())
        lines.append(f"  {found} (score {entry['score']:.3f})")
        for name, mask in (("the subgroup", inside), ("everyone else", ~inside)):
            group = rows[mask]
            lines.append(f"    {name}: {len(group):,} defendants, {percent((group['risk'] == 'high risk').mean())} "
                         f"labelled high risk, {percent((group['outcome'] == 're-offended').mean())} re-offended")
    return lines


def main():
    from local_spark import local_spark
    from public_data import load_compas

    rows = audit_rows(load_compas())
    with local_spark("orvanta-recidivism-audit") as spark:
        result = evaluate_audit(spark, rows)
    print("\n".join(report_lines(result, rows)))


if __name__ == "__main__":
    main()
