// Writes copies of the toolkit's text metadata files with user keywords added to the pattern lists of their labels,
// and the helpers with which the text transformers keep those copies in a folder of their own.
#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kFunction = "get_new_label_patterns_metadata";

// Marked noreturn, so the checks below need no else branch: whatever follows a call runs only for
// input that passed. The exception class is the Python one imported into the module.
[[noreturn]] void arguments_error(py::handle module, py::object message) {
    nat::raise(module.attr("ArgumentsError"), message);
}

// A list of words is taken word by word: a text would be taken character by character, and a word with blanks
// can never match one token.
void check_words(py::handle module, py::handle words, py::handle label, py::handle attribute) {
    // An empty list is accepted, since the loop then finds nothing to refuse.
    bool good = PyList_Check(words.ptr());
    if (good) {
        for (py::handle word : words) {
            // The order of the tests matters: `split` is reached only for a non-empty str, and
            // after the first bad word the remaining ones are not examined. "police officer"
            // splits into two parts and is refused.
            good = good && PyUnicode_Check(word.ptr()) && nat::truth(word) && py::len(word.attr("split")()) == 1;
        }
    }
    if (!good) {
        arguments_error(module, nat::format("Keywords of label '{}' of '{}' protected attribute must be a list of "
                                            "non-empty single words",
                                            label, attribute));
    }
}

// Every attribute names the files of its copy ("<attribute>_words.json" read, "<attribute>_words_temp_<id>.json"
// written), so each must be a bare name; all are checked before the first file is read or written.
void check_attribute_names(py::handle module, py::handle keywords) {
    for (py::handle attribute : keywords) {
        nat::check_bare_file_name(attribute, module.attr("ArgumentsError"),
                                  nat::format("Protected attribute {!r}", attribute));
    }
}

// For each attribute in turn, checks its keywords, loads the base metadata file, appends the words
// to the matching pattern lists and writes the outcome under a new name. The base file is only
// read. Attributes are handled one after another, so a refusal of the second comes after the copy
// for the first has been written; write_keyword_files relies on removing its whole folder in that
// case.
py::tuple new_label_patterns_metadata(py::handle module, py::object self) {
    py::object path = module.attr("os_path");
    py::object keywords = self.attr("protected_attribute_keywords");
    check_attribute_names(module, keywords);
    py::object supported_attributes = self.attr("protected_attributes");
    py::object labels = self.attr("supported_gender_keyword_labels");
    py::object extraction = self.attr("is_extraction_enabled");
    bool normalize = nat::truth(self.attr("normalize_document"));
    py::object folder = self.attr("output_folder");
    py::object logger = self.attr("logger");
    // An identity test: only the literal False selects perturbation, while None or 0 counts as
    // extraction. The word appears in messages and also decides below whether both labels are
    // required.
    py::str operation(extraction.is(py::bool_(false)) ? "perturbation" : "extraction");

    py::dict metadata;
    py::list paths;
    for (py::handle item : keywords.attr("items")()) {
        py::object attribute = item[py::int_(0)];
        py::object per_label = item[py::int_(1)];
        if (!nat::contains(supported_attributes, attribute)) {
            arguments_error(module,
                            nat::format("Protected Attribute {} is not supported for {}", attribute, operation));
        }
        // Must come before the length and the items are taken, because a list or a str also has a
        // length but no labels to look up.
        if (!PyDict_Check(per_label.ptr())) {
            arguments_error(module, nat::format("Keywords of '{}' protected attribute must be a dictionary from label "
                                                "to list of words",
                                                attribute));
        }
        std::size_t count = py::len(per_label);
        // Two is the upper limit here. A single label is allowed for extraction, and an empty
        // dictionary leads to a copy with no words added.
        if (count > 2) {
            arguments_error(module, nat::format("Found '{}' labels for '{}' protected attribute but it should be 2. "
                                                "Supported labels are {}",
                                                count, attribute, labels));
        }
        for (py::handle entry : per_label.attr("items")()) {
            py::object label = entry[py::int_(0)];
            if (!nat::contains(labels, label)) {
                arguments_error(module, nat::format("Label '{}' is not supported for '{}' protected attribute {}. "
                                                    "Supported labels are {}",
                                                    label, attribute, operation, labels));
            }
            check_words(module, entry[py::int_(1)], label, attribute);
        }
        // Swapping pairs the words of the two labels by position, so both must grow together.
        if (operation.equal(py::str("perturbation")) && count == 1) {
            arguments_error(module, nat::format("Keywords of '{}' protected attribute must name both labels {} for "
                                                "perturbation",
                                                attribute, labels));
        }
        if (count == 2) {
            // Both lookups succeed because the two keys are distinct and each was found among the
            // supported labels above; this relies on `labels` holding exactly two names.
            py::object first = per_label.attr("get")(labels[py::int_(0)]);
            py::object second = per_label.attr("get")(labels[py::int_(1)]);
            // Applies to extraction as well whenever both labels are given: three words for one
            // label and two for the other are refused.
            if (py::len(first) != py::len(second)) {
                arguments_error(module, nat::format("Number of patterns in {} labels of `{}` protected attribute  are "
                                                    "not equal",
                                                    labels, attribute));
            }
        }

        // A fresh id for every attribute and call keeps a copy from overwriting one written by
        // another run, which matters most when copies go beside the base files. For the attribute
        // "gender", "gender_words.json" is read and "gender_words_temp_<id>.json" is written.
        py::object uuid = py::str(module.attr("uuid4")());
        py::object read_name = nat::format("{}_words.json", attribute);
        py::object write_name = nat::format("{}_words_temp_{}.json", attribute, uuid);
        py::object here = module.attr("package_folder");
        // Four steps up from orvanta/metrics/fairness/transformers lead to the directory that
        // contains orvanta, so fairloom is expected next to it. Moving the transformers package to
        // another depth breaks this path.
        py::object base =
            path.attr("join")(here, nat::format("../../../../fairloom/fairness/text_metadata/{}", read_name));
        // Without an output folder the copy goes beside the base file; with one, only the file
        // name is joined to it.
        py::object write_path =
            folder.is_none()
                ? path.attr("join")(here, nat::format("../../../../fairloom/fairness/text_metadata/{}", write_name))
                : path.attr("join")(folder, write_name);
        nat::log(logger, "info", kFunction, nat::format("Adding new keywords in the {} path", write_path));

        py::object handle = nat::builtin("open")(base);
        py::object entries;
        try {
            entries = module.attr("json").attr("load")(handle);
        } catch (...) {
            // The file is closed on failure too, and the rethrow hands the caller the original
            // error, such as invalid JSON.
            handle.attr("close")();
            throw;
        }
        handle.attr("close")();

        for (py::handle entry : per_label.attr("items")()) {
            py::object label = entry[py::int_(0)];
            // The loaded data is a list of entries, each with a "label" and a "patterns" list.
            // Every entry with the same label receives the words; a label without an entry in the
            // file adds nothing and raises nothing.
            for (py::handle pattern_entry : entries) {
                if (!nat::equals(pattern_entry[py::str("label")], label)) continue;
                // This is the list held inside `entries`, not a copy, so appending to it is what
                // changes the data written out below.
                py::object patterns = pattern_entry[py::str("patterns")];
                // Words are added in the caller's order, which keeps the two labels paired by
                // position, and a word already in the list is added again. Lowercasing makes a new
                // str, so the caller's own lists stay as they were.
                for (py::handle word : entry[py::int_(1)])
                    patterns.attr("append")(normalize ? word.attr("lower")()
                                                      : py::reinterpret_borrow<py::object>(word));
            }
        }

        py::object out = nat::builtin("open")(write_path, "w");
        try {
            module.attr("json").attr("dump")(entries, out, py::arg("indent") = 4,
                                             py::arg("separators") = py::make_tuple(",", ":"));
        } catch (...) {
            // Closes the handle but leaves whatever was already written on disk; removing it is up
            // to the owner of the folder.
            out.attr("close")();
            throw;
        }
        out.attr("close")();
        nat::log(logger, "info", kFunction, nat::format("Completed adding new keywords in the {} file", write_name));
        // In a folder of the caller's the estimators need the whole path; beside the base files the name does.
        metadata[attribute] = folder.is_none() ? write_name : write_path;
        // The list holds joined paths in both cases, unlike the map, so the files can be deleted
        // without knowing which folder was chosen.
        paths.append(write_path);
    }
    return py::make_tuple(metadata, paths);
}

// A metadata file named by a caller must be a file of the toolkit's metadata folder: a bare name.
void check_metadata_file_names(py::handle module, py::object metadata) {
    if (!PyDict_Check(metadata.ptr()))
        arguments_error(module,
                        py::str("protected_attributes_metadata must be a dictionary from attribute to file name"));
    // The file name is the value of each item; the key, the attribute, serves only the error
    // message.
    for (py::handle item : metadata.attr("items")()) {
        nat::check_bare_file_name(item[py::int_(1)], module.attr("ArgumentsError"),
                                  nat::format("The metadata file {!r} of protected attribute {!r}, a file of the "
                                              "toolkit's text metadata folder,",
                                              item[py::int_(1)], item[py::int_(0)]));
    }
}

// Writes the keyword copies into a new private temporary folder: (folder, attribute -> full path, paths). The folder
// is removed again when writing fails.
py::tuple write_keyword_files(py::handle module, py::object protected_attributes, py::object keywords,
                              py::object labels, py::object is_extraction_enabled, py::object normalize_document) {
    // Checked here as well so that a refused name leaves not even the temporary folder behind.
    check_attribute_names(module, keywords);
    // From here until the return this function owns the folder. Afterwards it belongs to the
    // caller, who hands it to remove_keyword_files together with the paths.
    py::object folder = module.attr("mkdtemp")(py::arg("prefix") = "orvanta-keywords-");
    try {
        // Goes through the Python class, as an outside caller would. Because a folder is passed,
        // the returned map holds full paths rather than bare names.
        py::tuple written = module
                                .attr("PatternUtils")(protected_attributes, keywords, labels, is_extraction_enabled,
                                                      normalize_document, folder)
                                .attr("get_new_label_patterns_metadata")();
        return py::make_tuple(folder, written[0], written[1]);
    } catch (...) {
        // Errors while removing are ignored so that they cannot replace the one that made the
        // writing fail, which is rethrown next.
        module.attr("rmtree")(folder, py::arg("ignore_errors") = true);
        throw;
    }
}

// Removes the files and the folder of write_keyword_files, logging each file; a failure to remove is ignored.
void remove_keyword_files(py::handle module, py::object logger, py::object folder, py::object paths) {
    for (py::handle file : paths) {
        // Each file has its own guard, so one that cannot be removed does not keep the others from
        // being tried.
        nat::except_exception(
            [&] {
                nat::log(logger, "info", "fit_transform", nat::format("Removing the temporary file {} ", file));
                module.attr("remove")(file);
            },
            [](py::error_already_set &) {});
    }
    // Takes away the folder along with any file that the loop left in it.
    module.attr("rmtree")(folder, py::arg("ignore_errors") = true);
}

// Only stores references and checks nothing. The checks run in get_new_label_patterns_metadata, so
// a container changed after construction is read in its changed state.
void init(py::handle module, py::object self, py::object protected_attributes, py::object protected_attribute_keywords,
          py::object supported_gender_keyword_labels, py::object is_extraction_enabled, py::object normalize_document,
          py::object output_folder) {
    self.attr("logger") = module.attr("MetricLogger")(module.attr("__name__"));
    self.attr("protected_attributes") = protected_attributes;
    self.attr("protected_attribute_keywords") = protected_attribute_keywords;
    self.attr("supported_gender_keyword_labels") = supported_gender_keyword_labels;
    self.attr("is_extraction_enabled") = is_extraction_enabled;
    self.attr("normalize_document") = normalize_document;
    self.attr("output_folder") = output_folder;
}

}  // namespace

ORVANTA_MODULE(motifkit, m) {
    nat::imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.common.utils.faultcodes", "ArgumentsError", "ArgumentsError"},
                     {"json", nullptr, "json"},
                     {"os.path", nullptr, "os_path"},
                     {"tempfile", "mkdtemp", "mkdtemp"},
                     {"shutil", "rmtree", "rmtree"},
                     {"os", "remove", "remove"},
                     {"uuid", "uuid4", "uuid4"},
                     {"orvanta.metrics.fairness.transformers", "__path__", "package_path"}});
    // Needs the import above to have run. The first entry of the package's `__path__` is its
    // directory, and the relative paths to the text metadata start from it.
    m.attr("package_folder") = m.attr("package_path")[py::int_(0)];
    // These defaults are created once and shared by every instance built without the arguments.
    // The methods here only read them; code that added to them would change the defaults of later
    // instances.
    py::list default_attributes;
    py::dict default_keywords, default_labels;

    nat::ClassBuilder("PatternUtils", m,
                      "Writes copies of the text metadata files with user keywords added to their labels' patterns.")
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"),
                py::arg("protected_attributes") = default_attributes,
                py::arg("protected_attribute_keywords") = default_keywords,
                py::arg("supported_gender_keyword_labels") = default_labels, py::arg("is_extraction_enabled") = true,
                py::arg("normalize_document") = true, py::arg("output_folder") = py::none())
        .method("get_new_label_patterns_metadata", nat::module_function(&new_label_patterns_metadata),
                "(attribute -> metadata file, list of written paths). With an output folder the map holds full paths, "
                "otherwise bare names of files beside the base files.",
                py::arg("self"))
        .build();

    m.def("check_metadata_file_names", nat::with_module(m, &check_metadata_file_names),
          "ArgumentsError unless every file name of the attribute metadata map is a bare file name.",
          py::arg("protected_attributes_metadata"), py::pos_only());
    // A successful call is to be followed by remove_keyword_files, with the first and third
    // returned values as its folder and paths, once the copies are no longer needed.
    m.def("write_keyword_files", nat::with_module(m, &write_keyword_files),
          "Writes the keyword copies into a new private temporary folder; returns (folder, metadata map, paths).",
          py::arg("protected_attributes"), py::arg("protected_attribute_keywords"),
          py::arg("supported_gender_keyword_labels"), py::arg("is_extraction_enabled"), py::arg("normalize_document"));
    m.def("remove_keyword_files", nat::with_module(m, &remove_keyword_files),
          "Removes what write_keyword_files wrote; failures to remove are ignored.", py::arg("logger"),
          py::arg("folder"), py::arg("paths"));
}
