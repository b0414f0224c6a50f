// The protected-attribute extraction transformer: checks its settings and the input frame, merges user keywords into
// private copies of the metadata files, and runs the toolkit's extraction estimator.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;

namespace {

constexpr const char *kClassName = "VEQTextPrepareStructuredData";
constexpr const char *kEstimatorModule = "fairloom.fairness.datasets.prosetabulator";
constexpr const char *kEmptyFrame = "Data Frame is empty or does not have valid data in it";
constexpr const char *kClassDoc =
    "Extracts protected attributes (gender) from a text column as a group value and label shares per document.\n\n"
    "Normalisation (recommended) lower-cases the documents and replaces every character that is not a word "
    "character, a digit, white space, \".\", \",\", \":\" or \";\" by a blank. Tokens follow the default tokenizer, "
    "which splits neither contractions nor quoted words, so such forms are listed as they appear in the text. Only "
    "single-word patterns count for an attribute; exclusions may hold phrases. All patterns are lower case.\n\n"
    "Keywords given by the caller go into copies of the metadata files in a private temporary folder that exists only "
    "while the transformer is built and while `fit_transform` runs.";

// Settings other than the metadata map are read from the instance at call time and passed by
// position, so `init` must have stored them first and their order here must match the estimator's
// constructor.
py::object build_estimator(py::handle module, py::object self, py::object metadata) {
    py::object estimator = nat::bound(module, "TextPrepareStructuredData");
    return estimator(metadata, self.attr("doc_colname"), self.attr("keep_cols"), self.attr("normalize_document"),
                     self.attr("extraction_mode"), self.attr("usage_storage"));
}

// Runs `body(metadata)` with fresh keyword copies written for it (or the stored map when there are no keywords),
// and removes the copies afterwards whatever happens; the instance's attributes stay as they are.
template <typename Body>
py::object with_keyword_files(py::handle module, py::object self, Body &&body) {
    // Everything that reads the copies has to happen inside `body`, since they are gone once this
    // returns. A frame that still needed them later would fail at its next Spark action.
    py::object keywords = self.attr("protected_attributes_keywords");
    if (keywords.is_none()) return body(self.attr("protected_attributes_metadata"));
    // Of the returned tuple, item 1 is the metadata map that `body` gets in place of the stored
    // one; items 0 and 2 go back to `remove_keyword_files`. The call stands before the `try`
    // because without that tuple there is nothing to hand to the removal.
    py::tuple written = module.attr("write_keyword_files")(self.attr("protected_attributes"), keywords,
                                                           self.attr("supported_gender_keyword_labels"), true,
                                                           self.attr("normalize_document"));
    try {
        py::object result = body(written[1]);
        module.attr("remove_keyword_files")(self.attr("logger"), written[0], written[2]);
        return result;
    } catch (...) {
        // The caught exception already holds any Python error, so the removal can call into Python
        // here and the bare `throw` still passes on the original failure.
        module.attr("remove_keyword_files")(self.attr("logger"), written[0], written[2]);
        throw;
    }
}

// Stores the settings first, then checks them, and builds the estimator last, because
// `build_estimator` reads its arguments back from the instance. A refused argument therefore
// leaves `text_prep_sd` unset.
void init(py::handle module, py::object self, py::object doc_colname, py::object protected_attributes,
          py::object extraction_mode, py::object keywords, py::object metadata, py::object keep_cols,
          py::object normalize_document) {
    self.attr("logger") = module.attr("MetricLogger")(module.attr("__name__"));
    self.attr("normalize_document") = normalize_document;
    self.attr("doc_colname") = doc_colname;
    self.attr("extraction_mode") = extraction_mode;
    self.attr("keep_cols") = keep_cols;
    py::list supported;
    supported.append(py::str("gender"));
    py::list labels;
    labels.append(py::str("male"));
    labels.append(py::str("female"));
    self.attr("supported_protected_attributes") = supported;
    self.attr("supported_gender_keyword_labels") = labels;
    self.attr("protected_attributes") = protected_attributes;
    self.attr("protected_attributes_metadata") = metadata;
    self.attr("protected_attributes_keywords") = keywords;
    self.attr("tmp_files") = py::list();
    // Not a constructor parameter: it is fixed here and handed to the estimator as its last
    // argument.
    self.attr("usage_storage") = py::bool_(false);

    // Has to precede the loop below: iterating over the bare text "gender" would yield "g", "e"
    // and so on, and the error would then complain about an attribute "g".
    fp::refuse_text_for_names(module, protected_attributes, "protected_attributes");
    fp::refuse_text_for_names(module, keep_cols, "keep_cols");
    // An empty list, which is also the default, selects the supported attributes. Both instance
    // attributes then refer to the same list object, so a change made in place to one shows in the
    // other.
    if (!nat::truth(protected_attributes)) {
        self.attr("protected_attributes") = supported;
    } else {
        // The first unsupported entry ends construction: ["gender", "age"] passes "gender" and
        // raises for "age". A repeated "gender" is not filtered out.
        for (py::handle attribute : protected_attributes) {
            if (!nat::contains(supported, attribute)) {
                nat::raise(module.attr("ArgumentsError"),
                           nat::format("Protected Attribute {} is not supported for extraction", attribute));
            }
        }
    }
    // The standard map replaces the None stored above, so later readers of the attribute find a
    // map from attribute to file name. Only a map given by the caller goes through the file name
    // check.
    if (metadata.is_none()) {
        py::dict standard;
        standard["gender"] = py::str("gender_words.json");
        self.attr("protected_attributes_metadata") = standard;
    } else {
        module.attr("check_metadata_file_names")(metadata);
    }
    // Without keywords this estimator serves every later `fit_transform`. With keywords, each run
    // builds another one from fresh copies, and this one is not used for the extraction.
    self.attr("text_prep_sd") = fp::build_with_new_keywords(
        module, self, kClassName, [&](py::object map) { return build_estimator(module, self, map); });
}

// Takes the attributes from the instance rather than from the constructor's argument, so an empty
// choice has already become the supported list.
void save_new_keywords(py::handle module, py::object self) {
    fp::save_new_keywords(module, self, kClassName, self.attr("protected_attributes"), true);
}

// Validates the frame, then runs the estimator and a first Spark action while the keyword copies
// exist. The session argument is accepted because the transformer contract passes one, but nothing
// here reads it.
py::object fit_transform(py::handle module, py::object self, py::object /*spark*/, py::object unstructured_df,
                         py::kwargs kwargs) {
    fp::warn_unknown_fit_keywords(kwargs, "VEQTextPrepareStructuredData.fit_transform");
    // Maps each required column to its wanted type. Only the document column is listed, so the
    // keep columns are not checked at this point.
    py::dict wanted;
    wanted[self.attr("doc_colname")] = py::str("string");
    py::object frame = module.attr("validate_transform_dataframe")(unstructured_df, wanted);
    // Counts the validated frame, not the caller's, because those are the rows that the estimator
    // receives. The count is a Spark action and so runs a job of its own.
    if (frame.attr("count")().cast<long long>() <= 0) nat::raise(module.attr("ArgumentsError"), py::str(kEmptyFrame));

    py::object logger = self.attr("logger");
    // The text form of the list, such as ['gender'], is made once for both log messages.
    py::str attributes(self.attr("protected_attributes"));
    nat::log(logger, "info", "fit_transform",
             nat::format("Fetching the protected attribute {} from the text data", attributes));
    py::object structured = with_keyword_files(module, self, [&](py::object map) {
        // With keywords the copies read at construction are gone: the run reads fresh ones.
        py::object estimator = self.attr("protected_attributes_keywords").is_none()
                                   ? self.attr("text_prep_sd")
                                   : build_estimator(module, self, map);
        py::object result = estimator.attr("fit_transform")(frame);
        nat::log(logger, "info", "fit_transform", py::str("Displaying the Structured Data"));
        // The first action over the workers' matching: where a worker without this package fails.
        try {
            // Spark evaluates lazily, so a failure in the workers may surface only here and not in
            // the call above. Asking for two rows need not compute the whole frame, so later
            // actions by the caller can still run, and fail, on other rows.
            result.attr("show")(2);
        } catch (py::error_already_set &error) {
            // Raises its own error only when the failure matches a missing package; otherwise
            // control reaches the `throw` and the caller sees Spark's error unchanged.
            nat::sparkframes::raise_if_workers_lack_package(error, nat::bound(module, "PythonException"));
            throw;
        }
        return result;
    });
    nat::log(logger, "info", "fit_transform",
             nat::format("Completed the protected attribute {} extraction from the text data", attributes));
    return structured;
}

}  // namespace

ORVANTA_MODULE(proserows, m) {
    // Must run before the class is built, which takes its base `VEQTransformer` from the module's
    // attributes. The functions above look up their helpers on the module in the same way, but at
    // call time.
    fp::text_transformer_imports(m);
    // The transformer factory loads this module each time it lists the transformers, which builds none; the
    // estimator's module loads scikit-learn (most of a second).
    nat::deferred_guarded_imports(m, {{kEstimatorModule, "TextPrepareStructuredData", "TextPrepareStructuredData"}});
    // As with Python's mutable defaults, each list is created once per module load and shared by
    // the calls that omit the argument. `keep_cols` is stored as it comes, so changing it in place
    // on one instance would change the default for others.
    py::list default_attributes, default_keep_cols;

    nat::ClassBuilder(kClassName, m, kClassDoc)
        .base(m.attr("VEQTransformer"))
        .repr({"doc_colname", "protected_attributes", "extraction_mode", "keep_cols", "normalize_document"})
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"), py::arg("doc_colname"),
                py::arg("protected_attributes") = default_attributes, py::arg("extraction_mode") = "strong_majority",
                py::arg("protected_attributes_keywords") = py::none(),
                py::arg("protected_attributes_metadata") = py::none(), py::arg("keep_cols") = default_keep_cols,
                py::arg("normalize_document") = true)
        .method("fit_transform", nat::module_function(&fit_transform),
                "The extraction result frame: \"text\", the keep columns, then A + \"_freqs\" and A per attribute.",
                py::arg("self"), py::arg("spark"), py::arg("unstructured_df"))
        .private_method("__save_new_keywords", nat::module_function(&save_new_keywords), fp::kSaveNewKeywordsDoc,
                        py::arg("self"))
        .build();
}
