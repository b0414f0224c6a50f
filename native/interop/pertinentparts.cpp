/*
 * Connects a Python explainer object to the contrastive kernels: it codes categories as numbers,
 * decodes candidate points back into categories for the model, and turns the model's probabilities
 * into losses and gradients, with shrinkage, projection and importance steps beside them. Decoding
 * relies on the code tables in self's cat_var_lookup. gradient_estimation first calls
 * predict_points and then model_evaluation, both as attributes of self, so replacements made in
 * Python take effect. Settings such as q, kappa and beta are read from self on each call. Inputs
 * are copied to vectors or reduced to raw pointers first, so the bodies given to `released` touch
 * no Python object.
 */
#include "interop/pertinentparts.hpp"

#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/ndarrays.hpp"
#include "interop/values.hpp"
#include "kernels/contrastive/contrastive_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace orvanta_native::pertinent_parts {

namespace nat = orvanta_native;
namespace ck = orvanta_native::contrastive;
using nat::builtin;

// A mode that is not a str matches nothing and raises nothing, so the caller goes on to its other
// branch.
bool is_mode(py::handle mode, const char *text) {
    return PyUnicode_Check(mode.ptr()) && PyUnicode_CompareWithASCIIString(mode.ptr(), text) == 0;
}

// A dict is passed through without a copy, so the result may be the caller's own object; anything
// else goes through Python's dict() and becomes a new one.
py::object dict_of(py::handle value) {
    if (!PyDict_Check(value.ptr())) return py::dict(py::reinterpret_borrow<py::object>(value));
    return py::reinterpret_borrow<py::object>(value);
}

// Codes of one categorical feature, in the order of its table entry, and the categories they belong to.
void table_entry(py::handle entry, std::vector<double> &codes, std::vector<py::handle> &keys) {
    // Both vectors are filled in step, so codes[k] belongs to keys[k]. Clearing them first lets a
    // caller reuse one pair for column after column. The keys are borrowed handles that hold no
    // reference of their own.
    codes.clear();
    keys.clear();
    py::dict mapping = py::reinterpret_borrow<py::dict>(dict_of(entry));
    for (auto item : mapping) {
        keys.push_back(item.first);
        codes.push_back(nat::as_double(item.second));
    }
}

// The check against the module's `Real` comes before the conversion, so a wrong type is reported
// under the argument's name instead of by the general float error.
double real_number(py::handle mod, py::handle value, const char *name) {
    if (!nat::is_instance(value, mod.attr("Real")))
        nat::raise(PyExc_TypeError, nat::format("{} must be a real number, got {}", name, nat::type_name(value)));
    return nat::as_double(value);
}

// ----------------------------------------------------------------------------------------------------------------
// Module functions

py::dict categorical_to_real(py::object columns, py::object column_counts) {
    py::dict table;
    for (py::handle column : columns) {
        py::dict counts = py::reinterpret_borrow<py::dict>(dict_of(column_counts[column]));
        if (py::len(counts) == 0) nat::raise(PyExc_ValueError, "max() arg is an empty sequence");
        std::vector<double> values;
        for (auto item : counts) values.push_back(nat::as_double(item.second));
        double max_value = ck::max_count(values.data(), values.size());
        // With counts such as {a: 1, b: 1} the largest count is 1 and max_value - 1 is 0, so the
        // call ends with Python's division error before any codes are computed.
        if (max_value - 1.0 == 0.0) nat::raise(PyExc_ZeroDivisionError, "float division by zero");
        std::vector<double> codes(values.size());
        ck::category_codes(values.data(), values.size(), max_value, codes.data());
        py::dict coded;
        size_t i = 0;
        // A second pass over the same dict meets the categories in the same order, so codes[i]
        // goes to the category whose count was values[i].
        for (auto item : counts) coded[item.first] = py::float_(codes[i++]);
        table[column] = coded;
    }
    return table;
}

// Writes the spread of each column into the caller's `sd` and returns that same object.
py::object compute_sd_counts(py::object sd, py::object columns, py::object column_counts, py::object lookup) {
    for (py::handle column : columns) {
        py::dict counts = py::reinterpret_borrow<py::dict>(dict_of(column_counts[column]));
        py::object ranked = lookup[column];
        std::vector<double> n, r;
        for (auto item : counts) {
            // n and r are filled in step with the count and the code of one category. The
            // NaN-aware lookup lets a NaN category in the counts find a different NaN object in
            // the table; a category absent from the table raises KeyError.
            n.push_back(nat::as_double(item.second));
            r.push_back(nat::as_double(nat::missing_aware_item(ranked, item.first)));
        }
        if (ck::count_total(n.data(), n.size()) == 0.0) nat::raise(PyExc_ZeroDivisionError, "float division by zero");
        sd[column] = py::float_(ck::code_spread(n.data(), r.data(), n.size()));
    }
    return sd;
}

py::list compute_numeric_columns(py::object base_value, py::object categorical_columns) {
    // Only the length of base_value counts, and the result may hold an index for each position.
    py::ssize_t n = nat::sized_length(base_value, sizeof(PyObject *), "base_value");
    nat::InterruptPoll poll;
    py::list numeric;
    for (py::ssize_t i = 0; i < n; ++i) {
        poll();
        // A position is numeric when it is not among the categorical ones: a base_value of length
        // 4 with categorical columns [1, 3] gives [0, 2].
        if (!nat::contains(categorical_columns, py::int_(i))) numeric.append(py::int_(i));
    }
    return numeric;
}

py::list get_arg_max(py::object probabilities) {
    nat::DoubleArray probs = nat::as_doubles(probabilities);
    py::list result;
    if (probs.ndim() == 0) nat::raise(PyExc_ValueError, "probabilities must hold one row per point");
    py::ssize_t rows = probs.shape(0);
    // One-dimensional input counts as one value per row. Otherwise the axes after the first are
    // flattened, so shape (2, 3) has 6 values and a width of 3. With no rows the divisor is 1,
    // which avoids a division by zero, and the loop does not run.
    py::ssize_t width = probs.ndim() == 1 ? 1 : probs.size() / (rows == 0 ? 1 : rows);
    for (py::ssize_t i = 0; i < rows; ++i) {
        if (width == 0) nat::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
        result.append(py::int_(ck::arg_max(probs.data() + i * width, static_cast<size_t>(width))));
    }
    return result;
}

// ----------------------------------------------------------------------------------------------------------------
// Engine operations

py::ssize_t column_index(py::handle column, py::ssize_t size) {
    py::ssize_t index = nat::as_index(column);
    // Negative indexes count from the end, as in a Python list: with size 4, -1 becomes 3, while
    // -5 becomes -1 and is refused, as is 4.
    if (index < 0) index += size;
    if (index < 0 || index >= size) nat::raise(PyExc_IndexError, "list index out of range");
    return index;
}

py::object convert_to_numeric(py::handle mod, py::object self, py::object test) {
    py::object np = mod.attr("np");
    // numpy.ravel copies only when it must, so the assignments below can reach an array passed in
    // as `test`; the returned array is a separate one.
    py::object flat = np.attr("ravel")(test);
    py::object lookup = self.attr("cat_var_lookup");
    for (py::handle column : self.attr("categorical_columns")) {
        py::object value = flat[column];
        // An unknown category raises KeyError here, whereas own_code treats it as an ordinary
        // answer.
        flat[column] = nat::missing_aware_item(dict_of(lookup[column]), value);
    }
    return np.attr("array")(flat);
}

// Having no code is a normal result, so a KeyError becomes nullopt. Other errors, such as a code
// that is not a number, still reach the caller.
std::optional<double> own_code(py::handle entry, py::handle category) {
    try {
        return nat::as_double(nat::missing_aware_item(dict_of(entry), category));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return std::nullopt;
    }
}

py::list convert_from_numeric(py::object self, py::object test) {
    std::vector<double> point = nat::double_vector(test);
    py::ssize_t size = static_cast<py::ssize_t>(point.size());
    py::list decoded(size);
    // A list made with a size starts with NULL slots. Filling them with None makes the list valid
    // at once, and a position named in neither column list stays None.
    for (py::ssize_t i = 0; i < size; ++i) decoded[i] = py::none();
    py::object lookup = self.attr("cat_var_lookup");
    py::object own = py::getattr(self, "explained_categories", py::none());
    std::vector<double> codes;
    std::vector<py::handle> keys;
    for (py::handle column : self.attr("categorical_columns")) {
        py::ssize_t index = column_index(column, size);
        py::object entry = lookup[column];
        table_entry(entry, codes, keys);
        if (codes.empty()) nat::raise(PyExc_ValueError, "attempt to get argmin of an empty sequence");
        size_t nearest = ck::nearest_code(codes.data(), codes.size(), point[index]);
        decoded[index] = keys[nearest];
        // Categories with equal counts share a code; the row's own category among them is the one the search
        // means, not whichever the training counts list first.
        if (!own.is_none() && nat::contains(own, column)) {
            py::object category = own[column];
            std::optional<double> code = own_code(entry, category);
            // With codes {a: 0.5, b: 0.5, c: 2}, a point at 0.6 and own category b, the nearest
            // code is 0.5 and b's code equals it, so b is kept even if the kernel picked a. The
            // comparison can be exact because both numbers are read from the same table entry.
            if (code && *code == codes[nearest]) decoded[index] = category;
        }
    }
    // This loop runs after the categorical one, so a column named in both lists ends up as a
    // number.
    for (py::handle column : self.attr("numeric_columns")) {
        py::ssize_t index = column_index(column, size);
        decoded[index] = py::float_(point[index]);
    }
    return decoded;
}

py::object predict(py::object self, py::object rows) {
    return nat::unpack(self.attr("model").attr("predict")(rows), 2)[0];
}

// Whether convert_from_numeric is the engine's own (neither a subclass nor the instance replaced it), so that
// candidates can be decoded here without a Python call per point.
bool own_decoding(py::handle mod, py::handle self) {
    // Both lookups go through a class, so they give the same function object unless a subclass
    // overrides the method. A replacement stored on the instance does not show on its type, which
    // is why __dict__ is searched as well.
    py::object own = mod.attr("Pertinentfoil").attr("convert_from_numeric");
    py::object mine = py::type::of(self).attr("convert_from_numeric");
    if (!mine.is(own)) return false;
    py::object fields = py::getattr(self, "__dict__", py::none());
    return fields.is_none() || !nat::contains(fields, py::str("convert_from_numeric"));
}

// The rows of `points` (a float array of n x d) decoded into an object array, as convert_from_numeric would.
py::array decode_rows(py::handle self, const double *points, py::ssize_t n, py::ssize_t d) {
    py::array rows = nat::object_matrix(n, d);
    py::object lookup = self.attr("cat_var_lookup");
    py::object own = py::getattr(self, "explained_categories", py::none());
    std::vector<double> codes;
    std::vector<py::handle> keys;
    for (py::handle column : self.attr("categorical_columns")) {
        py::ssize_t index = column_index(column, d);
        // `keys` borrows from this entry, so the entry has to stay in scope until the last
        // set_object for the column.
        py::object entry = lookup[column];
        table_entry(entry, codes, keys);
        if (codes.empty()) nat::raise(PyExc_ValueError, "attempt to get argmin of an empty sequence");
        py::object category = py::none();
        std::optional<double> own_value;
        if (!own.is_none() && nat::contains(own, column)) {
            category = own[column];
            own_value = own_code(entry, category);
        }
        // The search stores plain positions first and the Python objects follow in a second loop,
        // because changing reference counts inside the `released` body would break its rule of
        // touching no Python object.
        std::vector<size_t> nearest(static_cast<size_t>(n));
        released([&] {
            for (py::ssize_t r = 0; r < n; ++r)
                nearest[static_cast<size_t>(r)] = ck::nearest_code(codes.data(), codes.size(), points[r * d + index]);
            return 0;
        });
        for (py::ssize_t r = 0; r < n; ++r) {
            size_t k = nearest[static_cast<size_t>(r)];
            // This is the tie rule of convert_from_numeric. The two must change together, or a
            // point would decode differently depending on the path predict_points takes.
            bool keep_own = own_value && *own_value == codes[k];
            nat::set_object(rows, r * d + index, keep_own ? py::handle(category) : keys[k]);
        }
    }
    PyObject **slots = reinterpret_cast<PyObject **>(rows.mutable_data());
    for (py::handle column : self.attr("numeric_columns")) {
        py::ssize_t index = column_index(column, d);
        for (py::ssize_t r = 0; r < n; ++r) {
            // PyFloat_FromDouble returns a reference that is already owned, so it goes straight
            // into the slot; set_object would add a second one and leak the float.
            PyObject *value = PyFloat_FromDouble(points[r * d + index]);
            if (value == nullptr) throw py::error_already_set();
            PyObject *old = slots[r * d + index];
            slots[r * d + index] = value;
            Py_XDECREF(old);
        }
    }
    return rows;
}

py::object predict_points(py::handle mod, py::object self, py::object data) {
    // Decoding in one pass needs a two-dimensional array, whose shape gives n and d directly, and
    // a convert_from_numeric that nobody has replaced; otherwise the result could differ from what
    // self's own method gives.
    if (py::isinstance<py::array>(data) && py::reinterpret_borrow<py::array>(data).ndim() == 2 &&
        own_decoding(mod, self)) {
        nat::DoubleArray points = nat::as_doubles(data);
        return predict(self, decode_rows(self, points.data(), points.shape(0), points.shape(1)));
    }
    py::object convert = self.attr("convert_from_numeric");
    std::vector<py::list> decoded;
    for (py::handle point : data) decoded.push_back(py::reinterpret_borrow<py::list>(convert(point)));
    // The first decoded point sets the width and the later ones must match it, since the object
    // array is rectangular. No points at all give a 0 x 0 array, which is still passed to the
    // model.
    py::ssize_t width = decoded.empty() ? 0 : static_cast<py::ssize_t>(py::len(decoded[0]));
    py::array rows = nat::object_matrix(static_cast<py::ssize_t>(decoded.size()), width);
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (static_cast<py::ssize_t>(py::len(decoded[i])) != width)
            nat::raise(PyExc_ValueError, "candidate points differ in length");
        for (py::ssize_t k = 0; k < width; ++k)
            nat::set_object(rows, static_cast<py::ssize_t>(i) * width + k, decoded[i][k]);
    }
    return predict(self, rows);
}

Probabilities probability_rows(py::handle probabilities) {
    nat::DoubleArray probs = nat::as_doubles(probabilities);
    Probabilities out;
    out.values.assign(probs.data(), probs.data() + probs.size());
    // A vector is one row: shape (3,) gives 1 row of 3 classes, while shape (5, 3) gives 5 rows of
    // 3. An empty table gets 0 classes, which avoids dividing by its row count.
    if (probs.ndim() <= 1) {
        out.rows = 1;
        out.classes = static_cast<size_t>(probs.size());
    } else {
        out.rows = static_cast<size_t>(probs.shape(0));
        out.classes = out.rows == 0 ? 0 : static_cast<size_t>(probs.size()) / out.rows;
    }
    return out;
}

size_t class_column(py::handle target_label, size_t classes) {
    py::ssize_t target = nat::as_index(target_label);
    // Negative labels count from the last class: with 3 classes, -1 is column 2 and -4 is refused.
    // With 0 classes no label passes, so a returned column can be used as an index without another
    // check.
    if (target < 0) target += static_cast<py::ssize_t>(classes);
    if (target < 0 || static_cast<size_t>(target) >= classes)
        nat::raise(PyExc_IndexError,
                   nat::format("index {} is out of bounds for axis 1 with size {}", target_label, classes));
    return static_cast<size_t>(target);
}

py::array_t<double> model_evaluation(py::object self, py::object x, py::object x_probs, py::object mode,
                                     py::object target_label, py::object weight, py::object orig_data) {
    bool positive = is_mode(mode, "pp");
    // In "pp" mode the reference point is self's base_value; in any other mode it is orig_data.
    // Its length also sets d, the width of a candidate.
    std::vector<double> ref = nat::double_vector(positive ? self.attr("base_value") : orig_data);
    std::vector<double> points = nat::double_vector(x);
    Probabilities probs = probability_rows(x_probs);
    size_t n = probs.rows, d = ref.size();
    // The candidates are flat by now, so their total is what can be checked: 5 probability rows
    // and a reference of 4 values need 20. The kernel gets bare pointers and relies on these
    // sizes.
    if (points.size() != n * d)
        nat::raise(PyExc_ValueError, "the candidates (" + std::to_string(points.size()) +
                                         " values) do not match their probability rows (" + std::to_string(n) +
                                         ") and the reference point (" + std::to_string(d) + " values)");
    size_t target = class_column(target_label, probs.classes);
    std::vector<double> loss(n);
    double weight_value = nat::as_double(weight), kappa = nat::as_double(self.attr("kappa"));
    released([&] {
        ck::contrastive_loss(points.data(), n, d, probs.values.data(), probs.classes, target, positive, weight_value,
                             kappa, ref.data(), loss.data());
        return 0;
    });
    return nat::double_array(loss, {static_cast<py::ssize_t>(n)});
}

py::array_t<double> gradient_estimation(py::handle mod, py::object self, py::object mu, py::object x, py::object d,
                                        py::object mode, py::object target_label, py::object weight,
                                        py::object orig_data) {
    py::ssize_t q = nat::as_index(self.attr("q"));
    py::ssize_t dims = nat::as_index(d);
    // Both numbers are checked before they serve as sizes: a negative one would turn into a huge
    // unsigned length, and a dims of 0 would make `k % dims` below divide by zero.
    if (q < 1)
        nat::raise(PyExc_ValueError,
                   "The number of random directions q must be at least 1, got " + std::to_string(q) + ".");
    if (dims < 1)
        nat::raise(PyExc_ValueError, "The direction length d must be at least 1, got " + std::to_string(dims) + ".");
    double step = nat::as_double(mu);
    nat::DoubleArray point = nat::as_doubles(x);
    size_t size = static_cast<size_t>(point.size());
    std::vector<py::ssize_t> shape(point.shape(), point.shape() + point.ndim());

    // All q directions in one draw of shape (q, d): the legacy generator hands out the same stream as q draws of d,
    // direction after direction.
    std::vector<double> u =
        nat::double_vector(self.attr("random_state").attr("normal")(0, 10, py::make_tuple(q, dims)));
    if (u.size() != static_cast<size_t>(q * dims))
        nat::raise(PyExc_ValueError, "the generator gave " + std::to_string(u.size()) + " draws for " +
                                         std::to_string(q) + " directions of " + std::to_string(dims));
    // Row 0 is x itself and rows 1 to q are its perturbed copies, so a single predict_points call
    // covers them all. With q = 10 and 4 values in x this holds 11 rows, 44 numbers.
    std::vector<double> all((static_cast<size_t>(q) + 1) * size);
    const double *origin = point.data();
    released([&] {
        // This works on `u` in place and has to come first: the copies in `image` and the later
        // gradient_from_losses call both read the directions from `u`.
        ck::normalise_rows(u.data(), static_cast<size_t>(q), static_cast<size_t>(dims));
        // Each direction is brought to the shape of x as numpy.resize would: repeated from its start.
        std::vector<double> image(static_cast<size_t>(q) * size);
        // With dims = 2 and 5 values in x, k % dims runs 0, 1, 0, 1, 0.
        for (py::ssize_t j = 0; j < q; ++j)
            for (size_t k = 0; k < size; ++k) image[j * size + k] = u[j * dims + k % dims];
        std::copy(origin, origin + size, all.begin());
        ck::perturb_points(origin, image.data(), static_cast<size_t>(q), size, step, all.data() + size);
        return 0;
    });

    py::array_t<double> to_predict = nat::double_array(all, {q + 1, static_cast<py::ssize_t>(size)});
    py::object probabilities = mod.attr("np").attr("asarray")(self.attr("predict_points")(to_predict));
    // Points and probabilities are split alike, at row 1. A slice keeps the row axis, so the part
    // for x stays a table with one row.
    py::object slice_first = py::slice(0, 1, 1), slice_rest = py::slice(1, q + 1, 1);
    py::object perturbed = to_predict[slice_rest];
    py::object evaluate = self.attr("model_evaluation");
    std::vector<double> f =
        nat::double_vector(evaluate(perturbed, probabilities[slice_rest], mode, target_label, weight, orig_data));
    // The loss at x itself, which the gradient kernel receives beside the q losses of the
    // perturbed points.
    std::vector<double> f0 =
        nat::double_vector(evaluate(x, probabilities[slice_first], mode, target_label, weight, orig_data));
    // model_evaluation may have been replaced in Python, so the number of losses is checked before
    // the kernel reads q of them through a pointer.
    if (f.size() != static_cast<size_t>(q) || f0.empty())
        nat::raise(PyExc_ValueError, "the losses do not match the directions");
    std::vector<double> grad(static_cast<size_t>(dims));
    released([&] {
        ck::gradient_from_losses(u.data(), f.data(), f0[0], static_cast<size_t>(q), static_cast<size_t>(dims), step,
                                 static_cast<double>(dims), grad.data());
        return 0;
    });
    return nat::double_array(grad, {dims});
}

py::array_t<double> ista(py::object self, py::object input) {
    nat::DoubleArray values = nat::as_doubles(input);
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    // The result goes into a new array of the input's shape, and the kernel treats both as flat
    // buffers of n values, so the input stays unchanged.
    py::array_t<double> out(shape);
    double beta = nat::as_double(self.attr("beta"));
    const double *in = values.data();
    double *target = out.mutable_data();
    size_t n = static_cast<size_t>(values.size());
    released([&] {
        ck::soft_threshold(in, n, beta, target);
        return 0;
    });
    return out;
}

double elasticnet_norm(py::object self, py::object x) {
    nat::DoubleArray values = nat::as_doubles(x);
    if (values.ndim() > 2) nat::raise(PyExc_ValueError, "Improper number of dimensions to norm.");
    // A matrix is passed by its own shape and a vector as rows of one column: shape (4,) becomes 4
    // x 1, and a scalar 1 x 1.
    size_t rows = values.ndim() == 2 ? static_cast<size_t>(values.shape(0)) : static_cast<size_t>(values.size());
    size_t cols = values.ndim() == 2 ? static_cast<size_t>(values.shape(1)) : 1;
    double beta = nat::as_double(self.attr("beta"));
    const double *data = values.data();
    return released([&] { return ck::elasticnet_norm(data, rows, cols, beta); });
}

// numpy.resize of a bound to n values.
std::vector<double> resized(py::handle value, size_t n) {
    std::vector<double> values = nat::double_vector(value);
    // An empty value has to be refused first, because the remainder below would divide by zero.
    // Otherwise the values repeat from the start: a single number fills all n places, and [1, 2]
    // becomes 1, 2, 1 for n = 3.
    if (values.empty()) nat::raise(PyExc_IndexError, "the bound holds no value");
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = values[i % values.size()];
    return out;
}

std::vector<double> optional_bound(py::handle self, const char *name, size_t n, bool &present) {
    PyObject *value = PyObject_GetAttrString(self.ptr(), name);
    if (value == nullptr) {
        // Any failure to read the bound counts as no bound.
        PyErr_Clear();
        present = false;
        return {};
    }
    py::object bound = py::reinterpret_steal<py::object>(value);
    present = true;
    std::vector<double> values = nat::double_vector(bound);
    // Unlike base_value, a bound is not repeated to fit. One that exists with the wrong length is
    // an error, while one that cannot be read is treated as absent.
    if (values.size() != n)
        nat::raise(PyExc_IndexError, nat::format("{} holds {} values for points of {}", name, values.size(), n));
    return values;
}

py::object projection_operator(py::object self, py::object x, py::object delta, py::object mode) {
    std::vector<double> row = nat::double_vector(x);
    size_t n = row.size();
    std::vector<double> base = resized(self.attr("base_value"), n);
    // The kernel may write straight into delta's buffer if it holds doubles in contiguous
    // row-major order and is writeable. In other cases the work is done on a flat copy that is
    // written back at the end.
    bool in_place = py::isinstance<py::array_t<double>>(delta) &&
                    (py::reinterpret_borrow<py::array>(delta).flags() & py::array::c_style) &&
                    py::reinterpret_borrow<py::array>(delta).writeable();
    std::vector<double> work;
    double *values;
    if (in_place) {
        py::array_t<double> array = py::reinterpret_borrow<py::array_t<double>>(delta);
        // `array` goes out of scope after this branch, but `delta` refers to the same Python
        // object, so the pointer stays valid for the kernel.
        values = array.mutable_data();
        if (static_cast<size_t>(array.size()) != n)
            nat::raise(PyExc_IndexError, "boolean index did not match indexed array");
    } else {
        work = nat::double_vector(delta);
        if (work.size() != n) nat::raise(PyExc_IndexError, "boolean index did not match indexed array");
        values = work.data();
    }
    if (is_mode(mode, "pp")) {
        released([&] {
            ck::project_pp(row.data(), base.data(), values, n);
            return 0;
        });
    } else if (is_mode(mode, "pn")) {
        bool has_lb = false, has_ub = false;
        std::vector<double> lb = optional_bound(self, "LB", n, has_lb);
        std::vector<double> ub = optional_bound(self, "UB", n, has_ub);
        released([&] {
            // A null pointer tells the kernel that a bound is absent; an empty vector's data()
            // would not state that reliably.
            ck::project_pn(row.data(), base.data(), has_lb ? lb.data() : nullptr, has_ub ? ub.data() : nullptr, values,
                           n);
            return 0;
        });
    } else {
        // Any other mode leaves delta as it was, though the size checks above have already
        // applied.
        return delta;
    }
    if (!in_place) {
        py::object shape = delta.attr("shape");
        // Assigning through the ellipsis fills the existing object instead of replacing it, so the
        // caller's delta changes on this path as it does in place. The flat result is first given
        // delta's shape.
        delta[py::ellipsis()] = nat::double_array(work, {static_cast<py::ssize_t>(n)}).attr("reshape")(shape);
    }
    return delta;
}

py::tuple feature_importance(py::handle mod, py::object self, py::object x, py::object ref_data) {
    std::vector<double> point = nat::double_vector(x);
    std::vector<double> ref = nat::double_vector(ref_data);
    std::vector<double> sd = nat::double_vector(self.attr("sd"));
    size_t n = point.size();
    // The kernel reads the three vectors in parallel through pointers, so their lengths must
    // agree; nothing is repeated to fit.
    if (ref.size() != n || sd.size() != n)
        nat::raise(PyExc_ValueError, "operands could not be broadcast together: point of " + std::to_string(n) +
                                         ", reference of " + std::to_string(ref.size()) + ", spreads of " +
                                         std::to_string(sd.size()) + " values");
    std::vector<double> imp(n);
    released([&] {
        ck::importance(point.data(), ref.data(), sd.data(), n, imp.data());
        return 0;
    });
    py::array_t<double> importances = nat::double_array(imp, {static_cast<py::ssize_t>(n)});
    double total = 0;
    for (double v : imp) total += v;
    py::object ranks = py::none();
    // A total of zero cannot be divided by, so the ranks stay None and the importances are
    // returned alone.
    if (total != 0) {
        std::vector<double> share(n);
        // The shares are negated because ranking starts at the smallest value. Importances 6, 3,
        // 3, 0 total 12 and give -0.5, -0.25, -0.25, 0, so the dense ranks are 1, 2, 2, 3: the
        // most important feature is first and ties share a rank.
        for (size_t i = 0; i < n; ++i) share[i] = -(imp[i] / total);
        ranks =
            mod.attr("rankdata")(nat::double_array(share, {static_cast<py::ssize_t>(n)}), py::arg("method") = "dense");
    }
    return py::make_tuple(importances, ranks);
}

}  // namespace orvanta_native::pertinent_parts
