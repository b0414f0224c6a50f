// StatisticalParityEvaluator: statistical parity difference per protected attribute, reference group against all
// other rows, through the fairness toolkit, which reads the counts of the shared counting pass (fairtotals.hpp).
#include "interop/fairplugins.hpp"
#include "interop/fairtotals.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace frames = orvanta_native::sparkframes;
namespace sc = orvanta_native::sparkcolumns;
namespace totals = orvanta_native::fairtotals;

namespace {

// One reference-group item as a condition on the attribute column: a two-element list is an inclusive range,
// checked as the other range readers check it; any other item is compared for equality.
py::object reference_condition(py::handle column, py::handle item) {
    std::optional<py::object> condition = frames::group_item_condition(column, item);
    // An item that yields no condition stops the coding; skipping it would count its rows among
    // the non-reference group.
    if (!condition) nat::raise(PyExc_Exception, "attribution in wrong type.");
    return *condition;
}

// Builds the flag in a temporary column, one reference item at a time, then puts it in place of
// the attribute under the attribute's name. The original values must stay readable until the last
// item is tested, so the flag cannot be written over them directly. An empty maj codes every row
// 0.
py::object process_data(py::handle module, py::object df, py::object attribute, py::object maj) {
    py::object f = nat::bound(module, "f");
    // A caller's column of the temporary's name must survive the coding.
    py::str fixed(frames::unused_column_name(df, "_fixed_majorities"));
    py::object frame = df.attr("withColumn")(fixed, f.attr("lit")(0));
    py::object column = sc::column(attribute);
    for (py::handle item : maj) {
        py::object condition = reference_condition(column, item);
        // The otherwise branch keeps the flag so far, which joins the items by "or". With [[18,
        // 30], [60, 70]], age 25 is set to 1 by the first range and keeps it through the second,
        // age 65 goes from 0 to 1 at the second, and age 40 stays 0.
        frame = frame.attr("withColumn")(fixed, f.attr("when")(condition, 1).attr("otherwise")(sc::column(fixed)));
    }
    // Dropping comes before renaming, as otherwise two columns would share the name and later
    // references to it would be ambiguous.
    return frame.attr("drop")(attribute).attr("withColumnRenamed")(fixed, attribute);
}

// Reads the label settings, pairs each requested feature with its reference group, and filters and
// codes the rows once. Each attribute is then coded to 0 and 1 on its own frame and handed to the
// toolkit. Configuration errors are raised before the first attribute is computed, while a failure
// inside the toolkit call costs only that attribute's value.
py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    py::object logger = module.attr("MetricLogger")(module.attr("__name__"));
    nat::log(logger, "info", "evaluate", py::str("Statistical parity difference evaluation started"));
    // Declared outside the guarded body, which fills it by reference; the None that the body
    // returns carries no result.
    py::list result;
    py::object validate_elem = module.attr("validate_elem");
    py::object processor = module.attr("processor");

    nat::guarded(logger, true, [&]() -> py::object {
        fp::LabelSettings settings = fp::read_label_settings(module, self, spark, configuration, data_frame);
        py::object frame = settings.frame, label = settings.label, body = settings.body;
        py::object metrics_configuration = settings.metrics_configuration, favourable = settings.favourable;

        py::object metric_type = self.attr("get_metric_type")();
        fp::warn_unknown_parameters(self, metrics_configuration.attr("get")(metric_type), {"features"});
        py::object entries = self.attr("_get_features_to_evaluate")(metrics_configuration);
        // Runs before the plain list check so that a wrong shape is answered with an example of
        // the right one.
        fp::check_features_shape(metric_type, entries, "[[\"sex\"], [\"age\"]]");
        validate_elem(entries, "metrics_to_evaluate", nat::builtin("list"));
        py::object attributes_body = body.attr("get")("protected_attributes");
        validate_elem(attributes_body, "protected_attributes_body", nat::builtin("list"));

        // Maps each feature to its reference group, in configuration order. If a feature is listed
        // twice, the later group replaces the earlier one.
        py::dict attribute_map;
        py::list to_evaluate;
        for (py::handle entry : attributes_body) {
            validate_elem(entry, "protected_attribute", nat::builtin("dict"));
            py::object feature = entry.attr("get")("feature");
            py::object reference_group = entry.attr("get")("reference_group");
            validate_elem(feature, "feature", nat::builtin("str"));
            validate_elem(reference_group, "reference_group", nat::builtin("list"));
            // Uses the caller's column names, so it must look at the frame from before the
            // renaming further down.
            processor.attr("validate_columns")(frame, label);
            processor.attr("validate_columns")(frame, feature);
            attribute_map[feature] = reference_group;
        }
        for (py::handle entry : entries) {
            // Each entry is a list that holds exactly one name: ["sex"] passes, ["sex", "age"] is
            // refused, since parity is computed for one attribute at a time.
            if (py::len(entry) != 1)
                nat::raise(PyExc_ValueError, nat::format("the length of feature {} is not 1.", entry));
            py::object name = entry[py::int_(0)];
            // Without a configured reference group there is nothing to split the rows by.
            if (!attribute_map.contains(name))
                nat::raise(PyExc_ValueError, nat::format("feature {} is not found in protected_attributes.", entry));
            to_evaluate.append(name);
        }
        nat::log(logger, "debug", "evaluate", nat::format("parsed protected_attributes: {}", attribute_map));
        nat::log(logger, "debug", "evaluate", nat::format("parsed features_to_evaluate: {}", to_evaluate));

        // From here on Spark is sent column names: those it cannot be sent are renamed (results keep the caller's).
        sc::Sendable names = sc::sendable(frame);
        // Holds all configured protected attributes, not just the requested ones, and the label.
        // The row filter and the shared count both receive this list, so they must go on using the
        // same one; otherwise the counts would describe other rows than the frame.
        py::list kept(attribute_map.attr("keys")());
        kept.append(label);
        frame = sc::drop_null_rows(names.frame, names.names(kept));
        // Favourable labels become 1, the same value that is passed to the toolkit below as the
        // favourable outcome; the two must change together.
        py::object coded = processor.attr("process_favorable_label")(frame, names.name(label), favourable,
                                                                     py::arg("favorable_label_value") = 1);
        // Takes the original frame and the caller's names, not the renamed ones. The result may be
        // empty, which the loop tests before using it.
        totals::Totals counts = totals::shared(module, logger, configuration, settings.frame, label,
                                               metrics_configuration, attributes_body, favourable, kept);
        py::object nan = module.attr("np").attr("nan");
        for (py::handle attribute : to_evaluate) {
            py::object reference_group = attribute_map[attribute];
            py::object column = names.name(attribute);
            // Every attribute starts from the same coded frame: withColumn returns a new frame, so
            // the coding of one attribute does not reach the next.
            py::object attribute_frame = self.attr("_process_data")(coded, column, reference_group);
            // The coded attribute is its reference flag; an attribute that is the label is coded from the coded
            // label, which the totals do not hold.
            std::optional<py::object> flag = counts ? counts.reference(attribute) : std::nullopt;
            if (flag && !attribute.equal(label)) {
                // The keys are column names as they stand in attribute_frame, possibly renamed,
                // while the totals are asked by the caller's attribute name.
                py::dict columns;
                columns[column] = *flag;
                columns[names.name(label)] = counts.label();
                totals::mark_counted(module, attribute_frame, columns, counts.rows(), py::none());
            }
            py::dict unprivileged, privileged;
            // The values match the coding of _process_data: 1 marks the reference group, which is
            // the privileged side, and 0 all other rows.
            unprivileged[column] = "0";
            privileged[column] = "1";
            py::list columns, unprivileged_groups, privileged_groups;
            columns.append(column);
            unprivileged_groups.append(unprivileged);
            privileged_groups.append(privileged);
            // A failure is logged with the attribute's name and yields no value, so the entry
            // becomes nan and the loop goes on with the next attribute.
            py::object value =
                nat::contained(logger, "Compute Statistical parity differential fairness for {} failed since {}",
                               attribute,
                               [&] {
                                   return nat::bound(module, "spd_metric")
                                       .attr("statistical_parity_difference")(
                                           attribute_frame, columns, names.name(label), 1, unprivileged_groups,
                                           privileged_groups, py::arg("sample_weights_name") = py::none());
                               })
                    .value_or(nan);
            // Perfect parity (0.0) is a result like any other: every evaluated attribute gets its entry.
            py::dict entry;
            // Keyed by the caller's name, not the one sent to Spark, and turned into a plain
            // Python float. Two attributes, the second of which failed, give a list such as
            // [{"sex": -0.1}, {"age": nan}].
            entry[attribute] = py::float_(value);
            result.append(entry);
            nat::log(logger, "info", "evaluate",
                     nat::format("Statistical parity differential fairness for {} is {}", attribute, value));
        }
        return py::none();
    });
    nat::log(logger, "info", "evaluate", py::str("Statistical parity differential fairness evaluation finished"));
    // FairnessMetricsEvaluator reads a plug-in's result under its metric type, so the bare list is
    // not returned directly.
    return nat::keyed_result(self, result);
}

// Each entry of this plug-in's configuration must be there.
py::object features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
    return fp::features_parameter(self, metrics_to_evaluate, true);
}

}  // namespace

ORVANTA_MODULE(groupbalanceplug, m) {
    fp::contract_imports(m);
    // The functions above fetch f and spd_metric through nat::bound only at the point where they
    // need them.
    nat::guarded_imports(m, {{"pyspark.sql.session", "SparkSession", "SparkSession"},
                             {"pyspark.sql.session", "DataFrame", "DataFrame"},
                             {"pyspark.sql.functions", nullptr, "f"},
                             {"fairloom.fairness.metrics.metrics", nullptr, "spd_metric"}});
    // Without the toolkit's counted frames the toolkit aggregates every call itself.
    nat::guarded_imports(m, {{"fairloom.fairness.metrics.counted", nullptr, "counted"}});
    fp::settings_imports(m);
    nat::imports(m, {{"numpy", nullptr, "np"}});

    fp::PluginClass plugin(m, "StatisticalParityEvaluator", "SPD");
    // evaluate calls both helpers through self by these Python names, so a subclass can replace
    // them and a rename must be made in both places.
    plugin.builder()
        .static_method("_process_data", nat::module_function(&process_data),
                       "Codes the attribute column 1 for reference-group rows and 0 for all others.", py::arg("df"),
                       py::arg("attribute"), py::arg("maj"))
        .method("_get_features_to_evaluate", &features_to_evaluate, nullptr, py::arg("self"),
                py::arg("metrics_to_evaluate"));
    plugin.evaluate(&evaluate, "Statistical parity difference of every configured attribute.");
}
