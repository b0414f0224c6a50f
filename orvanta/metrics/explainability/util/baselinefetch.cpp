// TrainingStatsReader: types a training-statistics document as read from JSON (text keys everywhere) for the
// explainers: column positions as integers, boolean and numeric category keys as such, class labels as trimmed text.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <string>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Types a training-statistics document in three steps that run when the reader is constructed. The
// document and schema are checked first, then construct stores the schema and the column lists on
// the object, because the categorical step reads them from there. transform_stats builds a copy
// with integer column keys and passes that one dict to the categorical step and the class-label
// step, which both edit it in place. A column's position in feature_columns links its name to its
// entries in the counts, encodings and base values, so the key conversion has to come before the
// categorical typing.
constexpr const char *kReader = "TrainingStatsReader";

bool is_list(py::handle value) { return PyList_Check(value.ptr()); }

// A text key that denotes a base-10 integer becomes that integer; any other key stays as it is.
py::object position_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        try {
            // The base argument makes int() accept text only, hence the type check above. "3"
            // becomes 3, while "age" and "1.5" raise ValueError and stay text.
            return nat::builtin("int")(key, 10);
        } catch (py::error_already_set &error) {
            // Only the ValueError of a text that is no integer is expected here; anything else,
            // such as an interrupt, goes on to the caller.
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    return py::reinterpret_borrow<py::object>(key);
}

// Copies the document one level deep and converts keys at that level only: {"categorical_counts":
// {"3": {"true": 5}}} becomes {"categorical_counts": {3: {"true": 5}}}. Top-level keys stay as
// they are, and the innermost category keys are left to update_categorical, which knows the
// column's type. The innermost objects are still shared with the caller, so later steps must
// replace them, not edit them.
py::dict convert_keys(py::object, py::object training_stats) {
    py::dict converted;
    py::list keys = py::list(training_stats.attr("keys")());
    for (py::handle key : keys) {
        py::object value = training_stats[key];
        if (is_list(value)) {
            // A copy, so that the typed values below never change the caller's document.
            PyObject *copy = PySequence_List(value.ptr());
            if (copy == nullptr) throw py::error_already_set();
            // PySequence_List returns a new reference, so it is stolen here; borrowing it would
            // leak the list.
            converted[key] = py::reinterpret_steal<py::list>(copy);
        } else if (PyDict_Check(value.ptr()) || py::hasattr(value, "keys")) {
            py::dict entries;
            for (py::handle inner : py::list(value.attr("keys")())) entries[position_key(inner)] = value[inner];
            converted[key] = entries;
        } else {
            // Scalars, None and tuples are passed on as the same object.
            converted[key] = value;
        }
    }
    return converted;
}

// Goes through str() and lower(), so True, "True" and "true" all count as true. Whatever else
// comes in is false, including "1", "yes" and None.
bool is_true_text(py::handle value) { return nat::equals(py::str(value).attr("lower")(), py::str("true")); }

// Whether `index` is a position of the list, compared as Python ints (any int is a valid question).
bool within(py::handle list, const py::int_ &index) { return index >= py::int_(0) && index < py::int_(py::len(list)); }

// Reads or writes entry `index` of a per-column entry held as a dict or a list; absent entries read as None.
py::object column_entry(py::handle container, py::int_ index) {
    if (container.is_none()) return py::none();
    if (is_list(container)) {
        // The range check also keeps a negative index from reading from the end of the list, as
        // Python indexing would.
        return within(container, index) ? py::object(container[index]) : py::object(py::none());
    }
    // A container that is neither a list nor has a get method has no entry to offer and reads as
    // None, as does a missing key.
    py::object getter = py::getattr(container, "get", py::none());
    return getter.is_none() ? py::object(py::none()) : getter(index);
}

// Counterpart of column_entry: a None container or a position beyond the end of a list is ignored,
// so a list never grows, while a mapping gains the key if it lacks it. It changes the container in
// place, which is why callers pass the containers copied by convert_keys.
void set_column_entry(py::handle container, py::int_ index, py::object value) {
    if (container.is_none()) return;
    if (is_list(container)) {
        if (within(container, index)) container[index] = value;
        return;
    }
    container[index] = value;
}

// Builds a new dict and leaves counts untouched, so a key that fails to convert half-way loses
// nothing and the caller can try another type. Texts that denote the same number, such as "1" and
// "01" under int, end up as one key with the later count.
py::object rekey_counts(py::object counts, const char *type_name) {
    py::object convert = nat::builtin(type_name);
    py::dict result;
    for (py::handle key : py::list(counts.attr("keys")())) result[convert(key)] = counts[key];
    return result;
}

// A boolean column's counts are re-keyed and its encoding list rewritten: say so when they have another form.
void check_boolean_column(py::handle feature, py::handle counts, py::handle encoding) {
    // None means that the column has no counts, which is allowed.
    if (!counts.is_none() && !py::hasattr(counts, "keys"))
        nat::raise(PyExc_ValueError, nat::format("{}: the \"categorical_counts\" of boolean column {!r} must map "
                                                 "each category to its count, got {}",
                                                 kReader, feature, nat::type_name(counts)));
    // A text must be refused because it can be iterated too: "true" would be read letter by letter
    // and give four False flags.
    if (!encoding.is_none() && !PyList_Check(encoding.ptr()) && !PyTuple_Check(encoding.ptr()))
        nat::raise(PyExc_ValueError,
                   nat::format("{}: the \"categorical_columns_encoding_mapping\" of boolean column {!r} must be "
                               "the list of its categories, got {}",
                               kReader, feature, nat::type_name(encoding)));
}

// Types the per-column statistics of each categorical feature by its schema type: boolean columns
// get bool keys and flags, string columns stay text, and other types get numeric count keys. It
// needs features_schema, categorical_features and features on self, and stats as convert_keys
// returns it, since it looks columns up by integer position.
void update_categorical(py::object self, py::dict stats) {
    py::object schema = self.attr("features_schema");
    py::object categorical = self.attr("categorical_features");
    if (!nat::is_set(schema) || !nat::is_set(categorical)) return;
    py::object features = self.attr("features");
    const char *keys[] = {"categorical_counts", "categorical_columns_encoding_mapping", "base_values"};
    py::object counts = stats.contains(keys[0]) ? py::object(stats[keys[0]]) : py::object(py::none());
    py::object encodings = stats.contains(keys[1]) ? py::object(stats[keys[1]]) : py::object(py::none());
    py::object bases = stats.contains(keys[2]) ? py::object(stats[keys[2]]) : py::object(py::none());

    for (py::handle feature : categorical) {
        py::object type = schema.attr("get")(feature);
        // A feature that the schema does not mention keeps its statistics as they were read.
        if (type.is_none()) continue;
        py::str type_text(type);
        // Text categories keep their text keys, so a category "7" of a string column does not turn
        // into the number 7.
        if (nat::equals(type_text, py::str("string")) || nat::equals(type_text, py::str("str"))) continue;
        // Without a position the column's statistics cannot be found, so the error names the
        // column here instead of leaving it to a bare failure of index() below.
        if (features.is_none() || !py::bool_(features.attr("__contains__")(feature)))
            nat::raise(PyExc_ValueError,
                       nat::format("The categorical column '{}' is not among the feature columns of the training "
                                   "statistics.",
                                   feature));
        // The position is the key into all three containers. With feature_columns ["age",
        // "member"], "member" gives 1 and reads the entry that the document held under "1".
        py::int_ index = features.attr("index")(feature);
        py::object column_counts = column_entry(counts, index);

        if (nat::equals(type_text, py::str("boolean")) || nat::equals(type_text, py::str("bool"))) {
            // Runs before the first write for this column, so a malformed entry is reported before
            // any of the column's values are replaced.
            check_boolean_column(feature, column_counts, column_entry(encodings, index));
            py::object base = column_entry(bases, index);
            // A missing base value stays missing; passing None to is_true_text would turn it into
            // False.
            if (!base.is_none()) set_column_entry(bases, index, py::bool_(is_true_text(base)));
            py::object encoding = column_entry(encodings, index);
            if (!encoding.is_none()) {
                py::list flags;
                // Order and length are kept, so each flag stays at its category's position:
                // ["false", "true"] becomes [False, True].
                for (py::handle value : encoding) flags.append(py::bool_(is_true_text(value)));
                set_column_entry(encodings, index, flags);
            }
            if (!column_counts.is_none()) {
                // A new dict, because column_counts may still be the caller's own object.
                py::dict flagged;
                for (py::handle key : py::list(column_counts.attr("keys")()))
                    flagged[py::bool_(is_true_text(key))] = column_counts[key];
                set_column_entry(counts, index, flagged);
            }
            // Needed because the numeric step below would fail on keys such as "true", fall back
            // to the old column_counts and overwrite the dict just stored.
            continue;
        }
        // Numeric column: integer category keys, else floating-point ones, else unchanged.
        py::object rebuilt = column_counts;
        try {
            // Keys "1" and "2" give 1 and 2. With "1" and "2.5" int() raises ValueError, and the
            // float pass then gives 1.0 and 2.5, so one column never mixes both types.
            rebuilt = rekey_counts(column_counts, "int");
        } catch (py::error_already_set &error) {
            // Other errors, such as the AttributeError raised when the column has no counts and
            // column_counts is None, are dropped and rebuilt keeps its starting value.
            if (error.matches(PyExc_ValueError)) {
                try {
                    rebuilt = rekey_counts(column_counts, "float");
                } catch (py::error_already_set &) {
                    rebuilt = column_counts;
                }
            }
        }
        set_column_entry(counts, index, rebuilt);
    }
    // Containers that are None are skipped, so a document without one of these keys does not gain
    // it.
    if (!counts.is_none()) stats[keys[0]] = counts;
    if (!bases.is_none()) stats[keys[2]] = bases;
    if (!encodings.is_none()) stats[keys[1]] = encodings;
}

// Replaces the label list in the copied document. Order and duplicates are kept, so labels stay at
// their positions: [0, " yes "] becomes ["0", "yes"].
void update_class_labels(py::object, py::dict stats) {
    if (!stats.contains("class_labels")) return;
    py::object labels = stats["class_labels"];
    if (!nat::is_set(labels)) return;
    // Every label kept, as trimmed text: numeric labels are labels too.
    py::list texts;
    for (py::handle label : labels) texts.append(py::str(label).attr("strip")());
    stats["class_labels"] = texts;
}

// The private steps are looked up on the reader, so that a subclass or a test can replace one.
py::object transform_stats(py::object self, py::object training_stats) {
    // Has to run first: the two steps after it write into its result, and the categorical step
    // looks up integer positions.
    py::object stats = nat::private_attr(self, kReader, "convert_stats_keys")(training_stats);
    // The return values of both steps are ignored, so a replacement must change the dict it is
    // given.
    nat::private_attr(self, kReader, "update_cat_cols_stats")(stats);
    nat::private_attr(self, kReader, "update_class_labels")(stats);
    return stats;
}

bool is_mapping(py::handle module, py::handle value) {
    return PyDict_Check(value.ptr()) || nat::is_instance(value, module.attr("Mapping"));
}

// What the document's readers take for granted, checked before any work so that a wrong document is named in the
// caller's words instead of failing inside with the interpreter's.
void check_document(py::handle module, py::handle training_stats, py::handle features_schema) {
    if (!is_mapping(module, training_stats))
        nat::raise(PyExc_TypeError,
                   nat::format("{}: training_stats must be a dictionary (the training-statistics document as read from "
                               "JSON), got {}",
                               kReader, nat::type_name(training_stats)));
    // None is a valid schema and leaves the categorical statistics untyped.
    if (!features_schema.is_none() && !is_mapping(module, features_schema))
        nat::raise(PyExc_TypeError, nat::format("{}: features_schema must be a dictionary from feature name to its "
                                                "type name, or None, got {}",
                                                kReader, nat::type_name(features_schema)));
    auto refuse = [&](const char *key, const char *expected, py::handle value) {
        nat::raise(PyExc_ValueError, nat::format("{}: the training statistics' \"{}\" must be {}, got {}", kReader, key,
                                                 expected, nat::type_name(value)));
    };
    // Lists and tuples only: a bare text would pass as an iterable and be split into letters,
    // "yes" into "y", "e" and "s".
    auto listed = [](py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); };
    // Read only where set, as the steps below read them: a document they never touch passes as before.
    py::object labels = training_stats.attr("get")("class_labels");
    if (nat::is_set(labels) && !listed(labels)) refuse("class_labels", "a list", labels);
    py::object categorical = training_stats.attr("get")("categorical_columns");
    // The same condition under which update_categorical returns early. The class labels are
    // checked before it because their step runs with or without a schema.
    if (!nat::is_set(features_schema) || !nat::is_set(categorical)) return;
    for (const char *key : {"feature_columns", "categorical_columns"}) {
        py::object value = training_stats.attr("get")(key);
        if (!value.is_none() && !listed(value)) refuse(key, "a list of feature names", value);
    }
    for (const char *key : {"categorical_counts", "categorical_columns_encoding_mapping", "base_values"}) {
        py::object value = training_stats.attr("get")(key);
        // A tuple is refused here, unlike above, because set_column_entry has to assign into the
        // container.
        if (!value.is_none() && !PyList_Check(value.ptr()) && !is_mapping(module, value))
            refuse(key, "an object keyed by column index or a list by position", value);
    }
}

// The check comes first so that a refused document leaves no attributes on the object. The three
// attributes must be set before transform_stats runs, since update_categorical reads them from
// self. Absent column lists are stored as None.
void construct(py::handle module, py::object self, py::object training_stats, py::object features_schema) {
    check_document(module, training_stats, features_schema);
    self.attr("features_schema") = features_schema;
    self.attr("features") = training_stats.attr("get")("feature_columns");
    self.attr("categorical_features") = training_stats.attr("get")("categorical_columns");
    self.attr("training_stats") = nat::private_attr(self, kReader, "transform_stats")(training_stats);
}

}  // namespace

// The private steps are registered as methods because transform_stats looks them up on the object
// by these names; renaming one here means renaming it there.
ORVANTA_MODULE(baselinefetch, m) {
    nat::imports(m, {{"collections.abc", "Mapping", "Mapping"}});
    nat::ClassBuilder("TrainingStatsReader", m, "Types a training-statistics document read from JSON.")
        .method("__init__", nat::module_function(&construct),
                "training_stats: the training-statistics document, a dictionary as read from JSON.\n"
                "features_schema: a dictionary from feature name to its type name (\"boolean\", \"string\", a "
                "numeric type), used to type the categorical statistics; None types none.\n"
                "The typed document is left in the attribute training_stats; TypeError or ValueError names a "
                "document or schema of the wrong form.",
                py::arg("self"), py::arg("training_stats"), py::arg("features_schema"))
        .private_method("__transform_stats", &transform_stats, nullptr, py::arg("self"), py::arg("training_stats"))
        .private_method("__convert_stats_keys", &convert_keys, nullptr, py::arg("self"), py::arg("training_stats"))
        .private_method("__update_cat_cols_stats", &update_categorical, nullptr, py::arg("self"), py::arg("stats"))
        .private_method("__update_class_labels", &update_class_labels, nullptr, py::arg("self"), py::arg("stats"))
        .repr({"features", "categorical_features"})
        .build();
}
