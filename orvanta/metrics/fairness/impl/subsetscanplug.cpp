// MDSSEvaluator: the multi-dimensional subset scan for the subgroup whose favourable outcomes differ most from
// what is expected of it.
#include "interop/fairplugins.hpp"
#include "interop/fairtotals.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace fp = orvanta_native::fairplugins;
namespace frames = orvanta_native::sparkframes;
namespace sc = orvanta_native::sparkcolumns;
namespace totals = orvanta_native::fairtotals;

namespace {

// A value that is absent or null takes the default.
py::object param(py::object entry, const char *key, py::object fallback) {
    // An absent key and an explicit null both come back from `get` as None, so both take the
    // fallback. Other values pass through untouched: a penalty of 0 stays 0 and is refused later
    // rather than replaced by 1.0.
    py::object value = entry.attr("get")(key);
    return value.is_none() ? fallback : value;
}

// True only for a finite number strictly above zero: 0.2 passes, while 0, -1 and infinity do not.
// features_to_evaluate turns a false answer into one sentence of its error message.
bool positive_number(py::handle value) {
    // Booleans and non-finite numbers are no valid scan parameters, whatever the type test said.
    if (!nat::finite_number(value)) return false;
    // The comparison is Python's own, so an int too large for a C++ integer is still compared by
    // its exact value.
    return PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT) == 1;
}

// Reads the scan parameters of this metric, fills in defaults, checks types first and values
// second, and returns them as a tuple. evaluate unpacks that tuple by position, so its order must
// change in both places together.
py::tuple features_to_evaluate(py::handle module, py::object self, py::object metrics_to_evaluate) {
    py::object entry = metrics_to_evaluate.attr("get")(self.attr("get_metric_type")());
    // The names listed here are the keys read just below. A parameter added to one must be added
    // to the other, or callers who set it are told that it is unknown.
    fp::warn_unknown_parameters(self, entry,
                                {"penalty", "num_iters", "direction", "scoreFunction", "expectation_column", "alpha"});
    py::object penalty = param(entry, "penalty", py::float_(1.0));
    py::object num_iters = param(entry, "num_iters", py::int_(1));
    py::object direction = param(entry, "direction", py::str("positive"));
    py::object score_function = param(entry, "scoreFunction", py::str("Bernoulli"));
    py::object expectation = param(entry, "expectation_column", py::str(""));
    py::object alpha = param(entry, "alpha", py::float_(0.2));

    py::object validate_type = module.attr("validate_type");
    py::object int_t = nat::builtin("int"), float_t = nat::builtin("float"), str_t = nat::builtin("str");
    py::list numeric;
    numeric.append(int_t);
    numeric.append(float_t);
    // Types are settled before the values are compared. penalty may be an int or a float,
    // num_iters is checked against int alone and alpha against float alone.
    validate_type(penalty, "penalty", numeric, true);
    validate_type(num_iters, "num_iters", int_t, true);
    validate_type(direction, "direction", str_t, true, false);
    validate_type(expectation, "expectation_column", str_t, true, true);
    validate_type(score_function, "scoreFunction", str_t, true, false);
    validate_type(alpha, "alpha", float_t, true);

    // Compared as Python text: any str the caller gives is read, none needs converting.
    bool bad_direction = !nat::equals(direction, py::str("positive")) && !nat::equals(direction, py::str("negative"));
    // The match is exact, including case: "bernoulli" is refused. The three names accepted here
    // are also the keys of the scoreFunctions table built when the module is set up, so a new
    // scoring function needs an entry in both.
    bool bad_score_function = !nat::equals(score_function, py::str("Bernoulli")) &&
                              !nat::equals(score_function, py::str("BerkJones")) &&
                              !nat::equals(score_function, py::str("Poisson"));
    // Every refused parameter is named, in this order.
    py::str message = nat::format(
        "{}{}{}{}{}",
        positive_number(penalty) ? "" : "penalty is a numeric with value > 0. please assign a positive number. ",
        positive_number(num_iters) ? "" : "num_iters is a integer with value > 0. please assign a positive integer. ",
        bad_direction ? "direction should be positive or negative. " : "",
        bad_score_function ? "Scoring function should be Bernoulli or BerkJones or Poisson. " : "",
        positive_number(alpha) ? "" : "alpha is a float with value > 0. please assign a positive float. ");
    // An accepted parameter contributes an empty piece, so the text is empty only when all five
    // pass. A penalty of 0 with direction "up" gives one ValueError holding both sentences. alpha
    // is checked even when the scoring function is not BerkJones and will not use it.
    if (nat::truth(message)) nat::raise(PyExc_ValueError, message);
    return py::make_tuple(expectation, penalty, num_iters, direction, score_function, alpha);
}

// Runs the whole scan: checks the nested configuration, reads the parameters, prepares a frame
// with a coded label and an expectation column, scans it and appends one entry with the subset and
// its score. The last two arguments are accepted for the plug-in signature but not used.
py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object) {
    py::object logger = module.attr("MetricLogger")(module.attr("__name__"));
    nat::log(logger, "info", "evaluate", py::str("Multi-Dimensional Subset Scan started."));
    // Filled by reference from inside the guarded body and read after it by keyed_result. It stays
    // empty unless the body gets as far as its final append.
    py::list result;
    py::object validate_type = module.attr("validate_type");
    py::object processor = module.attr("processor");

    nat::guarded(logger, true, [&]() -> py::object {
        // Both classes come from guarded imports and may be missing from the module. Without them
        // there is nothing to check the session and the frame against, so these two type checks
        // are skipped.
        if (py::hasattr(module, "SparkSession") && py::hasattr(module, "DataFrame")) {
            validate_type(spark, "spark", module.attr("SparkSession"), true);
            validate_type(data_frame, "data_frame", module.attr("DataFrame"), true);
        }
        validate_type(configuration, "configuration", nat::builtin("dict"), true, false);
        py::object body = configuration.attr("get")("configuration");
        py::object label = body.attr("get")("label_column");
        validate_type(label, "label_column", nat::builtin("str"), true, false);
        // Looked up under the caller's own name in the caller's own frame, which is why this comes
        // before the columns are renamed below.
        if (!processor.attr("has_column")(data_frame, label).cast<bool>())
            nat::raise(PyExc_ValueError, nat::format("Input dataframe should have the label_column: {}", label));
        py::object fairness = body.attr("get")(self.attr("get_measurebundle_type")());
        validate_type(fairness, "fairness_body", nat::builtin("dict"), true, false);
        fp::warn_unknown_body_keys(fairness);
        py::object metrics = fairness.attr("get")("metrics_configuration");
        py::object favourable = fairness.attr("get")("favourable_label");
        validate_type(metrics, "metrics_to_evaluate", nat::builtin("dict"), true, false);
        validate_type(favourable, "label_favorable", nat::builtin("list"), true, false);

        // Called through the Python object rather than directly, so a subclass that overrides the
        // method supplies the parameters. An override must return the same six values in the same
        // order.
        py::tuple params = self.attr("_get_features_to_evaluate")(metrics);
        py::object expectation = params[0], penalty = params[1], num_iters = params[2], direction = params[3];
        py::object score_function = params[4], alpha = params[5];
        // A name of length zero means that no expectation column was given. The scan then measures
        // each subgroup against the overall mean outcome, which is computed below.
        bool has_expectation = py::len(expectation) > 0;
        if (has_expectation && !processor.attr("has_column")(data_frame, expectation).cast<bool>())
            nat::raise(PyExc_ValueError, "expectation_column should specified an exist column in dataframe.");

        // Every column is a dimension of the scan, so every name is sent to Spark: those it cannot be sent are
        // renamed, and the subset found names the caller's columns again.
        sc::Sendable names = sc::sendable(data_frame);
        // The caller's name is kept for the warning about unmatched labels, because `label` is
        // about to be rebound to the name used in the renamed frame.
        py::object caller_label = label;
        label = names.name(label);
        if (has_expectation) expectation = names.name(expectation);
        // Only the outcome and expectation must be present: a null in a scanned column is a value of its own.
        py::list needed;
        needed.append(label);
        if (has_expectation) needed.append(expectation);
        // The rows with their raw label values are kept beside the coded frame: the favourable
        // values are compared with raw labels in the aggregate below, while the scan itself needs
        // the coded ones.
        py::object uncoded = sc::drop_null_rows(names.frame, needed);
        py::object frame = processor.attr("process_favorable_label")(uncoded, label, favourable);
        if (!has_expectation) {
            // The mean outcome, coded as the label is, and whether each favourable label matches a row, in one
            // aggregate of the uncoded rows.
            py::object F = nat::bound(module, "F");
            py::object outcome = sc::column(label);
            py::list aggregates;
            aggregates.append(F.attr("avg")(frames::favorable_code(outcome, favourable, py::int_(1), py::int_(0))));
            // A favourable value also serves the prediction columns that the performance measures code with it.
            std::vector<py::object> served;
            // The metrics configuration uses the caller's column names, so the prediction columns
            // are looked up in the caller's frame and then translated to the names in the renamed
            // one.
            for (py::handle column : totals::prediction_columns(module, metrics, data_frame))
                served.push_back(sc::column(names.name(column)));
            // Adds one flag per favourable value, in list order, behind the mean. For favourable
            // labels [a, b] the resulting row is (mean, a found, b found), and the loop that reads
            // it back relies on these positions.
            for (py::handle value : favourable) {
                py::object condition = frames::equals(outcome, value);
                for (const py::object &column : served)
                    condition = condition.attr("__or__")(frames::equals(column, value));
                aggregates.append(totals::any_row(condition));
            }
            py::object mean = uncoded.attr("agg")(*aggregates).attr("take")(1);
            // An average over no rows is null, so an empty frame arrives here as None and is
            // refused before an expectation is built from it.
            py::object value = py::len(mean) > 0 ? py::object(mean[py::int_(0)][py::int_(0)]) : py::object(py::none());
            if (value.is_none()) nat::raise(PyExc_ValueError, "No rows with a label are left to scan.");
            py::list unmatched;
            py::tuple matched = mean[py::int_(0)];
            // Starts at 1 because position 0 holds the mean. A flag that does not equal 1,
            // including a null, marks its favourable value as unmatched.
            std::size_t i = 1;
            for (py::handle favourable_value : favourable)
                if (!py::int_(1).equal(matched[i++]))
                    unmatched.append(totals::unmatched_label(caller_label, favourable_value));
            totals::warn_unmatched(logger, data_frame, unmatched);
            // With one favourable row in three, the expectation becomes 0.333333.
            value = nat::builtin("round")(value, 6);
            // A reserved name, so that a caller's column is never overwritten or scanned as the expectation.
            expectation = py::str(frames::unused_column_name(frame, "__mdss_expectation"));
            // The scanner takes its expectations from a column, so the single mean is repeated on
            // every row.
            frame = frame.attr("withColumn")(expectation, nat::bound(module, "F").attr("lit")(value));
        } else if (py::len(frame.attr("limit")(1).attr("take")(1)) == 0) {
            // With a caller's expectation column no mean is computed that would reveal an empty
            // frame, so fetching at most one row does it instead.
            nat::raise(PyExc_ValueError, "No rows with a label and an expectation are left to scan.");
        }

        py::object subset, score;
        std::optional<py::object> scanned =
            nat::contained(logger, "Multi dimensional subset scan failed since {}", py::handle(), [&] {
                py::dict kwargs;
                kwargs["direction"] = direction;
                // Only the BerkJones scorer is given alpha; direction goes to whichever scorer is
                // chosen.
                if (score_function.equal(py::str("BerkJones"))) kwargs["alpha"] = alpha;
                py::object scorer = nat::bound(module, "scoreFunctions")[score_function](**kwargs);
                py::object scanner = nat::bound(module, "MDSS")(scorer);
                py::tuple pair(scanner.attr("scan")(py::arg("data") = frame, py::arg("outcomes_column") = label,
                                                    py::arg("expectations_column") = expectation,
                                                    py::arg("penalty") = penalty, py::arg("num_iters") = num_iters,
                                                    py::arg("verbose") = true));
                if (py::len(pair) != 2)
                    nat::raise(PyExc_ValueError, nat::format("the subset scan returned {} values, expected the subset "
                                                             "and the score",
                                                             py::len(pair)));
                py::object found = nat::plain(pair[0]);
                // Subset keys are column names of the renamed frame. They are translated back only
                // if something was renamed; otherwise the dictionary is returned as it is.
                if (PyDict_Check(found.ptr()) && py::len(names.renamed) > 0) {
                    py::dict by_caller_name;
                    for (auto item : py::reinterpret_borrow<py::dict>(found))
                        by_caller_name[names.caller_name(item.first)] = item.second;
                    found = by_caller_name;
                }
                return py::object(py::make_tuple(found, nat::plain(pair[1])));
            });
        if (scanned) {
            subset = (*scanned)[py::int_(0)];
            score = (*scanned)[py::int_(1)];
        } else {
            // A failed scan still produces an entry, with NaN for both subset and score, so the
            // result has the same shape as after a successful one.
            subset = score = module.attr("np").attr("nan");
        }
        nat::log(logger, "info", "evaluate",
                 nat::format("Multi dimensional subset scan result: subnet is {}, score is {}", subset, score));
        py::dict entry;
        entry["subset"] = subset;
        entry["score"] = score;
        result.append(entry);
        return py::none();
    });
    nat::log(logger, "info", "evaluate", py::str("Multi dimensional subset scan finished."));
    return nat::keyed_result(self, result);
}

}  // namespace

ORVANTA_MODULE(subsetscanplug, m) {
    nat::imports(m, {{"numpy", nullptr, "np"}});
    fp::contract_imports(m);
    nat::imports(m, {{"orvanta.common.utils.inputchecks", "validate_type", "validate_type"},
                     {"orvanta.metrics.fairness.util.tablecruncher", nullptr, "processor"}});
    nat::guarded_imports(
        m, {{"fairloom.fairness.metrics.mdscan.mdss.MDSS", "MDSS", "MDSS"},
            {"fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Bernoulli", "Bernoulli", "Bernoulli"},
            {"fairloom.fairness.metrics.mdscan.mdss.scoring_functions.BerkJones", "BerkJones", "BerkJones"},
            {"fairloom.fairness.metrics.mdscan.mdss.scoring_functions.Poisson", "Poisson", "Poisson"},
            {"pyspark.sql", "SparkSession", "SparkSession"},
            {"pyspark.sql", "DataFrame", "DataFrame"},
            {"pyspark.sql.functions", nullptr, "F"}});
    // The lookup table exists only when all three scoring classes were imported. Its keys are the
    // values that scoreFunction accepts.
    if (py::hasattr(m, "Bernoulli") && py::hasattr(m, "BerkJones") && py::hasattr(m, "Poisson")) {
        py::dict table;
        table["Bernoulli"] = m.attr("Bernoulli");
        table["BerkJones"] = m.attr("BerkJones");
        table["Poisson"] = m.attr("Poisson");
        m.attr("scoreFunctions") = table;
    }

    fp::PluginClass plugin(m, "MDSSEvaluator", "MDSS");
    plugin.builder().method(
        "_get_features_to_evaluate", nat::module_function(&features_to_evaluate),
        "The scan parameters: expectation_column, penalty, num_iters, direction, scoreFunction, alpha.",
        py::arg("self"), py::arg("metrics_to_evaluate"));
    plugin.evaluate(&evaluate,
                    "Multi-dimensional subset scan of the frame: the most anomalous subgroup and its score.");
}
