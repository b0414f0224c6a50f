// The counting pass that the fairness plug-ins share: one aggregation of a frame's rows per combination of what
// any counting plug-in of the configuration asks about (reference and monitored membership of every protected
// attribute, the raw values of the attributes of the differential fairness sets, the favourable flags of the label
// and of each prediction column), done once per evaluation. Each plug-in derives its own counts from these totals
// and hands them to the fairness toolkit with the frame it would aggregate (the toolkit's counted frames); where the
// totals do not cover a call, nothing is handed over and the toolkit aggregates the frame itself.
//
// The same pass tells whether each favourable label and each reference and monitored group item matches a row; one
// that matches none (a typo, another letter case) leaves every result as configured but gets one WARNING record per
// evaluation.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <source_location>

namespace orvanta_native::fairtotals {

namespace py = pybind11;

// The most groups the pass brings to the driver. Beyond it the pass is done again without the raw attribute
// values (the differential fairness sets then aggregate on their own); beyond it even so, there are no totals.
inline constexpr std::size_t kMaxGroups = 1 << 16;

// The frame a fairness group hands to its plug-ins: a new Python object for the same Spark frame (no Spark call),
// with room for the totals of this one evaluation, so that the first plug-in to count fills them and the others
// read them. Anything but a Spark frame (the module's bound DataFrame) comes back as it is.
py::object evaluation_frame(py::handle module, py::handle frame);

// Totals of one frame: `rows` (float array), the frame's rows per group; each key's values per group.
class Totals {
public:
    Totals() = default;
    explicit Totals(py::object table) : table_(std::move(table)) {}

    explicit operator bool() const { return !table_.is_none(); }
    py::object rows() const;
    // The favourable flag (1, else 0) of the label.
    py::object label() const;
    // 1 where the attribute matches an item of its reference (monitored) group, else 0; nothing when the pass could
    // not code it (a malformed group, which the plug-in reports itself).
    std::optional<py::object> reference(py::handle attribute) const;
    std::optional<py::object> monitored(py::handle attribute) const;
    // The attribute's own values (objects); nothing unless the attribute is in a differential fairness set.
    std::optional<py::object> raw(py::handle attribute) const;
    // The prediction's favourable flag, -1 where the prediction is null or NaN.
    std::optional<py::object> prediction(py::handle column) const;

private:
    std::optional<py::object> key(const char *kind, py::handle name) const;
    py::object table_ = py::none();
};

// The totals of `frame` (the Spark frame the plug-in read, before it dropped or coded anything) for the run
// configuration whose label, metrics configuration, protected attributes and favourable labels the plug-in read.
// The pass drops the rows with a null (or NaN) label or protected attribute first, as every counting plug-in does:
// `dropped` names the columns the calling plug-in drops them on, and totals dropped on other columns are never
// returned. Under a fairness group the evaluation's totals are counted on first use and read afterwards; otherwise
// they are counted for this call. Empty totals when the pass cannot serve: a column missing, too many groups, or
// Spark refusing the aggregation. The module binds FairnessMetricType (contract_imports) and NumPy as `np`.
// Counting writes, through `logger`, the WARNING records of the favourable labels and group items that match no
// counted row (see warn_unmatched); the record names the plug-in's call of `shared` as its source.
Totals shared(py::handle module, py::handle logger, py::handle configuration, py::handle frame, py::handle label,
              py::handle metrics, py::handle attributes, py::handle favourable, py::handle dropped,
              std::source_location where = std::source_location::current());

// The prediction columns of the frame that the performance measures of `metrics` (the metrics configuration, read
// leniently) code with the favourable labels: the columns a favourable label serves besides the label column.
py::list prediction_columns(py::handle module, py::handle metrics, py::handle frame);

// An aggregate that is true (equal to 1) when `condition` holds on some row of the aggregated rows; false, or null
// where the condition is null on every row, otherwise. One aggregate of the condition itself: every column
// expression costs a round trip to Spark.
py::object any_row(py::handle condition);

// The WARNING text for a favourable label `value` that no row of column `label` equals (nor, where the performance
// measures code them, of their prediction columns).
py::str unmatched_label(py::handle label, py::handle value);

// One WARNING record through `logger` per text of `texts`, a text given twice written once. Under a fairness group
// (`frame` the group's evaluation frame) a text that this evaluation has written already is not written again, so
// several plug-ins reading the same configuration give one record.
void warn_unmatched(py::handle logger, py::handle frame, py::handle texts,
                    std::source_location where = std::source_location::current());

// Hands counts to the fairness toolkit with `frame`: `columns` maps the frame's column names to values per group,
// `rows` the rows of each group; `keep` (a boolean array, or None) the groups that are rows of `frame`. Does nothing
// when the module has no toolkit `counted` module bound (then the toolkit aggregates).
void mark_counted(py::handle module, py::handle frame, py::dict columns, py::handle rows, py::handle keep);

}  // namespace orvanta_native::fairtotals
