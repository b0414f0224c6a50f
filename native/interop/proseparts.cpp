#include "interop/proseparts.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native::prose {

void check_keep_cols(py::handle module, py::handle df, py::handle doc_colname, py::handle keep_cols,
                     std::span<const char *const> working_columns, const char *maker) {
    py::list present(df.attr("columns"));
    for (py::handle name : keep_cols) {
        if (contains(present, name)) continue;
        raise(module.attr("languagehelpers").attr("KeepColumnError"),
              format("keep_cols names the column {!r}, which the frame lacks; its columns are {!r}", name, present));
    }
    for (py::handle name : keep_cols) {
        bool clash = equals(name, doc_colname);
        for (const char *working : working_columns) clash = clash || equals(name, py::str(working));
        if (clash)
            raise(PyExc_ValueError,
                  format("keep column {!r} is the text column or a column that the {} makes", name, maker));
    }
}

}  // namespace orvanta_native::prose
