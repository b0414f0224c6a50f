/*
 * Converts between the shortened vectors a search works on, which hold controllable features only,
 * and the full rows the model scores. transaction_init splits the configured features into
 * controllable and constant ones and cuts the statistics to match. adapter_predict rebuilds full
 * frames from candidate rows, scores them and passes the result on to the label map, while
 * full_row puts a search result back at its configured positions. These steps share the attributes
 * that transaction_init sets on the transaction, so it must run before them.
 */
#include "interop/contrastiveparts.hpp"

#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace orvanta_native::contrastive_parts {

namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;
using nat::builtin;

// A None container reads like an empty one, so callers need not tell a missing record from a
// missing key.
py::object get(py::handle container, py::handle key) {
    if (container.is_none()) return py::none();
    return container.attr("get")(key);
}

// Matches substrings of the lower-cased type text, so "LongType" is found through "long". Without
// a schema, or without a type for this feature, the answer is false and adapter_predict treats a
// numeric feature as a float.
bool integer_typed(py::handle cfg, py::handle name) {
    py::object schema = cfg.attr("features_schema");
    if (schema.is_none()) return false;
    py::object type = get(schema, name);
    if (!nat::is_set(type)) return false;
    py::object text = py::str(type).attr("lower")();
    for (const char *marker : {"int", "integer", "long"})
        if (nat::contains(text, py::str(marker))) return true;
    return false;
}

// Filled slot by slot, because NumPy given the whole list would turn values that are themselves
// sequences of equal length into a second dimension.
py::array object_vector(const py::list &values) {
    const auto count = static_cast<py::ssize_t>(py::len(values));
    py::array out = nat::object_matrix(1, count);
    for (py::ssize_t i = 0; i < count; ++i) nat::set_object(out, i, values[i]);
    return out.attr("reshape")(count);
}

// ----------------------------------------------------------------------------------------------------------------
// Search results as full rows

// The row's values of the transaction's controllable features, as a one-dimensional object array.
py::array controllable_values(py::handle transaction) {
    py::object row = transaction.attr("data_row");
    py::list values;
    // The names stand in the order np.delete left them in transaction_init, so these values line
    // up with base_values, stds and the columns of lb and ub.
    for (py::handle name : transaction.attr("controllable_features")) values.append(row[name]);
    return object_vector(values);
}

// The full row, by position: constant features at their feature index (the row's value, or `constant` for the
// importances), the engine's values in the remaining positions in configured order.
py::list full_row(py::handle transaction, py::handle engine_values, py::handle constant_importance) {
    // A new list, so the engine may hand over any iterable, and its length can be checked below.
    py::list values = builtin("list")(engine_values);
    py::object cfg = transaction.attr("config");
    py::ssize_t width = py::len(cfg.attr("features"));
    py::object constants = transaction.attr("const_features_indexes_dict");
    py::object row = transaction.attr("data_row");
    // The slots start as null objects. The loops below must fill each of them before the result is
    // built: constants by index first, then the engine's values in the gaps. With width 4, a
    // constant at index 1 and values x, y, z, the row becomes x, constant, y, z.
    std::vector<py::object> out(static_cast<size_t>(width));
    std::vector<bool> fixed(static_cast<size_t>(width), false);
    for (auto item : py::dict(constants)) {
        py::ssize_t index = nat::as_index(item.second);
        // Checked before the index is used, since the vectors do no bounds check of their own.
        if (index < 0 || index >= width)
            nat::raise(PyExc_IndexError, nat::format("feature index {} of {} is outside the configured features",
                                                     item.second, item.first));
        fixed[static_cast<size_t>(index)] = true;
        out[static_cast<size_t>(index)] = constant_importance.is_none()
                                              ? py::object(row[item.first])
                                              : py::reinterpret_borrow<py::object>(constant_importance);
    }
    const auto count = static_cast<py::ssize_t>(py::len(values));
    py::ssize_t next = 0;
    for (py::ssize_t p = 0; p < width; ++p) {
        if (fixed[static_cast<size_t>(p)]) continue;
        if (next >= count)
            nat::raise(PyExc_ValueError, "the search returned fewer values than the row has controllable features");
        out[static_cast<size_t>(p)] = values[next++];
    }
    // Leftover values are refused as firmly as missing ones: either way the values would not
    // belong to the positions they were given. Width 4 with one constant takes exactly 3.
    if (next != count)
        nat::raise(PyExc_ValueError, "the search returned more values than the row has controllable features");
    py::list result;
    for (auto &value : out) result.append(value);
    return result;
}

// ----------------------------------------------------------------------------------------------------------------
// Training view and model adapter

void transaction_init(py::handle mod, py::object self, py::object cfg, py::object stats, py::object data_row) {
    py::object np = mod.attr("np");
    py::object features = cfg.attr("features");
    py::object listed = get(data_row, py::str("controllable_features"));
    // A missing or empty list means that every configured feature may change.
    py::object controllable = nat::truth(listed) ? listed : features;
    py::dict constants;
    // Maps each constant feature's name to its configured index. The same indexes cut the
    // statistics and the names below, which keeps them all aligned.
    for (auto item : py::dict(cfg.attr("features_indexes")))
        if (!nat::contains(controllable, item.first)) constants[item.first] = item.second;
    py::list constant_indexes = builtin("sorted")(constants.attr("values")());
    self.attr("const_features_indexes_dict") = constants;
    self.attr("base_values") = np.attr("delete")(np.attr("ravel")(stats["base_values"]), constant_indexes);
    self.attr("stds") = np.attr("delete")(np.attr("ravel")(stats["stds"]), constant_indexes);
    // The bounds are cut along axis 1 because they hold one column per feature, while the base
    // values and spreads are flattened first and cut as vectors.
    self.attr("lb") = np.attr("delete")(stats["mins"], constant_indexes, py::arg("axis") = 1);
    self.attr("ub") = np.attr("delete")(stats["maxs"], constant_indexes, py::arg("axis") = 1);
    py::list names = builtin("list")(features);
    py::array all = object_vector(names);
    py::object kept = np.attr("delete")(all, constant_indexes);
    self.attr("controllable_features") = kept;
    py::object counts = stats["categorical_counts"];
    // Removing constants shifts the later features to the left, so the counts are keyed anew by
    // position among the kept ones. With features a, b, c and a constant, the counts of a
    // categorical c move from key 2 to key 1. Without constants the positions are unchanged and
    // the original counts serve as they are.
    if (py::len(constants) > 0) {
        py::dict cut;
        py::object numeric = cfg.attr("numeric_features");
        py::object indexes = cfg.attr("features_indexes");
        py::ssize_t position = 0;
        for (py::handle name : kept) {
            if (!nat::contains(numeric, name)) cut[py::int_(position)] = counts[indexes[name]];
            // Numeric features advance the position too, since they take up a column of the cut
            // data.
            ++position;
        }
        counts = cut;
    }
    self.attr("categorical_counts") = counts;
    self.attr("data_size") = py::int_(py::len(kept));
    self.attr("config") = cfg;
    self.attr("data_row") = data_row;
}

// Learns which label each probability column stands for by pairing a row's highest probability
// with its predicted label. Probabilities 0.2, 0.5, 0.3 with label "B" set label_map[1] to "B". A
// later row overwrites what an earlier one set for the same column.
void update_label_map(py::object self, py::object predictions, py::object probabilities) {
    if (predictions.is_none()) return;
    // Rows are paired by index, so with unequal lengths nothing is learned and the map stays as it
    // was.
    if (py::len(probabilities) != py::len(predictions)) return;
    py::object label_map = self.attr("label_map");
    py::ssize_t n = py::len(predictions);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object row = probabilities[py::int_(i)];
        if (row.is_none() || py::len(row) == 0) continue;
        std::vector<double> values = nat::double_vector(row);
        double top = values[0];
        for (double v : values) top = v > top ? v : top;
        size_t hits = 0, at = 0;
        for (size_t k = 0; k < values.size(); ++k)
            if (values[k] == top) {
                if (hits == 0) at = k;
                ++hits;
            }
        // A tie such as 0.5, 0.5 does not tell which column the label belongs to. A NaN in first
        // place ends here as well: no comparison replaces it as top and nothing equals it, so hits
        // stays 0.
        if (hits != 1) continue;
        label_map[py::int_(at)] = predictions[py::int_(i)];
    }
}

namespace {

// An int or float that float64 holds exactly: ints up to 2**53 in size, and NumPy floats no wider than 64 bits.
bool exact_real(PyObject *value, py::handle np_integer, py::handle np_float32, py::handle np_float16) {
    // bool derives from int, so it has to be turned away before the integer checks; otherwise True
    // would become 1.0.
    if (PyBool_Check(value)) return false;
    if (PyFloat_Check(value)) return true;  // np.float64 derives from float
    if (Py_IS_TYPE(value, reinterpret_cast<PyTypeObject *>(np_float32.ptr())) ||
        Py_IS_TYPE(value, reinterpret_cast<PyTypeObject *>(np_float16.ptr())))
        return true;
    // NumPy integers do not derive from Python's int and need an instance check of their own,
    // which may itself fail with -1.
    if (!PyLong_Check(value)) {
        int integer = PyObject_IsInstance(value, np_integer.ptr());
        if (integer < 0) throw py::error_already_set();
        if (integer == 0) return false;
    }
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(value));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    // Beyond this size float64 skips integers: 2**53 + 1 would be rounded to 2**53. Integers too
    // large for long long are caught by the overflow flag.
    constexpr long long kExact = 1LL << 53;
    return overflow == 0 && n >= -kExact && n <= kExact;
}

// A numeric feature that is not integer-typed goes to the model as float64 rather than as an object column,
// which models and frame tools that go by dtype take for text (one-hot encoding, number-column selection, boosted
// trees refusing object columns). Only object columns of numbers that float64 holds exactly change; any other
// value leaves the column as given.
py::object float_column(py::handle np, py::object column) {
    if (column.attr("dtype").attr("kind").cast<std::string>() != "O" || py::len(column) == 0) return column;
    py::object integer = np.attr("integer"), float32 = np.attr("float32"), float16 = np.attr("float16");
    // One unsuitable value keeps the whole column as it is: 1 and 2.5 become float64, while 1 and
    // None stay objects.
    for (py::handle value : column)
        if (!exact_real(value.ptr(), integer, float32, float16)) return column;
    return column.attr("astype")(np.attr("float64"));
}

}  // namespace

// Turns candidate rows into a frame with the configured features as columns, scores it and returns
// the probabilities first, then the labels.
py::tuple adapter_predict(py::handle mod, py::object self, py::object data) {
    py::object np = mod.attr("np");
    py::object transaction = self.attr("transaction");
    py::object cfg = transaction.attr("config");
    py::object values = np.attr("asarray")(data);
    py::object controllable = builtin("list")(transaction.attr("controllable_features"));
    // The number of dimensions is tested first because a one-dimensional array has no shape[1] to
    // read.
    if (nat::as_index(values.attr("ndim")) != 2 ||
        nat::as_index(values.attr("shape")[py::int_(1)]) != static_cast<py::ssize_t>(py::len(controllable)))
        nat::raise(PyExc_ValueError,
                   nat::format("The candidate rows must have one column per controllable feature ({}), got shape {}.",
                               py::len(controllable), values.attr("shape")));
    py::ssize_t rows = nat::as_index(values.attr("shape")[py::int_(0)]);
    py::dict positions;
    py::ssize_t j = 0;
    // Column j of the candidates belongs to the j-th controllable feature, whatever its configured
    // index is.
    for (py::handle name : controllable) positions[name] = py::int_(j++);
    py::object numeric = cfg.attr("numeric_features");
    py::object constants = transaction.attr("const_features_indexes_dict");
    py::object row = transaction.attr("data_row");
    py::object pd = mod.attr("pd");
    py::object is_list_like = pd.attr("api").attr("types").attr("is_list_like");
    py::dict columns;
    for (py::handle name : cfg.attr("features")) {
        if (nat::contains(positions, name)) {
            py::object column = values[py::make_tuple(py::slice(0, rows, 1), positions[name])];
            bool is_numeric = nat::contains(numeric, name);
            if (is_numeric && integer_typed(cfg, name)) {
                // A float array would cast NaN and inf silently to garbage; object arrays refuse them in int().
                if (column.attr("dtype").attr("kind").cast<std::string>() == "f" &&
                    !nat::truth(np.attr("isfinite")(column).attr("all")()))
                    nat::raise(
                        PyExc_ValueError,
                        nat::format("The integer-typed feature {} holds a value that is not a finite number.", name));
                // The cast drops fractions: a candidate value of 2.7 is scored as 2.
                column = column.attr("astype")(np.attr("int64"));
            } else if (is_numeric) {
                column = float_column(np, column);
            }
            columns[name] = column;
        } else if (nat::contains(constants, name)) {
            py::object value = row[name];
            if (nat::truth(is_list_like(value))) {
                // pandas would take a list for a column of its own: every row gets the whole value instead.
                py::array repeated = nat::object_matrix(1, rows);
                for (py::ssize_t i = 0; i < rows; ++i) nat::set_object(repeated, i, value);
                columns[name] = repeated.attr("reshape")(rows);
            } else {
                columns[name] = value;  // repeated by pandas, in the dtype it gives a column of that value
            }
        } else {
            // Reached by a configured feature that is neither controllable nor constant. The name
            // object itself becomes the KeyError's argument.
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw py::error_already_set();
        }
    }
    // The dictionary holds the configured features in order; naming them again as columns= costs pandas a slow
    // reindexing pass. Values left to pandas to repeat take the length of the candidate columns, or of the index
    // when there are none.
    py::object frame = positions.empty() ? pd.attr("DataFrame")(columns, py::arg("index") = pd.attr("RangeIndex")(rows))
                                         : pd.attr("DataFrame")(columns);
    auto [predictions, probabilities] = parts::call_scoring(self, frame);
    // Without predictions, the index of the highest probability serves as the label. The strict
    // comparison keeps the first of equals, so 0.4, 0.4, 0.2 gives 0.
    if (predictions.is_none()) {
        py::list indexes;
        for (py::handle probs : probabilities) {
            std::vector<double> v = nat::double_vector(probs);
            size_t best = 0;
            for (size_t k = 1; k < v.size(); ++k)
                if (v[k] > v[best]) best = k;
            indexes.append(py::int_(best));
        }
        predictions = indexes;
    }
    py::object prediction_array = np.attr("asarray")(predictions);
    py::object probability_array = np.attr("asarray")(probabilities);
    // Runs after the fallback above, so the map also receives labels when the scoring returned
    // probabilities alone; each of those labels is its own column index.
    nat::private_attr(self, "PertinentfoilModel", "update_label_map")(prediction_array, probability_array);
    return py::make_tuple(probability_array, prediction_array);
}

}  // namespace orvanta_native::contrastive_parts
