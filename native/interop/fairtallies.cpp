/*
 * Groups a frame by quoted column names, counts each group, and rebuilds the collected result as a
 * new frame.
 */
#include "interop/fairtallies.hpp"

#include "interop/sparkframes.hpp"

#include <string>

namespace orvanta_native::fairtallies {

py::object quoted_column(py::handle name) {
    std::string text = py::str(name).cast<std::string>();
    std::string quoted = "`";
    // A backtick within the name is doubled, since a single one would end the quoting early.
    for (char c : text) quoted += c == '`' ? std::string("``") : std::string(1, c);
    quoted += "`";
    return sparkframes::functions().attr("col")(quoted);
}

py::object counted_frame(py::handle frame, py::handle columns, py::handle count_name) {
    py::object F = sparkframes::functions();
    py::list keys;
    for (py::handle name : columns) keys.append(quoted_column(name));
    py::object counts =
        frame.attr("groupBy")(*keys).attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")(count_name));
    // Collecting runs the aggregation here, so later reads of the returned frame don't repeat it.
    py::object rows = counts.attr("collect")();
    // Passing the schema keeps the column types even when no rows came back to infer them from.
    return frame.attr("sparkSession").attr("createDataFrame")(rows, counts.attr("schema"));
}

}  // namespace orvanta_native::fairtallies
