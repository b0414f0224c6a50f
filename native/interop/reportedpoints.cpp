#include "interop/reportedpoints.hpp"

#include "interop/contrastiveparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/values.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace orvanta_native::contrastive_parts {

namespace nat = orvanta_native;
using nat::builtin;
using nat::config;

namespace {

// The explainer whose private helpers the readings use.
constexpr const char *kClass = "ContrastiveTabularExplainer";
// Extra decimal places tried before a point is reported as found.
constexpr long kMostExtraPlaces = 20;

}  // namespace

py::object reported_value(py::handle mod, py::handle cfg, py::handle name, py::object value, py::handle places,
                          py::handle rounding) {
    if (nat::is_instance(value, mod.attr("np").attr("generic"))) value = value.attr("item")();
    // An integer-typed feature is reported as the integer the model was given.
    if (integer_typed(cfg, name) && (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) {
        double number = nat::as_double(value);
        if (std::isfinite(number)) value = builtin("int")(value);
    }
    py::object exact = mod.attr("Decimal")(value);
    try {
        py::object unit = mod.attr("Decimal")(10).attr("__pow__")(-places);
        if (rounding.is_none()) return exact.attr("quantize")(unit);
        return exact.attr("quantize")(unit, py::arg("rounding") = rounding);
    } catch (py::error_already_set &error) {
        // inf, or more digits than the decimal context holds: reported as it is rather than failing the row.
        if (!error.matches(mod.attr("InvalidOperation"))) throw;
        return exact;
    }
}

namespace {

// A point stops at the model's boundary (the refinement brackets it to 0.001), so rounding it to the row's own
// decimals may carry it back across. Each point is therefore scored as it will be reported: first rounded to the
// row's decimals to nearest, then rounded away from the row's values (a pertinent negative) or towards them (a
// pertinent positive) with one more place at a time, and last as found. The first reading that keeps its promise
// is reported: another class than the row's for the pertinent negative, the row's class for the pertinent
// positive. One scoring call covers the row and every reading.

enum class Lean { toward_row, away_from_row };

// One way of reporting a point: the reported values (decimals for numeric features), the values the model is
// given for them, and the decimal places of each numeric feature.
struct Reading {
    py::list reported;
    py::list scored;
    py::dict places;
};

bool real_number(py::handle mod, py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
           nat::is_instance(value, mod.attr("np").attr("number"));
}

std::vector<Reading> readings_of(py::handle mod, py::object self, py::handle point, py::handle row, py::handle places,
                                 Lean lean) {
    py::object cfg = config(self);
    py::object features = cfg.attr("features"), numeric = cfg.attr("numeric_features");
    py::object get_precision = nat::private_attr(self, kClass, "get_precision");
    struct Feature {
        py::object name, value, lean;
        bool numeric = false, integer = false;
        long base = 0, exact = 0;
    };
    std::vector<Feature> items;
    long extra = 0;
    const auto width = static_cast<py::ssize_t>(py::len(point));
    for (py::ssize_t i = 0; i < width; ++i) {
        py::object raw_name = features[py::int_(i)];
        Feature f;
        f.name = raw_name.attr("strip")();
        f.value = point[py::int_(i)];
        f.lean = py::none();
        f.numeric = nat::contains(numeric, f.name);
        if (f.numeric) {
            f.integer = integer_typed(cfg, f.name);
            f.base = places[f.name].cast<long>();
            py::object plain = nat::plain(f.value);
            f.exact = f.integer ? f.base : std::max(f.base, get_precision(plain).cast<long>());
            extra = std::max(extra, f.exact - f.base);
            py::object row_value = row[raw_name];
            if (real_number(mod, f.value) && real_number(mod, row_value)) {
                double at = nat::as_double(f.value), own = nat::as_double(row_value);
                bool below = at<own, above = at> own;
                bool down = lean == Lean::away_from_row ? below : above;
                if (below || above) f.lean = mod.attr(down ? "ROUND_FLOOR" : "ROUND_CEILING");
            }
        }
        items.push_back(f);
    }
    extra = std::min<long>(extra, kMostExtraPlaces);

    auto reading = [&](long more, bool directed, bool exact) {
        Reading r;
        for (Feature &f : items) {
            if (!f.numeric) {
                r.reported.append(f.value);
                r.scored.append(f.value);
                continue;
            }
            long p = exact ? f.exact : f.base + more;
            py::object value =
                reported_value(mod, cfg, f.name, f.value, py::int_(p), directed ? f.lean : py::object(py::none()));
            r.reported.append(value);
            bool whole = f.integer && nat::truth(value.attr("is_finite")());
            r.scored.append(builtin(whole ? "int" : "float")(value));
            r.places[f.name] = py::int_(p);
        }
        return r;
    };
    std::vector<Reading> out;
    auto add = [&](Reading r) {
        if (out.empty() || !nat::equals(out.back().scored, r.scored)) out.push_back(std::move(r));
    };
    add(reading(0, false, false));
    for (long more = 0; more <= extra; ++more) add(reading(more, true, false));
    add(reading(0, false, true));
    return out;
}

}  // namespace

void settle_reported_points(py::handle mod, py::object self, py::object engine, py::object response,
                            py::object data_row) {
    py::object cfg = config(self);
    py::dict places;
    py::object get_precision = nat::private_attr(self, kClass, "get_precision");
    for (py::handle name : cfg.attr("numeric_features")) places[name] = get_precision(data_row[name]);

    const char *pn_key = nullptr, *class_key = nullptr, *probability_key = nullptr;
    if (nat::truth(get(response, py::str("pn")))) {
        pn_key = "pn", class_key = "pn-class", probability_key = "pn-probability";
    } else if (nat::truth(get(response, py::str("closest-point-to-pp-with-different-class")))) {
        pn_key = "closest-point-to-pp-with-different-class", class_key = "different-class",
        probability_key = "different-class-probability";
    }
    py::object pp = get(response, py::str("pp"));
    std::vector<Reading> positive, negative;
    if (nat::truth(pp)) positive = readings_of(mod, self, pp, data_row, places, Lean::toward_row);
    if (pn_key != nullptr)
        negative = readings_of(mod, self, response[py::str(pn_key)], data_row, places, Lean::away_from_row);
    if (positive.empty() && negative.empty()) return;

    // Every feature controllable: the readings are whole rows.
    py::object features = cfg.attr("features");
    py::dict whole_row(data_row);
    whole_row["controllable_features"] = features;
    py::object view = mod.attr("Transaction")(py::arg("config") = cfg,
                                              py::arg("pertinentfoil_stats") = self.attr("pertinentfoil_stats"),
                                              py::arg("data_row") = whole_row);
    py::object model =
        mod.attr("PertinentfoilModel")(py::arg("transaction") = view, py::arg("scoring_fn") = self.attr("scoring_fn"),
                                       py::arg("meta_values") = engine.attr("model").attr("meta_values"));
    const auto width = static_cast<py::ssize_t>(py::len(features));
    const auto count = static_cast<py::ssize_t>(1 + positive.size() + negative.size());
    py::array rows = nat::object_matrix(count, width);
    py::ssize_t at = 0;
    for (py::handle name : features) nat::set_object(rows, at++, data_row[name]);
    for (auto *group : {&positive, &negative})
        for (const Reading &r : *group)
            for (py::handle value : r.scored) nat::set_object(rows, at++, value);
    py::object scored = model.attr("predict")(rows);
    py::list labels = nat::plain(builtin("list")(scored[py::int_(1)]));
    py::object probabilities = scored[py::int_(0)];
    py::object own = labels[0];

    auto choose = [&](const std::vector<Reading> &group, py::ssize_t first, bool same_class) {
        for (size_t i = 0; i < group.size(); ++i)
            if (nat::equals(labels[first + static_cast<py::ssize_t>(i)], own) == same_class) return i;
        return group.size() - 1;  // none keeps its promise: reported as found, with what the model says of it
    };
    if (!positive.empty()) {
        size_t i = choose(positive, 1, true);
        response["pp"] = positive[i].reported;
        response[kPpPlaces] = positive[i].places;
    }
    if (!negative.empty()) {
        py::ssize_t first = 1 + static_cast<py::ssize_t>(positive.size());
        size_t i = choose(negative, first, false);
        py::ssize_t position = first + static_cast<py::ssize_t>(i);
        response[py::str(pn_key)] = negative[i].reported;
        response[kPnPlaces] = negative[i].places;
        // A class index that the label map lacked stays without a label: the model's own word for it is no
        // class name of the run.
        if (!get(response, py::str(class_key)).is_none()) response[py::str(class_key)] = labels[position];
        response[py::str(probability_key)] =
            builtin("float")(mod.attr("np").attr("max")(probabilities[py::int_(position)]));
    }
}

}  // namespace orvanta_native::contrastive_parts
