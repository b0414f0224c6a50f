// Readers of the text metadata files: one JSON array of {"id", "label", "patterns"} entries per protected attribute.
// Every call reads the files afresh; nothing is cached, written or logged.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kExclusions = "exclusions";

// The (attribute, file name) pairs of the attribute metadata map, read through its `items` as the readers read any
// mapping. A value without one (a list of file names, a text) fails as reading it would, with the AttributeError,
// in words that name the argument and the form wanted.
py::list metadata_items(py::handle module, py::handle metadata) {
    if (!py::hasattr(metadata, "items"))
        nat::raise(module.attr("MetadataMapError"),
                   nat::format("protected_attribute_metadata must be a dict from attribute name to metadata file name "
                               "(such as {{'gender': 'gender_words.json'}}), got the {} {!r}",
                               nat::type_name(metadata), metadata));
    return py::list(metadata.attr("items")());
}

// The parsed array of one metadata file; the file is closed also when parsing fails. Content that is no JSON, or no
// array of entry objects, is refused naming the file: the parser's error alone does not, and an entry of another kind
// would fail as "string indices must be integers".
py::list read_entries(py::handle module, py::handle folder, py::handle file_name) {
    py::object path = module.attr("path_join")(folder, file_name);
    py::object handle = nat::builtin("open")(path);
    py::object entries;
    try {
        entries = module.attr("json_load")(handle);
    } catch (py::error_already_set &error) {
        handle.attr("close")();
        if (!error.matches(module.attr("JSONDecodeError"))) throw;
        nat::HandlingError handling(error);
        py::object cause = error.value();
        // Still the parser's error, with the file named in its message.
        nat::raise(module.attr("JSONDecodeError"),
                   module.attr("JSONDecodeError")(
                       nat::format("text metadata file {!r} is no JSON document: {}", path, cause.attr("msg")),
                       cause.attr("doc"), cause.attr("pos")));
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();
    if (!PyList_Check(entries.ptr()))
        nat::raise(PyExc_TypeError, nat::format("text metadata file {!r} must hold a JSON array of entries {{\"id\", "
                                                "\"label\", \"patterns\"}}, got the {} {!r}",
                                                path, nat::type_name(entries), entries));
    py::ssize_t position = 0;
    for (py::handle entry : entries) {
        if (!PyDict_Check(entry.ptr()))
            nat::raise(PyExc_TypeError, nat::format("text metadata file {!r}: entry {} must be an object {{\"id\", "
                                                    "\"label\", \"patterns\"}}, got the {} {!r}",
                                                    path, position, nat::type_name(entry), entry));
        ++position;
    }
    return py::reinterpret_borrow<py::list>(entries);
}

// An entry's "patterns" (a missing one fails as the missing key). A text would be taken letter by letter: refused,
// naming the file and the entry.
py::object patterns_of(py::handle module, py::handle folder, py::handle file_name, py::handle entry) {
    py::object patterns = entry[py::str("patterns")];
    if (!PyList_Check(patterns.ptr()))
        nat::raise(PyExc_TypeError,
                   nat::format("text metadata file {!r}: the \"patterns\" of entry {!r} (label {!r}) must be a list "
                               "of words, got the {} {!r}",
                               module.attr("path_join")(folder, file_name), entry.attr("get")("id"),
                               entry.attr("get")("label"), nat::type_name(patterns), patterns));
    return patterns;
}

py::list get_token_exceptions(py::handle module, py::object folder, py::object metadata) {
    py::list exceptions;
    for (py::handle item : metadata_items(module, metadata)) {
        py::object file_name = item[py::int_(1)];
        for (py::handle entry : read_entries(module, folder, file_name)) {
            if (nat::equals(entry[py::str("id")], py::str(kExclusions)))
                for (py::handle pattern : patterns_of(module, folder, file_name, entry)) exceptions.append(pattern);
        }
    }
    return exceptions;
}

py::dict get_pattern_labels(py::handle module, py::object folder, py::object metadata) {
    py::dict labels;
    for (py::handle item : metadata_items(module, metadata)) {
        py::set distinct;
        for (py::handle entry : read_entries(module, folder, item[py::int_(1)])) distinct.add(entry[py::str("label")]);
        distinct.attr("discard")(py::str(kExclusions));
        labels[item[py::int_(0)]] = nat::builtin("sorted")(distinct);
    }
    return labels;
}

// Entries that share a label: the last one's patterns, the label keeping the place of its first entry.
py::dict get_patterns(py::handle module, py::object folder, py::object metadata, py::object pattern_labels) {
    py::dict patterns;
    for (py::handle item : metadata_items(module, metadata)) {
        py::object attribute = item[py::int_(0)];
        py::object wanted = pattern_labels[attribute];
        py::dict per_label;
        for (py::handle entry : read_entries(module, folder, item[py::int_(1)])) {
            py::object label = entry[py::str("label")];
            if (!nat::contains(wanted, label)) continue;
            per_label[label] = patterns_of(module, folder, item[py::int_(1)], entry);
        }
        patterns[attribute] = per_label;
    }
    return patterns;
}

// Pairs the i-th first word with the i-th second word, both ways. Lists of different lengths would pair words out
// of step (a first word with another first word), so they are refused.
py::object create_replacement_pairs(py::handle module, py::object first_words, py::object second_words) {
    py::list first(first_words), second(second_words);
    if (first.size() != second.size()) {
        nat::raise(PyExc_ValueError,
                   nat::format("first_words and second_words must have the same length to be paired by position, got "
                               "{} and {} words",
                               first.size(), second.size()));
    }
    py::object pairs = module.attr("defaultdict")(nat::builtin("list"));
    for (std::size_t i = 0; i < first.size(); ++i) {
        pairs[first[i]].attr("append")(second[i]);
        pairs[second[i]].attr("append")(first[i]);
    }
    return pairs;
}

// The toolkit's text estimators refuse a keep column that their frame lacks before Spark does (selecting it raises
// AnalysisException with the query plan): this class is Spark's AnalysisException, and the KeyError of a column
// looked up and missing, in words that name the column and the frame's columns. Bound only where Spark is installed.
void bind_keep_column_error(py::module_ &m) {
    if (!py::hasattr(m, "AnalysisException")) return;
    nat::ClassBuilder("KeepColumnError", m,
                      "A keep column that the frame lacks: Spark's AnalysisException, as selecting it raises, and a "
                      "KeyError.")
        .base(m.attr("AnalysisException"))
        .base(py::handle(PyExc_KeyError))
        .build();
}

}  // namespace

ORVANTA_MODULE(languagehelpers, m) {
    m.doc() = "Readers of the text metadata files of the fairness toolkit.";
    nat::imports(m, {{"os.path", "join", "path_join"},
                     {"json", "load", "json_load"},
                     {"json", "JSONDecodeError", "JSONDecodeError"},
                     {"collections", "defaultdict", "defaultdict"}});
    // Only the text estimators' KeepColumnError needs it; the readers work without Spark.
    nat::guarded_imports(m, {{"pyspark.errors", "AnalysisException", "AnalysisException"}});

    nat::ClassBuilder("MetadataMapError", m,
                      "An attribute metadata map that is no mapping: the AttributeError that reading it as one gives, "
                      "and a TypeError.")
        .base(py::handle(PyExc_TypeError))
        .base(py::handle(PyExc_AttributeError))
        .build();
    bind_keep_column_error(m);

    m.def("get_token_exceptions", nat::with_module(m, &get_token_exceptions),
          "The patterns of every exclusions entry of the attributes' files, in map and file order.",
          py::arg("metadata_folder"), py::arg("protected_attribute_metadata"));
    m.def("get_pattern_labels", nat::with_module(m, &get_pattern_labels),
          "Attribute -> its labels in ascending order, without \"exclusions\".", py::arg("metadata_folder"),
          py::arg("protected_attribute_metadata"));
    m.def("get_patterns", nat::with_module(m, &get_patterns),
          "Attribute -> (label -> the patterns of that label's entry; of the last one where several share it).",
          py::arg("metadata_folder"), py::arg("protected_attribute_metadata"), py::arg("pattern_labels"));
    m.def("create_replacement_pairs", nat::with_module(m, &create_replacement_pairs),
          "Word -> the words that may replace it, pairing the two equally long lists by position in both directions.",
          py::arg("first_words"), py::arg("second_words"));
}
