// The tabular LIME explainer's preparation of a batch (__prepare_data): the configured columns of the caller's frame,
// probability vectors parsed from JSON text, unseen categories kept or replaced, missing numeric cells filled, the
// category columns coded. Declared in limeparts.hpp under lime::tabular.
#include <pybind11/numpy.h>

#include <memory>

#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/limeparts.hpp"
#include "interop/limestats.hpp"
#include "interop/pandasframes.hpp"
#include "interop/values.hpp"

namespace orvanta_native::lime::tabular {

namespace {

// A probability cell given as text must be the JSON form of the row's vector ("[0.3, 0.7]"); the parse error alone
// would name neither the column nor the row.
py::object parsed_probabilities(py::handle mod, py::object column) {
    py::object loads = mod.attr("json_loads");
    py::list labels = column.attr("index").attr("tolist")();
    py::list parsed;
    py::ssize_t k = 0;
    for (py::handle cell : column.attr("tolist")()) {
        py::object label = labels[py::int_(k++)];
        if (!PyUnicode_Check(cell.ptr()))
            raise(PyExc_TypeError,
                  format("The probability column {!r} holds JSON text in its first row, so every row must: row "
                         "{!r} holds {!r}, a {}.",
                         column.attr("name"), label, cell, py::str(type_name(cell))));
        except_exception([&] { parsed.append(loads(cell)); },
                         [&](py::error_already_set &error) {
                             if (!error.matches(PyExc_ValueError)) throw;
                             HandlingError handling(error);
                             raise(PyExc_ValueError,
                                   format("The probability column {!r} must hold the class probabilities of "
                                          "each row as a list, or as its JSON text such as '[0.3, 0.7]'; "
                                          "row {!r} holds {!r}, which is no JSON ({}).",
                                          column.attr("name"), label, cell, error.value()));
                         });
    }
    return parsed;
}

// Whether every cell of a column is among the training categories: then no value is unseen, which a small batch
// learns from its cells alone, without pandas' unique values.
bool all_known(FrameCells &cells, std::size_t column, py::handle counts) {
    py::ssize_t rows = cells.rows();
    for (py::ssize_t r = 0; r < rows; ++r) {
        int found = PySequence_Contains(counts.ptr(), cells.cell(r, column).ptr());
        // A value the training categories cannot be searched for (unhashable) is left to pandas' own path and error.
        if (found < 0) PyErr_Clear();
        if (found != 1) return false;
    }
    return true;
}

}  // namespace

// The frame is read once (FrameCells) and that read serves every step: the probability column's first cell,
// the unseen categories, the missing numeric cells, the category codes and, kept for explain_rows, the records. A
// step that changes the frame in pandas (parsed probabilities, replaced categories, filled cells) reads it anew.
py::object prepare_data(py::handle mod, py::object self, py::object data) {
    require_frame(mod, data);
    py::object cfg = config(self);
    explainer_parts::require_configured_columns(mod, data, cfg, "The data to explain");
    py::object frame = column_subset(data, configured_columns(cfg));
    std::unique_ptr<FrameCells> read;
    auto reread = [&]() { read.reset(); };
    auto cells = [&]() -> FrameCells & {
        if (!read) read = std::make_unique<FrameCells>(frame);
        return *read;
    };
    auto position = [&](py::handle name) { return cells().plain() ? cells().position(name) : py::ssize_t(-1); };

    bool regression = cfg.attr("problem_type").is(mod.attr("ProblemType").attr("REGRESSION"));
    py::object probability_column = cfg.attr("probability_column");
    // An empty batch has no first cell to look at, and nothing to parse. A classification batch without a
    // configured probability column fails here (a KeyError, as selecting no column gives), as no row of it could be
    // explained; a misspelt "probability_column" would otherwise end in "KeyError: None".
    if (!regression && py::len(frame) > 0) {
        if (!is_set(probability_column))
            raise(mod.attr("MissingColumnError"),
                  format("The configuration names no probability column ('probability_column' is {!r}), which LIME "
                         "needs to explain a classification model's rows; the data to explain has {}.",
                         probability_column, listed(data.attr("columns").attr("tolist")())));
        py::ssize_t at = is_set(probability_column) ? position(probability_column) : -1;
        py::object column = at >= 0 ? py::object() : py::object(frame[probability_column]);
        py::object first = at >= 0 ? cells().cell(0, static_cast<std::size_t>(at)) : column.attr("iloc")[py::int_(0)];
        if (PyUnicode_Check(first.ptr())) {
            if (!column) column = frame[probability_column];
            py::object series = mod.attr("pd").attr("Series")(
                parsed_probabilities(mod, column), py::arg("index") = frame.attr("index"), py::arg("dtype") = "object");
            frame.attr("__setitem__")(probability_column, series);
            reread();
        }
    }

    py::object features = cfg.attr("features");
    py::object categorical = cfg.attr("categorical_features");
    py::object counts_by_feature = self.attr("categorical_counts");
    py::object encoding_map = self.attr("cat_cols_encoding_map");
    py::object maxs = self.attr("maxs");
    py::object scoring_fn = self.attr("scoring_fn");
    py::object pd_unique = mod.attr("pd").attr("unique");
    py::ssize_t index = 0;
    // The missing numeric cells are filled after the loop, only in the columns that hold any.
    py::dict fills;
    for (py::handle name : features) {
        py::ssize_t i = index++;
        if (contains(categorical, name)) {
            py::object counts = stats_entry(counts_by_feature, "categorical_counts", i, name, PyExc_KeyError);
            py::ssize_t at = position(name);
            if (at >= 0 && all_known(cells(), static_cast<std::size_t>(at), counts)) continue;
            py::object column = frame[name];
            py::list unseen;
            for (py::handle value : pd_unique(column))
                if (!contains(counts, value)) unseen.append(plain(value));
            if (py::len(unseen) == 0) continue;
            if (is_set(scoring_fn)) {
                py::object categories =
                    stats_entry(encoding_map, "categorical_columns_encoding_mapping", i, name, PyExc_KeyError);
                for (py::handle value : unseen) {
                    counts[value] = py::int_(1);
                    categories.attr("append")(value);
                }
                self.attr("force_perturb") = py::bool_(true);
            } else {
                // The least frequent training category (first among equals) stands in for unseen values.
                py::object replacement = py::none();
                py::object smallest = py::none();
                for (py::handle key : py::list(counts.attr("keys")())) {
                    py::object count = counts[key];
                    if (smallest.is_none() || count < smallest) {
                        smallest = count;
                        replacement = py::reinterpret_borrow<py::object>(key);
                    }
                }
                py::object mask = column.attr("isin")(unseen);
                frame.attr("__setitem__")(name, column.attr("mask")(mask, replacement));
                reread();
            }
        } else if (has_entry(maxs, i)) {
            py::object fill = maxs[py::int_(i)];
            // pandas refuses None as a column's fill value; a frame-wide fill would skip it instead.
            if (fill.is_none()) {
                frame.attr("__setitem__")(name, py::object(frame[name]).attr("fillna")(fill));
                reread();
            }
            if (!fills.contains(name)) fills[name] = fill;
        }
    }
    py::object filled = fill_missing(frame, fills, cells());
    if (!filled.is(frame)) {
        frame = filled;
        reread();
    }

    py::dict encoders;
    for (auto item : py::dict(encoding_map)) {
        py::object name = features[builtin("int")(item.first)];
        py::object encoder = make_encoder(mod, py::reinterpret_borrow<py::object>(item.second));
        // A NumPy column of a plain frame is read from the frame's one read; any other through pandas.
        py::ssize_t at = position(name);
        bool numpy = at >= 0 && cells().readable(static_cast<std::size_t>(at));
        py::list values = numpy ? cells().column(static_cast<std::size_t>(at)) : py::list(frame[name].attr("tolist")());
        py::object codes = encode_column(mod, values, item.second, name);
        if (numpy) {
            frame.attr("isetitem")(at, codes);
            cells().replace(static_cast<std::size_t>(at), 'i', codes.attr("tolist")());
        } else {
            frame.attr("__setitem__")(name, codes);
            reread();
        }
        encoders[name] = encoder;
    }
    self.attr("cat_col_encoders") = encoders;
    start_rows(self, frame);
    keep_prepared_records(self, frame, cells().records());
    return frame;
}

}  // namespace orvanta_native::lime::tabular
