// SmoothedEmpiricalEvaluator: smoothed empirical differential fairness of every configured set of protected
// attributes, reported as exp(-epsilon); the fairness toolkit reads the counts of the shared counting pass
// (fairtotals.hpp).
#include "interop/fairplugins.hpp"
#include "interop/fairtotals.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace sc = orvanta_native::sparkcolumns;
namespace totals = orvanta_native::fairtotals;

namespace {

// Returns one single-entry dict per configured attribute set, in the configured order, for example
// [{"sex": 0.9}, {"sex,race": 0.7}]. All settings are checked before any column is coded, and
// every set is then measured on the same coded frame.
py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    py::object logger = module.attr("MetricLogger")(module.attr("__name__"));
    nat::log(logger, "info", "evaluate", py::str("Smoothed empirical differential fairness evaluation started."));
    py::list sed_values;
    py::object validate_elem = module.attr("validate_elem");
    py::object processor = module.attr("processor");
    py::object list_type = nat::builtin("list");

    nat::guarded(logger, true, [&]() -> py::object {
        fp::LabelSettings settings = fp::read_label_settings(module, self, spark, configuration, data_frame);
        py::object frame = settings.frame, label = settings.label, body = settings.body;
        py::object metrics_configuration = settings.metrics_configuration, favourable = settings.favourable;

        py::object metric_type = self.attr("get_metric_type")();
        fp::warn_unknown_parameters(self, metrics_configuration.attr("get")(metric_type), {"features"});
        // Calls features_to_evaluate below through the Python method, so a subclass can supply its
        // own sets.
        py::object sets = self.attr("_get_features_to_evaluate")(metrics_configuration);
        fp::check_features_shape(metric_type, sets, "[[\"sex\"], [\"sex\", \"race\"]]");
        validate_elem(sets, "features_to_evaluate", list_type);
        py::object features_list = body.attr("get")("protected_attributes");
        validate_elem(features_list, "features_list", list_type);
        processor.attr("validate_columns")(frame, label);
        py::list protected_names;
        for (py::handle entry : features_list) protected_names.append(entry["feature"]);
        for (py::handle set : sets) {
            for (py::handle attribute : set) {
                processor.attr("validate_columns")(frame, attribute);
                // Sets may only use attributes listed under protected_attributes. A single unknown
                // name ends the whole evaluation here, unlike a failure while computing a set,
                // which costs only that set.
                if (!protected_names.contains(attribute))
                    nat::raise(PyExc_ValueError,
                               nat::format("Attribute {} in not in available protected attribute list", attribute));
            }
        }
        // All protected attributes are listed, not just those used in a set, so every set is
        // computed over the same rows: a null in an attribute that no set uses still removes the
        // row.
        py::list useful;
        useful.append(label);
        for (py::handle name : protected_names) useful.append(name);
        // From here on Spark is sent column names: those it cannot be sent are renamed (results keep the caller's).
        sc::Sendable names = sc::sendable(frame);
        frame = sc::drop_null_rows(names.frame, names.names(useful));
        // The label is coded in place under its sendable name. The favourable value 1 is the same
        // 1 passed to the fairness function below as the positive outcome, so the two must change
        // together.
        py::object coded = processor.attr("process_favorable_label")(frame, names.name(label), favourable,
                                                                     py::arg("favorable_label_value") = 1);
        // The counting pass gets the frame from before renaming and null dropping, with the
        // caller's names, plus the same list of columns that decided which null rows were dropped
        // above. That keeps its counts in line with the coded frame.
        totals::Totals counts = totals::shared(module, logger, configuration, settings.frame, label,
                                               metrics_configuration, features_list, favourable, useful);
        if (counts) {
            // The attributes keep their values; a set that holds the label, coded already, is left to the toolkit.
            py::dict columns;
            columns[names.name(label)] = counts.label();
            // An attribute that appears in several sets is simply written again with the same
            // values. One without raw counts is left out of the columns.
            for (py::handle set : sets)
                for (py::handle attribute : set)
                    if (std::optional<py::object> values = counts.raw(attribute); values && !attribute.equal(label))
                        columns[names.name(attribute)] = *values;
            // No row mask is needed: the label and every attribute used in a set are already in
            // the list given to the counting pass.
            totals::mark_counted(module, coded, columns, counts.rows(), py::none());
        }

        py::object np = module.attr("np");
        for (py::handle set : sets) {
            // A set that fails is logged and gets NaN, and the remaining sets are still computed.
            py::object value =
                nat::contained(logger, "Compute smoothed empirical differential fairness for {} failed since {}", set,
                               [&] {
                                   py::object epsilon = nat::bound(module, "sed_metric")
                                                            .attr("smoothed_empirical_differential_fairness")(
                                                                coded, names.names(set), names.name(label), 1,
                                                                py::arg("concentration") = 1.0);
                                   // Maps epsilon to a score where higher is fairer: an epsilon of
                                   // 0 gives 1, about 0.693 gives 0.5, and large values approach
                                   // 0.
                                   return np.attr("exp")(-epsilon);
                               })
                    .value_or(py::object(np.attr("nan")));
            nat::log(logger, "info", "evaluate",
                     nat::format("Smoothed empirical differential fairness for {} is {}", set, value));
            py::dict entry;
            // The key joins the caller's names, not the renamed ones, so ["sex", "race"] becomes
            // "sex,race". The conversion turns a NumPy scalar into a plain Python float.
            entry[py::str(",").attr("join")(set)] = py::float_(value);
            // Appending to a list, and not filling one dict, means that a set configured twice is
            // reported twice.
            sed_values.append(entry);
        }
        return py::none();
    });
    nat::log(logger, "info", "evaluate", py::str("Smoothed empirical differential fairness evaluation finished."));
    return nat::keyed_result(self, sed_values);
}

// A missing entry of this plug-in's configuration reads as None.
py::object features_to_evaluate(py::object self, py::object metrics_to_evaluate) {
    return fp::features_parameter(self, metrics_to_evaluate, false);
}

}  // namespace

ORVANTA_MODULE(softdifferential, m) {
    // Without the toolkit's counted frames the toolkit aggregates every call itself.
    nat::guarded_imports(m, {{"fairloom.fairness.metrics.counted", nullptr, "counted"}});
    nat::guarded_imports(m, {{"fairloom.fairness.metrics.metrics", nullptr, "sed_metric"},
                             {"pyspark.sql", "SparkSession", "SparkSession"},
                             {"pyspark.sql", "DataFrame", "DataFrame"}});
    fp::settings_imports(m);
    nat::imports(m, {{"numpy", nullptr, "np"}});
    fp::contract_imports(m);

    fp::PluginClass plugin(m, "SmoothedEmpiricalEvaluator", "SED");
    // Registered under the name that evaluate looks up on self when it reads the attribute sets.
    plugin.builder().method("_get_features_to_evaluate", &features_to_evaluate, nullptr, py::arg("self"),
                            py::arg("metrics_to_evaluate"));
    plugin.evaluate(&evaluate,
                    "Smoothed empirical differential fairness of every configured attribute set, as exp(-epsilon).");
}
