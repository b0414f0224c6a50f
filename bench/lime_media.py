"""The image and text LIME explainers against lime's own explainers called directly with the same inputs, settings
and segmentation; then two internal steps (the outcome image and the label map) against NumPy.

Ours: `LimeImageExplainer.explain` / `LimeTextExplainer.explain` on a frame of rows with the host's scoring
callback, as hosts call them. Peer: lime's `explain_instance` once per row (it explains one instance per call).
bench/benchlib.py times the first call (in a fresh process, lime imported on both sides before it) and the warm
calls, prints the ratios ours / peer (above 1: slower) and compares the outputs (lime's weights). Run from bench/:
../.venv/bin/python lime_media.py
"""
import logging
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import benchlib  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType  # noqa: E402
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig  # noqa: E402

WORDS = ("good bad plot acting film story music great poor the a of and was is it scene ending cast long short "
         "funny dull brilliant awful").split()
# Ours loads lime on first use, the peers import it: loaded on both sides before the first call (see benchlib).
LIME = ("lime.lime_image", "lime.lime_text", "lime.wrappers.scikit_image")


# --- images -------------------------------------------------------------------------------------------------------

def image_model(batch, *meta):
    """Cheap and vectorised: the brightness of the top half decides."""
    p = np.clip(batch[:, : batch.shape[1] // 2].mean(axis=(1, 2, 3)) / 255.0, 0.0, 1.0)
    return None, np.column_stack([1.0 - p, p])


def image_config(raw=False):
    return ExplainConfig(input_data_type=InputDataType.IMAGE, metric_types=[ExplainabilityMetricType.LIME],
                         problem_type=ProblemType.BINARY, features=["image"], probability_column="probability",
                         parameters={"lime": {"perturbations_count": 1000, "scoring_batch_size": 100,
                                              "image_segment_algo": "slic", "features_count": 25,
                                              "return_raw_explanation": raw}})


def image_rows(side_length, count=20):
    rng = np.random.RandomState(side_length)
    base = rng.randint(0, 255, size=(count, 8, 8, 3)).astype("uint8")
    batch = [np.kron(b, np.ones((side_length // 8, side_length // 8, 1), dtype="uint8")) for b in base]
    probabilities = image_model(np.stack(batch))[1]
    return batch, probabilities


def images(side, side_length):
    batch, probabilities = image_rows(side_length)
    frame = pd.DataFrame({"image": batch, "probability": [p.tolist() for p in probabilities]})
    if side == "ours":
        from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer

        def ours():
            result = LimeImageExplainer(image_config()).explain(data=frame, scoring_fn=image_model)
            # The raw weights, for the comparison only: computed when the check asks for them, untimed.
            return result, lambda: [dict(entry["feature_weights"]) for entry in LimeImageExplainer(
                image_config(raw=True)).explain(data=frame, scoring_fn=image_model)["local_explanations"]]
        return ours
    from lime import lime_image
    from lime.wrappers.scikit_image import SegmentationAlgorithm

    def peer():
        weights = []
        for image, p in zip(batch, probabilities):
            label = int(np.argmax(p))
            segmentation = SegmentationAlgorithm("slic", n_segments=25, start_label=0)
            explanation = lime_image.LimeImageExplainer(verbose=False, random_state=8, feature_selection="auto") \
                .explain_instance(image=image, classifier_fn=lambda b: image_model(b)[1], labels=[label],
                                  hide_color=0, batch_size=100, segmentation_fn=segmentation, num_samples=1000)
            weights.append({str(label): explanation.local_exp[label]})
        return weights
    return peer


def same_image_weights(ours, peer):
    """Every row answered with its images, and lime's weights of the explained label on every row."""
    result, raw = ours
    if not all("input_features" in entry for entry in result["local_explanations"]):
        return False
    return benchlib.largest_difference(
        [{k: [w for _, w in v] for k, v in row.items()} for row in raw()],
        [{k: [w for _, w in v] for k, v in row.items()} for row in peer]) <= 1e-8


def bench_images():
    benchlib.header("image LIME, 20 rows per call (slic, 25 segments, 1000 perturbations)", case_width=16)
    for side_length in (64, 128):
        benchlib.measure(f"{side_length}x{side_length}", images, ["ours", "lime"], {"side_length": side_length},
                         check=same_image_weights, preload=LIME,
                         note=lambda m: f"warm median per row: ours {benchlib.seconds_text(m.warm_median('ours') / 20)}, "
                                        f"lime {benchlib.seconds_text(m.warm_median('lime') / 20)}")


def outcome(side, side_length):
    """The image of the segments kept (internal step), with its PNG."""
    from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer

    explainer = LimeImageExplainer(ExplainConfig())
    image = np.random.RandomState(side_length).randint(0, 255, size=(side_length, side_length, 3)).astype("uint8")
    segments = np.kron(np.arange(64).reshape(8, 8), np.ones((side_length // 8, side_length // 8), dtype=int))
    keep = [(int(s), 0.1) for s in range(0, 64, 3)]
    explainer.input_image_array, explainer.feature_matrix = image, segments
    if side == "ours":
        return lambda: explainer._get_outcome_image(keep)

    def numpy_way():
        out = np.zeros_like(image)
        mask = np.isin(segments, [s for s, _ in keep])
        out[mask] = image[mask]
        return explainer._convert_to_base64(out)
    return numpy_way


def label_map(side):
    """The label map of 100000 probability rows (internal step)."""
    from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer

    rng = np.random.RandomState(0)
    probabilities = rng.dirichlet(np.ones(10), size=100_000)
    predictions = probabilities.argmax(axis=1)
    if side == "ours":
        explainer = LimeImageExplainer(ExplainConfig())

        def ours():
            explainer.label_map = {}
            explainer._LimeImageExplainer__set_label_map(predictions, probabilities)
            return explainer.label_map
        return ours

    def numpy_way():
        top = probabilities.max(axis=1, keepdims=True)
        unique = (probabilities == top).sum(axis=1) == 1
        rows = np.flatnonzero(unique)
        labels, last = np.unique(predictions[rows][::-1], return_index=True)
        positions = probabilities[rows[::-1][last]].argmax(axis=1)
        return {int(a): int(b) for a, b in zip(labels, positions)}
    return numpy_way


def bench_internals():
    benchlib.header("internal steps against NumPy", case_width=34)
    for side_length in (64, 128):
        benchlib.measure(f"outcome image {side_length}x{side_length} (PNG)", outcome, ["ours", "numpy"],
                         {"side_length": side_length}, check=lambda a, b: a == b)
    benchlib.measure("label map, 100000 x 10", label_map, ["ours", "numpy"], check=lambda a, b: a == b)


# --- texts --------------------------------------------------------------------------------------------------------

def text_model(frame, *meta):
    texts = np.asarray(frame["text"] if isinstance(frame, pd.DataFrame) else frame, dtype=str)
    score = np.char.count(texts, "good") - np.char.count(texts, "bad")
    p = 1.0 / (1.0 + np.exp(-score))
    return None, np.column_stack([1.0 - p, p])


def text_rows():
    rng = np.random.RandomState(1)
    texts = [" ".join(rng.choice(WORDS, size=rng.randint(8, 41))) for _ in range(50)]
    return texts, text_model(pd.DataFrame({"text": texts}))[1]


def texts(side):
    rows, probabilities = text_rows()
    reached = [0]

    def counted(frame, *meta):
        reached[0] += len(frame)
        return text_model(frame)
    if side == "ours":
        from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer

        config = ExplainConfig(input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.LIME],
                               problem_type=ProblemType.BINARY, features=["text"], probability_column="probability",
                               parameters={"lime": {"perturbations_count": 5000}})
        frame = pd.DataFrame({"text": rows, "probability": [p.tolist() for p in probabilities]})

        def ours():
            reached[0] = 0
            result = LimeTextExplainer(config).explain(data=frame, scoring_fn=counted)
            weights = [[f["raw_weight"] for f in entry["predictions"][0]["explanation_features"]]
                       if "predictions" in entry else None for entry in result["local_explanations"]]
            return {"weights": weights, "reached": reached[0]}
        return ours
    from lime import lime_text

    def peer():
        reached[0] = 0
        weights = []
        for text, p in zip(rows, probabilities):
            label = int(np.argmax(p))
            explanation = lime_text.LimeTextExplainer(
                random_state=7, split_expression="[^a-zA-Z0-9_']+", bow=True, feature_selection="auto",
                kernel_width=25).explain_instance(text_instance=text, classifier_fn=lambda t: counted(t)[1],
                                                  num_features=10, labels=[label], num_samples=5000)
            weights.append([w for _, w in explanation.as_list(label=label)])
        return {"weights": weights, "reached": reached[0]}
    return peer


def same_text_weights(ours, peer):
    """lime's weights on every row that ours explains (a row without a meaningful explanation has an error entry)."""
    pairs = [(a, b) for a, b in zip(ours["weights"], peer["weights"]) if a is not None]
    return bool(pairs) and benchlib.largest_difference([a for a, _ in pairs], [b for _, b in pairs]) <= 1e-8


def bench_texts():
    benchlib.header("text LIME, 50 rows per call (5000 perturbations)", case_width=16)
    benchlib.measure("50 texts", texts, ["ours", "lime"], check=same_text_weights, preload=LIME,
                     note=lambda m: f"texts reaching the host: ours (de-duplicated) {m.value['ours']['reached']}, "
                                    f"lime {m.value['lime']['reached']}; rows explained by ours "
                                    f"{sum(w is not None for w in m.value['ours']['weights'])} of 50")


def main():
    logging.disable(logging.CRITICAL)  # rows without a meaningful explanation log their error entry
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    bench_images()
    bench_texts()
    bench_internals()


if __name__ == "__main__":
    benchlib.run(main)
