// What only the fairness metric plug-ins and transformers share: their contract and settings imports, the fairness
// plug-in class, the reading of their "features" entry and of the label settings, and the checks of a transformer's
// settings and frame before it is fitted. The general helpers they use live in imports.hpp, values.hpp and
// plugins.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/values.hpp"

namespace orvanta_native::fairplugins {

namespace py = pybind11;

// The general helpers lived here before they moved to imports.hpp, values.hpp and plugins.hpp; their names stay
// reachable as fp:: so that fairness code written against this header keeps compiling. New code writes nat::.
using orvanta_native::bound;
using orvanta_native::check_evaluate_args;
using orvanta_native::contained;
using orvanta_native::EvaluateBody;
using orvanta_native::finite_number;
using orvanta_native::format;
using orvanta_native::guarded;
using orvanta_native::guarded_imports;
using orvanta_native::imports;
using orvanta_native::keyed_result;
using orvanta_native::ModuleName;
using orvanta_native::OptionalName;
using orvanta_native::plain;
using orvanta_native::printed;
using orvanta_native::register_class;

// What every fairness plug-in module binds of the contracts around it: MetricLogger, MetricGroupType,
// FairnessMetricType, Metric and service_provider.
void contract_imports(py::module_ &m);

// What the plug-ins that read the fairness body through the configuration readers bind: parse_configuration,
// parse_fairness, validate_elem and the column preparation module as `processor`.
void settings_imports(py::module_ &m);

// What the two text transformers bind: MetricLogger, ArgumentsError, the keyword writer's PatternUtils and file
// helpers, validate_transform_dataframe and VEQTransformer; guarded, Spark's PythonException (read with `bound`).
void text_transformer_imports(py::module_ &m);

// The text transformers' private `__save_new_keywords` of class `class_name`: writes the copies of the metadata
// files with the instance's keywords added (for `attributes`; `extraction` picks the writer's messages) into a new
// private temporary folder, makes `protected_attributes_metadata` the map of those copies and adds their paths to
// `tmp_files`. The folder is kept as the private `__keyword_folder`, for build_with_new_keywords to remove.
void save_new_keywords(py::handle module, py::handle self, const char *class_name, py::object attributes,
                       bool extraction);
inline constexpr const char *kSaveNewKeywordsDoc =
    "Writes copies of the metadata files with the keywords added into a new private temporary folder, makes "
    "protected_attributes_metadata name the copies and adds their paths to tmp_files. The constructor calls it and "
    "removes the copies once the estimator has read them.";

// The estimator that `build(metadata map)` makes. Without keywords from the instance's metadata map; with them the
// constructor calls the class's `__save_new_keywords` (looked up by its mangled name) and builds from the copies,
// which the estimator reads only while it is built, then removes them, also when building fails.
py::object build_with_new_keywords(py::handle module, py::handle self, const char *class_name,
                                   const std::function<py::object(py::object)> &build);

// Adds get_measurebundle_type to a fairness class: the value of MetricGroupType.FAIRNESS, read through the
// module's bound enumeration when called.
ClassBuilder &fairness_group_type(ClassBuilder &builder, py::handle module);

// The plug-in class of a fairness metric: the skeleton's PluginClass (plugins.hpp) of the group
// MetricGroupType.FAIRNESS whose metric type is the given FairnessMetricType member (a static text). The module
// binds both enumerations through contract_imports.
class PluginClass : public orvanta_native::PluginClass {
public:
    PluginClass(py::module_ &m, const char *name, const char *metric_member)
        : orvanta_native::PluginClass(m, name, {"MetricGroupType", "FAIRNESS"}, {"FairnessMetricType", metric_member}) {
    }
};

// The "features" of the plug-in's own entry in `metrics_to_evaluate`, unchecked, or an empty list when there are
// no metrics or the entry has no "features". A missing entry is a KeyError with `entry_required`; otherwise it
// reads as None, whose `in` test then fails as a TypeError.
py::object features_parameter(py::object self, py::object metrics_to_evaluate, bool entry_required);

// What the label-based plug-ins read first, in this order: the frame made sure of as Spark
// (processor.dataframe_transformation), the label column and fairness body (parse_configuration with the
// plug-in's group type), the metrics configuration and favourable labels (parse_fairness without the unfavourable
// labels). Uses the module's bound `processor`, `parse_configuration` and `parse_fairness`; errors pass.
struct LabelSettings {
    py::object frame, label, body, metrics_configuration, favourable;
};
LabelSettings read_label_settings(py::handle module, py::handle self, py::handle spark, py::handle configuration,
                                  py::handle data_frame);

// A pandas frame without rows (or without columns) is refused with Spark's PySparkValueError (the type of Spark's
// own refusal to convert it), naming argument 'data_frame': the metrics measure rows (`why` says what needs them),
// and Spark cannot take column types from an empty frame. Any other value passes. The module binds pandas as `pd`.
void refuse_empty_pandas(py::handle module, py::handle data_frame,
                         const char *why = "the fairness metrics measure rows");

// The frame a transformer is fitted on: a pandas frame converted with `spark` (sparkframes::from_pandas, its missing
// texts as nulls), after the session is required (sparkframes::require_session) and an empty frame refused
// (refuse_empty_pandas); any other value as it is.
py::object transformer_frame(py::handle module, py::handle spark, py::object data_frame);

// The keys of the transformer's entry ("fairness" -> "metrics_configuration" -> `name`, where the transformer
// definition is read) other than "params" and "columns", each in a UserWarning with the key meant. Without "params"
// and with a key close to it, a TypeError naming that key instead: the transformer would be built with none of its
// settings and fail for want of the first required one.
void check_transformer_entry(py::handle inner, py::handle name, py::handle params);

// The keyword arguments of a transformer's fitting call (`call`, "Class.method"), which it accepts and ignores but
// for checkpoint_dir, the one that the transformer-fitting job passes: a UserWarning names each other one, with the
// keyword meant when one is close ("checkpoint_dirr"), as it changes nothing.
void warn_unknown_fit_keywords(py::handle kwargs, const char *call);

// The same keywords for a call that takes checkpoint_dir alone: the first other one is refused with the
// interpreter's TypeError for an unexpected keyword argument, naming the keyword meant when one is close.
void refuse_unknown_fit_keywords(py::handle kwargs, const char *call);

// A list of names given as one text would be read letter by letter ("id" as the columns "i" and "d"): refused with
// the module's ArgumentsError, naming `argument` and the list meant. None and lists pass.
void refuse_text_for_names(py::handle module, py::handle value, const char *argument);

// A UserWarning (settingkeys.hpp) for each key of the fairness body, and of each of its protected-attribute entries,
// that no fairness metric reads: a misspelt key would otherwise leave its setting out without a word. Anything but a
// dict is left to the readers, which refuse it.
void warn_unknown_body_keys(py::handle body);

// The same for the keys of one plug-in's parameter entry, the block named by the plug-in's metric type.
void warn_unknown_parameters(py::handle self, py::handle parameters, std::initializer_list<const char *> known);

// A "features" value that is there but is no list of attribute lists ("sex", ["sex"], [1]) is refused with a
// ValueError that names the plug-in's metric type and shows the form wanted; `example` is one right value. None and
// an empty list are left to the element checks, whose texts the plug-ins keep.
void check_features_shape(py::handle metric_type, py::handle features, const char *example);

}  // namespace orvanta_native::fairplugins
