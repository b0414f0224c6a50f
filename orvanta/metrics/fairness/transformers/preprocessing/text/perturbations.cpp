// The counterfactual text transformer: checks its settings and the input frame, merges user keywords into private
// copies of the metadata files for the generator to read, and runs the toolkit's counterfactual generator.
#include "interop/fairplugins.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;

namespace {

constexpr const char *kClassName = "VEQTextPerturbations";
constexpr const char *kGeneratorModule = "fairloom.fairness.algorithms.preprocessing.prosevariants";
constexpr const char *kEmptyFrame = "Data Frame is empty or does not have valid data in it";
constexpr const char *kClassDoc =
    "Generates counterfactual sentences by identifying gender patterns in a text and swapping them.\n\n"
    "Normalisation is recommended for better results: it lower-cases the texts and replaces every character that is "
    "not a word character, a digit, white space, \".\", \",\", \":\" or \";\" by a blank. Keywords given by the caller "
    "go into copies of the metadata files in a private temporary folder, removed once the generator has read them.";

void init(py::handle module, py::object self, py::object doc_colname, py::object attribute_to_perturb,
          py::object metadata, py::object keywords, py::object keep_cols, py::object normalize_document) {
    self.attr("logger") = module.attr("MetricLogger")(module.attr("__name__"));
    self.attr("normalize_document") = normalize_document;
    self.attr("doc_colname") = doc_colname;
    self.attr("keep_cols") = keep_cols;
    py::list supported;
    supported.append(py::str("gender"));
    py::list labels;
    labels.append(py::str("male"));
    labels.append(py::str("female"));
    self.attr("supported_protected_attributes") = supported;
    self.attr("supported_gender_keyword_labels") = labels;
    self.attr("attribute_to_perturb") = attribute_to_perturb;
    self.attr("protected_attributes_metadata") = metadata;
    self.attr("protected_attributes_keywords") = keywords;
    self.attr("tmp_files") = py::list();

    fp::refuse_text_for_names(module, keep_cols, "keep_cols");
    if (!nat::contains(supported, attribute_to_perturb)) {
        nat::raise(module.attr("ArgumentsError"),
                   nat::format("Protected Attribute {} is not supported for perturbation", attribute_to_perturb));
    }
    if (metadata.is_none()) {
        py::dict standard;
        standard["gender"] = py::str("gender_words.json");
        self.attr("protected_attributes_metadata") = standard;
    } else {
        module.attr("check_metadata_file_names")(metadata);
    }
    // The generator reads the files only when it is built, so the keyword copies live just as long.
    self.attr("text_pert") = fp::build_with_new_keywords(module, self, kClassName, [&](py::object map) {
        return nat::bound(module, "GenerateTextPerturbations")(attribute_to_perturb, map, doc_colname, keep_cols,
                                                               normalize_document);
    });
}

void save_new_keywords(py::handle module, py::object self) {
    py::list attributes;
    attributes.append(self.attr("attribute_to_perturb"));
    fp::save_new_keywords(module, self, kClassName, attributes, false);
}

py::object fit_transform(py::handle module, py::object self, py::object spark, py::object df, py::object checkpoint_dir,
                         py::kwargs kwargs) {
    // Taken as keywords only to be refused in the interpreter's words: pybind11's own refusal lists every overload.
    fp::refuse_unknown_fit_keywords(kwargs, "VEQTextPerturbations.fit_transform");
    nat::check_str_arg(checkpoint_dir, "checkpoint_dir");
    py::dict wanted;
    wanted[self.attr("doc_colname")] = py::str("string");
    // The generator gets the validated frame: a null text has no counterfactual.
    py::object frame = module.attr("validate_transform_dataframe")(df, wanted);
    if (frame.attr("count")().cast<long long>() <= 0) nat::raise(module.attr("ArgumentsError"), py::str(kEmptyFrame));
    if (!checkpoint_dir.is_none()) spark.attr("sparkContext").attr("setCheckpointDir")(checkpoint_dir);

    py::object logger = self.attr("logger");
    py::object attribute = self.attr("attribute_to_perturb");
    nat::log(logger, "info", "fit_transform",
             nat::format("Generating perturbations for protected attribute {} from the text data", attribute));
    py::object perturbed;
    // The generator's checkpoint runs the first job over the workers' matching, where a worker without this
    // package fails; show runs the next.
    try {
        perturbed = self.attr("text_pert").attr("fit_transform")(frame);
        nat::log(logger, "info", "fit_transform", py::str("Displaying the Dataframe"));
        perturbed.attr("show")(2);
    } catch (py::error_already_set &error) {
        nat::sparkframes::raise_if_workers_lack_package(error, nat::bound(module, "PythonException"));
        throw;
    }
    nat::log(logger, "info", "fit_transform",
             nat::format("Completed the protected attribute perturbation for {} from the text data", attribute));
    return perturbed;
}

}  // namespace

ORVANTA_MODULE(perturbations, m) {
    fp::text_transformer_imports(m);
    // The transformer factory loads this module each time it lists the transformers, which builds none; the
    // generator's module loads scikit-learn (most of a second).
    nat::deferred_guarded_imports(m, {{kGeneratorModule, "GenerateTextPerturbations", "GenerateTextPerturbations"}});
    py::list default_keep_cols;

    nat::ClassBuilder(kClassName, m, kClassDoc)
        .base(m.attr("VEQTransformer"))
        .repr({"doc_colname", "attribute_to_perturb", "keep_cols", "normalize_document"})
        .method("__init__", nat::module_function(&init), nullptr, py::arg("self"), py::arg("doc_colname"),
                py::arg("attribute_to_perturb"), py::arg("protected_attributes_metadata") = py::none(),
                py::arg("protected_attributes_keywords") = py::none(), py::arg("keep_cols") = default_keep_cols,
                py::arg("normalize_document") = true)
        .method("fit_transform", nat::module_function(&fit_transform),
                "\"normalized_text\", \"counterfactual_text\" and the keep columns, for every row with a text.",
                py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("checkpoint_dir") = py::none())
        .private_method("__save_new_keywords", nat::module_function(&save_new_keywords), fp::kSaveNewKeywordsDoc,
                        py::arg("self"))
        .signature("fit_transform", "(self, spark, df, checkpoint_dir=None)")
        .build();
}
