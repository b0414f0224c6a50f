// Anomaly attribution utilities for regression models, offered to callers outside the system: Gaussian anomaly
// scores, kernel similarity weights, local predictive uncertainty, one-hot conversion of categorical columns and a
// time-series chart. The module loads without NumPy: each function imports the libraries it needs (NumPy, pandas,
// matplotlib, seaborn) when it is called; only the standard library is in its import table.
#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"
#include "kernels/anomaly/anomaly_kernels.hpp"
#include "kernels/common/parallel.hpp"

#include <pybind11/numpy.h>

#include <utility>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace ak = orvanta_native::anomaly;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A float64 C-ordered view of a two-dimensional array (a copy only where needed).
Doubles matrix(py::handle np, py::handle value, const char *name) {
    // The conversion goes through NumPy first, so lists, integer arrays and data frames all arrive
    // as float64, and an entry that cannot be read as a number raises here, before the dimension
    // check.
    py::object converted = np.attr("asarray")(value, py::arg("dtype") = "float64");
    Doubles array = nat::array_arg<double>(converted, name);
    // Callers read shape(0) and shape(1) with no check of their own, so a flat array has to stop
    // here. A single record must come as one row, shape (1, d).
    if (array.ndim() != 2)
        nat::raise(PyExc_ValueError,
                   nat::format("{} must be two-dimensional, got {} dimension(s)", name, array.ndim()));
    return array;
}

// Conversion follows Python's float(), so integers, NumPy scalars and numeric text such as "3" are
// accepted, and NaN and infinity pass through.
double number(py::handle value, const char *name) {
    try {
        return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    } catch (py::error_already_set &error) {
        // Type and value errors are reworded to name the parameter. Others, such as the
        // OverflowError of a huge integer, leave unchanged.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        nat::HandlingError handling(error);
        nat::raise(PyExc_TypeError, nat::format("{} must be a number, got {!r}", name, value));
    }
}

// The kernel name must equal one of the three strings exactly; "T" or None ends in the ValueError.
// Both eta and deg_freedom are converted whichever kernel is chosen, so a deg_freedom that is no
// number is refused even with "uniform".
ak::KernelSpec kernel_spec(py::handle kernel, py::handle eta, py::handle deg_freedom) {
    ak::KernelSpec settings;
    if (nat::equals(kernel, py::str("t"))) settings.kind = ak::KernelKind::t;
    else if (nat::equals(kernel, py::str("gauss"))) settings.kind = ak::KernelKind::gauss;
    else if (nat::equals(kernel, py::str("uniform"))) settings.kind = ak::KernelKind::uniform;
    else nat::raise(PyExc_ValueError, nat::format("{}: undefined", kernel));
    settings.eta = number(eta, "eta");
    settings.deg_freedom = number(deg_freedom, "deg_freedom");
    return settings;
}

// The two arrays hold equal elements at every place (NaN equals nothing).
bool same_records(const Doubles &a, const Doubles &b) {
    // Reading shape(1) relies on both arrays having come through matrix(), which guarantees two
    // dimensions.
    if (a.ndim() != b.ndim() || a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1)) return false;
    // One flat index serves both arrays because they have the same shape and are C-ordered, so
    // place i is the same row and column in each. Row order counts: the same records in another
    // order are not the same here.
    for (py::ssize_t i = 0; i < a.size(); ++i)
        if (!(a.data()[i] == b.data()[i])) return false;
    return true;
}

// The kernels take a single column count, read from x, and walk both buffers with it. A reference
// array of another width would be read across its row boundaries.
void check_widths(const Doubles &x, const Doubles &ref) {
    if (x.shape(1) != ref.shape(1))
        nat::raise(PyExc_ValueError, nat::format("X has {} columns and Xtrain {}; they must have the same columns",
                                                 x.shape(1), ref.shape(1)));
}

// ------------------------------------------------------------------------------------------------------------
// Anomaly score and input checks

py::object anomaly_score(py::object x, py::object y, py::object predict_proba, py::object sigma_yf, py::object xtrain,
                         py::object ytrain) {
    // Late import: the module must load where NumPy is missing.
    py::object np = py::module_::import("numpy");
    // The caller's sigma stays in force unless both Xtrain and ytrain are given; one of them alone
    // changes nothing.
    py::object sigma = sigma_yf;
    if (!xtrain.is_none() && !ytrain.is_none()) {
        // Both sides flat: a column of targets against flat predictions must not broadcast to a matrix.
        py::object residual = np.attr("ravel")(ytrain) - np.attr("ravel")(predict_proba(xtrain));
        // NumPy's std removes the mean and divides by the count, so a constant bias of the model
        // does not widen sigma: residuals 1 and 3 give 1, not the root mean square of about 2.24.
        sigma = residual.attr("std")();
    }
    py::object two_pi = py::float_(2.0) * np.attr("pi");
    py::object variance = sigma * sigma;
    // First part of the Gaussian log-density, the same for all records when sigma is a single
    // number. With sigma 1 it is -0.5 * log(2 * pi), about -0.919.
    py::object a1 = py::float_(-0.5) * np.attr("log")(two_pi) - py::float_(0.5) * np.attr("log")(variance);
    py::object r = np.attr("ravel")(y) - np.attr("ravel")(predict_proba(x));
    py::object a2 = (r * r).attr("__neg__")() / (py::float_(2.0) * variance);
    // The sign is flipped so that a larger score means a less likely target. With sigma 1, a
    // target of 3 and a prediction of 1, r is 2, a2 is -4 / 2 = -2 and the score is about 0.919 +
    // 2 = 2.919.
    return py::int_(-1) * (a1 + a2);
}

// Kinds and dimensions are tested first and raise TypeError; sizes that do not fit together raise
// ValueError afterwards. In each condition the instance test stands before dims(), so ndim is read
// from real arrays only. Lists and data frames are refused here, although matrix() would convert
// them.
py::object verify_input_quantify_uncertainty(py::object xtest, py::object xtrain, py::object ytrain) {
    // Late import: the module must load where NumPy is missing.
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    auto dims = [&](py::handle value) -> long { return py::int_(value.attr("ndim")).cast<long>(); };
    if (!nat::is_instance(xtest, ndarray) || dims(xtest) != 2)
        nat::raise(PyExc_TypeError, "Xtest must be a 2D ndarray");
    if (!nat::is_instance(xtrain, ndarray) || dims(xtrain) != 2)
        nat::raise(PyExc_TypeError, "Xtrain must be a 2D ndarray");
    if (!nat::is_instance(ytrain, ndarray) || dims(ytrain) != 1)
        nat::raise(PyExc_TypeError, "ytrain must be a 1D ndarray");
    if (!nat::equals(py::int_(py::len(ytrain)), xtrain.attr("shape")[py::int_(0)]))
        nat::raise(PyExc_ValueError, "len(ytrain) must be Xtrain.shape[0]");
    // Columns must agree, while the number of test records is free: Xtest of shape (5, 3) fits
    // Xtrain of shape (100, 3).
    if (!nat::equals(xtest.attr("shape")[py::int_(1)], xtrain.attr("shape")[py::int_(1)]))
        nat::raise(PyExc_ValueError, "Xtest.shape[1] must be Xtrain.shape[1]");
    return py::none();
}

// ------------------------------------------------------------------------------------------------------------
// Kernel similarity weights

py::array_t<double> weights(const Doubles &x, const Doubles &ref, ak::KernelSpec settings, bool zero_diagonal) {
    const py::ssize_t n = x.shape(0), m = ref.shape(0), d = x.shape(1);
    // The new array starts with unset contents, so similarity_weights has to write all n * m
    // cells.
    py::array_t<double> out({n, m});
    double *target = out.mutable_data();
    {
        // The lock is released so that other Python threads can run during the computation. From
        // here to the end of the block no Python object may be touched, which is why the sizes and
        // the output pointer are fetched beforehand; the arrays stay alive because the caller and
        // this function hold them.
        py::gil_scoped_release release;
        ak::similarity_weights(x.data(), static_cast<std::size_t>(n), ref.data(), static_cast<std::size_t>(m),
                               static_cast<std::size_t>(d), settings, zero_diagonal, target,
                               nat::parallel::available_cores());
    }
    return out;
}

py::object weight_two(py::object x, py::object xtrain, py::object eta, py::object kernel, py::object deg_freedom,
                      py::object zero_diagonal) {
    // Late import: the module must load where NumPy is missing.
    py::object np = py::module_::import("numpy");
    Doubles xs = matrix(np, x, "X"), refs = matrix(np, xtrain, "Xtrain");
    check_widths(xs, refs);
    ak::KernelSpec settings = kernel_spec(kernel, eta, deg_freedom);
    // Zeroing makes sense only when row i of both arrays is the same record; otherwise the
    // diagonal would pair unrelated records. If X is merely a subset of Xtrain, the arrays differ
    // and the self-matches keep their weight. A NaN anywhere in the data also makes them differ.
    bool zero = same_records(xs, refs) && nat::truth(zero_diagonal);
    return weights(xs, refs, settings, zero);
}

py::object weight_one(py::object x, py::object eta, py::object kernel, py::object deg_freedom,
                      py::object zero_diagonal) {
    // Late import: the module must load where NumPy is missing.
    py::object np = py::module_::import("numpy");
    // Called for its check alone: the unpacked values are discarded, and the input must have a
    // shape of two items before any conversion starts.
    nat::unpack(np.attr("shape")(x), 2);  // N, d = X.shape
    Doubles xs = matrix(np, x, "X");
    ak::KernelSpec settings = kernel_spec(kernel, eta, deg_freedom);
    // The same array is passed on both sides, so no comparison of records is needed and
    // zero_diagonal decides alone, even when the data holds NaN.
    return weights(xs, xs, settings, nat::truth(zero_diagonal));
}

// Dispatches through the module's attributes instead of calling the C++ functions directly, so a
// replacement set on the Python module takes effect here too. The arguments go by position, so
// their order must match the two registrations below.
py::object weight(py::handle module, py::object x, py::object xtrain, py::object eta, py::object kernel,
                  py::object deg_freedom, py::object zero_diagonal) {
    if (xtrain.is_none())
        return module.attr("normalized_similarity_weight_one")(x, eta, kernel, deg_freedom, zero_diagonal);
    return module.attr("normalized_similarity_weight_two")(x, xtrain, eta, kernel, deg_freedom, zero_diagonal);
}

// ------------------------------------------------------------------------------------------------------------
// Predictive uncertainty

py::object quantify_uncertainty(py::handle module, py::object predict_proba, py::object xtest, py::object xtrain,
                                py::object ytrain, py::object bb0, py::object bb1, py::object a0, py::object kernel,
                                py::object eta, py::object deg_freedom) {
    // Must come first: nothing below compares the column counts of Xtest and Xtrain again, and the
    // subtraction from ytrain counts on a flat array with one target per training record.
    module.attr("verify_input_quantify_uncertainty")(xtest, xtrain, ytrain);
    // Late import: the module must load where NumPy is missing.
    py::object np = py::module_::import("numpy");
    // With "auto", a - 1 comes out as (1 + bb1) / 2, the same value as scale below, so the
    // variance reduces to bb0 / scale plus the weighted sum. With bb1 = 0, a0 is 1, a is 1.5 and
    // the divisor is 0.5.
    if (nat::equals(a0, py::str("auto"))) a0 = py::float_(1.0) + py::float_(0.5) * bb1;
    py::object a = a0 + py::float_(0.5);
    Doubles xs = matrix(np, xtest, "Xtest"), refs = matrix(np, xtrain, "Xtrain");
    ak::KernelSpec settings = kernel_spec(kernel, eta, deg_freedom);
    // When the test records are the training records, each one's own residual is left out of its
    // estimate. Unlike the weight functions, this one offers no switch for it.
    bool zero = same_records(xs, refs);
    const py::ssize_t m = refs.shape(0);
    // Flat predictions: a column from the model must not broadcast against the targets.
    py::object predictions = np.attr("ravel")(predict_proba(xtrain));
    // weighted_sums reads m squared residuals through a bare pointer, so the count must match. A
    // model returning two class probabilities per record flattens to 2 * m values and is refused
    // here, and a single prediction cannot silently broadcast over all targets.
    if (static_cast<py::ssize_t>(py::len(predictions)) != m)
        nat::raise(PyExc_ValueError, nat::format("predict_proba returned {} predictions for {} training records",
                                                 py::len(predictions), m));
    py::object residual = ytrain - predictions;
    Doubles squared = nat::array_arg<double>(residual * residual, "ytrain");
    const py::ssize_t n = xs.shape(0);
    // One sum per test record, the weighted squared training residuals, is all that is stored. For
    // 10,000 test and 10,000 training records that takes 80 KB, where a full weight matrix would
    // take 800 MB.
    py::array_t<double> sums(n);
    double *target = sums.mutable_data();
    {
        py::gil_scoped_release release;
        ak::weighted_sums(xs.data(), static_cast<std::size_t>(n), refs.data(), static_cast<std::size_t>(m),
                          static_cast<std::size_t>(xs.shape(1)), settings, zero, squared.data(), target,
                          nat::parallel::available_cores());
    }
    py::object scale = py::float_(0.5) * (py::int_(1) + bb1);
    // With the defaults bb0 = 0.1 and bb1 = 0, scale is 0.5, so a weighted sum of 1 gives b = 0.6.
    // Divided by a - 1 = 0.5 that is a variance of 1.2 and a deviation of about 1.095.
    py::object b = bb0 + scale * sums;
    // A prior with a0 = 0.5 makes the divisor zero, and a smaller one makes it negative. The
    // result is then infinity or NaN, and this setting keeps NumPy from warning about it.
    py::object errstate = np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
    errstate.attr("__enter__")();
    py::object sigs;
    try {
        sigs = np.attr("sqrt")(b / (a - py::int_(1)));
    } catch (...) {
        // The context manager is entered and left by hand, so both paths must call __exit__;
        // otherwise the muted warnings would stay in force for the caller's later NumPy work.
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return sigs.attr("ravel")();
}

// ------------------------------------------------------------------------------------------------------------
// Categorical conversion

py::object convert_nonnumerical_categoricals(py::handle module, py::object x0, py::object dtype) {
    // Late import: the module must load where pandas is missing.
    py::module_ pd = py::module_::import("pandas");
    py::object warn = module.attr("warn");
    // The input needs a shape of two items, so a plain list fails here. Row and column counts are
    // taken before anything is dropped, and columns_count includes the numeric columns.
    std::vector<py::object> shape = nat::unpack(x0.attr("shape"), 2);
    py::object n = shape[0], columns_count = shape[1];
    if (!nat::is_instance(x0, pd.attr("DataFrame"))) x0 = pd.attr("DataFrame")(x0);
    // Pandas counts boolean columns as numeric here. A frame built from an object array has no
    // numeric columns, so all of its columns go through the loop below.
    py::object x = x0.attr("_get_numeric_data")();
    py::list parts;
    parts.append(x);
    // Numeric columns form the first part and are skipped in the loop, so they lead the result and
    // the converted columns follow them.
    py::object numeric_columns = x.attr("columns");
    // Input column order, so that the result's columns do not depend on hashing.
    for (py::handle label : x0.attr("columns")) {
        if (nat::contains(numeric_columns, label)) continue;
        py::object column = x0[label];
        // The mask of missing values serves twice: to tell whether the numeric reading loses
        // anything, and to blank the one-hot rows.
        py::object missing = column.attr("isna")();
        // Unreadable values become NaN, so an unchanged mask means that nothing was lost. ["1",
        // None, "2.5"] keeps its mask and stays one numeric column; ["1", "x"] gains a missing
        // value and is treated as categories. A wholly missing column also keeps its mask and
        // stays.
        py::object as_numbers = pd.attr("to_numeric")(column, py::arg("errors") = "coerce");
        // Every given value reads as a number: the column is numbers held as text, kept as numbers.
        if (nat::truth(as_numbers.attr("isna")().attr("equals")(missing))) {
            parts.append(as_numbers.attr("to_frame")());
            continue;
        }
        py::object cardinality = column.attr("nunique")();
        // Missing values are not counted by nunique. With 100 rows and 10 columns, a column of 90
        // distinct values is dropped, since 90 + 10 >= 100, and one of 89 is encoded.
        if (cardinality + columns_count >= n) {
            warn(nat::format("{} dropped: cardinality too large", label));
            continue;
        }
        py::object group = pd.attr("get_dummies")(column, py::arg("prefix") = label, py::arg("prefix_sep") = "_",
                                                  py::arg("dtype") = dtype);
        // get_dummies gives a missing value a row of zeros, which would read as "none of these
        // categories". The mask turns such rows into NaN across the whole group.
        group = group.attr("where")(missing.attr("__invert__")());
        parts.append(group);
    }
    // Nothing was added to the numeric part, either because there were no other columns or because
    // all of them were dropped.
    if (py::len(parts) == 1) return x;
    return pd.attr("concat")(parts, py::arg("axis") = 1);
}

// ------------------------------------------------------------------------------------------------------------
// Chart

py::tuple plot_timeseries(py::object ts, py::object yn, py::object ypred, py::object band, py::object figsize,
                          py::object label_yn, py::object label_ypred, py::object xlim, py::object ylim,
                          py::object fontsize_ylabel, py::object fontsize_legend, py::object fontsize_title,
                          py::object fontsize_xtick, py::object fontsize_ytick, py::object label_y,
                          py::object label_title, py::object linewidth_yn, py::object linewidth_ypred) {
    // Refused before anything is drawn: the band lies around the prediction, and limits are pairs.
    if (!band.is_none() && ypred.is_none()) nat::raise(PyExc_ValueError, "band needs ypred: it is drawn around it");
    // Only a minimum length is asked for; items after the second are ignored.
    for (auto [limits, name] : {std::pair{xlim, "xlim"}, std::pair{ylim, "ylim"}})
        if (!limits.is_none() && py::len(limits) < 2)
            nat::raise(PyExc_ValueError, nat::format("{} must hold two items (lower, upper)", name));
    // Late import: the module must load where matplotlib is missing.
    py::object plt = py::module_::import("matplotlib.pyplot");
    // Late import: the module must load where seaborn is missing.
    py::object sns = py::module_::import("seaborn");
    // This sets seaborn's theme in matplotlib's global settings, so it must run before the figure
    // is made, and it also affects figures the caller draws later.
    sns.attr("set")();
    std::vector<py::object> made = nat::unpack(plt.attr("subplots")(py::arg("figsize") = figsize), 2);
    py::object fig = made[0], ax = made[1];
    ax.attr("set_ylabel")(label_y, py::arg("fontsize") = fontsize_ylabel, py::arg("fontname") = "Arial");
    // Setting a limit turns off autoscaling for that axis, so the plot calls below do not move it.
    // Without limits the axes fit the data.
    if (!xlim.is_none()) ax.attr("set_xlim")(xlim[py::int_(0)], xlim[py::int_(1)]);
    if (!ylim.is_none()) ax.attr("set_ylim")(ylim[py::int_(0)], ylim[py::int_(1)]);
    ax.attr("plot")(ts, yn, py::arg("linestyle") = "solid", py::arg("color") = "black",
                    py::arg("linewidth") = linewidth_yn, py::arg("label") = label_yn);
    // The band is a half-width: a prediction of 10 with a band of 2 shades 8 to 12. It carries no
    // label, so it gets no legend entry.
    if (!band.is_none())
        ax.attr("fill_between")(py::arg("x") = ts, py::arg("y1") = ypred - band, py::arg("y2") = band + ypred,
                                py::arg("color") = "red", py::arg("alpha") = 0.2);
    if (!ypred.is_none())
        ax.attr("plot")(ts, ypred, py::arg("linestyle") = "solid", py::arg("color") = "red",
                        py::arg("linewidth") = linewidth_ypred, py::arg("label") = label_ypred);
    // The legend collects the labelled lines that exist at this moment, so it has to follow the
    // plot calls.
    ax.attr("legend")(py::arg("fontsize") = fontsize_legend);
    ax.attr("set_title")(label_title, py::arg("fontsize") = fontsize_title);
    ax.attr("tick_params")(py::arg("axis") = "x", py::arg("labelsize") = fontsize_xtick);
    ax.attr("tick_params")(py::arg("axis") = "y", py::arg("labelsize") = fontsize_ytick);
    fig.attr("tight_layout")();
    // Slants the date labels and sets the bottom margin anew, so it comes after tight_layout,
    // which would otherwise recompute that margin.
    fig.attr("autofmt_xdate")();
    // The figure is neither shown nor closed. Pyplot keeps it open until the caller closes it,
    // which matters when many charts are made.
    return py::make_tuple(fig, ax);
}

}  // namespace

// Functions wrapped in with_module receive this module as a hidden first argument, through which
// they find their sibling functions and warn by name at call time. The others are bound directly.
ORVANTA_MODULE(outlierhelper, m) {
    // Puts the standard library's warn on the module, where convert_nonnumerical_categoricals
    // looks it up.
    nat::imports(m, {{"warnings", "warn", "warn"}});
    m.def("anomaly_score", &anomaly_score,
          "Negative Gaussian log-likelihood of each observed target under the model's prediction; with Xtrain and "
          "ytrain, sigma is the standard deviation of the training residuals.",
          py::arg("X"), py::arg("y"), py::arg("predict_proba"), py::arg("sigma_yf") = 1, py::arg("Xtrain") = py::none(),
          py::arg("ytrain") = py::none());
    m.def("verify_input_quantify_uncertainty", &verify_input_quantify_uncertainty,
          "Raises TypeError or ValueError unless Xtest and Xtrain are 2D and ytrain 1D arrays that fit together.",
          py::arg("Xtest"), py::arg("Xtrain"), py::arg("ytrain"));
    m.def("normalized_similarity_weight", nat::with_module(m, &weight),
          "Row-normalised kernel weights of X over Xtrain, or over itself when Xtrain is None.", py::arg("X"),
          py::arg("Xtrain") = py::none(), py::arg("eta") = 1, py::arg("kernel") = "t", py::arg("deg_freedom") = 3,
          py::arg("zero_diagonal") = true);
    m.def("normalized_similarity_weight_two", &weight_two,
          "N x M row-normalised weights of the records X over the records Xtrain (kernel 't', 'gauss' or "
          "'uniform'); self-weights are 0 when Xtrain equals X and zero_diagonal holds.",
          py::arg("X"), py::arg("Xtrain"), py::arg("eta") = 1, py::arg("kernel") = "t", py::arg("deg_freedom") = 3,
          py::arg("zero_diagonal") = true);
    m.def("normalized_similarity_weight_one", &weight_one,
          "N x N row-normalised weights of the records X over themselves.", py::arg("X"), py::arg("eta") = 1,
          py::arg("kernel") = "t", py::arg("deg_freedom") = 3, py::arg("zero_diagonal") = true);
    m.def("quantify_uncertainty", nat::with_module(m, &quantify_uncertainty),
          "Predictive standard deviation at each record of Xtest from kernel-weighted squared training residuals "
          "and a gamma prior (a0, bb0, bb1); the weight matrix is never formed.",
          py::arg("predict_proba"), py::arg("Xtest"), py::arg("Xtrain"), py::arg("ytrain"), py::arg("bb0") = 0.1,
          py::arg("bb1") = 0, py::arg("a0") = "auto", py::arg("kernel") = "t", py::arg("eta") = 1,
          py::arg("deg_freedom") = 3);
    m.def("convert_nonnumerical_categoricals", nat::with_module(m, &convert_nonnumerical_categoricals),
          "All-numeric frame: numeric columns, text columns of numbers as numbers, other text columns one-hot "
          "encoded (dropped with a warning when cardinality + column count >= row count), in input order.",
          py::arg("X0"), py::arg("dtype") = "float64");
    m.def("plot_timeseries", &plot_timeseries,
          "Draws the observed series, and the prediction with its band when given; returns (figure, axes).",
          py::arg("ts"), py::arg("yN"), py::arg("ypred") = py::none(), py::arg("band") = py::none(),
          py::arg("figsize") = py::make_tuple(12, 4), py::arg("label_yN") = "acutual",
          py::arg("label_ypred") = "prediction", py::arg("xlim") = py::none(), py::arg("ylim") = py::none(),
          py::arg("fontsize_ylabel") = 20, py::arg("fontsize_legend") = 20, py::arg("fontsize_title") = 20,
          py::arg("fontsize_xtick") = 16, py::arg("fontsize_ytick") = 16, py::arg("label_y") = "y",
          py::arg("label_title") = "", py::arg("linewidth_yN") = 2, py::arg("linewidth_ypred") = 1);
}
