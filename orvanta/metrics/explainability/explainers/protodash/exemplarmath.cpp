// Stateless helpers of the prototype explainer: response forms, label encoding of categorical columns (fit, apply,
// invert), replacement of missing values and the shaping of an explanation frame. Every helper changes the frame it
// is given and returns that same frame; callers that must keep theirs pass a copy.
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// A column list given as null or of length 0 (a one-shot or unsized value falls back to its truth).
bool no_columns(py::handle cols) {
    if (cols.is_none()) return true;
    if (PyObject_HasAttrString(cols.ptr(), "__len__")) return py::len(cols) == 0;
    return !nat::truth(cols);
}

py::tuple get_encoded_df(py::handle mod, py::object cat_cols, py::object df) {
    py::object mapping = mod.attr("defaultdict")(mod.attr("LabelEncoder"));
    if (no_columns(cat_cols)) return py::make_tuple(df, mapping);
    for (py::handle name : cat_cols) df[name] = mapping[name].attr("fit_transform")(df[name]);
    return py::make_tuple(df, mapping);
}

py::object get_tranformed_df(py::object df, py::object di, py::object cat_cols) {
    nat::check_list_arg(cat_cols, "cat_cols");
    if (no_columns(cat_cols)) return df;
    for (py::handle name : cat_cols) df[name] = di[name].attr("transform")(df[name]);
    return df;
}

py::object get_decoded_df(py::object df, py::object di, py::object cat_cols) {
    nat::check_list_arg(cat_cols, "cat_cols");
    for (py::handle name : cat_cols) {  // null is not iterable: TypeError, as for any non-iterable
        if (!nat::contains(df.attr("columns"), name)) continue;
        df[name] = di[name].attr("inverse_transform")(df[name].attr("astype")("int"));
    }
    return df;
}

py::object replace_nans(py::object df, py::object feature_columns, py::object categorical_columns) {
    py::object missing = df.attr("isna")().attr("sum")().attr("sum")();
    if (!(missing > py::int_(0))) return df;
    for (py::handle name : py::list(df.attr("columns"))) {
        if (nat::contains(categorical_columns, name)) {
            // mode() leaves missing values out and lists ties in ascending order: the first tie wins.
            py::object modes = df[name].attr("mode")();
            if (py::len(modes) == 0) continue;
            df[name] = df[name].attr("fillna")(modes.attr("iloc")[py::int_(0)]);
        } else if (nat::contains(feature_columns, name)) {
            py::object column = df[name];
            if (!nat::truth(column.attr("notna")().attr("any")())) continue;
            df[name] = column.attr("fillna")(column.attr("mean")());
        }
    }
    return df;
}

py::object transform_protdash_output(py::handle mod, py::object df, py::object response_type) {
    py::object dataframe = mod.attr("ProtodashResponseType").attr("DATAFRAME").attr("value");
    if (nat::equals(response_type, dataframe)) return df;
    py::dict form;
    form["fields"] = df.attr("columns").attr("tolist")();
    form["values"] = df.attr("values");
    return form;
}

}  // namespace

ORVANTA_MODULE(exemplarmath, m) {
    nat::imports(m, {
                        {"numpy", nullptr, "np"},
                        {"pandas", nullptr, "pd"},
                        {"enum", "Enum", "Enum"},
                        {"collections", "defaultdict", "defaultdict"},
                    });
    // Slow to load, and only the encoding of categorical columns needs it.
    nat::deferred_imports(m, {{"sklearn.preprocessing", "LabelEncoder", "LabelEncoder"}});

    py::list members;
    members.append(py::make_tuple("DATAFRAME", "dataframe"));
    members.append(py::make_tuple("ARRAY", "array"));
    py::object response_type = m.attr("Enum")("ProtodashResponseType", members, py::arg("module") = m.attr("__name__"),
                                              py::arg("qualname") = "ProtodashResponseType");
    response_type.attr("__doc__") = "Supported explanation types";
    m.attr("ProtodashResponseType") = response_type;

    m.def("get_encoded_df", nat::with_module(m, &get_encoded_df),
          "Label-encodes the columns `cat_cols` of `df` in place; returns (df, the fitted encoders by column).",
          py::arg("cat_cols"), py::arg("df"));
    m.def("get_tranformed_df", &get_tranformed_df,
          "Encodes the columns `cat_cols` (a list or None) of `df` in place with the fitted encoders `di`.",
          py::arg("df"), py::arg("di"), py::arg("cat_cols"));
    m.def("get_decoded_df", &get_decoded_df,
          "Turns the codes of the columns `cat_cols` (a list) of `df` back into values in place; names that are "
          "not columns are skipped.",
          py::arg("df"), py::arg("di"), py::arg("cat_cols"));
    m.def("replace_nans", &replace_nans,
          "Fills missing values of `df` in place: categorical columns with their most frequent value, the other "
          "feature columns with their mean.",
          py::arg("df"), py::arg("feature_columns"), py::arg("categorical_columns"));
    m.def("transform_protdash_output", nat::with_module(m, &transform_protdash_output),
          "The frame itself for the response type 'dataframe', else {'fields': its column names, 'values': its "
          "value array}.",
          py::arg("df"), py::arg("response_type") = py::none());
}
