#include "interop/settingkeys.hpp"

#include "interop/values.hpp"

namespace orvanta_native {

namespace {

py::list known_list(const std::vector<std::string> &known) {
    py::list out;
    for (const auto &name : known) out.append(py::str(name));
    return out;
}

void warn(py::str message, int stacklevel) {
    // Late import: a helper of every family, called only when a key is unknown.
    py::module_ warnings = py::module_::import("warnings");
    warnings.attr("warn")(message, py::handle(PyExc_UserWarning), py::arg("stacklevel") = stacklevel);
}

py::str suggestion(py::handle name, const std::vector<std::string> &known) {
    py::object near = closest_name(name, known);
    if (near.is_none()) return py::str("");
    return format("; did you mean {!r}?", near);
}

}  // namespace

py::list unknown_keys(py::handle settings, const std::vector<std::string> &known) {
    py::list out;
    if (!PyMapping_Check(settings.ptr()) || PyList_Check(settings.ptr()) || PyTuple_Check(settings.ptr()) ||
        PyUnicode_Check(settings.ptr()))
        return out;
    py::set names(known_list(known));
    for (py::handle key : settings.attr("keys")()) {
        if (!names.contains(key)) out.append(key);
    }
    return out;
}

py::object closest_name(py::handle name, const std::vector<std::string> &known) {
    if (!PyUnicode_Check(name.ptr()) || known.empty()) return py::none();
    // Late import: see warn.
    py::list near = py::module_::import("difflib").attr("get_close_matches")(name, known_list(known), 1, 0.6);
    if (py::len(near) == 0) return py::none();
    return near[0];
}

void warn_unknown_keys(py::handle settings, const std::vector<std::string> &known, const char *block, int stacklevel) {
    for (py::handle key : unknown_keys(settings, known))
        warn(format("{}: unknown key {!r} is ignored{}", block, key, suggestion(key, known)), stacklevel);
}

void warn_unknown_keys(py::handle settings, std::initializer_list<const char *> known, const char *block,
                       int stacklevel) {
    warn_unknown_keys(settings, std::vector<std::string>(known.begin(), known.end()), block, stacklevel);
}

void warn_unknown_name(py::handle name, const std::vector<std::string> &known, const char *what, const char *block,
                       int stacklevel) {
    warn(format("{}: unknown {} {!r} is ignored{}", block, what, name, suggestion(name, known)), stacklevel);
}

std::vector<std::string> names_of(py::handle known) {
    std::vector<std::string> out;
    for (py::handle name : known) {
        if (PyUnicode_Check(name.ptr())) out.push_back(name.cast<std::string>());
    }
    return out;
}

}  // namespace orvanta_native
