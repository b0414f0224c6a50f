/*
 * Gives Python fairness modules their common steps: binding the names they use, building around
 * temporary keyword files, reading label settings, and checking frames, configuration dictionaries
 * and keyword arguments. The functions hold no state of their own. They look names up on the
 * `module` passed in and keep results on `self`, so the matching import function has to run before
 * a helper that reads those names. The checks come in two strengths: some raise with a message
 * that shows the offending value, others only warn about unknown keys and let the run go on.
 */
#include "interop/fairplugins.hpp"

#include "interop/settingkeys.hpp"
#include "interop/sparkframes.hpp"

#include <string>
#include <vector>

namespace orvanta_native::fairplugins {

void contract_imports(py::module_ &m) {
    imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                {"orvanta.common.utils.constants", "MetricGroupType", "MetricGroupType"},
                {"orvanta.common.utils.constants", "FairnessMetricType", "FairnessMetricType"},
                {"orvanta.core.metric", "Metric", "Metric"},
                {"servicelocator.lookup", "service_provider", "service_provider"}});
}

// `processor` is the entry without an attribute name; read_label_settings calls
// dataframe_transformation on it, and also needs parse_configuration and parse_fairness from here.
void settings_imports(py::module_ &m) {
    imports(m, {{"orvanta.metrics.fairness.util.settingsreader", "parse_configuration", "parse_configuration"},
                {"orvanta.metrics.fairness.util.settingsreader", "parse_fairness", "parse_fairness"},
                {"orvanta.common.utils.inputchecks", "validate_elem", "validate_elem"},
                {"orvanta.metrics.fairness.util.tablecruncher", nullptr, "processor"}});
}

void text_transformer_imports(py::module_ &m) {
    const char *motifkit = "orvanta.metrics.fairness.transformers.motifkit";
    imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                {"orvanta.common.utils.faultcodes", "ArgumentsError", "ArgumentsError"},
                {motifkit, "PatternUtils", "PatternUtils"},
                {motifkit, "write_keyword_files", "write_keyword_files"},
                {motifkit, "remove_keyword_files", "remove_keyword_files"},
                {motifkit, "check_metadata_file_names", "check_metadata_file_names"},
                {"orvanta.metrics.fairness.util.tablehelpers", "validate_transform_dataframe",
                 "validate_transform_dataframe"},
                {"orvanta.metrics.fairness.transformers.transformer", "VEQTransformer", "VEQTransformer"}});
    guarded_imports(m, {{"pyspark.errors", "PythonException", "PythonException"}});
}

// Takes the result of write_keyword_files by position: [0] the folder, [1] the metadata that
// replaces protected_attributes_metadata, [2] the files. The folder is stored as a private
// attribute of `class_name`, so build_with_new_keywords must be given the same class name to find
// it again.
void save_new_keywords(py::handle module, py::handle self, const char *class_name, py::object attributes,
                       bool extraction) {
    py::tuple written = module.attr("write_keyword_files")(attributes, self.attr("protected_attributes_keywords"),
                                                           self.attr("supported_gender_keyword_labels"),
                                                           py::bool_(extraction), self.attr("normalize_document"));
    self.attr("protected_attributes_metadata") = written[1];
    // Extends the existing list in place, so `tmp_files` must already be on `self`, and files from
    // earlier calls stay listed.
    self.attr("tmp_files").attr("extend")(written[2]);
    set_private_attr(self, class_name, "keyword_folder", written[0]);
}

// Without new keywords (None), `build` gets the metadata already on `self` and no file is written
// or removed. Otherwise the files exist only while `build` runs, so whatever it needs from them
// must be read before it returns.
py::object build_with_new_keywords(py::handle module, py::handle self, const char *class_name,
                                   const std::function<py::object(py::object)> &build) {
    if (self.attr("protected_attributes_keywords").is_none()) return build(self.attr("protected_attributes_metadata"));
    // Must come before the metadata is read below, because saving replaces
    // protected_attributes_metadata. The call goes through the Python object's private method,
    // which takes no arguments here.
    private_attr(self, class_name, "save_new_keywords")();
    // Like `tmp_files`, the folder's name stays after the removal.
    auto remove = [&] {
        module.attr("remove_keyword_files")(self.attr("logger"), private_attr(self, class_name, "keyword_folder"),
                                            self.attr("tmp_files"));
    };
    py::object estimator;
    try {
        // The attribute is read inside the try, so a failure to read it also leads to the removal
        // of the files.
        estimator = build(self.attr("protected_attributes_metadata"));
    } catch (...) {
        // Catches C++ exceptions as well as Python errors, so a failed build leaves no skipped
        // removal; the bare throw then passes the original exception on with its type intact.
        remove();
        throw;
    }
    remove();
    return estimator;
}

ClassBuilder &fairness_group_type(ClassBuilder &builder, py::handle module) {
    return enum_value_method(builder, module, "get_measurebundle_type", {"MetricGroupType", "FAIRNESS"});
}

// Answers an empty list when the metrics are None or empty, or when the entry has no "features".
// With metric type "m", {"m": {"features": [["a"]]}} gives [["a"]] and {"m": {}} gives []. For a
// dict without "m", `entry_required` decides the error: the subscript raises KeyError, while `get`
// yields None, which fails at the containment test.
py::object features_parameter(py::object self, py::object metrics_to_evaluate, bool entry_required) {
    py::object features = py::list();
    if (!metrics_to_evaluate.is_none() && py::len(metrics_to_evaluate) > 0) {
        py::object metric_type = self.attr("get_metric_type")();
        py::object params = entry_required ? py::object(metrics_to_evaluate[metric_type])
                                           : metrics_to_evaluate.attr("get")(metric_type);
        // The interpreter's `in`: a parameter entry that is None fails as a TypeError.
        int found = PySequence_Contains(params.ptr(), py::str("features").ptr());
        // A negative result means Python has already set an error; it has to be thrown here,
        // before any further Python call runs with that error pending.
        if (found < 0) throw py::error_already_set();
        if (found == 1) features = params["features"];
    }
    return features;
}

// The frame is transformed first, so its failure surfaces before any configuration error. The
// configuration is parsed for the group that get_measurebundle_type names, and the resulting body
// is what parse_fairness reads.
LabelSettings read_label_settings(py::handle module, py::handle self, py::handle spark, py::handle configuration,
                                  py::handle data_frame) {
    LabelSettings settings;
    settings.frame = module.attr("processor").attr("dataframe_transformation")(spark, data_frame);
    py::tuple parsed = module.attr("parse_configuration")(configuration, self.attr("get_measurebundle_type")());
    settings.label = parsed[1];
    settings.body = parsed[2];
    py::tuple fairness = module.attr("parse_fairness")(settings.body, py::arg("unfavourable_label_enabled") = false);
    settings.metrics_configuration = fairness[0];
    settings.favourable = fairness[2];
    return settings;
}

// Does nothing for a frame that is not pandas. Both dimensions must be positive, so shapes (0, 2)
// and (3, 0) are both refused. Columns 'a' and 'b' with no rows read "with 0 rows and 2 columns
// (['a', 'b'])"; the parenthesis is dropped when there are no columns.
void refuse_empty_pandas(py::handle module, py::handle data_frame, const char *why) {
    if (!py::isinstance(data_frame, module.attr("pd").attr("DataFrame"))) return;
    py::tuple shape = data_frame.attr("shape");
    if (shape[0].cast<py::ssize_t>() > 0 && shape[1].cast<py::ssize_t>() > 0) return;
    py::list columns(data_frame.attr("columns"));
    raise(sparkframes::spark_value_error(),
          format("argument 'data_frame' is a pandas DataFrame with {} rows and {} columns{}: {}, and Spark cannot "
                 "take column types from an empty frame; pass a frame with rows",
                 shape[0], shape[1], py::len(columns) > 0 ? format(" ({!r})", columns) : py::str(""), why));
}

// A frame that is not pandas comes back unchanged, without a look at the session. For pandas, the
// session check precedes the emptiness check, and both precede the conversion.
py::object transformer_frame(py::handle module, py::handle spark, py::object data_frame) {
    if (!py::isinstance(data_frame, module.attr("pd").attr("DataFrame"))) return data_frame;
    sparkframes::require_session(spark);
    refuse_empty_pandas(module, data_frame, "a transformer is fitted on rows");
    return sparkframes::from_pandas(spark, data_frame);
}

// Looks up fairness, metrics_configuration and then `name`, and returns silently as soon as a
// level is missing or not a dict.
void check_transformer_entry(py::handle inner, py::handle name, py::handle params) {
    py::object fairness = inner.attr("get")("fairness");
    if (!PyDict_Check(fairness.ptr())) return;
    py::object metrics = fairness.attr("get")("metrics_configuration");
    if (!PyDict_Check(metrics.ptr())) return;
    py::object entry = metrics.attr("get")(name);
    if (!PyDict_Check(entry.ptr())) return;
    const std::vector<std::string> known{"params", "columns"};
    if (params.is_none()) {
        // Without params, an unknown key whose closest known name is "params" is an error, since
        // the parameters were probably given under a misspelt key. Other unknown keys, such as one
        // closest to "columns", only reach the warning below.
        for (py::handle key : unknown_keys(entry, known)) {
            py::object near = closest_name(key, known);
            if (!near.is_none() && near.equal(py::str("params")))
                raise(PyExc_TypeError, format("{}: the transformer's entry has no \"params\" but the unknown key {!r}; "
                                              "did you mean 'params'?",
                                              name, key));
        }
    }
    std::string block = format("transformer {!r}", name).cast<std::string>();
    warn_unknown_keys(entry, known, block.c_str());
}

void warn_unknown_fit_keywords(py::handle kwargs, const char *call) {
    const std::vector<std::string> known{"checkpoint_dir"};
    for (py::handle key : unknown_keys(kwargs, known)) warn_unknown_name(key, known, "keyword argument", call);
}

// The strict counterpart of warn_unknown_fit_keywords: the first unknown keyword raises, so later
// ones go unreported. The suggestion is left out when no known name is close.
void refuse_unknown_fit_keywords(py::handle kwargs, const char *call) {
    const std::vector<std::string> known{"checkpoint_dir"};
    for (py::handle key : unknown_keys(kwargs, known)) {
        py::object near = closest_name(key, known);
        raise(PyExc_TypeError, format("{}() got an unexpected keyword argument {!r}{}", call, key,
                                      near.is_none() ? py::str("") : format("; did you mean {!r}?", near)));
    }
}

// A Python text is itself iterable, so "age" could pass for the names 'a', 'g' and 'e'. The
// message shows the corrected form, ['age'].
void refuse_text_for_names(py::handle module, py::handle value, const char *argument) {
    if (!PyUnicode_Check(value.ptr())) return;
    raise(module.attr("ArgumentsError"),
          format("{} must be a list of names, got the text {!r}: write [{!r}]", argument, value, value));
}

// Levels of an unexpected type are skipped rather than reported. An attribute entry without
// "feature" is still checked, and its warning names the attribute as None.
void warn_unknown_body_keys(py::handle body) {
    if (!PyDict_Check(body.ptr())) return;
    warn_unknown_keys(body, {"metrics_configuration", "protected_attributes", "favourable_label", "unfavourable_label"},
                      "fairness");
    py::object attributes = body.attr("get")("protected_attributes");
    if (!PyList_Check(attributes.ptr())) return;
    for (py::handle entry : attributes) {
        if (!PyDict_Check(entry.ptr())) continue;
        std::string block =
            format("fairness protected attribute {!r}", entry.attr("get")("feature")).cast<std::string>();
        warn_unknown_keys(entry, {"feature", "reference_group", "monitored_group"}, block.c_str());
    }
}

void warn_unknown_parameters(py::handle self, py::handle parameters, std::initializer_list<const char *> known) {
    if (!PyDict_Check(parameters.ptr())) return;
    std::string block = py::str(self.attr("get_metric_type")()).cast<std::string>();
    warn_unknown_keys(parameters, known, block.c_str());
}

// None and an empty list pass. Only real lists count, so a tuple is refused at either level, and
// the names inside an inner list are not examined. Positions start at 0: [["a"], "b"] reports item
// 1 and suggests ['b'].
void check_features_shape(py::handle metric_type, py::handle features, const char *example) {
    if (features.is_none()) return;
    if (!PyList_Check(features.ptr())) {
        raise(PyExc_ValueError, format("{}: \"features\" must be a list of attribute lists such as {}; got the {} {!r}",
                                       metric_type, example, type_name(features), features));
    }
    py::ssize_t position = 0;
    for (py::handle item : features) {
        // Tested before the general list check, which a text would also fail, so that the message
        // can offer the bracketed form.
        if (PyUnicode_Check(item.ptr()))
            raise(PyExc_ValueError,
                  format("{}: item {} of \"features\" is the text {!r}, not a list of attribute names: write [{!r}] "
                         "(\"features\" is a list of attribute lists such as {})",
                         metric_type, position, item, item, example));
        if (!PyList_Check(item.ptr()))
            raise(PyExc_ValueError,
                  format("{}: item {} of \"features\" must be a list of attribute names, got the {} {!r} "
                         "(\"features\" is a list of attribute lists such as {})",
                         metric_type, position, type_name(item), item, example));
        ++position;
    }
}

}  // namespace orvanta_native::fairplugins
