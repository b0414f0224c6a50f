#include "interop/sqltext.hpp"

#include "interop/interop.hpp"

namespace orvanta_native::sqltext {

py::str table_name(py::handle prefix, py::handle suffix, py::handle uuid_module) {
    py::object chosen =
        truth(suffix) ? py::reinterpret_borrow<py::object>(suffix) : py::object(py::str(uuid_module.attr("uuid4")()));
    py::str name = py::str("{}_table_{}").format(prefix, chosen);
    return name.attr("replace")("-", "");
}

py::str quoted(py::handle name, const char *quote) {
    py::str q(quote);
    py::object inner = py::str(name).attr("replace")(q, py::str("{0}{0}").format(q));
    return py::str("{0}{1}{0}").format(q, inner);
}

py::str escaped(py::handle value) { return py::str(value).attr("replace")("\\", "\\\\").attr("replace")("'", "\\'"); }

void show_markdown(py::handle module, py::handle markdown) {
    if (module.attr("get_ipython")().is_none()) {
        py::print(markdown);
        return;
    }
    module.attr("display")(module.attr("Markdown")(markdown));
}

}  // namespace orvanta_native::sqltext
