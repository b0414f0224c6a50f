// IRExplainer_bb: input reduction of one numeric row for a black-box classifier. A feature is present when it is
// non-zero and removed by setting it to 0; the feature whose removal keeps the probability of the row's class
// highest goes first, until a removal would change the class or no feature is present.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/reductionparts.hpp"
#include "interop/seededrandom.hpp"
#include "interop/values.hpp"

#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace reduction = orvanta_native::reduction;

namespace {

constexpr const char *kDoc =
    "Input reduction for a black-box classifier of numeric rows: the present (non-zero) features of a row are set\n"
    "to 0 one at a time, each time the one whose removal keeps the probability of the originally predicted class\n"
    "highest (every present feature is tried in every iteration), until a removal would change the prediction or\n"
    "no feature is present.";

// Keeps the probability function under the name that explain_instance looks up on self at each
// call, so a rename has to be made in both functions.
void construct(py::handle module, py::object self, py::object predict_proba, py::object class_labels) {
    module.attr("LocalBBExplainer").attr("__init__")(self);
    self.attr("_predict_proba") = predict_proba;
    self.attr("_labels") = class_labels;
}

// Column positions of the present features of the frame's single row (a missing value counts as present).
py::object present(py::handle module, py::object row_frame) {
    // The comparison goes through __ne__ because it has to run per element and give a boolean
    // array; a pybind11 comparison would give a single truth value. A row [0, 3, 0, 8] yields the
    // positions [1, 3].
    py::object values = row_frame.attr("to_numpy")()[py::int_(0)];
    return module.attr("np").attr("flatnonzero")(values.attr("__ne__")(0));
}

py::tuple explain_instance(py::handle module, py::object self, py::object input_x) {
    if (!nat::is_instance(input_x, module.attr("pd").attr("DataFrame")) || py::len(input_x) != 1)
        nat::raise(PyExc_TypeError,
                   nat::format("input_X must be a pandas data frame of one row, got {}", nat::type_name(input_x)));
    nat::SeededGenerators seeded(121, 1211);
    py::object np = module.attr("np");
    py::list ranked;
    py::object inds = present(module, input_x);
    // Nothing to remove: the row is its own reduction and nothing is ranked.
    if (py::len(inds) == 0) return py::make_tuple(input_x.attr("copy")(), ranked);
    py::object predict = self.attr("_predict_proba");
    // The class is fixed once, from the untouched row. Later rounds compare against this column
    // number, so small shifts cannot add up to a different class.
    py::ssize_t target = reduction::argmax(reduction::probabilities(module, predict(input_x), 1, "row"));
    py::object z = input_x.attr("copy")();
    py::list feature_names = z.attr("columns").attr("tolist")();
    py::print(nat::format("There are a total of {} features", py::len(inds)));
    py::object all = py::slice(py::none(), py::none(), py::none());
    while (true) {
        // Recomputed from z in each round. An accepted removal zeroes one present feature, so the
        // set shrinks by one each time and the loop ends.
        inds = present(module, z);
        if (py::len(inds) == 0) break;
        const py::ssize_t count = py::len(inds);
        py::print(nat::format("There are now {} feature left", count));
        py::object row = z.attr("to_numpy")()[py::int_(0)];
        // Indexing with (None, all) turns the row into a 1 x columns matrix, which repeat stacks
        // into one copy per present feature. The copies are new memory, so zeroing cells below
        // leaves z as it is.
        py::object y_mat = np.attr("repeat")(row[py::make_tuple(py::none(), all)], count, py::arg("axis") = 0);
        // The two index arrays are paired, so candidate i loses only column inds[i]. For the row
        // [5, 0, 7] inds is [0, 2] and the candidates are [0, 0, 7] and [5, 0, 0].
        y_mat.attr("__setitem__")(py::make_tuple(np.attr("arange")(count), inds), 0);
        py::object y_mat_pd = module.attr("pd").attr("DataFrame")(y_mat, py::arg("columns") = feature_names);
        py::object result = reduction::probabilities(module, predict(y_mat_pd), count, "row");
        // A row number within the candidates, not a column of the frame; inds translates it below.
        py::ssize_t chosen = reduction::argmax(result[py::make_tuple(all, target)]);
        py::ssize_t predicted = reduction::argmax(result[py::make_tuple(chosen, all)]);
        py::object feature = py::int_(inds[py::int_(chosen)]);
        py::print(nat::format("Removing feature {}", feature));
        if (predicted == target) {
            py::list pick;
            pick.append(chosen);
            // A list inside iloc keeps a one-row frame, which the next round needs for its
            // to_numpy()[0]; a bare number would give a Series. The index label of z is now the
            // candidate's position, not the label of the input row.
            z = y_mat_pd.attr("iloc")[pick];
            ranked.append(feature);
            continue;
        }
        // The best removal already changes the class, so z stays as it was and the features left
        // are ranked by this last round alone. With inds [0, 2, 5] and probabilities [0.4, 0.1,
        // 0.3] they are appended as 0, 5, 2: the least missed comes first, as in the rounds
        // before.
        py::object order = np.attr("argsort")(result[py::make_tuple(all, target)]);
        for (py::handle position : order[py::slice(py::none(), py::none(), py::int_(-1))])
            ranked.append(py::int_(inds[position]));
        break;
    }
    // Features were appended from least to most important, so the reversal puts the most important
    // one first.
    ranked.attr("reverse")();
    return py::make_tuple(z, ranked);
}

}  // namespace

ORVANTA_MODULE(featureshrinker, m) {
    // Has to come before the class is built, because the base class is read from m; the functions
    // above find np and pd there too.
    nat::imports(m, {{"quorset.algorithms.lbbe", "LocalBBExplainer", "LocalBBExplainer"},
                     {"random", nullptr, "random"},
                     {"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"}});
    nat::ClassBuilder("IRExplainer_bb", m, kDoc)
        .base(m.attr("LocalBBExplainer"))
        .method("__init__", nat::module_function(&construct),
                "predict_proba takes a frame with the row's columns and returns (probabilities, predictions).",
                py::arg("self"), py::arg("predict_proba"), py::arg("class_labels"))
        .method(
            "set_params", [](py::object, py::args, py::kwargs) { return py::none(); }, "Does nothing.", py::arg("self"))
        .method("explain_instance", nat::module_function(&explain_instance),
                "(reduced one-row frame, column positions ranked by importance). A row without a present feature "
                "gives (its copy, []) without a model call. Seeds random (121) and NumPy (1211) for the call and "
                "restores both afterwards.",
                py::arg("self"), py::arg("input_X"))
        .build();
}
