// LimeImageExplainer: LIME explanations of images (HDF5 payloads or arrays) through the caller's scoring callback,
// with base64 PNG images of the supporting and the opposing segments. Row guard, settings, scoring adapter and
// response parts are the LIME explainers' shared ones; the outcome images are drawn by a kernel.
#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/limeparts.hpp"
#include "interop/values.hpp"
#include "kernels/explain/limekernels.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace lime = orvanta_native::lime;
using nat::format;

namespace {

// Combined with a bare method name by private_attr to reach the methods registered through
// private_method, so it has to match the class name given to the ClassBuilder below.
constexpr const char *kClass = "LimeImageExplainer";
constexpr const char *kNotValid = "The input image is not valid. Please enter a valid input image";
constexpr const char *kLayout =
    "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid input";
constexpr const char *kAllZero = "Unable to generate an explanation as the feature weights are all zeros";
// An HDF5 payload comes from outside: its "data" may hold at most this many elements (a 4096 x 4096 x 3 image) and
// decode to at most this many bytes (that image in 32-bit pixels), and one stored chunk may not be larger either, as
// the reader inflates a whole chunk however little of it the dataset uses.
constexpr long long kMaxPayloadElements = 4096LL * 4096LL * 3LL;
// That is 50,331,648 elements and 201,326,592 bytes. Both limits apply, so an image of 64-bit
// pixels reaches the byte limit at half the element count.
constexpr long long kMaxPayloadBytes = kMaxPayloadElements * 4LL;
// Pixels are booleans, integers or floats of at most 64 bits: what lime and scikit-image compute with.
constexpr long long kMaxPixelBytes = 8;
// Caps the number of segments the search aims for: a features_count of 500 is treated as 200 in
// get_segmentation_fn.
constexpr long kSegmentCap = 200;

using nat::builtin;
using nat::config;
using nat::is_set;

// ------------------------------------------------------------------------------------------------------------
// Settings

py::object segment_algo_rule(py::handle mod, py::object, py::object value) {
    // None is kept as it is, because get_segmentation_fn reads it as "try quickshift first, then
    // SLIC".
    if (value.is_none()) return py::none();
    return lime::member_setting(mod.attr("ImageSegmentAlgo"), value,
                                "The image segment algorithm value '{0}' is invalid. Valid values are {1}");
}

void add_settings(nat::ClassBuilder &builder, py::handle mod) {
    // Each rule takes the value given and returns the one to keep. initialize assigns None for a
    // key the user left out, and the number here is what an empty value stands for.
    lime::add_setting(builder, "features_count", "Number of segments the segmentation aims at (empty: 10).",
                      [](py::object, py::object value) { return lime::count_of(value, 10, true, "features_count"); });
    lime::add_setting(
        builder, "perturbations_count", "Perturbed samples that lime draws per image (empty: 1000).",
        [](py::object, py::object value) { return lime::count_of(value, 1000, true, "perturbations_count"); });
    lime::add_feature_selection(builder, mod);
    lime::add_setting(builder, "image_segment_algo",
                      "Segmentation algorithm: an ImageSegmentAlgo member, or None for the default one.",
                      nat::with_module(mod, &segment_algo_rule));
    lime::add_setting(
        builder, "scoring_batch_size", "Images per scoring call that lime makes (empty: 100).",
        [](py::object, py::object value) { return lime::count_of(value, 100, true, "scoring_batch_size"); });
}

void construct(py::handle mod, py::object self, py::object explain_config) {
    // The fields set after the base constructor are working state of the row being explained:
    // explain_row resets the label map and the predictions, and get_input_image sets is3d through
    // is_valid_scoring_input. One explainer therefore cannot work on two rows at the same time.
    mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
    self.attr("is3d") = false;
    self.attr("possible_predictions") = py::none();
    self.attr("label_map") = py::none();
}

bool is_supported(py::handle mod, py::object self) { return lime::supports(mod, self, "IMAGE"); }

void initialize(py::handle, py::object self) {
    py::object features = config(self).attr("features");
    // An empty feature list is refused here as well, so the index 0 below exists.
    if (py::len(features) != 1)
        nat::raise(PyExc_ValueError, "There are more than one feature column. Please provide only one feature column.");
    self.attr("feature") = features[py::int_(0)];
    py::object parameters = lime::lime_parameters(config(self));
    lime::warn_unknown_settings(parameters,
                                {"features_count", "perturbations_count", "feature_selection", "image_segment_algo",
                                 "return_raw_explanation", "scoring_batch_size"},
                                kClass);
    // The same keys stand in the list of known settings above. A new setting needs its key in
    // both: missing above, it is reported as unknown; missing here, it is not copied to self.
    for (const char *key : {"features_count", "perturbations_count", "feature_selection", "image_segment_algo",
                            "return_raw_explanation", "scoring_batch_size"})
        self.attr(key) = parameters.attr("get")(key);
}

// ------------------------------------------------------------------------------------------------------------
// Payload and segmentation

[[noreturn]] void refuse_payload(py::object reason) {
    // The reason completes the sentence: "is a link" gives "The image payload is refused: its
    // dataset 'data' is a link."
    nat::raise(PyExc_ValueError, format("The image payload is refused: its dataset 'data' {}.", reason));
}
[[noreturn]] void refuse_payload(const char *reason) { refuse_payload(py::str(reason)); }

// The payload is read from memory. "data" must be a plain dataset of this file, of a pixel type and of bounded size,
// all judged from its metadata before a byte of it is read: outside input must not make the reader open other files
// or exhaust memory.
py::object decode_image_array(py::handle mod, py::object, py::object encoded_image) {
    py::object h5py = mod.attr("h5py");
    // BytesIO lets h5py read the payload as a file without writing it to disk.
    py::object file = h5py.attr("File")(mod.attr("BytesIO")(encoded_image), "r");
    py::object array;
    try {
        // With getlink the link itself is returned and not followed. This has to come before
        // file["data"], which would resolve a soft or external link and might open another file. A
        // missing name gives None here and fails at the lookup below.
        py::object link = file.attr("get")("data", py::arg("getlink") = true);
        if (!link.is_none() && !nat::is_instance(link, h5py.attr("HardLink"))) refuse_payload("is a link");
        py::object data = file["data"];
        // A hard link can also lead to a group, which has no dtype or size to judge.
        if (!nat::is_instance(data, h5py.attr("Dataset"))) refuse_payload("is not a dataset");
        // A hard-linked dataset can still keep its values elsewhere, either in raw external files
        // or, as a virtual dataset, in other HDF5 files. Both are ruled out before any read.
        if (!data.attr("external").is_none()) refuse_payload("is stored in external files");
        if (nat::truth(data.attr("is_virtual"))) refuse_payload("is a virtual dataset");
        py::object dtype = data.attr("dtype");
        // The kinds are boolean, signed integer, unsigned integer and float. Complex numbers,
        // strings, object references and compound records are refused.
        if (!nat::contains(py::str("biuf"), dtype.attr("kind"))) refuse_payload("is not numeric");
        // Sizes are kept as Python integers from here on, so the products below cannot overflow,
        // whatever extents the metadata declares.
        py::int_ itemsize(dtype.attr("itemsize"));
        if (itemsize > py::int_(kMaxPixelBytes))
            refuse_payload(format("has elements of type {}, {} bytes each; a pixel takes at most {}", dtype, itemsize,
                                  kMaxPixelBytes));
        py::int_ size(data.attr("size"));
        if (size > py::int_(kMaxPayloadElements))
            refuse_payload(format("holds {} elements, more than {}", size, kMaxPayloadElements));
        // The element limit alone is not enough: 50,331,648 elements of 8 bytes pass it but decode
        // to 402,653,184 bytes, twice what is allowed.
        if (size * itemsize > py::int_(kMaxPayloadBytes))
            refuse_payload(format("decodes to {} bytes, more than {}", size * itemsize, kMaxPayloadBytes));
        py::object chunks = data.attr("chunks");
        if (!chunks.is_none()) {
            // Starts from the element size and multiplies by each chunk extent: chunks of 1024 x
            // 1024 x 3 with 4-byte pixels come to 12,582,912 bytes. A resizable dataset may
            // declare chunks far larger than its present shape, which the size checks above do not
            // notice.
            py::object chunk_bytes = itemsize;
            for (py::handle extent : chunks) chunk_bytes = chunk_bytes * py::reinterpret_borrow<py::object>(extent);
            if (chunk_bytes > py::int_(kMaxPayloadBytes))
                refuse_payload(format("is stored in chunks of {} bytes, more than {}", chunk_bytes, kMaxPayloadBytes));
        }
        // The empty index reads the whole dataset into memory, so the array outlives the file
        // closed below.
        array = data[py::tuple()];
    } catch (...) {
        // Reached by the refusals above as well as by errors of h5py itself. The file is closed on
        // this path too, and the original exception goes on unchanged.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return array;
}

bool is_valid_scoring_input(py::object self, py::object test_data_point) {
    // More than a test: it also records is3d, which score reads to decide how many channels the
    // model gets. An array without exactly three axes returns before is3d is touched.
    py::tuple shape = py::tuple(test_data_point.attr("shape"));
    if (py::len(shape) != 3) return false;
    // Must be judged on the image as supplied. After gray2rgb a grey image has three channels too,
    // and the model would then be sent colour batches.
    self.attr("is3d") = nat::equals(shape[2], py::int_(3));
    return nat::equals(shape[2], py::int_(1)) || nat::equals(shape[2], py::int_(3));
}

py::object get_input_image(py::handle mod, py::object self, py::object test_instance) {
    py::object np = mod.attr("np");
    // Bytes are taken as an HDF5 payload; anything else goes through np.array, which accepts
    // nested lists as well as arrays.
    py::object image = PyBytes_Check(test_instance.ptr())
                           ? nat::private_attr(self, kClass, "decode_image_array")(test_instance)
                           : np.attr("array")(test_instance);
    // An image with one value throughout has nothing to segment. NaN pixels are left out of the
    // comparison, and an array without elements makes nanmin raise before the layout is looked at.
    if (nat::equals(np.attr("nanmin")(image), np.attr("nanmax")(image))) nat::raise(PyExc_Exception, kNotValid);
    if (!nat::truth(self.attr("is_valid_scoring_input")(image))) nat::raise(PyExc_Exception, kLayout);
    // Only the channel axis of a grey image goes: a one-pixel-high colour image keeps its height.
    py::tuple shape = py::tuple(image.attr("shape"));
    // A 28 x 28 x 1 image becomes 28 x 28 and then 28 x 28 x 3. is3d stays false, which lets score
    // undo this for the model.
    if (nat::equals(shape[2], py::int_(1))) image = mod.attr("gray2rgb")(image[py::make_tuple(py::ellipsis(), 0)]);
    return np.attr("array")(image);
}

// A segment entry as `number, weight = entry` takes it, as a new pair.
py::tuple pair_of(py::handle entry) {
    std::vector<py::object> items = nat::unpack(entry, 2);
    return py::make_tuple(items[0], items[1]);
}

py::ssize_t segment_count(py::handle mod, py::object segments) {
    // Counts the distinct numbers in the map rather than trusting the highest one, so gaps in the
    // numbering do not matter.
    return py::len(mod.attr("np").attr("unique")(segments));
}

// A segmentation function that keeps the map it drew for an image and hands it back when lime asks for the same
// image, so the search's last run is not repeated inside lime.
py::object segmentation(py::handle mod, const char *algorithm, py::dict params) {
    // The class is looked up on the module at call time, because it is built on first use from
    // lime's own SegmentationAlgorithm.
    return mod.attr("_SegmentationWithMap")(mod.attr("ImageSegmentAlgo").attr(algorithm).attr("value"), **params);
}

py::object segmentation_call(py::handle mod, py::object self, py::args args) {
    py::object image = args[0];
    // Compares object identity, not pixels, which costs nothing but misses a change made in place.
    // It works because explain_row passes the very same image object to the search and to lime.
    if (py::hasattr(self, "_segments") && self.attr("_image").ptr() == image.ptr()) return self.attr("_segments");
    // Called on the base class by name; calling self would come straight back here.
    py::object segments = mod.attr("SegmentationAlgorithm").attr("__call__")(self, *args);
    // Holding the image keeps it alive, so its address cannot be taken by a different image and
    // mistaken for this one.
    self.attr("_image") = image;
    self.attr("_segments") = segments;
    return segments;
}

py::object get_segmentation_fn(py::handle mod, py::object self, py::object image) {
    // Returns a function, not a map. With no algorithm chosen, quickshift is tried with ever
    // smaller kernels, and SLIC steps in if even the last map has too few segments.
    py::object count = self.attr("features_count");
    long wanted = builtin("min")(count, kSegmentCap).cast<long>();
    py::object algo = self.attr("image_segment_algo");
    py::object quickshift = mod.attr("ImageSegmentAlgo").attr("QUICKSHIFT");
    py::object slic = mod.attr("ImageSegmentAlgo").attr("SLIC");
    py::object function = py::none(), segments = py::none();
    if (algo.is_none() || nat::equals(algo, quickshift)) {
        // A smaller kernel tends to give more and smaller segments, so the search goes from coarse
        // to fine and stops at the first map that is fine enough. If 10 are wanted and kernel 4
        // gives 8 while kernel 3 gives 14, kernel 3 is returned and 2 and 1 are not run.
        for (int kernel : {4, 3, 2, 1}) {
            py::dict params;
            params["kernel_size"] = kernel;
            params["max_dist"] = 200;
            params["ratio"] = 0.2;
            // A fixed seed gives the same map for the same image in each run.
            params["random_seed"] = 7;
            // A new function object per kernel size, each with its own stored map, so the one
            // returned still holds the map that was just counted.
            function = segmentation(mod, "QUICKSHIFT", params);
            segments = function(image);
            // Strictly more than wanted: a map with exactly the wanted number lets the search go
            // on to a smaller kernel.
            if (segment_count(mod, segments) > wanted) return function;
        }
    }
    if (algo.is_none() || nat::equals(algo, slic)) {
        // segments is None when SLIC was chosen outright. Otherwise it is the map of kernel size
        // 1, and SLIC replaces it if it falls short; with exactly the wanted number, quickshift is
        // kept.
        if (segments.is_none() || segment_count(mod, segments) < wanted) {
            py::object n_segments = py::int_(wanted);
            // When the count equals the default constant, the number follows the image size
            // instead: the longest side, at most 100, times 0.7. A 50 x 40 image gives 35 and a
            // 224 x 224 one gives 70. The channel axis takes part in the maximum, so a tiny colour
            // image still gets int(3 * 0.7) = 2.
            if (nat::equals(count, mod.attr("FEATURES_COUNT"))) {
                py::object side = builtin("min")(builtin("max")(image.attr("shape")), 100);
                n_segments = builtin("int")(py::float_(side) * py::float_(0.7));
            }
            py::dict params;
            params["n_segments"] = n_segments;
            params["start_label"] = 0;  // lime numbers segments from 0
            // Not run here, unlike quickshift; the map is drawn when lime first calls the
            // function.
            return segmentation(mod, "SLIC", params);
        }
    }
    // Quickshift with kernel size 1, either because quickshift was demanded, however few segments
    // it found, or because it found exactly the wanted number.
    return function;
}

// ------------------------------------------------------------------------------------------------------------
// Labels and explanation shaping

// The row's probability vector; a JSON text is decoded (once per row: the run stores the decoded vector back).
py::object row_probabilities(py::handle mod, py::object self, py::object row) {
    py::object column = config(self).attr("probability_column");
    // An unset or absent column gives None, which is passed on as it is.
    py::object value = is_set(column) ? row.attr("get")(column) : py::object(py::none());
    return PyUnicode_Check(value.ptr()) ? mod.attr("json_loads")(value) : value;
}

py::object get_labels(py::handle mod, py::object self, py::object data_row) {
    return lime::top_labels(row_probabilities(mod, self, data_row));
}

py::object get_label(py::object self, py::object data_row, py::object explanation) {
    // Decides which class's weights are reported. It runs after lime has finished, because the
    // label map it consults is filled by the scoring calls.
    py::object labels = nat::private_attr(self, kClass, "get_labels")(data_row);
    // A single candidate needs no match against the recorded prediction, so that column is not
    // read.
    if (py::len(labels) == 1) return labels[py::int_(0)];
    py::object found =
        lime::chosen_label(labels, self.attr("label_map"), data_row[config(self).attr("prediction_column")]);
    if (!found.is_none()) return found;
    // lime's image explanation names the labels it explained in top_labels, best first.
    py::object top = py::getattr(explanation, "top_labels", py::none());
    // int turns a NumPy integer into a plain one.
    if (is_set(top)) return builtin("int")(top[py::int_(0)]);
    // Last resort: the first label lime stored weights for, in the order of its dictionary.
    return builtin("int")(builtin("next")(builtin("iter")(explanation.attr("local_exp"))));
}

py::object get_others_label(py::handle mod, py::object self, py::object prediction) {
    // possible_predictions holds what the model returned over the row's scoring calls, so this too
    // has to come after lime's run.
    return lime::others_label(mod, config(self).attr("problem_type"), prediction, self.attr("possible_predictions"),
                              true);
}

py::object get_raw_explanation(py::handle mod, py::object self, py::object data_row, py::object explanation) {
    py::dict raw;
    // Needs the finished lime explanation. The result is built from plain lists, strings and
    // numbers, and convert_raw_explanation later reads the same keys back.
    py::object label = nat::private_attr(self, kClass, "get_label")(data_row, explanation);
    nat::log(mod.attr("logger"), "debug", "__get_raw_explanation",
             format("Lime explanation details are score {}, intercept {}, local_pred {}.", explanation.attr("score"),
                    explanation.attr("intercept")[label], explanation.attr("local_pred")));
    raw["input_image"] = explanation.attr("image").attr("tolist")();
    raw["feature_matrix"] = explanation.attr("segments").attr("tolist")();
    py::dict weights;
    for (auto item : py::dict(explanation.attr("local_exp"))) {
        // lime may explain several labels, but only the chosen one is kept;
        // convert_raw_explanation relies on this when it takes the first entry of feature_weights.
        if (!nat::equals(item.first, label)) continue;
        py::list pairs;
        // Segment numbers become text here and integers again in convert_raw_explanation: (3,
        // 0.25) is stored as ("3", 0.25).
        for (py::handle pair : item.second) pairs.append(py::make_tuple(py::str(pair[py::int_(0)]), pair[py::int_(1)]));
        weights[py::str(item.first)] = pairs;
    }
    raw["feature_weights"] = weights;
    py::object probabilities = row_probabilities(mod, self, data_row);
    // The highest recorded probability, whichever class holds it: [0.2, 0.7, 0.1] gives 0.7.
    raw["prediction_probability"] = builtin("max")(probabilities);
    py::object column = config(self).attr("prediction_column");
    py::object prediction = is_set(column) ? data_row.attr("get")(column) : py::object(py::none());
    // Without a recorded prediction the position of the highest probability stands in: [0.2, 0.7,
    // 0.1] gives 1, stored as "1".
    if (prediction.is_none()) prediction = builtin("int")(mod.attr("np").attr("argmax")(probabilities));
    raw["prediction"] = py::str(prediction);
    // Gets the prediction before it is turned into text, so it can be compared with the model's
    // own values.
    raw["others_label"] = py::str(nat::private_attr(self, kClass, "get_others_label")(prediction));
    return raw;
}

// PNG needs 8-bit pixels: integers are clipped to 0..255; floats are scaled by 255 when the reference image lies in
// [0, 1], else clipped and rounded (NaN becomes 0).
py::object as_uint8(py::handle mod, py::object array, py::object reference) {
    py::object numpy = mod.attr("np");
    py::object kind = array.attr("dtype").attr("kind");
    // True becomes 255 and False 0; without the factor a mask would come out almost uniformly
    // black.
    if (nat::equals(kind, py::str("b"))) return array.attr("astype")("uint8") * py::int_(255);
    if (nat::equals(kind, py::str("f"))) {
        // Infinities turn into very large finite numbers here, which the clip below brings to 0 or
        // 255.
        py::object values = numpy.attr("nan_to_num")(array.attr("astype")("float64"));
        // nanmin and nanmax raise on an array without elements, so an empty reference skips them
        // and is not scaled.
        bool empty = reference.attr("size").cast<py::ssize_t>() == 0;
        py::object low = empty ? py::object(py::int_(0)) : numpy.attr("nanmin")(reference);
        py::object high = empty ? py::object(py::int_(0)) : numpy.attr("nanmax")(reference);
        // The range is judged on the reference because an outcome image is mostly zeros: a dark
        // segment of a 0..255 float image could lie within [0, 1] by itself and would be
        // brightened 255 times. For an image in [0, 1], a pixel of 0.5 becomes 127.5 and is
        // rounded to 128.
        if (!empty && low >= py::int_(0) && high <= py::int_(1)) values = values * py::int_(255);
        return numpy.attr("clip")(numpy.attr("rint")(values), 0, 255).attr("astype")("uint8");
    }
    if (!nat::contains(py::str("iu"), kind))
        nat::raise(PyExc_TypeError,
                   format("An image of element type {} cannot be written as PNG.", array.attr("dtype")));
    // Clipping comes before the cast, which would otherwise wrap: 300 becomes 255 and not 44.
    return numpy.attr("clip")(array, 0, 255).attr("astype")("uint8");
}

py::str encode_png(py::handle mod, py::object array, py::object reference) {
    py::object np = mod.attr("np");
    py::object pixels = as_uint8(mod, np.attr("asarray")(array), np.attr("asarray")(reference));
    py::object imwrite = mod.attr("imageio").attr("imwrite");
    // RETURN_BYTES makes imwrite return the encoded PNG instead of writing a file.
    py::object bytes = imwrite(mod.attr("imageio").attr("RETURN_BYTES"), pixels, "png");
    return py::str(mod.attr("base64").attr("b64encode")(bytes).attr("decode")("ascii"));
}

py::object convert_to_base64(py::handle mod, py::object, py::object image_array) {
    // A whole image is its own reference for the value range.
    return encode_png(mod, image_array, image_array);
}

// A weight of 0 counts as supporting; one that compares false both ways (NaN) counts on neither side.
bool supports_segment(py::handle weight) { return py::reinterpret_borrow<py::object>(weight) >= py::int_(0); }
bool opposes_segment(py::handle weight) { return py::reinterpret_borrow<py::object>(weight) < py::int_(0); }

py::object split_features(py::handle mod, py::object self, py::object heuristic, py::object) {
    py::list positive, negative;
    // Reads the pairs that convert_raw_explanation has put on self and keeps their order. lime
    // lists weights by falling absolute value, so cutting each side from the front keeps its
    // strongest segments.
    for (py::handle entry : py::list(self.attr("feature_weights"))) {
        py::tuple pair = pair_of(entry);
        if (supports_segment(pair[1])) positive.append(pair);
        else if (opposes_segment(pair[1])) negative.append(pair);
    }
    py::object heuristics = mod.attr("ImageHeuristic");
    // A negative cut means no limit, which holds for any heuristic other than the two below.
    py::ssize_t cut = -1;
    if (heuristic.is(heuristics.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE"))) {
        cut = 5;
    } else if (heuristic.is(heuristics.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD"))) {
        py::ssize_t counted = py::len(positive) + py::len(negative);
        // A fifth of the counted segments, rounded up: 12 give ceil(2.4) = 3, while 40 give 8 and
        // are held to 5. The limit applies to each side separately, so 12 segments can still yield
        // 3 supporting and 3 opposing ones. NaN weights are on neither side and are not counted.
        py::ssize_t threshold = mod.attr("ceil")(0.2 * static_cast<double>(counted)).cast<py::ssize_t>();
        cut = std::min<py::ssize_t>(5, threshold);
    }
    if (cut < 0) return py::make_tuple(positive, negative);
    return py::make_tuple(positive[py::slice(0, cut, 1)], negative[py::slice(0, cut, 1)]);
}

py::object get_outcome_image(py::handle mod, py::object self, py::object features) {
    py::object numpy = mod.attr("np");
    // The kernel receives the pixels as one raw block of bytes, so an array with strides or gaps
    // has to be packed first.
    py::array image = numpy.attr("ascontiguousarray")(self.attr("input_image_array"));
    // Object arrays hold references rather than pixel values, so their bytes cannot be copied like
    // numbers.
    if (!nat::contains(py::str("biuf"), image.attr("dtype").attr("kind")))
        nat::raise(PyExc_TypeError, format("An image of element type {} cannot be drawn.", image.attr("dtype")));
    using Segments = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    Segments segments = nat::array_arg<std::int64_t>(self.attr("feature_matrix"), "feature_matrix");
    // The kernel is given one pixel count for both buffers, so the map must have exactly one entry
    // per pixel. A 20 x 30 image with a 30 x 20 map is refused too, although the totals agree.
    if (image.ndim() < 2 || segments.ndim() != 2 || segments.shape(0) != image.shape(0) ||
        segments.shape(1) != image.shape(1))
        nat::raise(PyExc_IndexError, "The segment map does not match the height and width of the image.");
    std::vector<std::int64_t> keep;
    for (py::handle entry : features) keep.push_back(pair_of(entry)[0].cast<std::int64_t>());
    // Starts out as zeros, so pixels outside the kept segments are black. Shape and element type
    // are those of the image, which lets pixels be copied byte for byte.
    py::array outcome = numpy.attr("zeros_like")(image);
    // Height times width; the channels follow by division: 20 x 30 x 3 has 1,800 elements over 600
    // pixels, so 3 per pixel.
    std::size_t pixels = static_cast<std::size_t>(image.shape(0) * image.shape(1));
    // Elements per pixel (an empty image has none to copy).
    std::size_t channels = (image.ndim() > 2 && pixels > 0) ? static_cast<std::size_t>(image.size()) / pixels : 1;
    {
        // Drawing needs no Python objects, and the local arrays and the keep vector hold the
        // buffers until the block ends.
        py::gil_scoped_release release;
        nat::limekernels::outcome_image(static_cast<const unsigned char *>(image.data()), pixels, channels,
                                        static_cast<std::size_t>(image.itemsize()), segments.data(), keep.data(),
                                        keep.size(), static_cast<unsigned char *>(outcome.mutable_data()));
    }
    // The original image is the reference, so all images of one row are scaled the same way.
    return encode_png(mod, outcome, image);
}

py::object convert_raw_explanation(py::handle mod, py::object self, py::object raw) {
    // A raw explanation lacking one of these parts yields an empty feature list and no predictions
    // instead of an error.
    for (const char *key : {"input_image", "feature_matrix", "feature_weights"})
        if (!nat::contains(raw, py::str(key))) return py::make_tuple(py::list(), py::none());
    py::object np = mod.attr("np");
    // The helper methods called below take their input from self, so these fields must be set
    // before _split_features and _get_outcome_image run.
    self.attr("input_image_array") = np.attr("array")(raw["input_image"]);
    self.attr("feature_matrix") = np.attr("array")(raw["feature_matrix"]);
    // The first entry is the one label that get_raw_explanation kept.
    self.attr("total_features") = py::list(raw["feature_weights"].attr("values")())[0];
    py::list weights;
    for (py::handle entry : self.attr("total_features")) {
        py::tuple pair = pair_of(entry);
        weights.append(py::make_tuple(builtin("int")(pair[0]), pair[1]));
    }
    self.attr("feature_weights") = weights;
    // Stays false when all weights are 0 and also when there are none. NaN is not equal to 0 and
    // counts as informative.
    bool informative = false;
    for (py::handle pair : weights) informative = informative || !nat::equals(pair[py::int_(1)], py::int_(0));
    if (!informative) nat::raise(PyExc_Exception, kAllZero);
    // Called without arguments, so the heuristic is the default set where the method is
    // registered.
    py::tuple split = self.attr("_split_features")();
    py::object positive = split[0], negative = split[1];
    py::object positive_image = self.attr("_get_outcome_image")(py::arg("features") = positive);
    py::object negative_image = self.attr("_get_outcome_image")(py::arg("features") = negative);
    py::object input_image = self.attr("_convert_to_base64")(self.attr("input_image_array"));
    // Counted over all weights, while positive and negative may have been cut. With 12 supporting
    // segments and a cut of 5, the entry shows total_features 12 and used_features 5.
    py::ssize_t supporting = 0, opposing = 0;
    for (py::handle pair : weights) {
        if (supports_segment(pair[py::int_(1)])) ++supporting;
        else if (opposes_segment(pair[py::int_(1)])) ++opposing;
    }
    // One shape serves the input image and both outcome images: the PNG, how many segments there
    // are, and how many were used.
    auto entry = [](py::object image, py::ssize_t total, py::ssize_t used) {
        py::dict item;
        item["full_image"] = image;
        item["total_features"] = total;
        item["used_features"] = used;
        return item;
    };
    py::list input_features;
    input_features.append(entry(input_image, py::len(weights), py::len(positive) + py::len(negative)));
    py::object given = raw.attr("get")("prediction_probability");
    py::object probability = is_set(given) ? given : py::object(py::int_(0));
    py::object prediction = raw.attr("get")("prediction");
    if (prediction.is_none()) prediction = py::str(np.attr("argmax")(probability));
    py::list predictions;
    auto add = [&](py::object p, py::object value, py::dict explanation) {
        py::dict item;
        item["probability"] = p;
        item["value"] = value;
        item["explanation"] = py::list(py::make_tuple(explanation));
        predictions.append(item);
    };
    add(probability, prediction, entry(positive_image, supporting, py::len(positive)));
    // The opposing segments are shown under the other label with the remaining probability: 0.8
    // for the prediction leaves 0.2 here, which for several classes is the sum of all the others.
    add(py::int_(1) - probability, raw.attr("get")("others_label"), entry(negative_image, opposing, py::len(negative)));
    return py::make_tuple(input_features, predictions);
}

// ------------------------------------------------------------------------------------------------------------
// Run

py::object score(py::handle mod, py::object self, py::object data) {
    py::object numpy = mod.attr("np");
    // lime calls this once per batch of perturbed images, with the batch axis first and three
    // channels. It returns one row of class probabilities per image for lime to fit on.
    py::object batch = numpy.attr("asarray")(data);
    // The batch axis always stays; a grey row goes back to one channel (lime's three are equal).
    if (!nat::truth(self.attr("is3d"))) batch = batch[py::make_tuple(py::ellipsis(), py::slice(1, 2, 1))];
    auto [predictions, probabilities] = lime::call_scoring(self, batch);
    probabilities = numpy.attr("array")(probabilities);
    // Checked before the labels are recorded and before lime sees the values, since one NaN or
    // infinity would spoil the local fit.
    lime::refuse_non_finite_probabilities(numpy, probabilities);
    // Without predictions the best class per image is used: [[0.2, 0.8], [0.9, 0.1]] gives [1, 0].
    predictions = predictions.is_none() ? numpy.attr("argmax")(probabilities, py::arg("axis") = 1)
                                        : numpy.attr("array")(predictions);
    // Possible predictions and label map cover every batch of the row (both start empty with the row).
    py::object known = self.attr("possible_predictions");
    py::list seen = known.is_none() ? py::list() : py::list(known);
    // Earlier batches are joined with this one and reduced to sorted distinct values: [0, 1] seen
    // before and [1, 2, 1] now give [0, 1, 2].
    py::object all = numpy.attr("array")(seen + py::list(predictions.attr("tolist")()));
    self.attr("possible_predictions") = numpy.attr("unique")(all).attr("tolist")();
    nat::private_attr(self, kClass, "set_label_map")(predictions, probabilities);
    return probabilities;
}

py::object prepare_data(py::handle mod, py::object self, py::object data) {
    return lime::configured_rows(mod, self, data, "image");
}

py::object explain_row(py::handle mod, py::object self, py::object row) {
    // Lives outside the guarded function so that a raw explanation can be returned without being
    // turned into a response object.
    py::object raw_result;
    py::object explanation = lime::guarded_row(mod, mod.attr("LimeImageExplanation"), "__explain_row", [&] {
        self.attr("meta_values") = nat::private_attr(self, kClass, "get_meta_values")(py::arg("data_row") = row);
        // Both are emptied before lime starts, because score adds to them batch by batch and would
        // otherwise carry labels over from the previous row.
        self.attr("label_map") = py::dict();
        self.attr("possible_predictions") = py::list();
        py::object column = config(self).attr("probability_column");
        if (is_set(column) && nat::contains(row, column)) row[column] = row_probabilities(mod, self, row);
        // Also sets is3d, so it has to run before the first scoring call.
        py::object image =
            nat::private_attr(self, kClass, "get_input_image")(py::arg("test_instance") = row[self.attr("feature")]);
        // The function may already hold the map of this image object. Passing a copy to
        // explain_instance instead would make it segment again.
        py::object segmentation_fn = nat::private_attr(self, kClass, "get_segmentation_fn")(image);
        py::object labels = nat::private_attr(self, kClass, "get_labels")(row);
        // The fixed random_state makes lime draw the same perturbations for the same row each
        // time.
        py::object explainer = mod.attr("lime_image")
                                   .attr("LimeImageExplainer")(
                                       py::arg("verbose") = false, py::arg("random_state") = 8,
                                       py::arg("feature_selection") = self.attr("feature_selection").attr("value"));
        // Hidden segments are painted 0 rather than lime's default, their mean colour. With 1,000
        // samples and a batch size of 100, the scoring function is called 10 times.
        py::object lime_explanation = explainer.attr("explain_instance")(
            py::arg("image") = image, py::arg("classifier_fn") = nat::private_attr(self, kClass, "scoring_fn"),
            py::arg("labels") = labels, py::arg("hide_color") = 0,
            py::arg("batch_size") = self.attr("scoring_batch_size"), py::arg("segmentation_fn") = segmentation_fn,
            py::arg("num_samples") = self.attr("perturbations_count"));
        // Comes after explain_instance because the label choice and the other label use what the
        // scoring calls have recorded on self.
        py::object raw = nat::private_attr(self, kClass, "get_raw_explanation")(row, lime_explanation);
        if (nat::truth(self.attr("return_raw_explanation"))) {
            // The raw form leaves through the outer variable, and the None returned next is not
            // used.
            raw_result = raw;
            return py::object(py::none());
        }
        py::tuple converted = self.attr("convert_raw_explanation")(raw);
        return mod.attr("LimeImageExplanation")(py::arg("input_features") = converted[0],
                                                py::arg("predictions") = converted[1]);
    });
    // Still a null object unless the raw form was produced, so a row that failed earlier goes on
    // to the schema like a normal result.
    if (raw_result) return raw_result;
    return mod.attr("LimeImageExplanationSchema")().attr("dump")(explanation);
}

py::object explain_data(py::handle, py::object self, py::object data, py::object scoring_fn) {
    py::dict result;
    // explain_rows receives self and the scoring function and supplies the list of per-row
    // entries.
    result["local_explanations"] = lime::explain_rows(self, data, scoring_fn, kClass);
    return result;
}

}  // namespace

ORVANTA_MODULE(picturesurrogate, m) {
    py::handle mod = m;
    const char *common = "orvanta.common.utils.constants",
               *constants = "orvanta.metrics.explainability.entity.constants",
               *records = "orvanta.metrics.explainability.entity.explain_response";
    // The third name in each entry is the module attribute that the functions above look up when
    // they run, so renaming one here means changing those lookups too.
    nat::imports(m, {{"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                     {"base64", nullptr, "base64"},
                     {"io", "BytesIO", "BytesIO"},
                     {"math", "ceil", "ceil"},
                     {"json", "loads", "json_loads"},
                     {common, "InputDataType", "InputDataType"},
                     {common, "ProblemType", "ProblemType"},
                     {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {constants, "FEATURES_COUNT", "FEATURES_COUNT"},
                     {constants, "ImageHeuristic", "ImageHeuristic"},
                     {constants, "LimeFeatureSelection", "LimeFeatureSelection"},
                     {constants, "ImageSegmentAlgo", "ImageSegmentAlgo"},
                     {records, "LimeImageExplanation", "LimeImageExplanation"},
                     {records, "LimeImageExplanationSchema", "LimeImageExplanationSchema"},
                     {records, "Error", "Error"},
                     {records, "ErrorTarget", "ErrorTarget"},
                     {records, "Prediction", "Prediction"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"}});
    // Slow to load, and only explaining images needs them.
    nat::deferred_imports(m, {{"skimage.color", "gray2rgb", "gray2rgb"},
                              {"lime.lime_image", nullptr, "lime_image"},
                              {"lime.wrappers.scikit_image", "SegmentationAlgorithm", "SegmentationAlgorithm"},
                              {"h5py", nullptr, "h5py"},
                              {"imageio.v2", nullptr, "imageio"}});
    // MetricLogger is among the imports above, so this line has to stay below them.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
    // Its base is lime's, so the class is made when an explanation first asks for it.
    nat::deferred_value(m, "_SegmentationWithMap", [](py::module_ &module) {
        // Asking the module for SegmentationAlgorithm loads lime, which is why this body runs on
        // demand and not at import.
        return nat::ClassBuilder("_SegmentationWithMap", module,
                                 "A segmentation function that keeps the map it drew last.")
            .base(module.attr("SegmentationAlgorithm"))
            .method("__call__", nat::module_function(&segmentation_call), nullptr, py::arg("self"))
            .build();
    });

    nat::ClassBuilder explainer(
        "LimeImageExplainer", m,
        "LIME explanations of images: which segments of an image support the decision and which oppose it.\n\n"
        "LimeImageExplainer(explain_config) takes an ExplainConfig with input_data_type InputDataType.IMAGE,\n"
        "ExplainabilityMetricType.LIME among metric_types, problem_type, features (exactly one: the image column),\n"
        "prediction_column, probability_column and optionally meta_fields. parameters[\"lime\"] holds the settings:\n"
        "features_count, perturbations_count, feature_selection, image_segment_algo, return_raw_explanation,\n"
        "scoring_batch_size; a key it does not know is ignored with a warning. Then call explain(data, scoring_fn).");
    // The contract and the settings.
    explainer.base(m.attr("BaseExplainer"))
        .method("__init__", nat::module_function(&construct), nullptr, py::arg("self"), py::arg("explain_config"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for LIME on images.", py::arg("self"))
        .method("initialize", nat::module_function(&initialize), "Reads the LIME settings.", py::arg("self"));
    lime::add_explain(
        explainer,
        "Explains the image of every row of `data`: {\"local_explanations\": [...]}.\n\n"
        "data: a pandas DataFrame with the image column (a NumPy array, height x width x 1 or x 3, or the bytes of\n"
        "an HDF5 file whose dataset \"data\" holds it), the recorded prediction, the recorded class probabilities\n"
        "(a list per row, or its JSON text) and the meta fields when configured.\n"
        "scoring_fn: the model, called as scoring_fn(images) (or scoring_fn(images, meta) with a one-row frame of\n"
        "the row's meta values) with a NumPy array of perturbed images, batch axis first; it returns the pair\n"
        "(predictions, probabilities), one element per image (predictions may be None).\n\n"
        "Returns one entry per row, in order: the input features and the two predictions with base64 PNG images of\n"
        "the supporting and the opposing segments (the raw explanation with \"return_raw_explanation\"), or\n"
        "{\"error\": {...}} for a row that failed.",
        true);
    // The settings join the same builder as the methods, so they must be added before build is
    // called at the end of the chain below.
    add_settings(explainer, mod);
    // The run and its scoring adapter.
    explainer
        .method("explain_data", nat::module_function(&explain_data), "Explains every image of the frame.",
                py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
        .private_method("__scoring_fn", nat::module_function(&score), nullptr, py::arg("self"), py::arg("data"))
        .private_method("__set_label_map", nat::module_function(&lime::set_label_map), nullptr, py::arg("self"),
                        py::arg("predictions"), py::arg("probabilities"))
        .private_method("__prepare_data", nat::module_function(&prepare_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__explain_row", nat::module_function(&explain_row), nullptr, py::arg("self"),
                        py::arg("data_row"))
        .private_method("__get_input_image", nat::module_function(&get_input_image), nullptr, py::arg("self"),
                        py::arg("test_instance"))
        // Labels and explanation shaping.
        .private_method("__get_raw_explanation", nat::module_function(&get_raw_explanation), nullptr, py::arg("self"),
                        py::arg("data_row"), py::arg("explanation"))
        .method("convert_raw_explanation", nat::module_function(&convert_raw_explanation),
                "The input features and the two predictions of a raw explanation.", py::arg("self"),
                py::arg("raw_explanation"))
        .private_method("__get_meta_values", nat::module_function(&lime::meta_values), nullptr, py::arg("self"),
                        py::arg("data_row"))
        .private_method("__get_labels", nat::module_function(&get_labels), nullptr, py::arg("self"),
                        py::arg("data_row"))
        // Payload and segmentation.
        .private_method("__get_segmentation_fn", nat::module_function(&get_segmentation_fn), nullptr, py::arg("self"),
                        py::arg("image"))
        .private_method("__decode_image_array", nat::module_function(&decode_image_array), nullptr, py::arg("self"),
                        py::arg("encoded_image"))
        .method("is_valid_scoring_input", &is_valid_scoring_input,
                "Whether an array is height x width x 1 or 3; records whether it has three channels.", py::arg("self"),
                py::arg("test_data_point"))
        // Segments and outcome images.
        .method("_split_features", nat::module_function(&split_features), "The supporting and the opposing segments.",
                py::arg("self"), py::arg("heuristic") = m.attr("ImageHeuristic").attr("DEFAULT"),
                py::arg("min_weight") = 0.0)
        .method("_get_outcome_image", nat::module_function(&get_outcome_image),
                "Base64 PNG of the image with only the given segments.", py::arg("self"),
                py::arg("features") = py::list())
        .method("_convert_to_base64", nat::module_function(&convert_to_base64), "Base64 PNG of an image array.",
                py::arg("self"), py::arg("image_array"))
        .private_method("__get_others_label", nat::module_function(&get_others_label), nullptr, py::arg("self"),
                        py::arg("prediction"))
        .private_method("__get_label", &get_label, nullptr, py::arg("self"), py::arg("data_row"),
                        py::arg("explanation"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data",
                  {{"data", "pandas.DataFrame"}, {"scoring_fn", "typing.Callable | None"}, {"return", "dict"}})
        .build();
}
