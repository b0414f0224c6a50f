"""Writes credit_fairness.csv: synthetic credit decisions in which women and applicants under 26 are approved less
often than equally creditworthy others. Deterministic (seeded); the shipped CSV is its output."""
import os

import numpy as np
import pandas as pd


def make(rows=400, seed=2024):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], rows)
    age = rng.integers(18, 70, rows)
    housing = rng.choice(["own", "rent", "free"], rows, p=[0.5, 0.4, 0.1])
    income = np.round(rng.lognormal(10.8, 0.4, rows), -2)
    amount = np.round(rng.uniform(1000, 15000, rows), -2)
    # Creditworthiness depends on income and amount only: the truth shows no group difference by construction.
    worth = (np.log(income) - 10.8) * 2.5 - (amount - 8000) / 6000 + rng.normal(0, 0.8, rows)
    good = (worth > -0.4).astype(int)
    # The model's score carries a penalty for women and for the young: the disparity the metrics should find.
    # The model sees creditworthiness only through noise, so it errs both ways.
    seen = worth + rng.normal(0, 0.6, rows)
    logit = 1.8 * seen + 0.6 - 1.1 * (sex == "female") - 0.9 * (age < 26)
    p_good = 1 / (1 + np.exp(-logit))
    prediction = (p_good >= 0.5).astype(int)
    # Scores of the same applicant with sex swapped: a counterfactual the model should not react to.
    swapped = 1 / (1 + np.exp(-(logit + np.where(sex == "female", 1.1, -1.1))))

    def scores(p):
        return [f"[{1 - v:.4f}, {v:.4f}]" for v in p]

    return pd.DataFrame({"sex": sex, "age": age, "housing": housing, "income": income, "credit_amount": amount,
                         "label": np.where(good == 1, "good", "bad"),
                         "prediction": np.where(prediction == 1, "good", "bad"),
                         "probability": np.round(p_good, 4), "scores": scores(p_good),
                         "scores_sex_swapped": scores(swapped)})


if __name__ == "__main__":
    make().to_csv(os.path.join(os.path.dirname(os.path.abspath(__file__)), "credit_fairness.csv"), index=False)
