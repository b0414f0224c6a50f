#include "interop/sparkcolumns.hpp"

#include "interop/sparkframes.hpp"

namespace orvanta_native::sparkcolumns {

py::object column(py::handle name) {
    py::str text(name);
    py::object quoted = py::str("`") + text.attr("replace")("`", "``") + py::str("`");
    return sparkframes::functions().attr("col")(quoted);
}

// Spark reads the number of a function's parameters from its signature; a C++ function shows one through the
// "name(x)\n--\n\n" docstring head that the interpreter turns into __text_signature__.
template <typename Func>
py::object with_signature(Func &&body, const char *head) {
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(std::forward<Func>(body), py::name("column_function"), py::doc(head));
}

py::object lambda1(std::function<py::object(py::object)> body) {
    return with_signature([body](py::object x) { return body(x); }, "column_function(x)\n--\n\n");
}

py::object lambda2(std::function<py::object(py::object, py::object)> body) {
    return with_signature([body](py::object x, py::object y) { return body(x, y); }, "column_function(x, y)\n--\n\n");
}

}  // namespace orvanta_native::sparkcolumns
