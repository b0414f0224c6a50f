// Readers of the text metadata files: one JSON array of {"id", "label", "patterns"} entries per protected attribute.
// Every call reads the files afresh; nothing is cached, written or logged.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kExclusions = "exclusions";

// The parsed array of one metadata file; the file is closed also when parsing fails.
py::object read_entries(py::handle module, py::handle folder, py::handle file_name) {
    py::object path = module.attr("path_join")(folder, file_name);
    py::object handle = nat::builtin("open")(path);
    py::object entries;
    try {
        entries = module.attr("json_load")(handle);
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();
    return entries;
}

py::list get_token_exceptions(py::handle module, py::object folder, py::object metadata) {
    py::list exceptions;
    for (py::handle file_name : metadata.attr("values")()) {
        for (py::handle entry : read_entries(module, folder, file_name)) {
            if (nat::equals(entry[py::str("id")], py::str(kExclusions)))
                for (py::handle pattern : entry[py::str("patterns")]) exceptions.append(pattern);
        }
    }
    return exceptions;
}

py::dict get_pattern_labels(py::handle module, py::object folder, py::object metadata) {
    py::dict labels;
    for (py::handle item : metadata.attr("items")()) {
        py::set distinct;
        for (py::handle entry : read_entries(module, folder, item[py::int_(1)])) distinct.add(entry[py::str("label")]);
        distinct.attr("discard")(py::str(kExclusions));
        labels[item[py::int_(0)]] = nat::builtin("sorted")(distinct);
    }
    return labels;
}

// Entries that share a label contribute all their patterns, in file order: the matcher uses every entry, so the
// word lists must too.
py::dict get_patterns(py::handle module, py::object folder, py::object metadata, py::object pattern_labels) {
    py::dict patterns;
    for (py::handle item : metadata.attr("items")()) {
        py::object attribute = item[py::int_(0)];
        py::object wanted = pattern_labels[attribute];
        py::dict per_label;
        for (py::handle entry : read_entries(module, folder, item[py::int_(1)])) {
            py::object label = entry[py::str("label")];
            if (!nat::contains(wanted, label)) continue;
            if (!per_label.contains(label)) per_label[label] = py::list();
            per_label[label].attr("extend")(entry[py::str("patterns")]);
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

}  // namespace

ORVANTA_MODULE(languagehelpers, m) {
    m.doc() = "Readers of the text metadata files of the fairness toolkit.";
    nat::imports(m, {{"os.path", "join", "path_join"},
                     {"json", "load", "json_load"},
                     {"collections", "defaultdict", "defaultdict"}});

    m.def("get_token_exceptions", nat::with_module(m, &get_token_exceptions),
          "The patterns of every exclusions entry of the attributes' files, in map and file order.",
          py::arg("metadata_folder"), py::arg("protected_attribute_metadata"));
    m.def("get_pattern_labels", nat::with_module(m, &get_pattern_labels),
          "Attribute -> its labels in ascending order, without \"exclusions\".", py::arg("metadata_folder"),
          py::arg("protected_attribute_metadata"));
    m.def("get_patterns", nat::with_module(m, &get_patterns),
          "Attribute -> (label -> the patterns of every entry with that label, in file order).",
          py::arg("metadata_folder"), py::arg("protected_attribute_metadata"), py::arg("pattern_labels"));
    m.def("create_replacement_pairs", nat::with_module(m, &create_replacement_pairs),
          "Word -> the words that may replace it, pairing the two equally long lists by position in both directions.",
          py::arg("first_words"), py::arg("second_words"));
}
