"""A readable report of fairness results: per metric what was measured, and per group the counts and rates behind
the number, recomputed with pandas from the same rows so that a reader can check each figure by hand.

Sign convention of every difference: monitored group minus reference group. Below zero, the monitored group gets
fewer favourable decisions (or, for an error rate, fewer errors) than the reference group.
"""

import json
import math

import numpy as np
import pandas as pd

SIGN_CONVENTION = ("Differences are monitored group minus reference group: below 0, the monitored group gets "
                   "fewer favourable decisions (or fewer errors) than the reference group. Ratios are monitored "
                   "over reference.")


def matches(column, items):
    """Rows whose value is one of the group items: a value, or a two-number list [low, high], both included."""
    mask = pd.Series(False, index=column.index)
    for item in items:
        if isinstance(item, (list, tuple)):
            mask |= column.between(item[0], item[1])
        else:
            mask |= column == item
    return mask


def describe_items(items):
    return ", ".join(f"{item[0]}-{item[1]}" if isinstance(item, (list, tuple)) else str(item) for item in items)


def favourable_counts(data, mask, outcome, favourable):
    """Rows of the group, favourable rows among them and their share."""
    rows = int(mask.sum())
    hits = int(data.loc[mask, outcome].isin(favourable).sum())
    return {"rows": rows, "favourable": hits, "rate": hits / rows if rows else math.nan}


def parity_groups(data, attribute, outcome, favourable):
    """Statistical parity behind one attribute: favourable rates of the reference group and of every other row
    (statistical parity takes all rows outside the reference group as the monitored side)."""
    in_reference = matches(data[attribute["feature"]], attribute["reference_group"])
    monitored = favourable_counts(data, ~in_reference, outcome, favourable)
    reference = favourable_counts(data, in_reference, outcome, favourable)
    return {"monitored": monitored, "reference": reference, "difference": monitored["rate"] - reference["rate"]}


def confusion(data, mask, truth, prediction, favourable):
    """Confusion counts of one group (favourable is the positive class) and the error rates built on them."""
    actual, predicted = data.loc[mask, truth].isin(favourable), data.loc[mask, prediction].isin(favourable)
    tp, fp = int((actual & predicted).sum()), int((~actual & predicted).sum())
    tn, fn = int((~actual & ~predicted).sum()), int((actual & ~predicted).sum())
    ratio = lambda a, b: a / b if b else math.nan  # noqa: E731
    return {"tp": tp, "fp": fp, "tn": tn, "fn": fn, "false_negative_rate": ratio(fn, tp + fn),
            "false_positive_rate": ratio(fp, fp + tn), "error_rate": ratio(fp + fn, tp + fp + tn + fn)}


def intersection_groups(data, features, outcome, favourable, concentration=1.0):
    """Favourable counts per combination of the attributes' values and the smoothed ε over them: the largest gap
    in log probability of either outcome between two groups, each probability smoothed by `concentration`."""
    hits = data[outcome].isin(favourable)
    counts = hits.groupby([data[f] for f in features]).agg(["size", "sum"])
    p = (counts["sum"] + concentration) / (counts["size"] + 2 * concentration)
    epsilon = max(np.log(p).max() - np.log(p).min(), np.log(1 - p).max() - np.log(1 - p).min())
    groups = {(key if isinstance(key, tuple) else (key,)): {"rows": int(row["size"]), "favourable": int(row["sum"])}
              for key, row in counts.iterrows()}
    return {"groups": groups, "epsilon": float(epsilon)}


def score_flips(data, original, perturbed):
    """Mean individual disparity from the two score columns: the share of rows whose top class changes, and the
    mean change of the originally top class's score."""
    before = np.array([json.loads(v) if isinstance(v, str) else v for v in data[original]], dtype=float)
    after = np.array([json.loads(v) if isinstance(v, str) else v for v in data[perturbed]], dtype=float)
    top = before.argmax(axis=1)
    rows = np.arange(len(top))
    return {"rows": len(top), "flipped": int((after.argmax(axis=1) != top).sum()),
            "mean_score_change": float(np.abs(before[rows, top] - after[rows, top]).mean())}


def subset_rows(data, subset, outcome, favourable):
    """The subgroup a scan found, against the rest of the rows."""
    mask = pd.Series(True, index=data.index)
    for column, values in subset.items():
        mask &= data[column].isin(values)
    return {"inside": favourable_counts(data, mask, outcome, favourable),
            "outside": favourable_counts(data, ~mask, outcome, favourable)}


def share(counts):
    return f"{counts['favourable']} of {counts['rows']} favourable ({counts['rate']:.1%})"


def by_feature(entries):
    """{feature: value} from the library's list of one-entry dictionaries."""
    return {key: value for entry in entries for key, value in entry.items()}


def report(result, data, configuration, label, truth=None):
    """Text lines for a fairness result: `result` is the fairness group's result, `data` the evaluated rows,
    `configuration` the fairness body, `label` the decision column and `truth` the true outcome column."""
    favourable = configuration["favourable_label"]
    attributes = {a["feature"]: a for a in configuration["protected_attributes"]}
    lines = [SIGN_CONVENTION]
    if "statistical_parity_difference" in result:
        lines.append("")
        lines.append(f"Statistical parity difference: share of favourable decisions ({label} in {favourable}).")
        for feature, value in by_feature(result["statistical_parity_difference"]).items():
            groups = parity_groups(data, attributes[feature], label, favourable)
            reference = describe_items(attributes[feature]["reference_group"])
            lines.append(f"  {feature}: monitored (all but {reference}): {share(groups['monitored'])}; "
                         f"reference {reference}: {share(groups['reference'])}")
            lines.append(f"    difference {value:+.3f}")
    if "performance_measures" in result and truth:
        lines.append("")
        lines.append(f"Performance measures: decisions ({label}) against the true outcome ({truth}); "
                     "the favourable outcome counts as positive.")
        measures = result["performance_measures"]
        for feature in [f for f in attributes if any(f in per_feature for per_feature in measures.values())]:
            for role in ("monitored", "reference"):
                items = attributes[feature][f"{role}_group"]
                c = confusion(data, matches(data[feature], items), truth, label, favourable)
                lines.append(f"  {feature} {role} {describe_items(items)}: TP {c['tp']}, FP {c['fp']}, "
                             f"TN {c['tn']}, FN {c['fn']}; false negative rate {c['false_negative_rate']:.3f}, "
                             f"false positive rate {c['false_positive_rate']:.3f}, error rate {c['error_rate']:.3f}")
            for measure, per_feature in measures.items():
                if feature in per_feature:
                    sign = "" if measure.endswith("_ratio") else "+"
                    lines.append(f"    {measure} {per_feature[feature]:{sign}.3f}")
    if "smoothed_empirical_differential" in result:
        lines.append("")
        lines.append("Smoothed empirical differential fairness: exp(-ε), where ε is the largest gap in log "
                     "probability of either outcome between two groups (1 = no gap).")
        for key, value in by_feature(result["smoothed_empirical_differential"]).items():
            features = key.split(",")
            figures = intersection_groups(data, features, label, favourable)
            groups = "; ".join(f"{'/'.join(map(str, g))}: {c['favourable']} of {c['rows']}"
                               for g, c in figures["groups"].items())
            lines.append(f"  {' x '.join(features)}: {groups}")
            lines.append(f"    exp(-ε) {value:.3f} (ε {figures['epsilon']:.3f})")
    if "mean_individual_disparity" in result:
        lines.append("")
        lines.append("Mean individual disparity: the same rows scored again with the protected attribute swapped.")
        for entry in result["mean_individual_disparity"]:
            lines.append(f"  top class changes in {entry['predictions']:.1%} of the rows; the score of the original "
                         f"top class moves by {entry['scores']:.3f} on average")
    if "subset_scan" in result:
        lines.append("")
        lines.append("Subset scan: the subgroup whose favourable decisions depart most from the expected rate, "
                     "with the scan's score.")
        for entry in result["subset_scan"]:
            subset = entry["subset"]
            if not isinstance(subset, dict):
                lines.append("  no subgroup found")
                continue
            figures = subset_rows(data, subset, label, favourable)
            found = ", ".join(f"{column} in {values}" for column, values in subset.items())
            lines.append(f"  {found}: {share(figures['inside'])}; other rows: {share(figures['outside'])}; "
                         f"score {entry['score']:.3f}")
    return lines
