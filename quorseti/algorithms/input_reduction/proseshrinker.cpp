// IRExplainer_bb_text: input reduction of one text for a black-box classifier. Greedily removes the word whose
// removal keeps the probability of the whole text's class highest, until one more removal would change the class
// or one word is left; returns the reduced words and every word ranked by importance.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/reductionparts.hpp"
#include "interop/seededrandom.hpp"
#include "interop/values.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace reduction = orvanta_native::reduction;

namespace {

constexpr const char *kDoc =
    "Input reduction for a black-box text classifier: the words of a text are removed one at a time, each time the\n"
    "one whose removal keeps the probability of the originally predicted class highest (every remaining word is\n"
    "tried in every iteration), until a removal would change the prediction or one word is left.";

// The frames handed to the probability function: the same frames as DataFrame(texts, columns=columns), built from
// one object column and a column index made once per call, without pandas' inference over the list and the column
// names (most of a short text's own time per iteration). Any other column list goes through the public
// constructor, which refuses it as before.
class FrameMaker {
public:
    FrameMaker(py::handle module, py::handle columns)
        : module_(module),
          columns_(py::reinterpret_borrow<py::object>(columns)),
          data_frame_(module.attr("pd").attr("DataFrame")) {
        fast_ = py::len(columns_) == 1 && PyObject_HasAttrString(data_frame_.ptr(), "_from_arrays");
        if (fast_) index_ = module.attr("pd").attr("Index")(columns_, py::arg("dtype") = "object");
    }

    py::object operator()(const py::list &texts) const {
        if (!fast_) return data_frame_(texts, py::arg("columns") = columns_);
        py::object column = module_.attr("np").attr("empty")(py::len(texts), py::arg("dtype") = "object");
        column.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), texts);
        py::list arrays;
        arrays.append(column);
        return data_frame_.attr("_from_arrays")(
            arrays, py::arg("columns") = index_,
            py::arg("index") = module_.attr("pd").attr("RangeIndex")(py::len(texts)),
            py::arg("verify_integrity") = false);
    }

private:
    py::handle module_;
    py::object columns_, data_frame_, index_;
    bool fast_ = false;
};

void say(bool info, py::str line) {
    if (info) py::print(line);
}

void construct(py::handle module, py::object self, py::object predict_proba, py::object class_labels,
               py::object feature_columns, py::object /*prediction_column*/) {
    module.attr("LocalBBExplainer").attr("__init__")(self);
    self.attr("_predict_proba") = predict_proba;
    self.attr("_labels") = class_labels;
    if (!nat::is_set(feature_columns)) {
        py::list fallback;
        fallback.append("data");
        feature_columns = fallback;
    }
    self.attr("feature_columns") = feature_columns;
    self.attr("prediction_column") = py::none();
}

py::tuple explain_instance(py::handle module, py::object self, py::object input_x, py::object top_k,
                           py::object info_flag, py::object max_words) {
    nat::check_required_arg(input_x, &PyUnicode_Type, "input_X");
    // Kept as a Python int: any integer caps the ranking (a huge one at the word count, a negative one from the end).
    py::int_ limit = module.attr("operator").attr("index")(top_k);
    if (!max_words.is_none() && !(PyLong_Check(max_words.ptr()) && !PyBool_Check(max_words.ptr())))
        nat::raise(PyExc_TypeError, nat::format("max_words must be an integer or None, got {!r}", max_words));
    const bool info = nat::truth(info_flag);
    nat::SeededGenerators seeded(121, 1211);

    // Punctuation spaced out, then split once at runs of whitespace: no empty tokens, nothing to split again.
    py::str spaced = module.attr("re").attr("sub")("([.,!])", "\\1 ", input_x);
    py::list words = spaced.attr("split")();
    const py::ssize_t num_words = py::len(words);
    if (!max_words.is_none() && py::int_(num_words) > max_words)
        nat::raise(
            PyExc_ValueError,
            nat::format("The text holds {} words; input reduction takes at most {} (max_words)", num_words, max_words));
    py::object columns = self.attr("feature_columns");
    py::object predict = self.attr("_predict_proba");
    if (num_words == 0) {
        say(info, nat::format("There are a total of {} words", 0));
        say(info, nat::format("IR scoring count:{}", 0));
        return py::make_tuple(py::list(), py::list());
    }
    py::list whole;
    whole.append(input_x);
    FrameMaker frame(module, columns);
    py::object answer = predict(frame(whole));
    py::ssize_t target = reduction::argmax(reduction::probabilities(module, answer, 1, "text"));
    say(info, nat::format("Input prediction is:{}", nat::unpack(answer, 2)[1]));
    say(info, nat::format("There are a total of {} words", num_words));
    if (limit > py::int_(num_words)) limit = py::int_(num_words);

    // The current words as one text and the character span of each word in it: a candidate is that text with one
    // word and one neighbouring blank cut out.
    std::vector<py::object> current;
    for (py::handle word : words) current.push_back(py::reinterpret_borrow<py::object>(word));
    py::list ranked;
    py::object last_result = py::none();
    py::ssize_t scoring_count = 0;
    bool changed = false;
    py::str blank(" ");
    while (current.size() >= 2) {
        const std::size_t count = current.size();
        py::list parts;
        for (const auto &word : current) parts.append(word);
        py::str text = blank.attr("join")(parts);
        std::vector<py::ssize_t> start(count);
        py::ssize_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            start[i] = at;
            at += py::len(current[i]) + 1;
        }
        const py::ssize_t total = at - 1;
        py::list candidates(static_cast<py::ssize_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            py::ssize_t cut_from = start[i], cut_to = start[i] + py::len(current[i]);
            if (i + 1 < count) cut_to += 1;  // the blank after the word
            else if (i > 0) cut_from -= 1;   // the last word takes the blank before it
            PyObject *head = PyUnicode_Substring(text.ptr(), 0, cut_from);
            if (!head) throw py::error_already_set();
            PyObject *tail = PyUnicode_Substring(text.ptr(), cut_to, total);
            if (!tail) {
                Py_DECREF(head);
                throw py::error_already_set();
            }
            PyObject *joined = PyUnicode_Concat(head, tail);
            Py_DECREF(head);
            Py_DECREF(tail);
            if (!joined) throw py::error_already_set();
            PyList_SET_ITEM(candidates.ptr(), static_cast<py::ssize_t>(i), joined);
        }
        py::object result =
            reduction::probabilities(module, predict(frame(candidates)), static_cast<py::ssize_t>(count), "text");
        scoring_count += static_cast<py::ssize_t>(count);
        last_result = result;
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::ssize_t chosen = reduction::argmax(result[py::make_tuple(all, target)]);
        py::ssize_t predicted = reduction::argmax(result[py::make_tuple(chosen, all)]);
        if (predicted != target) {
            changed = true;
            break;
        }
        ranked.append(current[static_cast<std::size_t>(chosen)]);
        current.erase(current.begin() + chosen);
    }
    if (changed) {
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object order = module.attr("np").attr("argsort")(last_result[py::make_tuple(all, target)]);
        py::object descending = order[py::slice(py::none(), py::none(), py::int_(-1))];
        for (py::handle position : descending)
            ranked.append(current[py::reinterpret_borrow<py::int_>(position).cast<std::size_t>()]);
    } else {
        ranked.append(current[0]);
    }
    ranked.attr("reverse")();
    say(info, nat::format("IR scoring count:{}", scoring_count));
    py::list reduced;
    for (const auto &word : current) reduced.append(word);
    return py::make_tuple(reduced, ranked[py::slice(py::none(), limit, py::none())]);
}

}  // namespace

ORVANTA_MODULE(proseshrinker, m) {
    nat::imports(m, {{"quorseti.algorithms.lbbe", "LocalBBExplainer", "LocalBBExplainer"},
                     {"random", nullptr, "random"},
                     {"re", nullptr, "re"},
                     {"operator", nullptr, "operator"},
                     {"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"}});
    nat::ClassBuilder("IRExplainer_bb_text", m, kDoc)
        .base(m.attr("LocalBBExplainer"))
        .method("__init__", nat::module_function(&construct),
                "predict_proba takes a frame of texts (one column, named by feature_columns, default ['data']) and "
                "returns (probabilities, predictions).",
                py::arg("self"), py::arg("predict_proba"), py::arg("class_labels"),
                py::arg("feature_columns") = py::none(), py::arg("prediction_column") = py::none())
        .method(
            "set_params", [](py::object, py::args, py::kwargs) { return py::none(); }, "Does nothing.", py::arg("self"))
        .method("explain_instance", nat::module_function(&explain_instance),
                "(reduced words, words ranked by importance, at most top_k). The text is split at runs of "
                "whitespace after a blank is put behind every '.', ',' and '!'; an empty text gives ([], []) "
                "without a model call, and a text of more than max_words words (None: no limit) is refused. Seeds "
                "random (121) and NumPy (1211) for the call and restores both afterwards.",
                py::arg("self"), py::arg("input_X"), py::arg("top_k") = 1000, py::arg("info") = true,
                py::arg("max_words") = py::none())
        .build();
}
