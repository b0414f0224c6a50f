"""Input reduction: the fewest words of a review that keep the model's decision, and all words ranked.

The sentiment model of examples/lime_text_image_demo.py (TF-IDF and logistic regression on 70 short reviews of
examples/data/reviews.csv) decides three of the other reviews; for each, the explainer removes one word at a time,
always the one whose removal keeps the decided class most probable, until one more removal would change the
decision. docs/input-reduction.md describes the settings and the result. Runs on embedded defaults: nothing to
download, no Spark.
"""

from example_logging import warnings_only
from lime_text_image_demo import load_reviews, text_scoring_function, train_sentiment
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.input_reduction.prosetrimmer import InputReductionTextExplainer


def explain(reviews, train_rows=70, explained=3):
    """Trains on the first `train_rows` reviews and reduces `explained` of the others; returns (rows, result)."""
    model = train_sentiment(reviews.iloc[:train_rows])
    score = text_scoring_function(model)
    rows = reviews.iloc[train_rows:][["review"]].head(explained).reset_index(drop=True)
    rows["prediction"], _ = score(rows)
    config = ExplainConfig(
        input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.INPUT_REDUCTION],
        problem_type=ProblemType.BINARY, features=["review"], class_labels=list(model.classes_),
        parameters={"input_reduction": {"include_words_ranked": True}})
    return rows, InputReductionTextExplainer(config).explain(rows, scoring_fn=score)


def report_lines(rows, response):
    lines = ["Per review: the words that alone keep the decision, then every word from most to least important:"]
    for index, entry in enumerate(response["local_explanations"]):
        lines.append(f"Review {index + 1} ({rows.loc[index, 'prediction']}): {rows.loc[index, 'review']!r}")
        if "error_msg" in entry:
            lines.append(f"  not reduced: {entry['error_msg']}")
            continue
        lines.append(f"  reduced to {' '.join(entry['ir_result'])!r}; ranked: {', '.join(entry['words_ranked'])}")
    return lines


def main():
    rows, response = explain(load_reviews())
    print("\n".join(report_lines(rows, response)))


if __name__ == "__main__":
    warnings_only()
    main()
