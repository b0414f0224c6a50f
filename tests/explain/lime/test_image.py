"""Image LIME through the Python API: settings, HDF5 payloads, segmentation, outcome images and whole runs with a
real lime and a brightness model on tiny images."""
import base64
import io
import json
import logging

import h5py
import imageio.v2 as imageio
import numpy as np
import orvanta.metrics.explainability.explainers.lime.picturesurrogate as picturesurrogate
import pandas as pd
import pytest
from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.constants import (
    FEATURES_COUNT,
    ImageHeuristic,
    ImageSegmentAlgo,
    LimeFeatureSelection,
)
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.lime.picturesurrogate import LimeImageExplainer

FAST = {"perturbations_count": 60, "scoring_batch_size": 25, "image_segment_algo": "slic", "features_count": 4}
PNG = b"\x89PNG\r\n\x1a\n"


def image_config(lime=None, **fields):
    values = dict(input_data_type=InputDataType.IMAGE, metric_types=[ExplainabilityMetricType.LIME],
                  problem_type=ProblemType.BINARY, features=["image"], prediction_column="prediction",
                  probability_column="probability", parameters={"lime": dict(FAST if lime is None else lime)})
    values.update(fields)
    return ExplainConfig(**values)


def brightness_model(batch, *meta):
    """The brighter the top half, the more likely "bright"."""
    top = np.asarray(batch, dtype=float)[:, : batch.shape[1] // 2]
    p = np.clip(top.mean(axis=(1, 2, 3)) / 255.0, 0.0, 1.0)
    return np.where(p > 0.5, "bright", "dark").tolist(), np.column_stack([1 - p, p])


def quadrants(channels=3, size=16, dtype="uint8"):
    """Four flat quadrants of different brightness: SLIC finds them, the model reads the top ones."""
    image = np.zeros((size, size, channels), dtype=dtype)
    h = size // 2
    for (r, c), value in zip([(0, 0), (0, h), (h, 0), (h, h)], [250, 200, 40, 10]):
        image[r:r + h, c:c + h] = value
    return image


def hdf5(array, **options):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_dataset("data", data=array, **options)
    return buffer.getvalue()


def scored(images):
    """Rows as the host stored them: every image scored "bright" with probability 0.9."""
    return pd.DataFrame({"image": images, "prediction": ["bright"] * len(images),
                         "probability": [[0.1, 0.9] for _ in images]})


def png(text):
    raw = base64.b64decode(text, validate=True)
    assert raw.startswith(PNG)
    return imageio.imread(raw)


@pytest.fixture
def ready():
    explainer = LimeImageExplainer(image_config())
    explainer.initialize()
    return explainer


# --- settings ---------------------------------------------------------------------------------------------------

def test_defaults_and_fields_before_a_run():
    explainer = LimeImageExplainer(image_config(lime={}))
    assert (explainer.is3d, explainer.possible_predictions, explainer.label_map) == (False, None, None)
    with pytest.raises(AttributeError):
        explainer.features_count
    explainer.initialize()
    assert explainer.feature == "image"
    assert (explainer.features_count, explainer.perturbations_count, explainer.scoring_batch_size) == (10, 1000, 100)
    assert explainer.feature_selection is LimeFeatureSelection.AUTO
    assert explainer.image_segment_algo is None and explainer.return_raw_explanation is None


@pytest.mark.parametrize("key, value, stored", [
    ("features_count", -25, 25), ("features_count", 12.9, 12), ("features_count", "7", 7), ("features_count", "0", 0),
    ("features_count", 0.5, 0), ("features_count", 0, 10), ("features_count", False, 10), ("features_count", "", 10),
    ("features_count", True, 1), ("scoring_batch_size", None, 100), ("perturbations_count", -5, 5),
    ("image_segment_algo", None, None), ("image_segment_algo", "slic", ImageSegmentAlgo.SLIC),
    ("feature_selection", None, LimeFeatureSelection.AUTO)])
def test_setting_rules(key, value, stored):
    explainer = LimeImageExplainer(image_config())
    setattr(explainer, key, value)
    assert getattr(explainer, key) == stored and type(getattr(explainer, key)) is type(stored)


@pytest.mark.parametrize("key, value, error, text", [
    ("features_count", "abc", ValueError, None),
    ("feature_selection", "AUTO", ValueError, "The feature selection value 'AUTO' is invalid. Valid values are "
                                              "['forward_selection', 'highest_weights', 'lasso_path', 'none', 'auto']"),
    ("image_segment_algo", "", ValueError, "The image segment algorithm value '' is invalid. Valid values are "
                                           "['quickshift', 'slic']")])
def test_setting_refusals(key, value, error, text):
    with pytest.raises(error) as caught:
        setattr(LimeImageExplainer(image_config()), key, value)
    if text:
        assert str(caught.value) == text


@pytest.mark.parametrize("fields, supported", [
    ({}, True), ({"metric_types": []}, False), ({"input_data_type": InputDataType.TEXT}, False),
    ({"input_data_type": InputDataType.IMAGE.value}, False)])
def test_is_supported(fields, supported):
    assert LimeImageExplainer(image_config(**fields)).is_supported() is supported


# --- payloads -----------------------------------------------------------------------------------------------------

def get_image(explainer, payload):
    return explainer._LimeImageExplainer__get_input_image(test_instance=payload)


@pytest.mark.parametrize("payload, shape, is3d", [
    (hdf5(quadrants()), (16, 16, 3), True),
    (quadrants(), (16, 16, 3), True),
    (hdf5(quadrants(channels=1)), (16, 16, 3), False),
    # Only a grey image's channel axis goes: a one-pixel-high colour image stays one pixel high.
    (np.arange(12, dtype="uint8").reshape(1, 4, 3), (1, 4, 3), True)])
def test_payloads_become_three_channel_images(ready, payload, shape, is3d):
    image = get_image(ready, payload)
    assert image.shape == shape and image.dtype == np.uint8 and ready.is3d is is3d
    if shape[0] == 16:
        np.testing.assert_array_equal(image[..., 0], quadrants()[..., 0])
        np.testing.assert_array_equal(image[..., 0], image[..., 2])


@pytest.mark.parametrize("payload, message", [
    (np.zeros((4, 4, 3)), "The input image is not valid. Please enter a valid input image"),
    (np.array([[[1.0], [np.nan]], [[1.0], [1.0]]]),
     "The input image is not valid. Please enter a valid input image"),
    (hdf5(np.float64(3.0)), "The input image is not valid. Please enter a valid input image"),
    (np.arange(16).reshape(4, 4), "Input image data is not in heightxwidthx1 or heightxwidthx3 format"),
    (np.arange(64).reshape(4, 4, 4), "Input image data is not in heightxwidthx1 or heightxwidthx3 format"),
    (np.arange(48).reshape(1, 4, 4, 3), "Input image data is not in heightxwidthx1 or heightxwidthx3 format"),
    (bytearray(b"\x00\x01\x02"), "Input image data is not in heightxwidthx1 or heightxwidthx3 format")])
def test_invalid_images(ready, payload, message):
    with pytest.raises(Exception) as caught:
        get_image(ready, payload)
    assert type(caught.value) is Exception and str(caught.value).startswith(message)


def external_link():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["data"] = h5py.ExternalLink("/etc/other.h5", "/data")
    return buffer.getvalue()


def soft_link():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["pixels"] = quadrants()
        file["data"] = h5py.SoftLink("/pixels")
    return buffer.getvalue()


def external_storage():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_dataset("data", shape=(4, 4, 3), dtype="uint8", external=[("/etc/hostname", 0, 48)])
    return buffer.getvalue()


def virtual():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        layout = h5py.VirtualLayout(shape=(4, 4, 3), dtype="uint8")
        layout[...] = h5py.VirtualSource("/etc/other.h5", "data", shape=(4, 4, 3))
        file.create_virtual_dataset("data", layout)
    return buffer.getvalue()


def group():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_group("data")
    return buffer.getvalue()


def declared(shape, dtype, **options):
    """A payload that declares a dataset and stores none of it (chunked and compressed, so the file stays tiny)."""
    return hdf5(None, shape=shape, dtype=dtype, compression="gzip", **options)


@pytest.mark.parametrize("payload, reason", [
    (external_link(), "is a link"), (soft_link(), "is a link"), (external_storage(), "is stored in external files"),
    (virtual(), "is a virtual dataset"), (group(), "is not a dataset"),
    (hdf5(np.array([b"ab", b"cd"])), "is not numeric"),
    (hdf5(np.ones((4, 4, 3), dtype="complex64")), "is not numeric"),
    (hdf5(np.ones((4, 4, 3), dtype=[("r", "u1"), ("g", "u1")])), "is not numeric"),
    # Declared, never written: the payload is small, the image it claims is not.
    (hdf5(None, shape=(5000, 5000, 3), dtype="uint8"), "holds 75000000 elements"),
    (declared((4096, 4096, 3), np.longdouble), "has elements of type float128, 16 bytes each"),
    (declared((4096, 4096, 3), "float64"), "decodes to 402653184 bytes, more than 201326592"),
    (declared((4, 4, 3), "uint8", maxshape=(None, None, 3), chunks=(8193, 8192, 3)),
     "is stored in chunks of 201351168 bytes")],
    ids=["external-link", "soft-link", "external-storage", "virtual", "group", "strings", "complex", "compound",
         "too-many-elements", "float128", "too-many-bytes", "huge-chunks"])
def test_hdf5_payloads_that_could_reach_other_files_or_exhaust_memory_are_refused(ready, payload, reason):
    assert len(payload) < 20000
    with pytest.raises(ValueError, match="The image payload is refused: its dataset 'data' " + reason):
        ready._LimeImageExplainer__decode_image_array(payload)


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "int8", "int64", "float16", "float32", "float64", "bool", ">u2"])
def test_hdf5_payloads_of_every_pixel_type_decode_unchanged(ready, dtype):
    image = (quadrants() % 2 if dtype == "bool" else quadrants()).astype(dtype)
    decoded = ready._LimeImageExplainer__decode_image_array(hdf5(image, chunks=(4, 4, 3), compression="gzip"))
    assert decoded.dtype == image.dtype and decoded.shape == image.shape
    np.testing.assert_array_equal(decoded, image)


def without_data():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["pixels"] = quadrants()
    return buffer.getvalue()


@pytest.mark.parametrize("payload, error", [(b"not an hdf5 file", OSError), (without_data(), KeyError)])
def test_hdf5_reader_errors_pass(ready, payload, error):
    with pytest.raises(error):
        ready._LimeImageExplainer__decode_image_array(payload)


# --- segmentation -------------------------------------------------------------------------------------------------

def segmentation_of(explainer, image, count, algo):
    explainer.features_count = count
    explainer.image_segment_algo = algo
    return explainer._LimeImageExplainer__get_segmentation_fn(image)


@pytest.mark.parametrize("shape, count, n_segments", [
    ((28, 28, 3), FEATURES_COUNT, 19), ((64, 64, 3), FEATURES_COUNT, 44), ((120, 30, 3), FEATURES_COUNT, 70),
    ((2, 2, 3), FEATURES_COUNT, 2), ((28, 28, 3), 25, 25), ((28, 28, 3), 500, 200)])
def test_slic_segment_count(ready, shape, count, n_segments):
    function = segmentation_of(ready, np.zeros(shape), count, "slic")
    assert function.algo_type == "slic" and function.target_params["n_segments"] == n_segments


def test_slic_numbers_segments_from_zero(ready):
    segments = segmentation_of(ready, quadrants(), 4, "slic")(quadrants())
    assert segments.min() == 0


def test_quickshift_map_is_drawn_once_for_the_image(ready, monkeypatch):
    image = np.random.RandomState(0).randint(0, 255, size=(16, 16, 3)).astype("uint8")
    function = segmentation_of(ready, image, "0", "quickshift")  # no segment wanted: kernel size 4 wins
    assert function.target_params["kernel_size"] == 4
    calls = []
    monkeypatch.setattr(function, "target_fn", lambda *a, **k: calls.append(1))
    assert function(image) is function(image) and not calls
    function(image.copy())
    assert calls == [1]


# --- segments and outcome images ------------------------------------------------------------------------------------

@pytest.mark.parametrize("weights, heuristic, positive, negative", [
    ([0.4, 0.0, -0.1], ImageHeuristic.DEFAULT, [0, 1], [2]),
    ([0.4, 0.0, -0.1], ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE, [0, 1], [2]),
    ([0.4, 0.0, -0.1], ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, [0], [2]),
    ([0.1] * 7 + [-0.1] * 2, ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE, [0, 1, 2, 3, 4], [7, 8]),
    ([0.1] * 6 + [-0.1] * 2, ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, [0, 1], [6, 7]),
    ([0.1] * 30, ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, [0, 1, 2, 3, 4], []),
    ([0.1] * 7 + [-0.1], None, list(range(7)), [7]),
    ([0.2, float("nan"), -0.2], ImageHeuristic.DEFAULT, [0], [2]),
    ([], ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, [], [])])
def test_split_features(ready, weights, heuristic, positive, negative):
    ready.feature_weights = [(i, w) for i, w in enumerate(weights)]
    before = list(ready.feature_weights)
    got = ready._split_features(heuristic, 0.5)
    assert ([s for s, _ in got[0]], [s for s, _ in got[1]]) == (positive, negative)
    assert ready.feature_weights == before


def outcome(explainer, image, features=None):
    explainer.input_image_array = image
    explainer.feature_matrix = (np.arange(image.shape[1])[None, :] >= image.shape[1] // 2).repeat(
        image.shape[0], axis=0).astype(int)
    return png(explainer._get_outcome_image() if features is None else explainer._get_outcome_image(features))


@pytest.mark.parametrize("image, left_kept, right", [
    # Integers are clipped to 0..255; floats in [0, 1] are scaled by 255, others clipped and rounded.
    (np.full((2, 4, 3), 300, dtype="int64"), 0, 255),
    (np.full((2, 4, 3), 0.5), 0, 128),
    (np.full((2, 4, 3), 99.6), 0, 100),
    (np.full((2, 4, 3), 7, dtype="uint8"), 0, 7)])
def test_outcome_images_keep_their_segments_as_8_bit_png(ready, image, left_kept, right):
    drawn = outcome(ready, image, [(1, 0.3)])
    assert drawn.dtype == np.uint8 and drawn.shape == image.shape
    assert (drawn[:, :2] == left_kept).all() and (drawn[:, 2:] == right).all()


def test_outcome_image_without_segments_is_black(ready):
    assert not outcome(ready, quadrants()).any()
    assert not outcome(ready, quadrants(), []).any()


def test_outcome_image_refuses_a_mismatched_map(ready):
    ready.input_image_array = quadrants()
    ready.feature_matrix = np.zeros((3, 3), dtype=int)
    with pytest.raises(IndexError):
        ready._get_outcome_image([(0, 1.0)])


def raw_explanation(weights, image=None):
    image = quadrants(size=4) if image is None else image
    return {"input_image": image.tolist(), "feature_matrix": (np.arange(16).reshape(4, 4) % len(weights)).tolist(),
            "feature_weights": {"1": [(str(i), w) for i, w in enumerate(weights)]},
            "prediction_probability": 0.8, "prediction": "bright", "others_label": "dark"}


def test_convert_raw_explanation_counts_and_images(ready):
    features, predictions = ready.convert_raw_explanation(raw_explanation([0.0, 0.3, -0.2]))
    assert [(f["total_features"], f["used_features"]) for f in features] == [(3, 3)]
    assert [(p["value"], p["probability"]) for p in predictions] == [("bright", 0.8), ("dark", 1 - 0.8)]
    assert [(p["explanation"][0]["total_features"], p["explanation"][0]["used_features"]) for p in predictions] == [
        (2, 2), (1, 1)]
    assert png(features[0]["full_image"]).shape == (4, 4, 3)
    assert ready.feature_weights == [(0, 0.0), (1, 0.3), (2, -0.2)]
    # A raw explanation that went through JSON converts the same.
    assert ready.convert_raw_explanation(json.loads(json.dumps(raw_explanation([0.0, 0.3, -0.2])))) == (
        features, predictions)


@pytest.mark.parametrize("raw, result", [
    ({"input_image": [], "feature_matrix": []}, ([], None)),
    (dict(raw_explanation([0.3]), prediction_probability=None, others_label=None, prediction=None), None)])
def test_convert_raw_explanation_edges(ready, raw, result):
    converted = ready.convert_raw_explanation(raw)
    if result is not None:
        assert converted == result
    else:
        assert [(p["value"], p["probability"]) for p in converted[1]] == [("0", 0), (None, 1)]


@pytest.mark.parametrize("weights", [[0.0], [0, 0.0]])
def test_all_zero_weights_are_refused(ready, weights):
    with pytest.raises(Exception, match="Unable to generate an explanation as the feature weights are all zeros"):
        ready.convert_raw_explanation(raw_explanation(weights))


@pytest.mark.parametrize("problem_type, possible, prediction, others", [
    (ProblemType.BINARY, ["A", "B"], "A", "B"), (ProblemType.BINARY, ["A", "B"], "C", "Others"),
    (ProblemType.BINARY, ["A"], "A", "Others"), (ProblemType.MULTICLASS, ["A", "B"], "A", "Others")])
def test_others_label(problem_type, possible, prediction, others):
    explainer = LimeImageExplainer(image_config(problem_type=problem_type))
    explainer.possible_predictions = possible
    assert explainer._LimeImageExplainer__get_others_label(prediction) == others


# --- whole runs ---------------------------------------------------------------------------------------------------

def explain(images, lime=None, model=brightness_model, frame=None, **fields):
    explainer = LimeImageExplainer(image_config(lime, **fields))
    return explainer, explainer.explain(data=scored(images) if frame is None else frame, scoring_fn=model)


def test_one_entry_per_row_with_images_that_decode(caplog):
    with caplog.at_level(logging.ERROR):
        _, result = explain([hdf5(quadrants()), np.zeros((16, 16, 3)), quadrants(channels=1).astype("float64")])
    first, second, third = result["local_explanations"]
    assert first["input_features"][0]["total_features"] == 4
    assert [p["value"] for p in first["predictions"]] == ["bright", "dark"]
    for entry in (first, third):
        images = [entry["input_features"][0]["full_image"]] + [p["explanation"][0]["full_image"]
                                                                for p in entry["predictions"]]
        assert all(png(image).shape == (16, 16, 3) for image in images)
    # The bright top quadrants support "bright": the supporting image shows them.
    supporting = png(first["predictions"][0]["explanation"][0]["full_image"])
    assert supporting[:8].any() and not supporting[8:].any()
    assert second["error"]["vals"] == ["The input image is not valid. Please enter a valid input image"]
    assert len([r for r in caplog.records if r.name == picturesurrogate.__name__]) == 1


@pytest.mark.parametrize("cell", ["picture.png", "3.5", np.str_("abc"), np.array([["1", "2"], ["3", "4"]])])
def test_a_text_cell_in_the_image_column_is_a_row_error(cell):
    # Text is no payload: it goes the array route and NumPy's refusal of it fails that row alone, as any bad image.
    _, result = explain([quadrants(), cell])
    first, second = result["local_explanations"]
    assert "predictions" in first and second["error"]["code"] == "QVXES1001E"
    assert "did not contain a loop" in second["error"]["vals"][0]


def test_batches_keep_their_axis_and_grey_rows_one_channel():
    shapes = []

    def model(batch, *meta):
        shapes.append(batch.shape)
        return brightness_model(np.repeat(batch, 3, axis=3) if batch.shape[-1] == 1 else batch)

    # 51 samples in batches of 25: the last batch holds one image.
    explain([quadrants(channels=1)], dict(FAST, perturbations_count=51), model=model)
    assert shapes == [(25, 16, 16, 1), (25, 16, 16, 1), (1, 16, 16, 1)]


def test_label_map_and_possible_predictions_cover_every_batch_of_the_row():
    calls = []

    def model(batch, *meta):
        calls.append(1)
        p = np.full(len(batch), 0.9 if len(calls) == 1 else 0.3)
        return np.where(p > 0.5, "bright", "dark").tolist(), np.column_stack([1 - p, p])

    explainer, _ = explain([quadrants()], model=model)
    assert explainer.possible_predictions == ["bright", "dark"]
    assert explainer.label_map == {"bright": 1, "dark": 0}


def test_tied_rows_fall_back_on_the_labels_lime_explained():
    frame = pd.DataFrame({"image": [quadrants()], "prediction": ["unseen"], "probability": [[0.5, 0.5]]})
    _, result = explain([], frame=frame)
    entry = result["local_explanations"][0]
    assert "predictions" in entry and entry["predictions"][0]["value"] == "unseen"


def last_scored_as(value):
    def model(batch, *meta):
        predictions, probabilities = brightness_model(batch)
        probabilities[-1] = value
        return predictions, probabilities
    return model


RECORDED = "The recorded probabilities of the row hold NaN or infinite values: "
SAMPLED = "The probabilities of the perturbed samples hold NaN or infinite values."


@pytest.mark.parametrize("probability, model, reason", [
    ([float("nan"), 0.9], brightness_model, RECORDED + "[nan, 0.9]"),
    (json.dumps([0.1, float("nan")]), brightness_model, RECORDED + "[0.1, nan]"),
    ([float("inf"), 0.9], brightness_model, RECORDED + "[inf, 0.9]"),
    # JSON text as Python's json module writes an infinity.
    (json.dumps([0.1, -float("inf")]), brightness_model, RECORDED + "[0.1, -inf]"),
    ([0.1, 0.9], last_scored_as(np.nan), SAMPLED),
    ([0.1, 0.9], last_scored_as(np.inf), SAMPLED),
    ([0.1, 0.9], last_scored_as(-np.inf), SAMPLED),
])
def test_non_finite_probabilities_fail_the_row_saying_so(probability, model, reason):
    frame = pd.DataFrame({"image": [quadrants()], "prediction": ["bright"], "probability": [probability]})
    _, result = explain([], frame=frame, model=model)
    assert result["local_explanations"][0]["error"]["vals"] == [reason]


# scikit-image's SLIC refuses NaN pixels; quickshift segments around them, so the scoring function meets them.
@pytest.mark.parametrize("lime, explained", [
    ({"features_count": 4}, True),
    ({"features_count": 4, "image_segment_algo": "quickshift"}, True),
    ({"features_count": 4, "image_segment_algo": "slic"}, False),
    # Quickshift finds fewer segments than asked for: the default falls back on SLIC.
    ({"features_count": 200}, False),
])
def test_nan_pixels_are_refused_by_slic_alone(lime, explained):
    image = quadrants().astype("float64")
    image[1, 1, 0] = np.nan
    nan_scored = []

    def model(batch, *meta):
        batch = np.asarray(batch, dtype=float)
        nan_scored.append(bool(np.isnan(batch).any()))
        return brightness_model(np.nan_to_num(batch))

    frame = pd.DataFrame({"image": [image], "prediction": ["bright"], "probability": [[0.1, 0.9]]})
    _, result = explain([], dict(lime, perturbations_count=60), frame=frame, model=model)
    entry = result["local_explanations"][0]
    if explained:
        assert "predictions" in entry and any(nan_scored)
    else:
        assert entry["error"]["vals"] == ["unmasked NaN values in image are not supported"] and not any(nan_scored)


@pytest.mark.parametrize("probability", [[0.2, 0.8], json.dumps([0.2, 0.8])])
def test_raw_explanations_and_json_probabilities(probability):
    frame = pd.DataFrame({"image": [quadrants(), np.zeros((2, 2, 3))], "prediction": [None, None],
                          "probability": [probability, probability]})
    _, result = explain([], dict(FAST, return_raw_explanation=True), frame=frame)
    raw, failed = result["local_explanations"]
    assert list(raw) == ["input_image", "feature_matrix", "feature_weights", "prediction_probability", "prediction",
                         "others_label"]
    assert (raw["prediction_probability"], raw["prediction"]) == (0.8, "1")
    assert list(raw["feature_weights"]) == ["1"] and np.array(raw["feature_matrix"]).shape == (16, 16)
    assert failed["error"]["code"] == "QVXES1001E"


@pytest.mark.parametrize("model, error", [
    (None, "'NoneType' object is not callable"),
    (lambda batch: (None, None, None), "too many values to unpack (expected 2)")])
def test_failing_scoring_gives_error_entries(model, error):
    _, result = explain([quadrants(), quadrants()], model=model)
    assert [entry["error"]["vals"] for entry in result["local_explanations"]] == [[error], [error]]


def test_meta_values_accompany_every_batch():
    seen = []

    def model(batch, meta):
        seen.append(meta)
        return brightness_model(batch)

    frame = scored([quadrants()])
    frame["region"], frame["camera"], frame["extra"] = ["north"], ["c1"], ["dropped"]
    explain([], frame=frame, model=model, meta_fields=["region", "camera"])
    assert len(seen) == 3 and all(m.to_dict("records") == [{"region": "north", "camera": "c1"}] for m in seen)


def test_empty_frame_is_no_call():
    calls = []
    assert explain([], model=lambda b: calls.append(1))[1] == {"local_explanations": []} and not calls


@pytest.mark.parametrize("dropped, message", [
    (["image"], "image column ['image']; it has ['prediction', 'probability']."),
    (["probability"], "probability column ['probability']; it has ['image', 'prediction']."),
    (["prediction", "probability"], "prediction column ['prediction']; it has ['image']."),
])
def test_a_missing_column_is_named_with_the_columns_there_are(dropped, message):
    # The KeyError of selecting the column, in the configuration's words (not pandas' "['image'] not in index").
    calls = []
    with pytest.raises(KeyError) as raised:
        explain([], frame=scored([quadrants()]).drop(columns=dropped), model=lambda b: calls.append(1))
    assert str(raised.value) == "The data to explain lacks the configured " + message
    assert isinstance(raised.value, ValueError) and not calls


@pytest.mark.parametrize("image, segments", [
    (np.zeros((0, 4, 3), dtype="uint8"), np.zeros((0, 4), dtype=int)),
    (np.zeros((2, 0, 3), dtype="float64"), np.zeros((2, 0), dtype=int))])
def test_outcome_image_of_an_empty_image_is_an_error_not_a_crash(ready, image, segments):
    ready.input_image_array, ready.feature_matrix = image, segments
    with pytest.raises(Exception):
        ready._get_outcome_image([(0, 1.0)])


def test_default_segmentation_in_a_whole_run():
    # Flat quadrants give quickshift too few segments: the search falls back on SLIC.
    _, result = explain([quadrants()], dict(FAST, image_segment_algo=None, features_count=None))
    entry = result["local_explanations"][0]
    assert entry["input_features"][0]["total_features"] >= 4
