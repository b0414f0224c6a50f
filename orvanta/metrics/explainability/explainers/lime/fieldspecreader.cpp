// Feature objects from lime's weighted feature expressions, with a hand-written parser for the comparison grammar
// lime writes ("20.00 < age <= 30.00", "age > 1.50").
#include "interop/arguments.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
using nat::operator""_id;

namespace {

constexpr const char *kParseError = "An error occurred while computing feature importance for {0}";
constexpr const char *kOperatorError = "An invalid operator was found in the feature importance expression for {0}";

bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

struct Cursor {
    std::string_view text;
    size_t pos = 0;

    void skip_space() {
        while (pos < text.size() && in_set(text[pos], " \t\r\n")) ++pos;
    }
    // One or more of digits and signs, then a fraction part only when "." is followed at once by such a character.
    std::optional<std::string_view> number() {
        skip_space();
        size_t start = pos, end = pos;
        while (end < text.size() && in_set(text[end], "0123456789+-")) ++end;
        if (end == start) return std::nullopt;
        if (end + 1 < text.size() && text[end] == '.' && in_set(text[end + 1], "0123456789eE+-")) {
            ++end;
            while (end < text.size() && in_set(text[end], "0123456789eE+-")) ++end;
        }
        pos = end;
        return text.substr(start, end - start);
    }
    std::optional<std::string_view> op() {
        skip_space();
        size_t end = pos;
        while (end < text.size() && in_set(text[end], "<>=")) ++end;
        if (end == pos) return std::nullopt;
        std::string_view token = text.substr(pos, end - pos);
        pos = end;
        return token;
    }
    // Everything up to the next comparison character, which must exist.
    std::optional<std::string_view> name() {
        skip_space();
        size_t end = text.find_first_of("<>=", pos);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view token = text.substr(pos, end - pos);
        pos = end;
        return token;
    }
};

// The texts of one matched comparison; the left part only where the two-sided form matched.
struct Parts {
    std::optional<std::string_view> left_operand, left_operator;
    std::string_view feature_name, right_operator, right_operand;
};

// Matches "[number operator] name operator number" from the start; the optional part is kept once both of its
// tokens matched, as the grammar commits to it.
std::optional<Parts> match(std::string_view text, bool with_left) {
    Cursor cursor{text};
    Parts parts;
    if (with_left) {
        Cursor probe = cursor;
        auto left = probe.number();
        std::optional<std::string_view> left_op;
        if (left) left_op = probe.op();
        if (left && left_op) {
            parts.left_operand = left;
            parts.left_operator = left_op;
            cursor = probe;
        }
    }
    auto name = cursor.name();
    if (!name) return std::nullopt;
    auto right_op = cursor.op();
    if (!right_op) return std::nullopt;
    auto right = cursor.number();
    if (!right) return std::nullopt;
    parts.feature_name = *name;
    parts.right_operator = *right_op;
    parts.right_operand = *right;
    return parts;
}

// The two-sided form first, then the one-sided one (a feature named by a number: "1 <= 5.00"); Exception naming
// the whole expression when neither matches. `text` is the UTF-8 (surrogates passed) form of `value`.
Parts parsed(std::string_view text, py::handle value) {
    for (bool with_left : {true, false})
        if (auto parts = match(text, with_left)) return *parts;
    nat::raise(PyExc_Exception, nat::format(kParseError, value));
}

py::object text_or_none(const std::optional<std::string_view> &text) {
    return text ? py::object(nat::text_from_passing(*text)) : py::object(py::none());
}

py::object part(py::dict parse_result, const char *key) {
    return parse_result.contains(key) ? py::object(parse_result[key]) : py::object(py::none());
}

// A text part in single quotes, an absent one as None.
py::str quoted_or_none(py::handle value) {
    if (value.is_none()) return py::str("None");
    return nat::format("'{}'", value);
}

// True when `value` is exactly the text `text` (no conversion: an operator that is not a text matches nothing).
bool is_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// (feature name, feature range) of a comparison's parts; Exception naming an operator that bounds no range.
py::tuple range_of(py::handle module, py::handle left_operand, py::handle left_op, py::handle feature_name,
                   py::handle right_op, py::handle right_operand) {
    bool left_lt = is_text(left_op, "<") || is_text(left_op, "<=");
    if (!left_op.is_none() && !left_lt) nat::raise(PyExc_Exception, nat::format(kOperatorError, left_op));
    bool right_lt = is_text(right_op, "<") || is_text(right_op, "<=");
    bool right_gt = is_text(right_op, ">") || is_text(right_op, ">=");
    if (!right_lt && !right_gt) nat::raise(PyExc_Exception, nat::format(kOperatorError, right_op));
    py::object range = module.attr("Object"_id)();
    if (left_lt) {
        range.attr("min"_id) = left_operand;
        range.attr("min_inclusive"_id) = py::bool_(is_text(left_op, "<="));
    }
    if (right_gt) {
        range.attr("min"_id) = right_operand;
        range.attr("min_inclusive"_id) = py::bool_(is_text(right_op, ">="));
    }
    if (right_lt) {
        range.attr("max"_id) = right_operand;
        range.attr("max_inclusive"_id) = py::bool_(is_text(right_op, "<="));
    }
    return py::make_tuple(feature_name, range);
}

py::tuple translate(py::handle module, py::object self) {
    return range_of(module, self.attr("left_operand"_id), self.attr("left_operator"_id), self.attr("feature_name"_id),
                    self.attr("right_operator"_id), self.attr("right_operand"_id));
}

// parse_feature_expr(value).translate() without the RelationalExpr in between, which nobody else sees.
py::tuple parsed_range(py::handle module, py::handle value) {
    std::string text = nat::utf8_passing(py::str(value), "value");
    Parts parts = parsed(text, value);
    return range_of(module, text_or_none(parts.left_operand), text_or_none(parts.left_operator),
                    nat::text_from_passing(parts.feature_name).attr("strip"_id)(),
                    nat::text_from_passing(parts.right_operator), nat::text_from_passing(parts.right_operand));
}

py::object get_feature_object(py::handle module, py::object cls, py::object weighted_feature, py::object is_categorical,
                              py::object discretize_continuous, py::object raw_feature) {
    py::object feature = module.attr("Object"_id)();
    feature.attr("weight"_id) = weighted_feature[py::int_(1)];
    if (!raw_feature.is_none() && py::bool_(raw_feature)) feature.attr("raw_weight"_id) = raw_feature[py::int_(1)];
    py::object expression = weighted_feature[py::int_(0)];
    if (py::bool_(is_categorical)) {
        // Split once: a category value may itself hold "=".
        py::list pieces = expression.attr("split"_id)("=", 1);
        feature.attr("feature_name"_id) = pieces[0].attr("strip"_id)();
        feature.attr("feature_value"_id) = pieces[py::int_(1)];
    } else if (!py::bool_(discretize_continuous)) {
        feature.attr("feature_name"_id) = expression.attr("strip"_id)();
    } else {
        // A subclass may parse its own way; the class itself needs no RelationalExpr.
        py::tuple translated = cls.is(module.attr("FeatureObjectParser"_id))
                                   ? parsed_range(module, expression)
                                   : py::tuple(cls.attr("parse_feature_expr"_id)(expression).attr("translate"_id)());
        feature.attr("feature_name"_id) = translated[0];
        feature.attr("feature_range"_id) = translated[1];
    }
    return feature;
}

py::object parse_feature_expr(py::handle module, py::object, py::object value) {
    // A feature name may hold any text (lone surrogates too): it passes through unchanged.
    std::string text = nat::utf8_passing(py::str(value), "value");
    Parts parts = parsed(text, value);
    py::dict result;
    if (parts.left_operand) {
        result["left_operand"] = text_or_none(parts.left_operand);
        result["left_operator"] = text_or_none(parts.left_operator);
    }
    result["feature_name"] = nat::text_from_passing(parts.feature_name);
    result["right_operator"] = nat::text_from_passing(parts.right_operator);
    result["right_operand"] = nat::text_from_passing(parts.right_operand);
    return module.attr("RelationalExpr")(result);
}

}  // namespace

ORVANTA_MODULE(fieldspecreader, m) {
    nat::ClassBuilder("Object", m, "An empty record: a field exists once it is assigned.").build();

    nat::ClassBuilder("RelationalExpr", m, "One parsed comparison of a discretised feature.")
        .attr("LT", py::str("<"))
        .attr("LTE", py::str("<="))
        .attr("GT", py::str(">"))
        .attr("GTE", py::str(">="))
        .method(
            "__init__",
            [](py::object self, py::dict parse_result) {
                self.attr("left_operand") = part(parse_result, "left_operand");
                self.attr("left_operator") = part(parse_result, "left_operator");
                py::object name = part(parse_result, "feature_name");
                self.attr("feature_name") = name.is_none() ? name : name.attr("strip")();
                self.attr("right_operator") = part(parse_result, "right_operator");
                self.attr("right_operand") = part(parse_result, "right_operand");
            },
            nullptr, py::arg("self"), py::arg("parse_result"))
        .method("translate", nat::module_function(&translate), "Returns the pair (feature name, feature range).",
                py::arg("self"))
        .method(
            "__str__",
            [](py::object self) {
                py::list parts;
                for (const char *name :
                     {"left_operand", "left_operator", "feature_name", "right_operand", "right_operator"})
                    parts.append(nat::format("'{}': {}", name, quoted_or_none(self.attr(name))));
                return nat::format("{{{}}}", py::str(", ").attr("join")(parts));
            },
            nullptr, py::arg("self"))
        .build();

    nat::ClassBuilder("FeatureObjectParser", m, "Turns lime's weighted feature expressions into feature objects.")
        .class_method("get_feature_object", nat::module_function(&get_feature_object),
                      "Builds the feature object of one LIME entry.", py::arg("cls"), py::arg("weighted_feature"),
                      py::arg("is_categorical"), py::arg("discretize_continuous"), py::arg("raw_feature"))
        .class_method("parse_feature_expr", nat::module_function(&parse_feature_expr),
                      "Parses a comparison expression into a RelationalExpr.", py::arg("cls"), py::arg("value"))
        .class_method(
            "normalize_feature_weights",
            [](py::object, py::object weighted_features) {
                std::vector<py::object> names;
                std::vector<double> weights;
                double total = 0.0;
                for (py::handle entry : weighted_features) {
                    names.push_back(py::reinterpret_borrow<py::object>(entry)[py::int_(0)]);
                    double weight = py::float_(py::reinterpret_borrow<py::object>(entry)[py::int_(1)]).cast<double>();
                    weights.push_back(weight);
                    total += std::abs(weight);
                }
                // All weights zero: nothing to share out, so every share is zero (not NaN).
                double normalizer = total == 0.0 ? 0.0 : 1.0 / total;
                py::list result;
                for (size_t i = 0; i < names.size(); ++i)
                    result.append(py::make_tuple(names[i], weights[i] * normalizer));
                return result;
            },
            "Scales the weights so that their absolute values add up to 1.", py::arg("cls"),
            py::arg("weighted_features"))
        .build();
}
