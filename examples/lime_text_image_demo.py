"""LIME for texts and images: which words decide a review's sentiment, which parts of a digit decide its class.

Text: a TF-IDF and logistic-regression pipeline learns the sentiment of 70 short product reviews
(examples/data/reviews.csv, written for these examples); three of the other reviews are explained word by word.
Image: a logistic regression learns scikit-learn's bundled 8 x 8 handwritten digits; two held-out digits, enlarged
to 32 x 32, are explained by superpixels. docs/lime-text-image.md describes the settings and the results. Runs on
embedded defaults: nothing to download, no Spark.
"""

import base64
import os

import numpy as np
import pandas as pd
from example_logging import warnings_only
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer
from sklearn.datasets import load_digits
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

REVIEWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "reviews.csv")
SCALE = 4  # a digit's 8 x 8 pixels become 32 x 32, enough for superpixels


def load_reviews():
    return pd.read_csv(REVIEWS)


def train_sentiment(frame):
    return make_pipeline(TfidfVectorizer(), LogisticRegression(C=10.0, max_iter=1000)).fit(frame["review"],
                                                                                          frame["sentiment"])


def text_scoring_function(model):
    """What the text explainer calls: a frame of texts (one column, the configured feature) in, the model's
    decisions and class probabilities out."""

    def score(frame, *meta):
        texts = frame["review"]
        return model.predict(texts).tolist(), model.predict_proba(texts).tolist()

    return score


def explain_texts(reviews, train_rows=70, explained=3, perturbations=500):
    """Trains on the first `train_rows` reviews and explains `explained` of the others; returns (rows, response)."""
    model = train_sentiment(reviews.iloc[:train_rows])
    score = text_scoring_function(model)
    rows = reviews.iloc[train_rows:][["review"]].head(explained).reset_index(drop=True)
    rows["prediction"], rows["probability"] = score(rows)
    config = ExplainConfig(
        input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.LIME],
        problem_type=ProblemType.BINARY, features=["review"], prediction_column="prediction",
        probability_column="probability", parameters={"lime": {"perturbations_count": perturbations,
                                                                "features_count": 5}})
    return rows, LimeTextExplainer(config).explain(rows, scoring_fn=score)


def text_report_lines(rows, response):
    lines = ["Words that weigh most in each decision (a positive weight pushes towards the decision shown):"]
    for index, explanation in enumerate(response["local_explanations"]):
        lines.append(f"Review {index + 1}: {rows.loc[index, 'review']!r}")
        if "error" in explanation:
            lines.append(f"  not explained: {explanation['error']['message']}")
            continue
        decided = explanation["predictions"][0]
        words = ", ".join(f"{f['feature_value']} {f['weight']:+.2f} at {f['positions']}"
                          for f in decided["explanation_features"])
        lines.append(f"  {decided['value']} (probability {decided['probability']:.2f}): {words}")
    return lines


def enlarge(image):
    """An 8 x 8 digit as a 32 x 32 x 1 image (each pixel a 4 x 4 block)."""
    return np.kron(image, np.ones((SCALE, SCALE)))[:, :, np.newaxis]


def image_scoring_function(model):
    """What the image explainer calls: a batch of perturbed images (N x 32 x 32 x 1, or x 3 once lime made them
    colour) in, the model's decisions and class probabilities out."""

    def score(images, *meta):
        batch = np.asarray(images, dtype=float)
        grey = batch.mean(axis=3)
        small = grey.reshape(len(batch), 8, SCALE, 8, SCALE).mean(axis=(2, 4)).reshape(len(batch), 64)
        return model.predict(small).tolist(), model.predict_proba(small).tolist()

    return score


def explain_images(explained=2, perturbations=300):
    digits = load_digits()
    model = LogisticRegression(max_iter=2000).fit(digits.data[:1500], digits.target[:1500])
    score = image_scoring_function(model)
    images = [enlarge(digits.images[i]) for i in range(1500, 1500 + explained)]
    predictions, probabilities = score(np.stack(images))
    rows = pd.DataFrame({"image": images, "prediction": predictions, "probability": probabilities})
    config = ExplainConfig(
        input_data_type=InputDataType.IMAGE, metric_types=[ExplainabilityMetricType.LIME],
        problem_type=ProblemType.MULTICLASS, features=["image"], prediction_column="prediction",
        probability_column="probability",
        parameters={"lime": {"perturbations_count": perturbations, "image_segment_algo": "slic"}})
    return rows, LimeImageExplainer(config).explain(rows, scoring_fn=score)


def png_size(text):
    """Width and height of a base64 PNG image (from its header)."""
    header = base64.b64decode(text)[:24]
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def image_report_lines(rows, response):
    lines = ["Each explanation holds the whole image and one image per prediction that shows only its segments:"]
    for index, explanation in enumerate(response["local_explanations"]):
        if "error" in explanation:
            lines.append(f"Digit {index + 1}: not explained: {explanation['error']['message']}")
            continue
        whole = explanation["input_features"][0]
        lines.append(f"Digit {index + 1}: {whole['total_features']} segments, {whole['used_features']} shown, "
                     f"full image a {'x'.join(map(str, png_size(whole['full_image'])))} PNG")
        for prediction in explanation["predictions"]:
            shown = prediction["explanation"][0]
            side = "supporting" if prediction is explanation["predictions"][0] else "opposing"
            lines.append(f"  {prediction['value']} (probability {prediction['probability']:.2f}): "
                         f"{shown['used_features']} {side} segments")
    return lines


def main():
    rows, response = explain_texts(load_reviews())
    print("\n".join(text_report_lines(rows, response)))
    rows, response = explain_images()
    print("\n".join(image_report_lines(rows, response)))


if __name__ == "__main__":
    warnings_only()
    main()
