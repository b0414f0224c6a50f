"""Overhead of the image and text LIME explainers over lime's own explainers, called directly with the same inputs,
settings and segmentation, and the C++ label map and outcome images against NumPy.

Each line prints the project's time, the peer's time measured in the same run (runs interleaved), their ratio
(project / peer; below 1 means faster) and whether the outputs agree. Run: .venv/bin/python bench/lime_media.py
"""
import contextlib
import io
import logging
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd
from lime import lime_image, lime_text
from lime.wrappers.scikit_image import SegmentationAlgorithm

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer
from orvanta.metrics.explainability.explainers.lime.wordsurrogate import LimeTextExplainer

WORDS = ("good bad plot acting film story music great poor the a of and was is it scene ending cast long short "
         "funny dull brilliant awful").split()


def timed(run):
    start = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):  # lime's progress bars
        result = run()
    return time.perf_counter() - start, result


def report_rows(name, ours, peer, same):
    """Per-row times: the first row (first call: imports, caches) apart from the warm mean of the others."""
    report(f"{name}, first row", ours[0], peer[0], same)
    report(f"{name}, warm, per row", sum(ours[1:]) / (len(ours) - 1), sum(peer[1:]) / (len(peer) - 1), same)


def fastest(run, repeats):
    return min((timed(run) for _ in range(repeats)), key=lambda pair: pair[0])


def report(name, ours, peer, same):
    print(f"{name:<40} project {ours * 1e3:9.2f} ms   peer {peer * 1e3:9.2f} ms   ratio {ours / peer:5.2f}   "
          f"outputs {'agree' if same else 'DIFFER'}")


# --- images -------------------------------------------------------------------------------------------------------

def image_model(batch, *meta):
    """Cheap and vectorised: the brightness of the top half decides."""
    p = np.clip(batch[:, : batch.shape[1] // 2].mean(axis=(1, 2, 3)) / 255.0, 0.0, 1.0)
    return None, np.column_stack([1.0 - p, p])


def images(side, count, rng):
    base = rng.randint(0, 255, size=(count, 8, 8, 3)).astype("uint8")
    return [np.kron(b, np.ones((side // 8, side // 8, 1), dtype="uint8")) for b in base]


def bench_images(side, rng):
    batch = images(side, 20, rng)
    config = ExplainConfig(input_data_type=InputDataType.IMAGE, metric_types=[ExplainabilityMetricType.LIME],
                           problem_type=ProblemType.BINARY, features=["image"], probability_column="probability",
                           parameters={"lime": {"perturbations_count": 1000, "scoring_batch_size": 100,
                                                "image_segment_algo": "slic", "features_count": 25}})
    probabilities = image_model(np.stack(batch))[1]
    ours_times, peer_times = [], []
    agree = True
    for k, image in enumerate(batch):
        frame = pd.DataFrame({"image": [image], "probability": [probabilities[k].tolist()]})
        explainer = LimeImageExplainer(config)
        explainer.initialize()
        label = int(np.argmax(probabilities[k]))

        def ours():
            # The whole row: lime, the raw explanation and the three PNG images of the response.
            explainer.scoring_fn = image_model
            return explainer._LimeImageExplainer__explain_row(frame.to_dict("records")[0])

        def peer():
            segmentation = SegmentationAlgorithm("slic", n_segments=25, start_label=0)
            return lime_image.LimeImageExplainer(verbose=False, random_state=8, feature_selection="auto") \
                .explain_instance(image=image, classifier_fn=lambda b: image_model(b)[1], labels=[label],
                                  hide_color=0, batch_size=100, segmentation_fn=segmentation, num_samples=1000)

        ours_time, entry = timed(ours)
        peer_time, direct = timed(peer)
        ours_times.append(ours_time)
        peer_times.append(peer_time)
        explainer.return_raw_explanation = True  # the weights, for the comparison (untimed)
        _, raw = timed(ours)
        agree = agree and "input_features" in entry
        ours_weights = [w for _, w in raw["feature_weights"][str(label)]]
        agree = agree and np.allclose(ours_weights, [w for _, w in direct.local_exp[label]])
    report_rows(f"image {side}x{side} (20 rows)", ours_times, peer_times, agree)


def bench_outcome(side, rng):
    explainer = LimeImageExplainer(ExplainConfig())
    image = rng.randint(0, 255, size=(side, side, 3)).astype("uint8")
    segments = np.kron(np.arange(64).reshape(8, 8), np.ones((side // 8, side // 8), dtype=int))
    keep = [(int(s), 0.1) for s in range(0, 64, 3)]
    explainer.input_image_array, explainer.feature_matrix = image, segments

    def numpy_way():
        out = np.zeros_like(image)
        mask = np.isin(segments, [s for s, _ in keep])
        out[mask] = image[mask]
        return explainer._convert_to_base64(out)

    ours, ours_png = fastest(lambda: explainer._get_outcome_image(keep), 20)
    peer, peer_png = fastest(numpy_way, 20)
    report(f"outcome image {side}x{side} (with PNG)", ours, peer, ours_png == peer_png)


def bench_label_map(rng):
    explainer = LimeImageExplainer(ExplainConfig())
    probabilities = rng.dirichlet(np.ones(10), size=100_000)
    predictions = probabilities.argmax(axis=1)

    def ours():
        explainer.label_map = {}
        explainer._LimeImageExplainer__set_label_map(predictions, probabilities)
        return explainer.label_map

    def numpy_way():
        top = probabilities.max(axis=1, keepdims=True)
        unique = (probabilities == top).sum(axis=1) == 1
        rows = np.flatnonzero(unique)
        labels, last = np.unique(predictions[rows][::-1], return_index=True)
        positions = probabilities[rows[::-1][last]].argmax(axis=1)
        return {int(a): int(b) for a, b in zip(labels, positions)}

    ours_time, ours_map = fastest(ours, 5)
    peer_time, peer_map = fastest(numpy_way, 5)
    report("label map, 100000 x 10 probabilities", ours_time, peer_time, ours_map == peer_map)


# --- texts --------------------------------------------------------------------------------------------------------

def text_model(frame, *meta):
    texts = np.asarray(frame["text"] if isinstance(frame, pd.DataFrame) else frame, dtype=str)
    score = np.char.count(texts, "good") - np.char.count(texts, "bad")
    p = 1.0 / (1.0 + np.exp(-score))
    return None, np.column_stack([1.0 - p, p])


def bench_texts(rng):
    texts = [" ".join(rng.choice(WORDS, size=rng.randint(8, 41))) for _ in range(50)]
    config = ExplainConfig(input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.LIME],
                           problem_type=ProblemType.BINARY, features=["text"], probability_column="probability",
                           parameters={"lime": {"perturbations_count": 5000}})
    probabilities = text_model(pd.DataFrame({"text": texts}))[1]
    reached = {"project": 0, "peer": 0}

    def counted(name):
        def model(frame, *meta):
            reached[name] += len(frame)
            return text_model(frame)
        return model

    ours_times, peer_times = [], []
    agree = True
    for k, text in enumerate(texts):
        frame = pd.DataFrame({"text": [text], "probability": [probabilities[k].tolist()]})
        explainer = LimeTextExplainer(config)
        label = int(np.argmax(probabilities[k]))
        ours_time, result = timed(lambda: explainer.explain(data=frame, scoring_fn=counted("project")))
        peer_model = counted("peer")
        peer_time, direct = timed(lambda: lime_text.LimeTextExplainer(
            random_state=7, split_expression="[^a-zA-Z0-9_']+", bow=True, feature_selection="auto",
            kernel_width=25).explain_instance(text_instance=text, classifier_fn=lambda t: peer_model(t)[1],
                                              num_features=10, labels=[label], num_samples=5000))
        ours_times.append(ours_time)
        peer_times.append(peer_time)
        entry = result["local_explanations"][0]
        if "predictions" in entry:
            got = [f["raw_weight"] for f in entry["predictions"][0]["explanation_features"]]
            agree = agree and np.allclose(got, [w for _, w in direct.as_list(label=label)])
    report_rows("text (50 rows)", ours_times, peer_times, agree)
    print(f"{'texts reaching the host':<40} with de-duplication {reached['project']:>8}   "
          f"without {reached['peer']:>8}")


def main():
    logging.disable(logging.CRITICAL)  # rows without a meaningful explanation log their error entry
    rng = np.random.RandomState(0)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    for side in (64, 128):
        bench_images(side, rng)
    bench_texts(rng)
    for side in (64, 128):
        bench_outcome(side, rng)
    bench_label_map(rng)


if __name__ == "__main__":
    main()
