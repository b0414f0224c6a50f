// PerformanceMeasureEvaluator: group performance measures (odds, error, false-positive, false-negative,
// false-discovery and false-omission rates) of a monitored group against a reference group, per prediction column
// and protected attribute. The fairness toolkit reads the counts of the shared counting pass (fairtotals.hpp).
#include "interop/fairplugins.hpp"
#include "interop/fairtotals.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/settingkeys.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"
#include "kernels/fairness/fairness_kernels.hpp"

#include <optional>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace frames = orvanta_native::sparkframes;
namespace sc = orvanta_native::sparkcolumns;
namespace fk = orvanta_native::fairness;
namespace totals = orvanta_native::fairtotals;

namespace {

// The function name in the log record is fixed to _construct_metrics_to_evaluate, so a call from
// anywhere else would be logged under the wrong step.
void warn(py::handle module, py::str text) {
    nat::log(module.attr("logger"), "warning", "_construct_metrics_to_evaluate", text);
}

// The block name of the measures' settings: the plug-in's metric type.
py::object measures_type(py::handle module) { return module.attr("FairnessMetricType").attr("MEASURES").attr("value"); }

// Returns six values that evaluate reads by position: 1 is the label, 2 the metrics configuration,
// 3 the protected attributes and 4 the favourable label values. Adding or reordering entries means
// changing those indexes too. The problem type is checked before the data frame is touched, so an
// unsupported one fails without a look at the columns.
py::tuple parse_configuration(py::handle module, py::object self, py::object configuration, py::object data_frame) {
    py::tuple parsed = module.attr("parse_configuration")(configuration, self.attr("get_measurebundle_type")());
    py::object problem_type = parsed[0], label = parsed[1], body = parsed[2];
    if (!problem_type.equal(py::str("binary")) && !problem_type.equal(py::str("multi_classification")))
        nat::raise(PyExc_ValueError,
                   nat::format("problem_type only supports binary and multi_classification,but gets {}", problem_type));
    module.attr("processor").attr("validate_columns")(data_frame, label);
    py::tuple fairness = module.attr("parse_fairness")(body, py::arg("unfavourable_label_enabled") = true);
    return py::make_tuple(problem_type, label, fairness[0], fairness[1], fairness[2], fairness[3]);
}

// Gives back the pair (features, predict_column) for one measure. Only the outer list of features
// is type-checked by validate_elem here; the inner lists, their length and their names are checked
// by construct_metrics_to_evaluate, which calls this once per supported measure.
py::tuple parse_metric(py::handle module, py::object metric_params, py::object metric_name) {
    if (!metric_params.contains(metric_name))
        nat::raise(PyExc_ValueError,
                   nat::format("Configuration error: {} not found in {}", metric_name, metric_params));
    py::object validate_elem = module.attr("validate_elem");
    py::object metric_param = metric_params[metric_name];
    validate_elem(metric_param, "metric_param", nat::builtin("dict"));
    std::string block = nat::format("{} {!r}", measures_type(module), metric_name).cast<std::string>();
    nat::warn_unknown_keys(metric_param, {"features", "predict_column"}, block.c_str());
    // Reading with get turns a missing key into None, so a missing setting reaches the checks
    // below, which are given the setting's name, instead of ending in a bare KeyError.
    py::object features = metric_param.attr("get")("features");
    py::object predict_column = metric_param.attr("get")("predict_column");
    fp::check_features_shape(py::str(block), features, "[[\"sex\"], [\"age\"]]");
    validate_elem(features, "features_list", nat::builtin("list"));
    validate_elem(predict_column, "predict_column", nat::builtin("str"));
    return py::make_tuple(features, predict_column);
}

// Returns (feature, reference, monitored) in that order, which parse_protected_attributes unpacks
// by position. Missing keys become None through get and are left to the type checks.
py::tuple parse_attribute(py::handle module, py::object attribute) {
    py::object validate_elem = module.attr("validate_elem");
    validate_elem(attribute, "attribute", nat::builtin("dict"));
    py::object feature = attribute.attr("get")("feature");
    py::object reference = attribute.attr("get")("reference_group");
    py::object monitored = attribute.attr("get")("monitored_group");
    validate_elem(feature, "feature", nat::builtin("str"));
    validate_elem(reference, "reference_group", nat::builtin("list"));
    validate_elem(monitored, "monitored_group", nat::builtin("list"));
    return py::make_tuple(feature, reference, monitored);
}

// Turns the configured list into a dict keyed by feature, for example {"sex": {"reference_group":
// ["M"], "monitored_group": ["F"]}}. A feature listed twice keeps the groups of its last entry,
// because the later assignment replaces the earlier one.
py::dict parse_protected_attributes(py::handle module, py::object protected_attributes) {
    module.attr("validate_elem")(protected_attributes, "protected_attributes", nat::builtin("list"));
    py::dict parsed;
    py::object cls = module.attr("PerformanceMeasureEvaluator");
    for (py::handle item : protected_attributes) {
        // The call goes through the Python class and not straight to the C++ function, so a
        // replacement set on the class takes effect.
        py::tuple parts = cls.attr("_parse_attribute")(item);
        py::dict groups;
        groups["reference_group"] = parts[1];
        groups["monitored_group"] = parts[2];
        parsed[parts[0]] = groups;
    }
    return parsed;
}

// Inverts the configuration from measure-first to a plan of the form {prediction column:
// {attribute: [measures]}}, so that evaluate needs one toolkit call per column and attribute. With
// measure A on [["sex"], ["age"]] and measure B on [["sex"]], both predicting "p", the plan is
// {"p": {"sex": ["A", "B"], "age": ["A"]}}.
py::dict construct_metrics_to_evaluate(py::handle module, py::object metrics_parameters, py::object parsed_attributes,
                                       py::object data_frame) {
    if (!PyDict_Check(metrics_parameters.ptr()))
        nat::raise(PyExc_TypeError, nat::format("the performance measures configuration must be a dictionary, not {}",
                                                py::type::of(metrics_parameters).attr("__name__")));
    py::object validate_elem = module.attr("validate_elem");
    py::object processor = module.attr("processor");
    py::object supported = module.attr("supported_measures");
    py::object cls = module.attr("PerformanceMeasureEvaluator");
    // Beside the record of each unsupported name below, a warning that suggests the measure it may have meant.
    nat::warn_unknown_keys(metrics_parameters, nat::names_of(supported),
                           py::str(measures_type(module)).cast<std::string>().c_str());
    py::dict plan;
    for (py::handle measure : metrics_parameters) {
        if (!supported.contains(measure)) {
            warn(module, nat::format("Warning: The metric name {} not supported.", measure));
            // An unknown measure is only skipped. If no measure is left, the plan comes back empty
            // and evaluate raises.
            continue;
        }
        py::tuple parsed = cls.attr("_parse_metric")(metrics_parameters, measure);
        py::object features_list = parsed[0], predict_column = parsed[1];
        processor.attr("validate_columns")(data_frame, predict_column);
        py::list valid;
        for (py::handle features : features_list) {
            validate_elem(features, "features", nat::builtin("list"));
            // An entry names exactly one attribute: ["sex"] is accepted, while ["sex", "age"] or
            // an empty list is skipped with a warning and the measure's other entries stay in use.
            if (py::len(features) != 1) {
                warn(module, "the length of the features in metric configuration should be 1.");
                continue;
            }
            py::object name = features[py::int_(0)];
            // An attribute without configured groups has no monitored or reference values to code,
            // so it cannot be measured and is skipped.
            if (!parsed_attributes.contains(name)) {
                warn(module, "the features in metric configuration not found in protected attributes.");
                continue;
            }
            processor.attr("validate_columns")(data_frame, name);
            valid.append(features);
        }
        // Stricter than for an unknown measure: one supported measure whose entries were all
        // skipped stops the whole construction, even if other measures are valid.
        if (py::len(valid) == 0) nat::raise(PyExc_ValueError, "No valid features found in metric configuration.");
        if (!plan.contains(predict_column)) plan[predict_column] = py::dict();
        // This is a reference to the dict held in the plan, not a copy, so the writes below change
        // the plan itself.
        py::object by_attribute = plan[predict_column];
        for (py::handle features : valid) {
            py::object name = features[py::int_(0)];
            // The first measure for an attribute starts its list and later ones are appended. A
            // repeat within one measure, such as [["sex"], ["sex"]], is only warned about, so each
            // measure stands once in the list.
            if (!by_attribute.contains(name)) {
                py::list measures;
                measures.append(measure);
                by_attribute[name] = measures;
            } else if (!by_attribute[name].contains(measure)) {
                by_attribute[name].attr("append")(measure);
            } else {
                warn(module,
                     nat::format("Warning: Duplicated feature {} for performance measure metric {}", name, measure));
            }
        }
    }
    return plan;
}

// The counts of the coded frame from the shared totals: the coded label, each prediction and each attribute coded
// as process_protected_attributes codes it here (monitored 1, reference -1, the reference winning a row in both),
// without the rows whose prediction is null. Nothing is handed over when a prediction has no totals, as its null
// rows could not be told apart.
void mark_coded_frame(py::handle module, const totals::Totals &counts, py::handle frame, py::handle coded_label,
                      py::dict coded_predictions, py::dict attributes, const sc::Sendable &names) {
    py::object np = module.attr("np");
    py::dict columns;
    columns[coded_label] = counts.label();
    // The mask starts with every counted row kept and is narrowed by each prediction in turn. A
    // negative flag marks a null prediction, so flags [1, -1, 0] leave [true, false, true], and a
    // row stays only if all predictions are present.
    py::object keep = np.attr("ones")(py::len(counts.rows()), py::arg("dtype") = "bool");
    for (auto item : coded_predictions) {
        std::optional<py::object> flag = counts.prediction(item.first);
        if (!flag) return;
        keep = keep.attr("__and__")(flag->attr("__ge__")(0));
        columns[item.second] = *flag;
    }
    for (auto item : attributes) {
        std::optional<py::object> reference = counts.reference(item.first);
        std::optional<py::object> monitored = counts.monitored(item.first);
        // Unlike a prediction, an attribute without totals does not stop the hand-over: its column
        // is left out and the others are still passed on.
        if (!reference || !monitored) continue;
        // The outer test is on the reference group, which is what makes it win. With reference [1,
        // 0, 1, 0] and monitored [0, 1, 1, 0] the codes are [-1, 1, -1, 0]; 0 stands for a row in
        // neither group.
        columns[names.name(item.first)] =
            np.attr("where")(*reference, -1, np.attr("where")(*monitored, 1, 0)).attr("astype")("int64");
    }
    totals::mark_counted(module, frame, columns, counts.rows(), keep);
}

// Files the value as result[metric][feature]. The prediction column is not part of the key, so
// when two prediction columns share a measure and an attribute, the later one in plan order
// replaces the earlier, and the warning names the column that did so.
void store(py::handle module, py::dict &result, py::handle metric, py::handle feature, py::handle predict_column,
           py::object value) {
    if (!result.contains(metric)) result[metric] = py::dict();
    py::object by_feature = result[metric];
    if (by_feature.contains(feature))
        nat::log(
            module.attr("logger"), "warning", "evaluate",
            nat::format("Duplicated metric {} for feature {} with predict column {}", metric, feature, predict_column));
    by_feature[feature] = value;
}

// Works in a fixed order: read and check the settings, build the plan, drop null rows, copy and
// code the columns, attach the shared counts, then measure each pair of prediction column and
// attribute. The result has the form {measure: {attribute: value}}. The two unnamed arguments are
// accepted but not used.
py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    py::object logger = module.attr("logger");
    nat::log(logger, "info", "evaluate", py::str("Measure fairness evaluation started."));
    py::object processor = module.attr("processor");
    // Declared outside the guarded step because that step returns None; the values leave it
    // through this dict, captured by reference.
    py::dict measure_result;

    nat::guarded(logger, false, [&]() -> py::object {
        py::object frame = processor.attr("dataframe_transformation")(spark, data_frame);
        py::tuple parsed = self.attr("_parse_configuration")(configuration, frame);
        py::object label = parsed[1], metrics_configuration = parsed[2], protected_attributes = parsed[3];
        py::object favourable = parsed[4];
        py::dict attributes = self.attr("_parse_protected_attributes")(protected_attributes);
        py::object parsed_metrics =
            module.attr("parse_metrics_configuration")(metrics_configuration, self.attr("get_metric_type")());
        py::dict plan = module.attr("PerformanceMeasureEvaluator")
                            .attr("_construct_metrics_to_evaluate")(parsed_metrics, attributes, frame);
        // Keeps a handle on the frame as it was before renaming, null dropping and coding. The
        // shared counting pass is given this one, together with the caller's column names, while
        // the variable frame is reassigned below.
        py::object source = frame;
        if (py::len(plan) == 0)
            nat::raise(PyExc_ValueError,
                       "No valid metric found, please check the metric names in metrics_configuration.");

        py::list useful;
        // A column can play several roles, for example prediction and protected attribute at once;
        // the check keeps it from being listed twice.
        auto add_useful = [&useful](py::handle name) {
            if (!useful.contains(name)) useful.append(name);
        };
        add_useful(label);
        for (auto item : plan) add_useful(item.first);
        for (auto item : attributes) add_useful(item.first);
        // From here on Spark is sent column names: those it cannot be sent are renamed (results keep the caller's).
        sc::Sendable names = sc::sendable(frame);
        // Only the label, the planned predictions and the protected attributes are named here, so
        // a null in an unrelated column does not cost a row. All attributes count, including those
        // that no measure uses.
        frame = sc::drop_null_rows(names.frame, names.names(useful));

        // The label and each prediction column are coded from copies of the original columns, so that a column that
        // is also the label or a protected attribute is never coded twice.
        py::str coded_label(frames::unused_column_name(frame, "__coded_label"));
        frame = frame.attr("withColumn")(coded_label, sc::column(names.name(label)));
        py::dict coded_predictions;
        for (auto item : plan) {
            // The free name is asked of the current frame, which already holds the copies made so
            // far. Asking the frame from before the loop could give two prediction columns the
            // same name.
            py::str coded(frames::unused_column_name(frame, "__coded_prediction"));
            frame = frame.attr("withColumn")(coded, sc::column(names.name(item.first)));
            coded_predictions[item.first] = coded;
        }
        // Attributes are coded in place under their sendable names, so this must come after the
        // label and predictions have been copied; a copy taken later would hold group codes
        // instead of the original values.
        for (auto item : attributes) {
            py::object groups = py::reinterpret_borrow<py::object>(item.second);
            frame = processor.attr("process_protected_attributes")(frame, names.name(item.first),
                                                                   groups.attr("get")("monitored_group"),
                                                                   groups.attr("get")("reference_group"));
        }
        // Replaces the captured frame with one in which the given column is coded 1 for favourable
        // and 0 for unfavourable. The same two numbers are passed to performance_measures below
        // and must stay in step with it.
        auto code = [&](py::handle column) {
            frame = processor.attr("process_favorable_label")(frame, column, favourable,
                                                              py::arg("favorable_label_value") = 1,
                                                              py::arg("unfavorable_label_value") = 0);
        };
        code(coded_label);
        for (auto item : coded_predictions) code(item.second);
        // Holds the label and the attributes but not the predictions, unlike the list used to drop
        // null rows above. The counts may therefore still include rows with a null prediction, and
        // mark_coded_frame masks those out with its keep array.
        py::list dropped;
        dropped.append(label);
        for (auto item : attributes) dropped.append(item.first);
        totals::Totals counts = totals::shared(module, logger, configuration, source, label, metrics_configuration,
                                               protected_attributes, favourable, dropped);
        // The counts are optional. Without them the frame stays unmarked, and the toolkit
        // aggregates it by itself.
        if (counts) mark_coded_frame(module, counts, frame, coded_label, coded_predictions, attributes, names);

        py::list attribute_names = names.names(attributes.attr("keys")());
        py::object nan = module.attr("np").attr("nan");
        for (auto prediction : plan) {
            py::object predict_column = py::reinterpret_borrow<py::object>(prediction.first);
            for (auto feature_entry : py::reinterpret_borrow<py::dict>(prediction.second)) {
                py::object feature = py::reinterpret_borrow<py::object>(feature_entry.first);
                // The toolkit takes each group as a list of {column: code} conditions. The
                // monitored group is the unprivileged one with code 1 and the reference group the
                // privileged one with code -1, matching the coding above; rows coded 0 belong to
                // neither.
                py::dict unprivileged, privileged;
                unprivileged[names.name(feature)] = 1;
                privileged[names.name(feature)] = -1;
                py::list unprivileged_group, privileged_group;
                unprivileged_group.append(unprivileged);
                privileged_group.append(privileged);
                // Each pair is computed on its own, so a failure leaves this optional empty and
                // the loop goes on with the next pair. One call covers every measure requested for
                // the pair.
                std::optional<py::object> measured =
                    nat::contained(logger, "Compute Measure metrics for {} failed since {}", feature, [&] {
                        return nat::plain(module.attr("performance_measures")(
                            frame, py::arg("protected_attribute_names") = py::list(attribute_names),
                            py::arg("label_name") = coded_label,
                            py::arg("pred_name") = coded_predictions[predict_column],
                            py::arg("sample_weights_name") = py::none(), py::arg("favorable_label") = 1,
                            py::arg("unfavorable_label") = 0, py::arg("privileged_group") = privileged_group,
                            py::arg("unprivileged_group") = unprivileged_group));
                    });
                bool failed = !measured;
                py::object value = measured.value_or(nan);
                nat::log(logger, "info", "evaluate", nat::format("Measure fairness for {} is {}", feature, value));
                // An empty or None result is skipped without an entry, whereas a failure is stored
                // as NaN. The failed flag has to be tested first, since a NaN float has no length
                // and py::len would raise on it.
                if (!failed && (value.is_none() || py::len(value) == 0)) continue;
                // A failed pair is recorded as NaN for each requested measure, as the other plug-ins record theirs.
                for (py::handle metric : py::reinterpret_borrow<py::list>(feature_entry.second))
                    store(module, measure_result, metric, feature, predict_column, failed ? nan : value[metric]);
            }
        }
        return py::none();
    });
    nat::log(logger, "info", "evaluate", py::str("Measure fairness evaluation finished"));
    return nat::keyed_result(self, measure_result);
}

}  // namespace

// The functions above find their helpers as attributes of this module, such as np, processor or
// validate_elem, so the names bound here have to match the names they read.
ORVANTA_MODULE(outcomerates, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}});
    fp::contract_imports(m);
    fp::settings_imports(m);
    nat::imports(
        m,
        {{"orvanta.metrics.fairness.util.settingsreader", "parse_metrics_configuration", "parse_metrics_configuration"},
         {"orvanta.metrics.fairness.metrics.group_fairness_metrics", "performance_measures", "performance_measures"}});
    // Without the toolkit's counted frames the toolkit aggregates every call itself.
    nat::guarded_imports(m, {{"fairloom.fairness.metrics.counted", nullptr, "counted"}});
    // MetricLogger is itself read from the module, so this line has to follow the imports that
    // bind it.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));
    // These names serve twice: they decide which configured measures are accepted, and they are
    // the keys looked up in the result of performance_measures. A name added to the kernel's list
    // must therefore also be a key the toolkit returns.
    py::list supported;
    for (const char *name : fk::kPerformanceMeasureNames) supported.append(name);
    m.attr("supported_measures") = supported;

    fp::PluginClass plugin(m, "PerformanceMeasureEvaluator", "MEASURES");
    // The helpers are registered on the class because evaluate and the other helpers call them
    // through self or the class by these exact names.
    plugin.builder()
        .method("_parse_configuration", nat::module_function(&parse_configuration), nullptr, py::arg("self"),
                py::arg("configuration"), py::arg("data_frame"))
        .static_method("_parse_metric", nat::module_function(&parse_metric), nullptr, py::arg("metric_params"),
                       py::arg("metric_name"))
        .static_method("_parse_protected_attributes", nat::module_function(&parse_protected_attributes), nullptr,
                       py::arg("protected_attributes"), py::pos_only())
        .static_method("_parse_attribute", nat::module_function(&parse_attribute), nullptr, py::arg("attribute"),
                       py::pos_only())
        .static_method("_construct_metrics_to_evaluate", nat::module_function(&construct_metrics_to_evaluate), nullptr,
                       py::arg("metrics_parameters"), py::arg("parsed_attributes"), py::arg("data_frame"));
    plugin.evaluate(&evaluate, "Group performance measures per prediction column and protected attribute.");
}
