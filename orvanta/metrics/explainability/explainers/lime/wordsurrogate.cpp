// LimeTextExplainer: LIME explanations of texts through the caller's scoring callback, which sees every distinct
// perturbed text once; LimeTextResponse turns lime's explanation of one text into weighted words with character
// positions. Row guard, settings, scoring adapter and response parts are the LIME explainers' shared ones.
#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/limeparts.hpp"
#include "interop/values.hpp"
#include "kernels/explain/limekernels.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace lime = orvanta_native::lime;
using nat::format;

namespace {

// Private attributes are looked up by this class name plus the bare name, while the methods are
// registered with two leading underscores ("tokenize" here, "__tokenize" below). The text must
// therefore equal the name given to the class builder at the end of the module.
constexpr const char *kExplainer = "LimeTextExplainer";
// Plays the same part for the response class, whose private methods call each other through the
// Python object rather than as C++ functions.
constexpr const char *kResponse = "LimeTextResponse";
// A word is a run of ASCII letters, digits, underscores and apostrophes, and everything between
// two such runs separates them: "don't stop-now" gives "don't", "stop" and "now".
constexpr const char *kDefaultSplit = "[^a-zA-Z0-9_']+";

using nat::builtin;
using nat::config;
using nat::is_set;

// ------------------------------------------------------------------------------------------------------------
// Settings

void add_settings(nat::ClassBuilder &builder, py::handle mod) {
    lime::add_setting(builder, "features_count", "Words per explanation (empty: 10).",
                      [](py::object, py::object value) { return lime::count_of(value, 10, true, "features_count"); });
    lime::add_setting(
        builder, "perturbations_count", "Perturbed texts per row (empty: 5000).",
        [](py::object, py::object value) { return lime::count_of(value, 5000, true, "perturbations_count"); });
    lime::add_setting(builder, "bag_of_words",
                      "Whether lime treats a text as a bag of words, ignoring word positions (None: true).",
                      [](py::object, py::object value) -> py::object {
                          // Just None takes the default. Another empty value goes through Python
                          // truth, so 0 or an empty text switches the setting off.
                          return py::bool_(value.is_none() ? true : nat::truth(value));
                      });
    lime::add_setting(builder, "exclude_stopwords",
                      "Whether stop words are removed from the texts before they are explained (None: false).",
                      [](py::object, py::object value) -> py::object {
                          return py::bool_(value.is_none() ? false : nat::truth(value));
                      });
    lime::add_setting(builder, "ngrams", "Word-sequence lengths; the first is lime's n-gram length (empty: [1]).",
                      [](py::object, py::object value) -> py::object {
                          // An empty value of whatever kind becomes [1]. Other values are stored
                          // unchecked, because initialize is the place that refuses the ones lime
                          // cannot serve.
                          return nat::truth(value) ? value : py::object(py::list(py::make_tuple(1)));
                      });
    lime::add_feature_selection(builder, mod);
    lime::add_setting(builder, "kernel_width", "Width of lime's exponential kernel (empty: 25).",
                      [](py::object, py::object value) { return lime::count_of(value, 25, false, "kernel_width"); });
    lime::add_setting(
        builder, "split_expression",
        "Regular expression that splits a text into words, or a tokenising callable (empty: non-word characters).",
        [](py::object self, py::object value) -> py::object {
            // This setter keeps two values in step: the split expression that lime is given, and
            // the caller's tokenizer, which the response uses for word positions. The tokenizer
            // stays None for a regular expression.
            py::object tokenize_fn = py::none();
            py::object stored = value;
            if (!nat::truth(value)) {
                stored = py::str(kDefaultSplit);
            } else if (PyCallable_Check(value.ptr())) {
                // lime calls its split callable with a text and expects a plain list of words, but
                // the caller's tokenizer returns a mapping with "tokens". The method __tokenize is
                // therefore stored as the split expression, and the caller's function is kept
                // aside for it to call.
                tokenize_fn = value;
                stored = nat::private_attr(self, kExplainer, "tokenize");
            }
            // Written on every assignment, also with None. Otherwise a change from a callable back
            // to a regular expression would leave the old tokenizer in place, and the response
            // would take word positions from it.
            nat::set_private_attr(self, kExplainer, "tokenize_fn", tokenize_fn);
            return stored;
        });
}

// The base constructor is called through the class with self passed by hand. The settings are not
// read here but in initialize.
void construct(py::handle mod, py::object self, py::object explain_config) {
    mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
}

bool is_supported(py::handle mod, py::object self) { return lime::supports(mod, self, "TEXT"); }

void initialize(py::handle, py::object self) {
    // Both are results of scoring: score overwrites possible_predictions and hands the label map
    // on to be filled, and the response reads them afterwards. Clearing them here keeps the
    // outcome of an earlier set-up out of a new one.
    self.attr("possible_predictions") = py::list();
    self.attr("label_map") = py::dict();
    py::object features = config(self).attr("features");
    // An empty feature list is refused as well as a longer one, so the first element read below
    // exists. The scoring frame relies on this too, as it names its single column after the
    // features.
    if (py::len(features) != 1)
        nat::raise(PyExc_ValueError, "There are more than one feature column. Please provide only one feature column.");
    self.attr("feature") = features[py::int_(0)];
    py::object parameters = lime::lime_parameters(config(self));
    // The keys listed here and those in the loop below must stay the same. A setting added to the
    // loop alone would be read and yet reported as unknown.
    lime::warn_unknown_settings(
        parameters,
        {"features_count", "perturbations_count", "bag_of_words", "stop_words", "exclude_stopwords", "ngrams",
         "feature_selection", "kernel_width", "split_expression"},
        kExplainer);
    // Every key is assigned, also an absent one: get then gives None, which the setters turn into
    // defaults, so features_count becomes 10 and bag_of_words true. The key stop_words has no
    // setter among the settings above and keeps the value as given.
    for (const char *key : {"features_count", "perturbations_count", "bag_of_words", "stop_words", "exclude_stopwords",
                            "ngrams", "feature_selection", "kernel_width", "split_expression"})
        self.attr(key) = parameters.attr("get")(key);
    // lime's text explainer takes single words only (it has no n-gram setting), and a stop-word list given as one
    // text would be taken letter by letter: refused here, before any row is explained.
    py::object ngrams = self.attr("ngrams");
    // The type test comes first so that length and index are not asked of a bare number. [1] and
    // (1,) pass, while 1, [2] and [1, 2] are refused.
    bool single_words = (PyList_Check(ngrams.ptr()) || PyTuple_Check(ngrams.ptr())) && py::len(ngrams) == 1 &&
                        nat::equals(ngrams[py::int_(0)], py::int_(1));
    if (!single_words)
        nat::raise(PyExc_ValueError,
                   format("The ngrams setting {} is not supported: LIME explains single words, so ngrams must be [1].",
                          lime::listed(ngrams)));
    py::object stop_words = self.attr("stop_words");
    if (PyUnicode_Check(stop_words.ptr()) || PyBytes_Check(stop_words.ptr()))
        nat::raise(PyExc_ValueError,
                   format("The stop_words setting must be a list of words, not one text: {!r}.", stop_words));
}

// Adapter between the caller's tokenizer and lime: {"tokens": [{"text": "good", "begin_index": 0,
// "end_index": 4}]} becomes ["good"]. The positions are dropped here, and response_tokens calls
// the tokenizer again to get them.
py::object tokenize(py::object self, py::object text) {
    py::object result = nat::private_attr(self, kExplainer, "tokenize_fn")(text);
    py::list words;
    for (py::handle token : result["tokens"]) words.append(token["text"]);
    return words;
}

// ------------------------------------------------------------------------------------------------------------
// Run

// NLTK's English stop words: the host's own corpus when NLTK finds one, else the list shipped with this package in
// NLTK's corpus layout (NLTK's wheel ships no corpora, and nothing is downloaded at run time). NLTK's corpus readers
// refuse a root outside nltk.data.path, which stays the host's, so the shipped file is split into words as NLTK's
// word-list reader splits it (one word per line).
py::object english_stop_words(py::handle mod) {
    py::object words;
    nat::except_exception(
        [&] {
            // The lookup raises LookupError when the host has no such corpus, which leads to the
            // shipped list before the corpus reader is touched.
            mod.attr("nltk_data").attr("find")("corpora/stopwords");
            words = mod.attr("stopwords").attr("words")("english");
        },
        [&](py::error_already_set &error) {
            // Other errors pass through unchanged. The bare throw needs an exception that is
            // currently being handled, so this function may run only from inside a catch block.
            if (!error.matches(PyExc_LookupError)) throw;
            py::object os_path = mod.attr("os_path");
            // The path starts from the directory of this module's own file, so it does not depend
            // on the working directory. The shipped file must keep its place below that directory.
            py::object path = os_path.attr("join")(os_path.attr("dirname")(mod.attr("__file__")), "nltk_data",
                                                   "corpora", "stopwords", "english");
            py::object text = mod.attr("Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
            words = mod.attr("line_tokenize")(text);
        });
    return words;
}

py::object prepare_data(py::handle mod, py::object self, py::object data) {
    py::object frame = lime::configured_rows(mod, self, data, "text");
    lime::start_rows(self, frame);
    // The stop-word set of the run; the texts themselves are cleaned row by row, inside the row guard.
    py::object stop_set = py::none();
    // Both settings must be on. With bag_of_words off the text is explained as it stands, so a
    // stop-word set would have no use, and a stop_words list without exclude_stopwords has no
    // effect.
    if (nat::truth(self.attr("bag_of_words")) && nat::truth(self.attr("exclude_stopwords"))) {
        py::object given = self.attr("stop_words");
        // The caller's list replaces the English one and is not added to it. clean_text looks up
        // the lower-cased word, so entries must be in lower case to match: "the" removes "The" and
        // "THE".
        stop_set = builtin("set")(is_set(given) ? given : english_stop_words(mod));
    }
    // Stored for each run, also as None, so that the set of an earlier run cannot filter the texts
    // of this one.
    nat::set_private_attr(self, kExplainer, "stop_set", stop_set);
    return frame;
}

// Bag of words: the text's words (split at runs of white space) joined by one blank, stop words dropped by their
// lower-cased form when a stop-word set is in force.
py::object clean_text(py::object self, py::object text) {
    // Without bag of words each occurrence counts by its place, so the text is left as it is,
    // blanks included.
    if (!nat::truth(self.attr("bag_of_words"))) return text;
    py::object stop_set = nat::private_attr(self, kExplainer, "stop_set");
    py::list kept;
    // With the stop words {"the", "was"}, "The  film was good" becomes "film good". Punctuation
    // stays part of a word here, so "the," is kept. The kept words retain their own upper and
    // lower case.
    for (py::handle word : text.attr("split")())
        if (stop_set.is_none() || !nat::contains(stop_set, word.attr("lower")())) kept.append(word);
    return py::str(" ").attr("join")(kept);
}

// The row's text as lime explains it (cleaned), refused when it is no text or holds no word: lime would fail drawing
// its samples ("low >= high").
py::object text_to_explain(py::handle mod, py::object self, py::object row) {
    py::object feature = self.attr("feature");
    py::object text = row[feature];
    // A missing cell, such as None or a NaN number, is refused here by name instead of failing
    // later inside the string methods.
    if (!PyUnicode_Check(text.ptr()))
        nat::raise(PyExc_TypeError,
                   format("{}: the column {!r} must hold a text, not {!r}.", lime::row_name(self), feature, text));
    py::object cleaned = clean_text(self, text);
    // The words are counted by lime's own indexing, with the same two options the explainer gets
    // below, so the count agrees with what lime will sample from. Under the default expression, a
    // text such as "!!!" has characters but counts zero words.
    py::object indexed = mod.attr("lime_text")
                             .attr("IndexedString")(cleaned, py::arg("bow") = self.attr("bag_of_words"),
                                                    py::arg("split_expression") = self.attr("split_expression"));
    if (indexed.attr("num_words")().cast<py::ssize_t>() == 0) {
        // The message mentions stop words when a set is in force, and it quotes the uncleaned
        // text, which is the one the caller can find in the data.
        bool stop_words = is_set(nat::private_attr(self, kExplainer, "stop_set"));
        nat::raise(PyExc_ValueError,
                   format("{}: the text in column {!r} holds no words to explain{}: {!r}.", lime::row_name(self),
                          feature, stop_words ? " once its stop words are removed" : "", text));
    }
    return cleaned;
}

py::object explain_row(py::handle mod, py::object self, py::object row) {
    // Stands outside the guard and before it, because the messages raised inside name the current
    // row.
    lime::next_row(self);
    // Whatever raises in this function spoils this row alone: the guard turns it into an
    // explanation that carries the error, and the run goes on. Steps that depend on the row's data
    // therefore belong inside.
    py::object explanation = lime::guarded_row(mod, mod.attr("LimeExplanation"), "__explain_row", [&] {
        py::object cfg = config(self);
        // Set before lime runs, because lime calls the scoring function from within
        // explain_instance, and that function may ask for the meta values of the row being
        // explained.
        self.attr("meta_values") = nat::private_attr(self, kExplainer, "get_meta_values")(py::arg("data_row") = row);
        // From here on the cleaned text takes the place of the original. lime perturbs it and the
        // response searches it, so word positions count characters of the cleaned text: in "film
        // good", made from "The  film was good", "good" spans 5 to 9.
        py::object text = text_to_explain(mod, self, row);
        py::object labels = nat::private_attr(self, kExplainer, "get_labels")(row);
        // A new explainer with a fixed seed for each row makes the perturbations of a text
        // independent of the rows before it. A shared explainer would carry its random state from
        // row to row, so the order of rows would change the weights.
        py::object explainer =
            mod.attr("lime_text")
                .attr("LimeTextExplainer")(py::arg("random_state") = 7,
                                           py::arg("split_expression") = self.attr("split_expression"),
                                           py::arg("bow") = self.attr("bag_of_words"),
                                           py::arg("feature_selection") = self.attr("feature_selection").attr("value"),
                                           py::arg("kernel_width") = self.attr("kernel_width"));
        // lime calls score during this step, and score sets possible_predictions and the label map
        // on self as a side effect. The response below reads both, so it must be built after this
        // call.
        py::object lime_explanation = explainer.attr("explain_instance")(
            py::arg("text_instance") = text,
            py::arg("classifier_fn") = nat::private_attr(self, kExplainer, "scoring_fn"),
            py::arg("num_features") = self.attr("features_count"), py::arg("labels") = labels,
            py::arg("num_samples") = self.attr("perturbations_count"));
        // A callable split expression is passed on as None, since the response then has
        // tokenize_fn to find the words with. The prediction is read with get and may be None,
        // which the response replaces by the most probable class, whereas the probability column
        // is required.
        py::object split = self.attr("split_expression");
        py::object response = mod.attr("LimeTextResponse")(
            py::arg("input_text") = text, py::arg("tokenize_fn") = nat::private_attr(self, kExplainer, "tokenize_fn"),
            py::arg("problem_type") = cfg.attr("problem_type"), py::arg("lime_explanation") = lime_explanation,
            py::arg("possible_predictions") = self.attr("possible_predictions"),
            py::arg("label_map") = self.attr("label_map"),
            py::arg("prediction") = row.attr("get")(cfg.attr("prediction_column")),
            py::arg("probability") = row[cfg.attr("probability_column")], py::arg("labels") = labels,
            py::arg("bow") = self.attr("bag_of_words"),
            py::arg("split_expression") = PyCallable_Check(split.ptr()) ? py::object(py::none()) : split);
        return mod.attr("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
    });
    // The schema turns the explanation into plain Python data, for a failed row as well as for an
    // explained one.
    return mod.attr("LimeExplanationSchema")().attr("dump")(explanation);
}

py::object explain_data(py::handle, py::object self, py::object data, py::object scoring_fn) {
    py::dict result;
    result["local_explanations"] = lime::explain_rows(self, data, scoring_fn, kExplainer);
    return result;
}

// Without a configured probability column, None is passed on in place of a probability vector, and
// top_labels has to settle the labels from that.
py::object get_labels(py::object self, py::object data_row) {
    py::object column = config(self).attr("probability_column");
    return lime::top_labels(is_set(column) ? data_row.attr("get")(column) : py::object(py::none()));
}

// The scores are later picked by row number, so a shorter answer from the model must be stopped
// first: two results for three texts would leave number 2 pointing past the end.
void require_length(py::handle values, py::ssize_t expected) {
    if (static_cast<py::ssize_t>(py::len(values)) != expected)
        nat::raise(PyExc_ValueError,
                   format("Length of values ({}) does not match length of index ({})", py::len(values), expected));
}

// lime's perturbed texts reach the host once each: a dictionary over the distinct texts, one scoring call, then the
// scores gathered back into lime's order.
py::object score(py::handle mod, py::object self, py::object data) {
    // For "a b", "a", "a b", the distinct texts are "a b" and "a" and the index is 0, 1, 0. The
    // model scores two texts, and the result has three rows, of which the first and third are
    // equal.
    py::list texts = py::list(data);
    py::dict positions;
    py::list distinct;
    py::array_t<std::int64_t> index(py::len(texts));
    // Access through this view is not bounds-checked. It holds because the loop below writes
    // exactly one slot per text and the array was made with that many.
    auto slot = index.mutable_unchecked<1>();
    py::ssize_t row = 0;
    for (py::handle text : texts) {
        // Returns a borrowed reference, so nothing is released here. A null result means either
        // that the text is new or that the lookup failed, and the error check below tells the two
        // apart.
        PyObject *found = PyDict_GetItemWithError(positions.ptr(), text.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // The length is taken before the text is appended, which makes it the row the text is
            // about to get in the scoring frame.
            py::int_ position(py::len(distinct));
            positions[text] = position;
            distinct.append(text);
            slot(row++) = position.cast<std::int64_t>();
        } else {
            slot(row++) = PyLong_AsLongLong(found);
        }
    }
    py::object np = mod.attr("np");
    // One feature is configured, so the list of texts becomes a single column under the name the
    // model knows.
    py::object frame = mod.attr("pd").attr("DataFrame")(distinct, py::arg("columns") = config(self).attr("features"));
    auto [predictions, probabilities] = lime::call_scoring(self, frame);
    py::ssize_t count = py::len(distinct);
    // Checked before the scores are read: the index holds numbers up to count - 1, and the copy
    // below works on bare pointers without testing them.
    require_length(probabilities, count);
    using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // Converted to a contiguous block of doubles, row after row, which is the layout gather_rows
    // is given below. Lists and arrays of other number types are accepted this way.
    Matrix scores =
        nat::array_arg<double>(np.attr("array")(probabilities, py::arg("dtype") = "float64"), "probabilities");
    // The column count is read from the second dimension below, so a flat list with one score per
    // text is refused here.
    if (scores.ndim() != 2)
        nat::raise(PyExc_ValueError, "The scoring function must return one probability vector per text.");
    lime::refuse_non_finite_probabilities(np, scores);
    // A model may leave the predictions out; the column number of the highest score then serves as
    // the prediction, so [[0.9, 0.1], [0.2, 0.8]] gives 0 and 1.
    if (predictions.is_none()) {
        predictions = np.attr("argmax")(scores, py::arg("axis") = 1);
    } else {
        // The length is checked because the same index picks from the predictions. Converting to
        // an array allows a plain list, which has no take method.
        require_length(predictions, count);
        predictions = np.attr("asarray")(predictions);
    }
    std::size_t cols = static_cast<std::size_t>(scores.shape(1));
    // One row per text that lime sent, repeats included, because lime matches the scores to its
    // samples by position.
    Matrix gathered(std::vector<py::ssize_t>{static_cast<py::ssize_t>(py::len(texts)), static_cast<py::ssize_t>(cols)});
    {
        // Inside this block no Python object may be touched. The copy uses only raw memory of
        // arrays that this function still owns, so other Python threads can run meanwhile.
        py::gil_scoped_release release;
        nat::limekernels::gather_rows(scores.data(), cols, index.data(), static_cast<std::size_t>(index.shape(0)),
                                      gathered.mutable_data());
    }
    // Spread with the same index as the scores, so that prediction and score row still belong
    // together when the label map is made from them.
    py::object spread = predictions.attr("take")(index);
    // Taken from the distinct texts, as repeats add no new value. The list comes out sorted and
    // holds plain Python values, and it replaces the one from the previous scoring call.
    self.attr("possible_predictions") = np.attr("unique")(predictions).attr("tolist")();
    nat::private_attr(self, kExplainer, "set_label_map")(spread, gathered);
    return gathered;
}

// ------------------------------------------------------------------------------------------------------------
// LimeTextResponse

void response_init(py::handle mod, py::object self, py::object input_text, py::object tokenize_fn,
                   py::object problem_type, py::object lime_explanation, py::object possible_predictions,
                   py::object label_map, py::object prediction, py::object probability, py::object labels,
                   py::object bow, py::object split_expression) {
    self.attr("input_text") = input_text;
    self.attr("tokenize_fn") = tokenize_fn;
    self.attr("problem_type") = problem_type;
    self.attr("lime_explanation") = lime_explanation;
    self.attr("possible_predictions") = possible_predictions;
    self.attr("label_map") = label_map;
    // Without a recorded prediction the most probable class number is used, so [0.2, 0.8] gives 1.
    // The conversion makes it a plain Python integer rather than a NumPy one.
    self.attr("prediction") =
        prediction.is_none() ? builtin("int")(mod.attr("np").attr("argmax")(probability)) : prediction;
    self.attr("probability") = probability;
    self.attr("labels") = labels;
    self.attr("bow") = bow;
    self.attr("split_expression") = split_expression;
    // Must stay last, as it reads the attributes set above. The result is thus ready once the
    // object exists, and an explanation that cannot be used raises from the constructor.
    self.attr("predictions") = nat::private_attr(self, kResponse, "get_predictions")();
}

py::object response_predictions(py::handle mod, py::object self) {
    // One label serves both the weights and the word positions. Choosing it separately for each
    // could join the weights of one class with the words of another.
    py::object label = nat::private_attr(self, kResponse, "get_label")();
    py::object weighted = self.attr("lime_explanation").attr("as_list")(py::arg("label") = label);
    // Runs before the weights are normalised and the text is searched, so that an explanation
    // without usable weights ends here.
    nat::private_attr(self, kResponse, "validate_feature_weights")(weighted);
    py::object tokens = nat::private_attr(self, kResponse, "get_tokens")(label);
    py::object features =
        nat::private_attr(self, kResponse, "get_explanation_from_weighted_features")(weighted, tokens);
    // The largest value of the row's probability vector, 0.8 for [0.2, 0.8]. It is taken from the
    // recorded probabilities and not from the scores of the perturbed texts.
    py::object top = builtin("max")(self.attr("probability"));
    return lime::two_predictions(mod, self.attr("prediction"), features, top,
                                 nat::private_attr(self, kResponse, "get_others_label")());
}

py::object response_label(py::object self) {
    // The recorded prediction can be a name while lime knows classes by column number, so the
    // label map from scoring is needed to get from one to the other.
    py::object found = lime::chosen_label(self.attr("labels"), self.attr("label_map"), self.attr("prediction"));
    if (!found.is_none()) return found;
    // When no label fits the prediction, the first one lime has explained is used, so that the
    // weights asked for next exist.
    return py::list(self.attr("lime_explanation").attr("available_labels")())[0];
}

void response_validate(py::object, py::object weighted) {
    lime::refuse_zero_weights(weighted, lime::kNoMeaningfulWeights);
}

py::object response_features(py::handle mod, py::object, py::object weighted, py::object tokens) {
    // The normalised weights are joined to the raw ones by position in the loop below, so this
    // call must return the words in the same order and number.
    py::list normalized = mod.attr("FeatureObjectParser").attr("normalize_feature_weights")(weighted);
    py::list pairs(weighted);
    py::list features;
    for (std::size_t i = 0; i < py::len(pairs); ++i) {
        py::object word = pairs[i][py::int_(0)];
        // Collects every place of the word: "good" at 0 to 4 and 9 to 13 gives [[0, 4], [9, 13]].
        // The comparison is exact, upper and lower case included, and a word that no token matches
        // keeps its weight with an empty list.
        py::list positions;
        for (py::handle token : tokens)
            if (nat::equals(token["text"], word))
                positions.append(py::list(py::make_tuple(token["begin_index"], token["end_index"])));
        features.append(mod.attr("ExplanationFeature")(
            py::arg("feature_value") = word, py::arg("weight") = normalized[i][py::int_(1)],
            py::arg("positions") = positions, py::arg("raw_weight") = pairs[i][py::int_(1)]));
    }
    return features;
}

py::object response_others(py::handle mod, py::object self) {
    return lime::others_label(mod, self.attr("problem_type"), self.attr("prediction"),
                              self.attr("possible_predictions"), false);
}

// Has the same three keys as the entries of a caller's tokenizer, so that response_features can
// read tokens from either source. The end index is one past the last character.
py::dict token(py::object begin, py::object text, py::object end) {
    py::dict entry;
    entry["begin_index"] = begin;
    entry["text"] = text;
    entry["end_index"] = end;
    return entry;
}

// Bag of words off: the label's word occurrences as lime indexed them. The text is indexed again with the
// explainer's own split expression, so that lime's word ids point at the same words.
py::object response_tokens_from_lime(py::handle mod, py::object self, py::object label) {
    // These pairs hold lime's word ids and weights, not words, which is why the text has to be
    // indexed again below.
    py::object pairs = self.attr("lime_explanation").attr("local_exp").attr("get")(label);
    py::object lime_text = mod.attr("lime_text");
    py::dict options;
    options["raw_string"] = self.attr("input_text");
    options["bow"] = false;
    // Left out when None, so that lime's own default applies rather than None being passed as an
    // expression.
    if (!self.attr("split_expression").is_none()) options["split_expression"] = self.attr("split_expression");
    py::object indexed = lime_text.attr("IndexedString")(**options);
    // With positions asked for, lime returns each word joined to its start offsets, such as
    // "good_10", or "good_3-17" for several starts.
    py::object mapped =
        lime_text.attr("TextDomainMapper")(indexed).attr("map_exp_ids")(pairs, py::arg("positions") = true);
    py::list tokens;
    for (py::handle entry : mapped) {
        py::list pieces = entry[py::int_(0)].attr("split")("_");
        // Only the last piece holds the offsets, because a word may contain underscores itself:
        // "snake_case_4" splits into "snake", "case" and "4", and joining all but the last
        // restores "snake_case".
        py::object starts = pieces[py::len(pieces) - 1];
        py::object word = py::str("_").attr("join")(pieces[py::slice(0, py::len(pieces) - 1, 1)]);
        py::int_ length(py::len(word));
        for (py::handle start : starts.attr("split")("-")) {
            // lime gives just the start, so the end is worked out from the word's length:
            // "good_10" gives 10 to 14.
            py::object begin = builtin("int")(start);
            tokens.append(token(begin, word, begin + length));
        }
    }
    return tokens;
}

// Bag of words on: every occurrence of each explained word in the text, as a whole word first, else inside words.
py::object response_tokens_from_input(py::handle mod, py::object self, py::object label) {
    py::object text = self.attr("input_text");
    py::object finditer = mod.attr("finditer"), escape = mod.attr("escape");
    py::list tokens;
    for (py::handle pair : self.attr("lime_explanation").attr("as_list")(py::arg("label") = label)) {
        py::object word = pair[py::int_(0)];
        bool found = false;
        // The word is escaped because it may hold characters that mean something in a regular
        // expression. Whole words go first so that "cat" is not also marked inside "concat" when
        // it stands alone elsewhere in the text.
        for (py::handle match : finditer(py::str("\\b") + escape(word) + py::str("\\b"), text)) {
            tokens.append(token(match.attr("start")(), word, match.attr("end")()));
            found = true;
        }
        // A boundary needs a word character on one side, so "c++" before a blank has none after
        // its last plus sign and the first search finds nothing. The plain search then locates it,
        // and the word does not lose its positions.
        if (!found)
            for (py::handle match : finditer(escape(word), text))
                tokens.append(token(match.attr("start")(), word, match.attr("end")()));
    }
    return tokens;
}

py::object response_tokens(py::object self, py::object label) {
    py::object tokenize_fn = self.attr("tokenize_fn");
    // The caller's tokenizer goes before both other ways, whatever bag_of_words says, since lime's
    // words came from it too. Its own begin and end indexes are used unchanged.
    if (!tokenize_fn.is_none()) return tokenize_fn(self.attr("input_text"))["tokens"];
    return nat::private_attr(self, kResponse,
                             nat::truth(self.attr("bow")) ? "get_tokens_from_input" : "get_tokens_from_lime")(label);
}

}  // namespace

ORVANTA_MODULE(wordsurrogate, m) {
    py::handle mod = m;
    const char *common = "orvanta.common.utils.constants",
               *records = "orvanta.metrics.explainability.entity.explain_response";
    // The last name in each entry is the module attribute through which the functions above reach
    // the import. An entry with no member name binds the module itself, as numpy to "np". This has
    // to precede the class definitions, which read BaseExplainer and MetricLogger from the module.
    nat::imports(m,
                 {{"copy", "deepcopy", "deepcopy"},
                  {"collections", "Counter", "Counter"},
                  {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                  {"numpy", nullptr, "np"},
                  {"pandas", nullptr, "pd"},
                  {"os.path", nullptr, "os_path"},
                  {"pathlib", "Path", "Path"},
                  {"re", "finditer", "finditer"},
                  {"re", "escape", "escape"},
                  {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                  {"orvanta.metrics.explainability.explainers.lime.fieldspecreader", "FeatureObjectParser",
                   "FeatureObjectParser"},
                  {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                  {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                  {common, "InputDataType", "InputDataType"},
                  {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                  {common, "ProblemType", "ProblemType"},
                  {"orvanta.metrics.explainability.entity.constants", "LimeFeatureSelection", "LimeFeatureSelection"},
                  {records, "LimeExplanation", "LimeExplanation"},
                  {records, "LimeExplanationSchema", "LimeExplanationSchema"},
                  {records, "Error", "Error"},
                  {records, "ErrorTarget", "ErrorTarget"},
                  {records, "ExplanationFeature", "ExplanationFeature"},
                  {records, "Prediction", "Prediction"}});
    // Slow to load, and only explaining text needs them.
    nat::deferred_imports(m, {{"lime.lime_text", nullptr, "lime_text"},
                              {"nltk.corpus", "stopwords", "stopwords"},
                              {"nltk.tokenize", "line_tokenize", "line_tokenize"},
                              {"nltk.data", nullptr, "nltk_data"}});
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // Functions wrapped in module_function take the module as an extra first argument, which is
    // how they reach the imports; the others receive just the Python arguments. A function that
    // starts to need an import must change both its signature and its registration.
    nat::ClassBuilder explainer(
        "LimeTextExplainer", m,
        "Class for invoking LimeTextExplainer and processing the response\n\n"
        "LimeTextExplainer(explain_config) takes an ExplainConfig with input_data_type InputDataType.TEXT,\n"
        "ExplainabilityMetricType.LIME among metric_types, problem_type, features (exactly one: the text column),\n"
        "prediction_column, probability_column and optionally meta_fields. parameters[\"lime\"] holds the settings\n"
        "(see __init__); a key it does not know is ignored with a warning. Then call explain(data, scoring_fn=...).");
    // The contract and the settings.
    explainer.base(m.attr("BaseExplainer"))
        .method("__init__", nat::module_function(&construct),
                "Settings (from the \"lime\" parameters): features_count, the number of words an explanation "
                "returns; perturbations_count, the perturbed texts per row; bag_of_words, a word is one feature "
                "wherever it occurs; exclude_stopwords and stop_words, the words removed first; ngrams, [1]; "
                "feature_selection, lime's feature selection; kernel_width, the width of lime's kernel; "
                "split_expression, a separator expression or a tokenizer callable.",
                py::arg("self"), py::arg("explain_config"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for LIME on texts.", py::arg("self"))
        .method("initialize", nat::module_function(&initialize), "Resets the run and reads the LIME settings.",
                py::arg("self"));
    lime::add_explain(
        explainer,
        "Explains the text of every row of `data`: {\"local_explanations\": [...]}.\n\n"
        "data: a pandas DataFrame with the text column, the recorded prediction, the recorded class probabilities\n"
        "(a list per row) and the meta fields when configured.\n"
        "scoring_fn: the model, called as scoring_fn(frame) (or scoring_fn(frame, meta) with a one-row frame of the\n"
        "row's meta values) with a frame of the distinct perturbed texts in the text column; it returns the pair\n"
        "(predictions, probabilities), one element per text (predictions may be None).\n\n"
        "Returns one entry per row, in order: {\"predictions\": [...]} with the weighted words and their character\n"
        "positions, or {\"error\": {...}} for a row that failed, whose message names the row and the cause.\n"
        "Settings or a frame that cannot be used raise TypeError or ValueError before a row is explained.");
    // Adds the settings to the same builder, so it has to come before build is called.
    add_settings(explainer, mod);
    // These names are also looked up as text by the functions above, "scoring_fn" for
    // "__scoring_fn" for instance. Renaming a method here without its lookups compiles and then
    // fails at run time.
    explainer
        .private_method("__tokenize", &tokenize, nullptr, py::arg("self"), py::arg("text"))
        // The run.
        .method("explain_data", nat::module_function(&explain_data), "Explains every text of the frame.",
                py::arg("self"), py::arg("data"), py::arg("scoring_fn"))
        .private_method("__prepare_data", nat::module_function(&prepare_data), nullptr, py::arg("self"),
                        py::arg("data"))
        .private_method("__explain_row", nat::module_function(&explain_row), nullptr, py::arg("self"),
                        py::arg("data_row"))
        .private_method("__get_meta_values", nat::module_function(&lime::meta_values), nullptr, py::arg("self"),
                        py::arg("data_row"))
        .private_method("__get_labels", &get_labels, nullptr, py::arg("self"), py::arg("data_row"))
        // Scoring adapter.
        .private_method("__scoring_fn", nat::module_function(&score), nullptr, py::arg("self"), py::arg("data"))
        .private_method("__set_label_map", nat::module_function(&lime::set_label_map), nullptr, py::arg("self"),
                        py::arg("predictions"), py::arg("probabilities"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data",
                  {{"data", "pandas.DataFrame"}, {"scoring_fn", "typing.Callable | None"}, {"return", "dict"}})
        .build();

    // explain_row fetches this class from the module when a row is explained, so it may be defined
    // after the explainer that uses it.
    nat::ClassBuilder("LimeTextResponse", m, "The two predictions of one text's LIME explanation.")
        .method("__init__", nat::module_function(&response_init), nullptr, py::arg("self"), py::arg("input_text"),
                py::arg("tokenize_fn"), py::arg("problem_type"), py::arg("lime_explanation"),
                py::arg("possible_predictions"), py::arg("label_map"), py::arg("prediction"), py::arg("probability"),
                py::arg("labels"), py::arg("bow"), py::arg("split_expression") = py::none())
        // The two predictions.
        .private_method("__get_predictions", nat::module_function(&response_predictions), nullptr, py::arg("self"))
        .private_method("__get_label", &response_label, nullptr, py::arg("self"))
        .private_method("__validate_feature_weights", &response_validate, nullptr, py::arg("self"),
                        py::arg("weighted_feature_list"))
        .private_method("__get_explanation_from_weighted_features", nat::module_function(&response_features), nullptr,
                        py::arg("self"), py::arg("weighted_feature_list"), py::arg("tokens"))
        .private_method("__get_others_label", nat::module_function(&response_others), nullptr, py::arg("self"))
        // Word positions.
        .private_method("__get_tokens_from_lime", nat::module_function(&response_tokens_from_lime), nullptr,
                        py::arg("self"), py::arg("label"))
        .private_method("__get_tokens_from_input", nat::module_function(&response_tokens_from_input), nullptr,
                        py::arg("self"), py::arg("label"))
        .private_method("__get_tokens", &response_tokens, nullptr, py::arg("self"), py::arg("label"))
        .build();
}
