// Counterfactual text: every word of an attribute's first label is swapped for a counterpart of its second label and
// back, by Spark column expressions over the tokens of an annotation pipeline.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/proseparts.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/values.hpp"

#include <utility>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace sc = orvanta_native::sparkcolumns;

namespace {

constexpr const char *kClassDoc =
    "Generates counterfactual texts by swapping the words of a protected attribute's two labels.\n\n"
    "Words are looked up without letter case and the replacement takes the case pattern of the word it replaces "
    "(\"She\" -> \"He\", \"SHE\" -> \"HE\"). A word with several counterparts gets the one that Spark's hash of the "
    "row's text and the word's position picks, so every evaluation of the frame gives the same text.\n\n"
    "\"her\" and \"his\" are each both a pronoun and a possessive determiner (\"I saw her\", \"her son\"; \"the book "
    "is his\", \"his son\"). The word lists pair their pronoun uses (her/him, hers/his); when both words are in the "
    "lists, one followed by a word that can start a noun phrase (not the end of the text, punctuation or a "
    "preposition, conjunction, article, pronoun, auxiliary or common adverb) is read as the determiner and swapped "
    "for the other determiner: \"her son\" -> \"his daughter\", \"his brother\" -> \"her sister\".";

// The possessive determiners that share their spelling with a pronoun of the other gender's list: each becomes the
// other when it stands before its noun.
constexpr std::pair<const char *, const char *> kDeterminers[] = {{"her", "his"}, {"his", "her"}};

// Words after which "her" or "his" is not a determiner: its noun would follow instead. A closed list (no tagger
// runs here), blank-separated; open-class words are taken as the start of the noun phrase, so "let her go" stays
// wrong.
constexpr const char *kNotNounPhrase =
    // articles, determiners, question words
    "a an the this that these those some any no each all both either neither another such what which "
    "whose whom who where when why how whether "
    // pronouns
    "i me my mine you your yours he him his she her hers it its we us our ours they them their theirs "
    "myself yourself himself herself itself ourselves themselves "
    // prepositions and particles
    "about above across after against along among around at before behind below beneath beside besides "
    "between beyond by despite down during except for from in inside into near of off on onto out "
    "outside over past per since through throughout till to toward towards under underneath until up "
    "upon via with within without away back like "
    // conjunctions
    "and or but nor so yet because although though if unless while whereas as than "
    // auxiliaries ("will" and "might" are left out: "his will", "his might" are nouns)
    "am is are was were be been do does did have has had would shall should can could may must "
    // adverbs that follow an object
    "not never again also too now then there here today tonight tomorrow yesterday well alone anyway "
    "instead already soon later together";

// Columns that fit_transform makes on the way; a keep column of one of these names would be overwritten.
constexpr const char *kWorkingColumns[] = {"text",  "document",        "normalizedDocument",
                                           "token", "normalized_text", "counterfactual_text"};

py::object stage(py::handle module, const char *name) { return nat::bound(module, name)(); }

// word (lower case) -> its candidates (lower case), entries of words that differ only in case merged in order.
py::dict lowered_pairs(py::object pairs) {
    py::dict lowered;
    for (py::handle item : pairs.attr("items")()) {
        py::object key = item[py::int_(0)].attr("lower")();
        if (!lowered.contains(key)) lowered[key] = py::list();
        py::list target = lowered[key];
        for (py::handle word : item[py::int_(1)]) target.append(word.attr("lower")());
    }
    return lowered;
}

// The replacement in the case pattern of the replaced token: all capitals, a capital initial, or as listed.
py::object in_case_of(py::object F, py::object token, py::object replacement) {
    auto is_upper = [&F](py::object text) {
        return text.attr("__eq__")(F.attr("upper")(text)) & text.attr("__ne__")(F.attr("lower")(text));
    };
    py::object initial = F.attr("substring")(token, 1, 1);
    py::object rest = replacement.attr("substr")(F.attr("lit")(2), F.attr("length")(replacement));
    py::object capitalised = F.attr("concat")(F.attr("upper")(F.attr("substring")(replacement, 1, 1)), rest);
    py::object longer = F.attr("length")(token).attr("__gt__")(1);
    return F.attr("when")(is_upper(token) & longer, F.attr("upper")(replacement))
        .attr("when")(is_upper(initial), capitalised)
        .attr("otherwise")(replacement);
}

// A constant column of `value` (texts, and lists and dicts of them) of Spark type `type`, sent in one gateway call:
// from_json of its JSON text, which Spark's optimizer folds to the constant. Built of `F.lit`s instead, the shipped
// word pairs and the closed list below took hundreds of gateway calls, over a second at each fit_transform.
py::object json_constant(py::handle module, py::object F, py::handle value, const char *type) {
    return F.attr("from_json")(F.attr("lit")(module.attr("json_dumps")(value)), type);
}

// Literal map of the determiners that the pairs hold together with their counterpart (lower case), or None when
// there are none: a word list without "his" has no determiner reading of "her" to swap to.
py::object determiner_map(py::object F, const py::dict &pairs) {
    py::list entries;
    for (const auto &[word, counterpart] : kDeterminers) {
        if (pairs.contains(word) && pairs.contains(counterpart))
            entries.append(F.attr("struct")(F.attr("lit")(word), F.attr("lit")(counterpart)));
    }
    if (entries.empty()) return py::none();
    return F.attr("map_from_entries")(F.attr("array")(*entries));
}

// Whether the token `next` (null past the last token) can start the noun phrase of a determiner before it: a word
// that is not on the closed list above (`closed`, its words as a constant column).
py::object noun_phrase_starts(py::object F, py::object next, py::object closed) {
    py::object following = F.attr("lower")(next[py::str("result")]);
    return next.attr("isNotNull")() & following.attr("rlike")(R"((?U)^\w)") &
           ~F.attr("array_contains")(closed, following);
}

py::object fit_transform(py::handle module, py::object self, py::object df) {
    py::object F = nat::bound(module, "F");
    py::object doc_colname = self.attr("doc_colname");
    py::object keep_cols = self.attr("keep_cols");
    nat::prose::check_keep_cols(module, df, doc_colname, keep_cols, kWorkingColumns, "generator");
    bool normalize = nat::truth(self.attr("normalize_document"));

    py::list selected;
    selected.append(sc::column(doc_colname));
    for (py::handle name : keep_cols) selected.append(sc::column(name));
    py::object frame = df.attr("select")(selected).attr("withColumnRenamed")(doc_colname, "text");

    py::str document_col(normalize ? "normalizedDocument" : "document");
    py::list stages;
    stages.append(stage(module, "DocumentAssembler").attr("setInputCol")("text").attr("setOutputCol")("document"));
    if (normalize) {
        stages.append(stage(module, "DocumentNormalizer")
                          .attr("setInputCols")("document")
                          .attr("setOutputCol")("normalizedDocument")
                          .attr("setAction")("clean")
                          .attr("setPatterns")(py::make_tuple(R"([^\w\d\s\.\,\:\;])"))
                          .attr("setReplacement")(" ")
                          .attr("setPolicy")("pretty_all")
                          .attr("setLowercase")(true));
    }
    stages.append(stage(module, "Tokenizer")
                      .attr("setInputCols")(py::make_tuple(document_col))
                      .attr("setOutputCol")("token")
                      .attr("setCaseSensitiveExceptions")(false)
                      .attr("setExceptions")(py::list(self.attr("token_exceptions"))));
    if (normalize) {
        stages.append(stage(module, "Finisher")
                          .attr("setInputCols")(py::make_tuple(document_col))
                          .attr("setOutputCols")(py::make_tuple(py::str("normalized_text")))
                          .attr("setCleanAnnotations")(false)
                          .attr("setOutputAsArray")(false));
    }
    py::object pipeline = nat::bound(module, "Pipeline")().attr("setStages")(stages);
    frame = pipeline.attr("fit")(frame).attr("transform")(frame);
    if (!normalize) frame = frame.attr("withColumnRenamed")("text", "normalized_text");
    frame = frame.attr("checkpoint")();

    py::object token = sc::column(py::str("token"));
    frame = frame.attr("withColumn")(
        "token_ws", F.attr("transform")(token, sc::lambda2([F, token](py::object x, py::object i) -> py::object {
                                            py::object next = F.attr("get")(token, i + py::int_(1));
                                            py::object gap = next[py::str("begin")] - x[py::str("end")];
                                            return gap - py::int_(1);
                                        })));

    py::dict pairs = lowered_pairs(self.attr("replace_pairs"));
    py::object swapped;
    if (pairs.empty()) {
        swapped =
            F.attr("transform")(token, sc::lambda1([](py::object x) -> py::object { return x[py::str("result")]; }));
    } else {
        py::object mappings = json_constant(module, F, pairs, "map<string,array<string>>");
        py::object determiners = determiner_map(F, pairs);
        py::object closed = json_constant(module, F, py::str(kNotNounPhrase).attr("split")(), "array<string>");
        py::object text = sc::column(py::str("normalized_text"));
        swapped = F.attr("transform")(
            token,
            sc::lambda2([F, mappings, determiners, closed, text, token](py::object x, py::object i) -> py::object {
                py::object word = x[py::str("result")];
                py::object candidates = F.attr("try_element_at")(mappings, F.attr("lower")(word));
                py::object slot = F.attr("pmod")(F.attr("hash")(text, i), F.attr("size")(candidates)) + py::int_(1);
                py::object pick = F.attr("element_at")(candidates, slot.attr("cast")("int"));
                if (!determiners.is_none()) {
                    py::object determiner = F.attr("try_element_at")(determiners, F.attr("lower")(word));
                    py::object next = F.attr("get")(token, i + py::int_(1));
                    pick =
                        F.attr("when")(determiner.attr("isNotNull")() & noun_phrase_starts(F, next, closed), determiner)
                            .attr("otherwise")(pick);
                }
                return F.attr("when")(candidates.attr("isNull")(), word).attr("otherwise")(in_case_of(F, word, pick));
            }));
    }
    frame = frame.attr("withColumn")("token_transf", swapped);

    py::object gaps = sc::column(py::str("token_ws"));
    frame = frame.attr("withColumn")(
        "token_transf_with_ws",
        F.attr("transform")(
            sc::column(py::str("token_transf")), sc::lambda2([F, gaps](py::object x, py::object i) -> py::object {
                py::object gap = F.attr("get")(gaps, i);
                py::object blanks = F.attr("call_function")("repeat", F.attr("lit")(" "), gap);
                py::object tail = F.attr("when")(gap.attr("isNull")(), F.attr("lit")("")).attr("otherwise")(blanks);
                return F.attr("concat")(x, tail);
            })));
    frame = frame.attr("withColumn")("counterfactual_text",
                                     F.attr("concat_ws")("", sc::column(py::str("token_transf_with_ws"))));

    py::list result;
    result.append(sc::column(py::str("normalized_text")));
    result.append(sc::column(py::str("counterfactual_text")));
    for (py::handle name : keep_cols) result.append(sc::column(name));
    return frame.attr("select")(result);
}

void init(py::handle module, py::object self, py::object attribute_to_perturb, py::object metadata,
          py::object doc_colname, py::object keep_cols, py::object normalize_document) {
    self.attr("attribute_to_perturb") = attribute_to_perturb;
    self.attr("protected_attributes_metadata") = metadata;
    self.attr("doc_colname") = doc_colname;
    self.attr("keep_cols") = keep_cols;
    self.attr("normalize_document") = normalize_document;
    py::object helpers = module.attr("languagehelpers");
    py::object folder = module.attr("metadata_folder");
    self.attr("token_exceptions") = helpers.attr("get_token_exceptions")(folder, metadata);
    py::object labels = helpers.attr("get_pattern_labels")(folder, metadata);
    self.attr("pattern_labels") = labels;
    py::object patterns = helpers.attr("get_patterns")(folder, metadata, labels);
    self.attr("patterns") = patterns;
    if (!nat::contains(labels, attribute_to_perturb)) {
        nat::raise(PyExc_ValueError,
                   nat::format("attribute_to_perturb {!r} is not an attribute of protected_attributes_metadata",
                               attribute_to_perturb));
    }
    py::list chosen(labels[attribute_to_perturb]);
    if (chosen.size() < 2) {
        nat::raise(PyExc_ValueError, nat::format("the metadata file of {!r} must hold two labels to swap, found {}",
                                                 attribute_to_perturb, chosen));
    }
    py::object words = patterns[attribute_to_perturb];
    self.attr("replace_pairs") = helpers.attr("create_replacement_pairs")(words[chosen[0]], words[chosen[1]]);
}

}  // namespace

ORVANTA_MODULE(prosevariants, m) {
    nat::imports(m, {{"fairloom.fairness.languagehelpers", nullptr, "languagehelpers"},
                     {"json", "dumps", "json_dumps"},
                     {"sklearn.base", "BaseEstimator", "BaseEstimator"},
                     {"os.path", nullptr, "os_path"},
                     {"fairloom.fairness.algorithms.preprocessing", "__path__", "package_path"}});
    // The generator is built without Spark: only fit_transform uses Spark and the annotation stages.
    nat::guarded_imports(m, {{"pyspark.sql.functions", nullptr, "F"}, {"pyspark.ml", "Pipeline", "Pipeline"}});
    nat::guarded_imports(m, {{"fairloom.annotate", "DocumentAssembler", "DocumentAssembler"},
                             {"fairloom.annotate", "DocumentNormalizer", "DocumentNormalizer"},
                             {"fairloom.annotate", "Tokenizer", "Tokenizer"},
                             {"fairloom.annotate", "Finisher", "Finisher"}});
    py::object here = m.attr("os_path").attr("abspath")(m.attr("package_path")[py::int_(0)]);
    m.attr("metadata_folder") = m.attr("os_path").attr("join")(here, "..", "..", "text_metadata");
    py::list default_keep_cols;

    nat::ClassBuilder("GenerateTextPerturbations", m, kClassDoc)
        .base(m.attr("BaseEstimator"))
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"), py::arg("attribute_to_perturb"),
                py::arg("protected_attributes_metadata"), py::arg("doc_colname"),
                py::arg("keep_cols") = default_keep_cols, py::arg("normalize_document") = true)
        .method("fit_transform", nat::module_function(&fit_transform),
                "\"normalized_text\", \"counterfactual_text\" and the keep columns; needs a checkpoint folder set.",
                py::arg("self"), py::arg("df"))
        .build();
}
