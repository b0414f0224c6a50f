// Python face of the graph-smoothing kernels in native/kernels/textfair, with the GIL released while they run.
#include "kernels/textfair/smoothing.hpp"
#include "interop/arguments.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <pybind11/numpy.h>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace tf = orvanta_native::textfair;

namespace {

template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Offsets into `count` entries: start at 0, never fall, end at `count`.
void check_offsets(const Array<std::int64_t> &offsets, std::size_t count, const char *name) {
    const std::int64_t *o = offsets.data();
    std::size_t n = static_cast<std::size_t>(offsets.size());
    // The length test comes first, so an empty array is refused without reading o[0]. A negative
    // last entry becomes a huge unsigned number and cannot equal count. For count 4, [0, 2, 2, 4]
    // passes, while [0, 3, 2, 4] fails at its third entry.
    bool good = n >= 1 && o[0] == 0 && static_cast<std::size_t>(o[n - 1]) == count;
    for (std::size_t i = 1; good && i < n; ++i) good = o[i] >= o[i - 1];
    if (!good) nat::raise(PyExc_ValueError, nat::format("{} must rise from 0 to the number of entries", name));
}

// Keeps a kernel from reading outside its rows, since it uses these numbers as plain array
// positions. For bound 3 the values 0, 1 and 2 pass. The sign is tested before the cast to an
// unsigned type. Order and repeats are not checked.
void check_indices(const Array<std::int64_t> &indices, std::size_t bound, const char *name) {
    const std::int64_t *p = indices.data();
    for (py::ssize_t k = 0; k < indices.size(); ++k)
        if (p[k] < 0 || static_cast<std::size_t>(p[k]) >= bound)
            nat::raise(PyExc_ValueError, nat::format("{} holds a row number out of range", name));
}

// Checks the sparse matrix against y, then solves for all columns of y without the GIL. The shape
// of y decides n and the number of classes, and the other arrays have to fit it: three rows of y
// need four entries in indptr.
Array<double> descent(py::handle indptr, py::handle indices, py::handle data, py::handle y, double lambd,
                      int max_iterations, double tolerance) {
    auto rows = nat::array_arg<std::int64_t>(indptr, "indptr", 1);
    auto cols = nat::array_arg<std::int64_t>(indices, "indices", 1);
    auto values = nat::array_arg<double>(data, "data", 1);
    auto targets = nat::array_arg<double>(y, "y", 2);
    std::size_t n = static_cast<std::size_t>(targets.shape(0)), classes = static_cast<std::size_t>(targets.shape(1));
    if (static_cast<std::size_t>(rows.size()) != n + 1)
        nat::raise(PyExc_ValueError, "indptr must have one entry per row of y, plus one");
    if (cols.size() != values.size()) nat::raise(PyExc_ValueError, "indices and data must have the same length");
    // The lengths of indices and data were compared just before, so checking indptr against one of
    // them covers both.
    check_offsets(rows, static_cast<std::size_t>(cols.size()), "indptr");
    // The matrix is square, so its column numbers have the same bound as its rows.
    check_indices(cols, n, "indices");
    Array<double> f({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(classes)});
    // Holds pointers into the converted arrays, which are locals of this function and so outlast
    // the kernel call.
    tf::Csr laplacian{rows.data(), cols.data(), values.data(), n};
    double *out = f.mutable_data();
    const double *target = targets.data();
    // Lives outside the inner scope so that an interruption is turned into an exception only once
    // the GIL is back: error_already_set takes over the pending Python error and needs the GIL for
    // that.
    tf::DescentResult result;
    {
        py::gil_scoped_release release;
        result = tf::laplacian_descent(laplacian, target, classes, lambd, max_iterations, tolerance, out,
                                       nat::interrupt_check());
    }
    // A signal handler raised between sweeps (KeyboardInterrupt for Ctrl-C); its error is set.
    if (result.interrupted) throw py::error_already_set();
    return f;
}

// The neighbours of test row t are the entries from offsets[t] up to, but not including, offsets[t
// + 1], with distances running in parallel. Offsets [0, 2, 2] with neighbours [4, 1] give the
// first test row the training rows 4 and 1, and the second none.
Array<double> oos(py::handle f_train, py::handle y_test, py::handle offsets, py::handle neighbours,
                  py::handle distances, double theta, double lambd) {
    auto train = nat::array_arg<double>(f_train, "f_train", 2);
    auto test = nat::array_arg<double>(y_test, "y_test", 2);
    auto starts = nat::array_arg<std::int64_t>(offsets, "offsets", 1);
    auto near = nat::array_arg<std::int64_t>(neighbours, "neighbours", 1);
    auto lengths = nat::array_arg<double>(distances, "distances", 1);
    std::size_t classes = static_cast<std::size_t>(test.shape(1)), n_test = static_cast<std::size_t>(test.shape(0));
    std::size_t n_train = static_cast<std::size_t>(train.shape(0));
    // An empty training set may have any number of columns. check_indices then runs with bound 0
    // and refuses every neighbour, so no training row can be named.
    if (static_cast<std::size_t>(train.shape(1)) != classes && n_train > 0)
        nat::raise(PyExc_ValueError, "f_train and y_test must have the same number of columns");
    if (static_cast<std::size_t>(starts.size()) != n_test + 1)
        nat::raise(PyExc_ValueError, "offsets must have one entry per test row, plus one");
    if (near.size() != lengths.size())
        nat::raise(PyExc_ValueError, "neighbours and distances must have the same length");
    check_offsets(starts, static_cast<std::size_t>(near.size()), "offsets");
    check_indices(near, n_train, "neighbours");
    Array<double> f({static_cast<py::ssize_t>(n_test), static_cast<py::ssize_t>(classes)});
    double *out = f.mutable_data();
    {
        py::gil_scoped_release release;
        tf::out_of_sample(train.data(), n_train, classes, test.data(), n_test, starts.data(), near.data(),
                          lengths.data(), theta, lambd, out);
    }
    return f;
}

// The block is a cut-out of a larger matrix of products, and row_start and col_start give its
// place there, while norms is indexed by the full row numbers. A block of 50 rows with row_start
// 100 therefore needs at least 150 norms.
py::tuple edges(py::handle products, py::handle norms, std::size_t row_start, std::size_t col_start, double radius) {
    auto block = nat::array_arg<double>(products, "products", 2);
    auto squares = nat::array_arg<double>(norms, "norms", 1);
    auto rows = static_cast<std::size_t>(block.shape(0)), cols = static_cast<std::size_t>(block.shape(1));
    auto known = static_cast<std::size_t>(squares.size());
    if (row_start + rows > known || col_start + cols > known)
        nat::raise(PyExc_ValueError, "norms must cover every row and column of the block");
    // The number of pairs is known only after the kernel has run, so they are gathered in C++
    // containers first and copied into arrays once the GIL is held again.
    tf::Edges found;
    {
        py::gil_scoped_release release;
        tf::radius_block(block.data(), rows, cols, row_start, col_start, squares.data(), radius, found);
    }
    // Generic because the three containers need not share an element type. The parameter is a
    // const reference, so decay_t has to strip that before value_type can be named.
    auto as_array = [](const auto &values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        Array<T> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    };
    return py::make_tuple(as_array(found.rows), as_array(found.cols), as_array(found.distances));
}

}  // namespace

ORVANTA_MODULE(_smoothing, m) {
    m.doc() =
        "Stands in for the post-processor support module's native work: graph descent and out-of-sample smoothing.";
    m.def("laplacian_descent", &descent,
          "F solving (I + lambd L) F = y by Gauss-Seidel sweeps over the rows of the CSR Laplacian.", py::arg("indptr"),
          py::arg("indices"), py::arg("data"), py::arg("y"), py::arg("lambd"), py::arg("max_iterations"),
          py::arg("tolerance"));
    // Both starts are unsigned, so pybind11 rejects a negative Python integer with a TypeError
    // before the function runs.
    m.def("radius_block", &edges,
          "(rows, cols, distances) of the pairs i < j within radius, both ways, from a block of inner products.",
          py::arg("products"), py::arg("norms"), py::arg("row_start"), py::arg("col_start"), py::arg("radius"));
    // Names are tied to the C++ parameters by position alone. As theta and lambd are both doubles,
    // swapping their names here would compile and silently exchange the values.
    m.def("out_of_sample", &oos, "Each test row's logits smoothed towards its training neighbours' fitted logits.",
          py::arg("f_train"), py::arg("y_test"), py::arg("offsets"), py::arg("neighbours"), py::arg("distances"),
          py::arg("theta"), py::arg("lambd"));
}
