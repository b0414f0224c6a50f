// What only the fairness metric plug-ins share: their contract and settings imports, the fairness plug-in class,
// the reading of their "features" entry and of the label settings. The general helpers they use live in
// imports.hpp, values.hpp and plugins.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/values.hpp"

namespace orvanta_native::fairplugins {

namespace py = pybind11;

// What every fairness plug-in module binds of the contracts around it: MetricLogger, MetricGroupType, FairnessMetricType,
// Metric and service_provider.
void contract_imports(py::module_ &m);

// What the plug-ins that read the fairness body through the configuration readers bind: parse_configuration,
// parse_fairness, validate_elem and the column preparation module as `processor`.
void settings_imports(py::module_ &m);

// Adds get_measurebundle_type to a fairness class: the value of MetricGroupType.FAIRNESS, read through the
// module's bound enumeration when called.
ClassBuilder &fairness_group_type(ClassBuilder &builder, py::handle module);

// The plug-in class of a fairness metric: a PluginClass of the group MetricGroupType.FAIRNESS whose metric type is
// the given FairnessMetricType member (a static text). The module binds them through contract_imports.
PluginClass fairness_plugin(py::module_ &m, const char *name, const char *metric_member);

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

}  // namespace orvanta_native::fairplugins
