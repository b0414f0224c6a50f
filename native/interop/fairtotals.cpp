#include "interop/fairtotals.hpp"

#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/sparkcolumns.hpp"
#include "interop/sparkframes.hpp"
#include "interop/values.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orvanta_native::fairtotals {

namespace sc = orvanta_native::sparkcolumns;
namespace frames = orvanta_native::sparkframes;

namespace {

// Where an evaluation frame keeps its totals: an instance attribute, read through the instance dictionary because
// a Spark frame answers any other attribute it lacks by looking for a column of that name.
constexpr const char *kSlot = "_orvanta_fairness_totals";

py::object slot_of(py::handle frame) {
    py::object attributes = py::getattr(frame, "__dict__", py::none());
    if (!PyDict_Check(attributes.ptr())) return py::none();
    py::object slot = attributes.attr("get")(kSlot);
    return PyDict_Check(slot.ptr()) ? slot : py::none();
}

// What the configuration asks any counting plug-in to count, read leniently: an entry the plug-ins refuse is left
// out here, and the plug-in that reads it reports it.
struct Plan {
    py::dict groups;  // attribute -> (reference group, monitored group), the last entry of an attribute winning
    py::list raw;     // attributes of the differential fairness sets
    py::list predictions;
    py::list dropped;  // the label and every attribute
};

void add_new(py::list &names, py::handle name) {
    if (!names.contains(name)) names.append(name);
}

std::optional<Plan> read_plan(py::handle module, py::handle frame, py::handle label, py::handle metrics,
                              py::handle attributes, py::handle favourable) {
    if (!PyUnicode_Check(label.ptr()) || !PyList_Check(attributes.ptr()) || !PyList_Check(favourable.ptr()))
        return std::nullopt;
    py::set columns(frame.attr("columns"));
    if (!columns.contains(label)) return std::nullopt;
    Plan plan;
    plan.dropped.append(label);
    for (py::handle entry : attributes) {
        if (!PyDict_Check(entry.ptr())) return std::nullopt;
        py::object feature = entry.attr("get")("feature");
        if (!PyUnicode_Check(feature.ptr()) || !columns.contains(feature)) return std::nullopt;
        plan.groups[feature] =
            py::make_tuple(entry.attr("get")("reference_group"), entry.attr("get")("monitored_group"));
        add_new(plan.dropped, feature);
    }
    if (!PyDict_Check(metrics.ptr())) return plan;
    py::object types = module.attr("FairnessMetricType");
    py::object differential = metrics.attr("get")(types.attr("SED"));
    py::object sets = PyDict_Check(differential.ptr()) ? differential.attr("get")("features") : py::none();
    if (PyList_Check(sets.ptr())) {
        for (py::handle set : sets) {
            if (!PyList_Check(set.ptr())) continue;
            for (py::handle name : set)
                if (PyUnicode_Check(name.ptr()) && columns.contains(name)) add_new(plan.raw, name);
        }
    }
    plan.predictions = prediction_columns(module, metrics, frame);
    return plan;
}

bool floating(py::handle schema, py::handle name) {
    py::object kind = schema[name].attr("dataType").attr("typeName")();
    return kind.equal(py::str("double")) || kind.equal(py::str("float"));
}

// The conditions on `column` of the items of `group`, in order; nothing for a group the plug-ins refuse (not a list,
// a malformed item), which the plug-in reports itself.
std::optional<std::vector<py::object>> item_conditions(py::handle column, py::handle group) {
    if (!PyList_Check(group.ptr())) return std::nullopt;
    std::vector<py::object> conditions;
    try {
        for (py::handle item : group) {
            std::optional<py::object> condition = frames::group_item_condition(column, item);
            if (!condition) return std::nullopt;
            conditions.push_back(std::move(*condition));
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    return conditions;
}

// 1 where one of the conditions holds, else 0.
py::object membership(py::handle F, const std::vector<py::object> &conditions) {
    py::object code = F.attr("lit")(0);
    for (const py::object &condition : conditions) code = F.attr("when")(condition, 1).attr("otherwise")(code);
    return code;
}

py::str unmatched_item(const char *side, py::handle attribute, py::handle item) {
    if (PyList_Check(item.ptr()))
        return format("The {} group range {!r} of protected attribute {!r} matches no row. Check its bounds.", side,
                      item, attribute);
    return format("The {} group item {!r} of protected attribute {!r} matches no row. {}", side, item, attribute,
                  PyUnicode_Check(item.ptr()) ? "Check the value and its letter case." : "Check the value.");
}

// One pass over the frame: the rows per combination of the keys, or nothing when there are more than kMaxGroups.
// With `with_raw` false the raw attribute values stay out of the keys. The keys are coded as the plug-ins' column
// preparation codes them, as the grouping expressions of one aggregation.
std::optional<py::object> count(py::handle module, const Plan &plan, py::handle frame, py::handle label,
                                py::handle favourable, bool with_raw) {
    py::object np = bound(module, "np");
    py::object F = frames::functions();
    // Spark is sent column names from here on: those it cannot be sent are renamed.
    sc::Sendable names = sc::sendable(frame);
    py::object f = sc::drop_null_rows(names.frame, names.names(plan.dropped));

    // Every column expression below costs a gateway round trip or more, so each condition is built once and serves
    // both its key and its check, and the keys group the frame directly (no projection to name them first).
    std::vector<py::tuple> keys;
    py::list expressions;
    auto add = [&](py::tuple key, py::object expression) {
        expressions.append(expression.attr("alias")("k" + std::to_string(keys.size())));
        keys.push_back(std::move(key));
    };
    // Whether some row answers each favourable label and group item: aggregates beside the row count, so that the
    // check adds neither a group nor a Spark job.
    py::list aggregates;
    aggregates.append(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"));
    std::vector<py::str> unmatched_texts;
    auto check = [&](py::handle condition, py::str text) {
        aggregates.append(any_row(condition));
        unmatched_texts.push_back(std::move(text));
    };
    py::object label_column = sc::column(names.name(label));
    std::vector<py::object> label_conditions;
    for (py::handle value : favourable) label_conditions.push_back(frames::equals(label_column, value));
    // The favourable flag, coded as favorable_code codes it.
    add(py::make_tuple("label"), membership(F, label_conditions));
    // A favourable value also serves each prediction column that the performance measures code with it (one list
    // often names both the decision's and the truth's favourable values): it is unmatched only where no row of the
    // label or of those columns equals it.
    std::vector<py::object> prediction_columns;
    for (py::handle name : plan.predictions) prediction_columns.push_back(sc::column(names.name(name)));
    py::ssize_t position = 0;
    for (py::handle value : favourable) {
        py::object served = label_conditions[position++];
        for (const py::object &column : prediction_columns)
            served = served.attr("__or__")(frames::equals(column, value));
        check(served, unmatched_label(label, value));
    }
    for (auto item : plan.groups) {
        py::tuple groups = py::reinterpret_borrow<py::tuple>(item.second);
        py::object column = sc::column(names.name(item.first));
        const char *sides[] = {"reference", "monitored"};
        for (std::size_t side = 0; side < 2; ++side) {
            std::optional<std::vector<py::object>> conditions = item_conditions(column, groups[side]);
            if (!conditions) continue;
            add(py::make_tuple(sides[side], item.first), membership(F, *conditions));
            py::list items(groups[side]);
            for (std::size_t i = 0; i < conditions->size(); ++i)
                check((*conditions)[i], unmatched_item(sides[side], item.first, items[i]));
        }
    }
    if (with_raw)
        for (py::handle name : plan.raw) add(py::make_tuple("raw", name), sc::column(names.name(name)));
    py::object schema = names.frame.attr("schema");
    for (py::handle name : plan.predictions) {
        // -1 marks the rows that the performance measures drop for a null (or NaN) prediction.
        py::object original = sc::column(names.name(name));
        py::object missing = original.attr("isNull")();
        if (floating(schema, names.name(name))) missing = missing.attr("__or__")(F.attr("isnan")(original));
        py::object flag = frames::favorable_code(original, favourable, py::int_(1), py::int_(0));
        add(py::make_tuple("prediction", name), F.attr("when")(missing, -1).attr("otherwise")(flag));
    }

    py::object grouped = f.attr("groupBy")(*expressions).attr("agg")(*aggregates);
    // Read as a stream, so that no more than one group beyond the bound reaches the driver; a limit in the query
    // would cost a Spark job of its own.
    py::list collected;
    {
        py::object stream = py::iter(grouped.attr("toLocalIterator")());
        while (py::len(collected) <= kMaxGroups) {
            PyObject *row = PyIter_Next(stream.ptr());
            if (row == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            collected.append(py::reinterpret_steal<py::object>(row));
        }
    }
    std::size_t groups = py::len(collected);
    if (groups > kMaxGroups) return std::nullopt;

    std::vector<py::list> values(keys.size());
    py::list rows;
    std::vector<bool> matched(unmatched_texts.size(), false);
    py::int_ one(1);
    for (py::handle row : collected) {
        py::tuple cells = py::reinterpret_borrow<py::tuple>(row);
        for (std::size_t i = 0; i < keys.size(); ++i) values[i].append(cells[i]);
        rows.append(cells[keys.size()]);
        for (std::size_t j = 0; j < matched.size(); ++j)
            if (!matched[j] && one.equal(cells[keys.size() + 1 + j])) matched[j] = true;
    }
    // Without rows nothing can match, and nothing tells a misspelt value from an empty frame.
    py::list unmatched;
    if (groups > 0)
        for (std::size_t j = 0; j < matched.size(); ++j)
            if (!matched[j]) unmatched.append(unmatched_texts[j]);
    py::dict by_key;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        bool raw = py::str("raw").equal(keys[i][0]);
        by_key[keys[i]] = raw ? np.attr("fromiter")(values[i], py::arg("dtype") = "object", py::arg("count") = groups)
                              : np.attr("asarray")(values[i], py::arg("dtype") = "int64");
    }
    py::dict table;
    table["rows"] = np.attr("asarray")(rows, py::arg("dtype") = "float64");
    table["dropped"] = builtin("frozenset")(plan.dropped);
    table["keys"] = by_key;
    table["unmatched"] = unmatched;
    return py::object(table);
}

py::object count_once(py::handle module, py::handle frame, py::handle label, py::handle metrics, py::handle attributes,
                      py::handle favourable) {
    try {
        std::optional<Plan> plan = read_plan(module, frame, label, metrics, attributes, favourable);
        if (!plan) return py::none();
        std::optional<py::object> table = count(module, *plan, frame, label, favourable, true);
        if (!table && py::len(plan->raw) > 0) table = count(module, *plan, frame, label, favourable, false);
        return table ? *table : py::none();
    } catch (py::error_already_set &error) {
        // Whatever keeps the pass from counting leaves the plug-ins to their own aggregations, which report it.
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

py::object evaluation_frame(py::handle module, py::handle frame) {
    if (!py::hasattr(module, "DataFrame") || !py::isinstance(frame, module.attr("DataFrame")))
        return py::reinterpret_borrow<py::object>(frame);
    // What copy.copy does for such an object: the same attributes, among them the handle of the JVM's frame.
    py::object type = py::type::of(frame);
    py::object copy = type.attr("__new__")(type);
    copy.attr("__dict__").attr("update")(frame.attr("__dict__"));
    copy.attr("__dict__")[kSlot] = py::dict();
    return copy;
}

py::object Totals::rows() const { return table_["rows"]; }

py::object Totals::label() const { return table_["keys"][py::make_tuple("label")]; }

std::optional<py::object> Totals::key(const char *kind, py::handle name) const {
    py::object found = table_["keys"].attr("get")(py::make_tuple(kind, name));
    if (found.is_none()) return std::nullopt;
    return found;
}

std::optional<py::object> Totals::reference(py::handle attribute) const { return key("reference", attribute); }
std::optional<py::object> Totals::monitored(py::handle attribute) const { return key("monitored", attribute); }
std::optional<py::object> Totals::raw(py::handle attribute) const { return key("raw", attribute); }
std::optional<py::object> Totals::prediction(py::handle column) const { return key("prediction", column); }

Totals shared(py::handle module, py::handle logger, py::handle configuration, py::handle frame, py::handle label,
              py::handle metrics, py::handle attributes, py::handle favourable, py::handle dropped,
              std::source_location where) {
    py::object slot = slot_of(frame);
    py::object table;
    if (!slot.is_none() && slot.contains("configuration") && py::object(slot["configuration"]).is(configuration)) {
        table = slot["table"];
    } else {
        table = count_once(module, frame, label, metrics, attributes, favourable);
        if (!table.is_none()) warn_unmatched(logger, frame, table["unmatched"], where);
        if (!slot.is_none()) {
            slot["configuration"] = configuration;
            slot["table"] = table;
        }
    }
    if (table.is_none() || !builtin("frozenset")(dropped).equal(table["dropped"])) return Totals();
    return Totals(table);
}

py::list prediction_columns(py::handle module, py::handle metrics, py::handle frame) {
    py::list found;
    if (!PyDict_Check(metrics.ptr())) return found;
    py::object measures = metrics.attr("get")(module.attr("FairnessMetricType").attr("MEASURES"));
    if (!PyDict_Check(measures.ptr())) return found;
    py::set columns(frame.attr("columns"));
    for (auto item : py::reinterpret_borrow<py::dict>(measures)) {
        if (!PyDict_Check(item.second.ptr())) continue;
        py::object column = item.second.attr("get")("predict_column");
        if (PyUnicode_Check(column.ptr()) && columns.contains(column)) add_new(found, column);
    }
    return found;
}

py::object any_row(py::handle condition) { return frames::functions().attr("max")(condition); }

py::str unmatched_label(py::handle label, py::handle value) {
    return format("The favourable label {!r} of label column {!r} matches no row. {}", value, label,
                  PyUnicode_Check(value.ptr()) ? "Check the value and its letter case." : "Check the value.");
}

void warn_unmatched(py::handle logger, py::handle frame, py::handle texts, std::source_location where) {
    if (py::len(texts) == 0) return;
    py::object slot = slot_of(frame);
    py::set written;
    if (!slot.is_none()) {
        if (!PySet_Check(slot.attr("get")("warned").ptr())) slot["warned"] = py::set();
        written = py::reinterpret_borrow<py::set>(py::object(slot["warned"]));
    }
    for (py::handle text : texts) {
        if (written.contains(text)) continue;
        written.add(text);
        log(logger, "warning", "evaluate", py::reinterpret_borrow<py::object>(text), py::kwargs(), where);
    }
}

void mark_counted(py::handle module, py::handle frame, py::dict columns, py::handle rows, py::handle keep) {
    if (!py::hasattr(module, "counted")) return;
    py::object kept_rows = py::reinterpret_borrow<py::object>(rows);
    if (!keep.is_none()) {
        kept_rows = kept_rows[keep];
        for (auto item : columns) columns[item.first] = item.second[keep];
    }
    module.attr("counted").attr("with_counts")(frame, columns, kept_rows);
}

}  // namespace orvanta_native::fairtotals
