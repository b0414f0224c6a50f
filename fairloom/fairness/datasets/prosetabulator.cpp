// Protected-attribute extraction from text: an annotation pipeline finds each attribute's words per document, and
// Spark column expressions turn the matches into label shares and one group value per document.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/proseparts.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sc = orvanta_native::sparkcolumns;

namespace {

// Turns a text column into group labels in two phases. Constructing the estimator reads the token
// exceptions and each attribute's sorted label list from the metadata files; fit_transform then
// runs one annotation pipeline with a ruler per attribute and derives shares, a numeric code and a
// group name from each ruler's matches. The sorted label list ties the steps together: its order
// fixes the positions in the share array, and those positions index the table of group names.
// Intermediate columns carry generated names until the final select puts the attribute names on
// them.
constexpr const char *kClassDoc =
    "Extracts protected attributes from a text column of a Spark data frame.\n\n"
    "For every attribute of `protected_attributes_metadata` (attribute -> metadata file name in the toolkit's "
    "text_metadata folder) the words of each label are found in every document; the result holds, per attribute A, "
    "A + \"_freqs\" (each label's share of the document's matches, labels in ascending order) and A (the label that "
    "qualifies under `extraction_mode`, \"multi-\" + A when none does, \"None\" without matches).";
constexpr const char *kModeError = "Unsupported extraction mode. Only strong_majority and weak_majority are supported.";

// Columns that the pipeline makes; a keep column of one of these names would be overwritten.
constexpr const char *kWorkingColumns[] = {"text", "document", "normalizedDocument", "token"};

// Looks the class up on the module and constructs it without arguments; callers configure the new
// stage by chaining setters.
py::object stage(py::handle module, const char *name) { return nat::bound(module, name)(); }

// Checks the keep columns first, then annotates, then adds the derived columns attribute by
// attribute. The input frame itself is not changed, since each step yields a new frame.
py::object fit_transform(py::handle module, py::object self, py::object df) {
    py::object F = nat::bound(module, "F");
    py::object metadata = self.attr("protected_attributes_metadata");
    py::object doc_colname = self.attr("doc_colname");
    py::object keep_cols = self.attr("keep_cols");
    nat::prose::check_keep_cols(module, df, doc_colname, keep_cols, kWorkingColumns, "pipeline");
    bool normalize = nat::truth(self.attr("normalize_document"));

    py::list selected;
    selected.append(sc::column(doc_colname));
    for (py::handle name : keep_cols) selected.append(sc::column(name));
    // The rename comes after the select, so that the later stages and the result can rely on the
    // fixed name "text" whatever the caller's column is called.
    py::object frame = df.attr("select")(selected).attr("withColumnRenamed")(doc_colname, "text");

    // The tokenizer and the rulers must read the same document column, so the choice is made once
    // here. The normalizer is built in either case but joins the stages only when normalize is
    // true.
    py::str document_col(normalize ? "normalizedDocument" : "document");
    py::object assembler =
        stage(module, "DocumentAssembler").attr("setInputCol")("text").attr("setOutputCol")("document");
    // The pattern matches a character that is neither a word character, whitespace nor one of . ,
    // : ; and the replacement is a space rather than nothing, so that "he/she" becomes two words
    // instead of "heshe".
    py::object normalizer = stage(module, "DocumentNormalizer")
                                .attr("setInputCols")("document")
                                .attr("setOutputCol")("normalizedDocument")
                                .attr("setAction")("clean")
                                .attr("setPatterns")(py::make_tuple(R"([^\w\d\s\.\,\:\;])"))
                                .attr("setReplacement")(" ")
                                .attr("setPolicy")("pretty_all")
                                .attr("setLowercase")(true);
    py::list exceptions(self.attr("token_exceptions"));
    py::object tokenizer = stage(module, "Tokenizer")
                               .attr("setInputCols")(py::make_tuple(document_col))
                               .attr("setOutputCol")("token")
                               .attr("setCaseSensitiveExceptions")(false)
                               .attr("setExceptions")(exceptions);
    // Order matters: each stage reads columns that an earlier one makes, so the tokenizer follows
    // the document stages and the rulers are appended last.
    py::list stages;
    stages.append(assembler);
    if (normalize) stages.append(normalizer);
    stages.append(tokenizer);

    // Working columns get names of their own: an attribute name is data, and Spark ML stages would read dots in it
    // as field access.
    py::list attributes(metadata.attr("keys")());
    // Parallel vectors: entry k of each belongs to attributes[k], and the second loop relies on
    // the same indexing.
    std::vector<py::str> chunks, lists, freqs, codes, groups;
    for (std::size_t k = 0; k < attributes.size(); ++k) {
        std::string suffix = "_" + std::to_string(k);
        chunks.emplace_back(nat::sparkframes::unused_column_name(frame, "chunks" + suffix));
        lists.emplace_back(nat::sparkframes::unused_column_name(frame, "matched" + suffix));
        freqs.emplace_back(nat::sparkframes::unused_column_name(frame, "freqs" + suffix));
        codes.emplace_back(nat::sparkframes::unused_column_name(frame, "code" + suffix));
        groups.emplace_back(nat::sparkframes::unused_column_name(frame, "group" + suffix));
        py::object file_name = metadata[attributes[k]];
        py::object resource = module.attr("path_join")(module.attr("metadata_folder"), file_name);
        py::dict options;
        options["format"] = "json";
        // One ruler per attribute keeps the matches of different attributes in separate columns,
        // so a word listed under two attributes can count for both.
        stages.append(stage(module, "EntityRulerApproach")
                          .attr("setInputCols")(py::make_tuple(document_col, py::str("token")))
                          .attr("setOutputCol")(chunks.back())
                          .attr("setPatternsResource")(resource, nat::bound(module, "ReadAs").attr("TEXT"), options)
                          .attr("setCaseSensitive")(false)
                          .attr("setSentenceMatch")(false)
                          .attr("setLazyAnnotator")(false)
                          .attr("setEnablePatternRegex")(false)
                          .attr("setUseStorage")(self.attr("use_storage")));
    }
    py::object pipeline = nat::bound(module, "Pipeline")().attr("setStages")(stages);
    frame = pipeline.attr("fit")(frame).attr("transform")(frame);

    py::object vocabulary_model = nat::bound(module, "CountVectorizerModel");
    py::object vector_to_array = nat::bound(module, "vector_to_array");
    py::object index_to_string = nat::bound(module, "IndexToString");
    py::object labels_of = self.attr("pattern_labels");
    py::list result;
    result.append(sc::column(py::str("text")));
    for (py::handle name : keep_cols) result.append(sc::column(name));

    for (std::size_t k = 0; k < attributes.size(); ++k) {
        py::object attribute = attributes[k];
        py::list labels(labels_of[attribute]);
        // Reduces each match to the label stored under "entity" in its metadata, giving an array
        // with one label per match, repeats included.
        frame = frame.attr("withColumn")(
            lists[k], F.attr("transform")(sc::column(chunks[k]), sc::lambda1([](py::object chunk) -> py::object {
                                              py::object fields = chunk[py::str("metadata")];
                                              return fields[py::str("entity")];
                                          })));
        // Counts the labels against a fixed vocabulary instead of a fitted one, so slot i is
        // labels[i] in every row. Labels outside it are ignored, which keeps "exclusions" matches
        // out of the shares because get_pattern_labels drops that label.
        py::object counter = vocabulary_model.attr("from_vocabulary")(labels, py::arg("inputCol") = lists[k],
                                                                      py::arg("outputCol") = freqs[k]);
        frame = counter.attr("transform")(frame);
        // This refers to the column by name, so it means whatever the frame holds under that name
        // when the expression is applied: the vector, then the counts array, and after the
        // division the shares.
        py::object shares = sc::column(freqs[k]);
        frame = frame.attr("withColumn")(freqs[k], vector_to_array(shares));
        // The start value is cast to double because aggregate needs the accumulator to keep the
        // type of the summed elements.
        py::object total = F.attr("aggregate")(shares, F.attr("lit")(0.0).attr("cast")("double"),
                                               sc::lambda2([](py::object acc, py::object x) { return acc + x; }));
        py::object positive = total.attr("__gt__")(py::float_(0.0));
        py::object divided = F.attr("transform")(shares, sc::lambda1([total](py::object x) { return x / total; }));
        // Without matches the zeros stay as they are, which avoids dividing by zero. Counts [3, 1]
        // become [0.75, 0.25].
        frame = frame.attr("withColumn")(freqs[k], F.attr("when")(positive, divided).attr("otherwise")(shares));

        py::object mode = self.attr("extraction_mode");
        py::object code;
        py::object one = F.attr("lit")(1.0).attr("cast")("double");
        if (nat::equals(mode, py::str("strong_majority"))) {
            // A label that holds all matches has a share of exactly 1.0, since a number divided by
            // itself is exact. array_position counts from 1, so [0, 1] gives 2; any mixture gives
            // 0.
            code = F.attr("when")(F.attr("array_contains")(shares, 1.0),
                                  F.attr("call_function")("array_position", shares, one))
                       .attr("otherwise")(0);
        } else if (nat::equals(mode, py::str("weak_majority"))) {
            // Removing the top share removes all its equals, so a tie leaves fewer than size - 1
            // elements. [0.5, 0.5] leaves 0, less than 1, and gives 0; [0.6, 0.4] leaves 1 and
            // gives position 1. Equal counts have equal quotients, so ties compare exactly.
            py::object top = F.attr("array_max")(shares);
            py::object others = F.attr("size")(F.attr("call_function")("array_remove", shares, top));
            code = F.attr("when")(others.attr("__lt__")(F.attr("size")(shares) - py::int_(1)), 0)
                       .attr("otherwise")(F.attr("call_function")("array_position", shares, top));
        } else {
            nat::raise(PyExc_ValueError, kModeError);
        }
        // Shifts the code to a zero-based index: -1 without matches becomes 0, 0 for no qualifying
        // label becomes 1, and label position p becomes p + 1. The test for positive now sums the
        // shares, which is still above zero exactly where there were matches.
        frame = frame.attr("withColumn")(codes[k], F.attr("when")(positive, code).attr("otherwise")(-1) + py::int_(1));

        // The order must mirror the codes: index 0 is "None", 1 is the "multi-" name, and
        // labels[i] sits at i + 2. With labels [female, male], position 2 gives index 3, "male".
        py::list names;
        names.append(py::str("None"));
        names.append(py::str("multi-") + py::str(attribute));
        for (py::handle label : labels) names.append(label);
        frame =
            index_to_string(py::arg("inputCol") = codes[k], py::arg("outputCol") = groups[k], py::arg("labels") = names)
                .attr("transform")(frame);
        result.append(sc::column(freqs[k]).attr("alias")(py::str(attribute) + py::str("_freqs")));
        result.append(sc::column(groups[k]).attr("alias")(attribute));
    }
    // Drops the annotation and working columns, leaving only the text, the keep columns and the
    // two aliased columns of each attribute.
    return frame.attr("select")(result);
}

void init(py::handle module, py::object self, py::object protected_attributes_metadata, py::object doc_colname,
          py::object keep_cols, py::object normalize_document, py::object extraction_mode, py::object use_storage) {
    // The arguments are stored unchanged under their parameter names, because scikit-learn's
    // BaseEstimator reads parameters back through attributes of those names.
    self.attr("protected_attributes_metadata") = protected_attributes_metadata;
    self.attr("doc_colname") = doc_colname;
    self.attr("keep_cols") = keep_cols;
    self.attr("normalize_document") = normalize_document;
    self.attr("extraction_mode") = extraction_mode;
    self.attr("use_storage") = use_storage;
    py::object helpers = module.attr("languagehelpers");
    py::object folder = module.attr("metadata_folder");
    // Both values are derived from the metadata map once, here, so a missing or malformed file
    // already fails at construction. fit_transform looks labels up by the attributes of the
    // current map, so the map and these two must stay in step.
    self.attr("token_exceptions") = helpers.attr("get_token_exceptions")(folder, protected_attributes_metadata);
    self.attr("pattern_labels") = helpers.attr("get_pattern_labels")(folder, protected_attributes_metadata);
}

}  // namespace

ORVANTA_MODULE(prosetabulator, m) {
    nat::imports(m, {{"fairloom.fairness.languagehelpers", nullptr, "languagehelpers"},
                     {"sklearn.base", "BaseEstimator", "BaseEstimator"},
                     {"os.path", "join", "path_join"},
                     {"os.path", "abspath", "abspath"},
                     {"fairloom.fairness.datasets", "__path__", "package_path"}});
    // The estimator is built without Spark: only fit_transform uses Spark and the annotation stages.
    nat::guarded_imports(m, {{"pyspark.sql.functions", nullptr, "F"},
                             {"pyspark.ml", "Pipeline", "Pipeline"},
                             {"pyspark.ml.feature", "CountVectorizerModel", "CountVectorizerModel"},
                             {"pyspark.ml.feature", "IndexToString", "IndexToString"},
                             {"pyspark.ml.functions", "vector_to_array", "vector_to_array"}});
    nat::guarded_imports(m, {{"fairloom.annotate", "DocumentAssembler", "DocumentAssembler"},
                             {"fairloom.annotate", "DocumentNormalizer", "DocumentNormalizer"},
                             {"fairloom.annotate", "Tokenizer", "Tokenizer"},
                             {"fairloom.annotate", "EntityRulerApproach", "EntityRulerApproach"},
                             {"fairloom.annotate", "ReadAs", "ReadAs"}});
    // Starts from the first entry of the package's search path and goes one level up: a package in
    // fairness/datasets leads to fairness/text_metadata.
    py::object here = m.attr("abspath")(m.attr("package_path")[py::int_(0)]);
    m.attr("metadata_folder") = m.attr("path_join")(here, "..", "text_metadata");
    // init stores the list it is given without copying, so this default may be shared between
    // estimators and must not be modified in place.
    py::list default_keep_cols;

    nat::ClassBuilder("TextPrepareStructuredData", m, kClassDoc)
        .base(m.attr("BaseEstimator"))
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"),
                py::arg("protected_attributes_metadata"), py::arg("doc_colname"),
                py::arg("keep_cols") = default_keep_cols, py::arg("normalize_document") = true,
                py::arg("extraction_mode") = "strong_majority", py::arg("use_storage") = true)
        .method("fit_transform", nat::module_function(&fit_transform),
                "The extraction result frame: \"text\", the keep columns, then A + \"_freqs\" and A per attribute.",
                py::arg("self"), py::arg("df"))
        .build();
}
