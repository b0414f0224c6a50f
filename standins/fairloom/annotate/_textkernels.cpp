// Python face of the text kernels in native/kernels/text: flat Arrow-style buffers in, flat arrays out, the GIL
// released while a kernel runs. A text column is given as (offsets, data, valid): int64 offsets of n + 1 entries,
// the UTF-8 bytes (any buffer, or None when every text is empty) and a byte per row (None: no nulls).
#include "kernels/text/textkernels.hpp"
#include "interop/arguments.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace tk = orvanta_native::text;

namespace {

// Row-major, contiguous storage with conversion of other number types, so that a kernel can walk
// the plain data pointer.
template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Keeps the Python buffers alive while the kernel reads them.
struct Column {
    Array<std::int64_t> offsets;
    py::buffer_info data;
    bool has_data = false;
    Array<std::uint8_t> valid;
    bool has_valid = false;
    // Borrows pointers from the members above and owns nothing, so it may be used only while this
    // Column exists.
    tk::TextColumn view;
};

// Checks a text column and builds the view that the kernels read. The checks happen here because a
// kernel gets plain pointers and runs without the GIL, where it cannot raise Python errors.
// Offsets [0, 3, 3, 5] describe three texts of 3, 0 and 2 bytes and need at least 5 bytes of data.
std::unique_ptr<Column> column_arg(py::handle offsets, py::handle data, py::handle valid) {
    auto column = std::make_unique<Column>();
    column->offsets = nat::array_arg<std::int64_t>(offsets, "offsets");
    if (column->offsets.ndim() != 1 || column->offsets.size() < 1)
        nat::raise(PyExc_ValueError, "offsets must be a one-dimensional array of at least one entry");
    // At least one entry was required above, so the subtraction cannot wrap around; a single
    // offset means zero texts.
    std::size_t rows = static_cast<std::size_t>(column->offsets.size() - 1);
    const std::int64_t *o = column->offsets.data();
    // The first offset may be above 0: [4, 7] names one text in the middle of a larger buffer.
    // Equal neighbours are an empty text.
    for (std::size_t i = 0; i < rows; ++i)
        if (o[i] < 0 || o[i + 1] < o[i]) nat::raise(PyExc_ValueError, "offsets must be non-negative and ascending");
    // Offsets never fall, so the last one is the furthest byte that a text reaches and one size
    // comparison covers every row.
    std::int64_t needed = o[rows];
    if (!data.is_none()) {
        column->data = py::reinterpret_borrow<py::buffer>(data).request();
        column->has_data = true;
        // The buffer counts elements, not bytes: four elements of 4 bytes each offer 16 bytes.
        std::int64_t size = static_cast<std::int64_t>(column->data.size * column->data.itemsize);
        if (size < needed) nat::raise(PyExc_ValueError, "data holds fewer bytes than the offsets name");
    } else if (needed > 0) {
        nat::raise(PyExc_ValueError, "data is missing for non-empty texts");
    }
    if (!valid.is_none()) {
        column->valid = nat::array_arg<std::uint8_t>(valid, "valid");
        if (static_cast<std::size_t>(column->valid.size()) != rows)
            nat::raise(PyExc_ValueError, "valid must hold one entry per text");
        column->has_valid = true;
    }
    column->view.offsets = o;
    column->view.data = column->has_data ? static_cast<const char *>(column->data.ptr) : "";
    column->view.valid = column->has_valid ? column->valid.data() : nullptr;
    column->view.rows = rows;
    return column;
}

// Copies the values into memory owned by Python, so the result outlives the kernel's vector. It
// creates a Python object and therefore needs the GIL.
template <typename T>
Array<T> to_array(const std::vector<T> &values) {
    Array<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Gives texts in the same offsets-and-bytes form that column_arg takes in.
py::tuple text_result(const tk::TextBuilder &texts) {
    return py::make_tuple(to_array(texts.offsets), py::bytes(texts.data));
}

// Copies Python texts into C++ strings, which can then be read without the GIL. A single str is
// refused first because it is iterable itself: "abc" would otherwise pass as the three texts "a",
// "b" and "c".
std::vector<std::string> strings_arg(py::handle values, const char *name) {
    if (PyUnicode_Check(values.ptr()))
        nat::raise(PyExc_TypeError, nat::format("{} must be a list of texts, not one text", name));
    std::vector<std::string> out;
    for (py::handle value : values) {
        if (!PyUnicode_Check(value.ptr())) nat::raise(PyExc_TypeError, nat::format("{} must hold texts only", name));
        out.push_back(nat::utf8_text(value, name));
    }
    return out;
}

// The cells are not set to zero here, so their contents mean nothing until a kernel has written
// them.
Array<double> embedding_array(std::size_t rows, std::size_t dims) {
    return Array<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(dims)});
}

}  // namespace

ORVANTA_MODULE(_textkernels, m) {
    m.doc() = "Stands in for the text annotation library's native work: normalising, tokenising, matching, embedding.";

    m.def(
        "normalize",
        [](py::object offsets, py::object data, py::object valid, bool lowercase) {
            auto column = column_arg(offsets, data, valid);
            tk::NormalizedBatch batch;
            {
                // The inner scope ends before the result is built, since creating Python objects
                // needs the GIL again. The column stays in the outer scope and keeps its buffers
                // alive while other Python threads run.
                py::gil_scoped_release release;
                batch = tk::normalize_batch(column->view, lowercase);
            }
            return text_result(batch.texts);
        },
        "Normalised texts as (offsets, data).", py::arg("offsets"), py::arg("data"), py::arg("valid"),
        py::arg("lowercase") = true);

    m.def(
        "tokenize",
        [](py::object offsets, py::object data, py::object valid, py::object shift, py::object exceptions) {
            auto column = column_arg(offsets, data, valid);
            // Declared outside the condition so that the converted array still exists when the
            // kernel reads its pointer. Without a shift the kernel is given a null pointer
            // instead.
            Array<std::int32_t> shifts;
            if (!shift.is_none()) {
                shifts = nat::array_arg<std::int32_t>(shift, "shift");
                if (static_cast<std::size_t>(shifts.size()) != column->view.rows)
                    nat::raise(PyExc_ValueError, "shift must hold one entry per text");
            }
            // Built while the GIL is still held, because strings_arg reads Python objects.
            tk::Exceptions kept(strings_arg(exceptions, "exceptions"));
            tk::TokenBatch batch;
            {
                py::gil_scoped_release release;
                batch = tk::tokenize_batch(column->view, shift.is_none() ? nullptr : shifts.data(), kept);
            }
            // The last two parts are the token texts in offsets-and-bytes form, which can be
            // handed to match as a column with one token per row.
            return py::make_tuple(to_array(batch.row_offsets), to_array(batch.begin), to_array(batch.end),
                                  to_array(batch.tokens.offsets), py::bytes(batch.tokens.data));
        },
        "Tokens as (row_offsets, begin, end, token_offsets, token_data).", py::arg("offsets"), py::arg("data"),
        py::arg("valid"), py::arg("shift"), py::arg("exceptions"));

    py::class_<tk::Matcher>(m, "Matcher", "Whole-token lookup of pattern lists, without ASCII letter case.")
        .def(py::init([](py::object patterns) {
                 if (PyUnicode_Check(patterns.ptr())) nat::raise(PyExc_TypeError, "patterns must be a list of lists");
                 std::vector<std::vector<std::string>> lists;
                 // The position in the outer list is the number that match reports. A flat list
                 // such as ["cat", "dog"] is refused here, because strings_arg meets a str where
                 // it expects a list.
                 for (py::handle list : patterns) lists.push_back(strings_arg(list, "every pattern list"));
                 return std::make_unique<tk::Matcher>(lists);
             }),
             py::arg("patterns"))
        .def("__len__", [](py::handle self) { return nat::initialized<tk::Matcher>(self, "Matcher").size(); })
        .def(
            "match",
            [](py::handle self, py::object offsets, py::object data, py::object valid) {
                // A reference into the Python object, which the caller's argument keeps alive
                // while the GIL is released.
                const tk::Matcher &matcher = nat::initialized<tk::Matcher>(self, "Matcher");
                auto column = column_arg(offsets, data, valid);
                std::vector<std::int32_t> found;
                {
                    py::gil_scoped_release release;
                    found = tk::match_batch(column->view, matcher);
                }
                return to_array(found);
            },
            "The number of the pattern list that holds each token, or -1.", py::arg("offsets"), py::arg("data"),
            py::arg("valid"));

    m.def(
        "embed_hashed",
        [](py::object offsets, py::object data, py::object valid, py::ssize_t dims) {
            // The parameter is signed so that a negative value arrives here and gets a clear
            // error; as an unsigned size, -1 would turn into a huge number.
            if (dims < 1) nat::raise(PyExc_ValueError, "dims must be at least 1");
            auto column = column_arg(offsets, data, valid);
            // Runs before the array is requested, as the size is a product of two
            // caller-controlled numbers: 1000 texts with 256 dims take 1000 * 256 * 8 = 2048000
            // bytes.
            nat::check_allocation({column->view.rows, static_cast<std::size_t>(dims)}, sizeof(double), "dims");
            Array<double> out = embedding_array(column->view.rows, static_cast<std::size_t>(dims));
            double *target = out.mutable_data();
            {
                py::gil_scoped_release release;
                tk::embed_hashed(column->view, static_cast<std::size_t>(dims), target);
            }
            return out;
        },
        "Hashed sentence embeddings, one unit-length row per text (zeros for an empty or null text).",
        py::arg("offsets"), py::arg("data"), py::arg("valid"), py::arg("dims"));

    m.def(
        "embed_table",
        [](py::object offsets, py::object data, py::object valid, py::object words, py::object vectors) {
            auto column = column_arg(offsets, data, valid);
            Array<double> table = nat::array_arg<double>(vectors, "vectors");
            std::vector<std::string> vocabulary = strings_arg(words, "words");
            // Row k of the table belongs to word k, so the counts must agree. The dimension test
            // also makes the later shape(1) valid.
            if (table.ndim() != 2 || static_cast<std::size_t>(table.shape(0)) != vocabulary.size())
                nat::raise(PyExc_ValueError, "vectors must be a matrix with one row per word");
            // Each word becomes a pattern list of its own, so the list number found by the matcher
            // is also the row of the table. For the words "good" and "bad" the lists are
            // [["good"], ["bad"]], and the token "bad" gives 1, the second row of vectors.
            std::vector<std::vector<std::string>> singles;
            singles.reserve(vocabulary.size());
            // Moves the strings out, so vocabulary must not be read for its words after this loop.
            for (std::string &word : vocabulary) singles.push_back({std::move(word)});
            tk::Matcher lookup(singles);
            auto dims = static_cast<std::size_t>(table.shape(1));
            Array<double> out = embedding_array(column->view.rows, dims);
            double *target = out.mutable_data();
            const double *source = table.data();
            {
                py::gil_scoped_release release;
                tk::embed_table(column->view, lookup, source, dims, target);
            }
            return out;
        },
        "Sentence embeddings as the unit-length mean of the table's vectors of the text's tokens.", py::arg("offsets"),
        py::arg("data"), py::arg("valid"), py::arg("words"), py::arg("vectors"));
}
