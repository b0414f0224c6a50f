#include "interop/settingkeys.hpp"

#include <algorithm>
#include <string_view>

#include "interop/values.hpp"

namespace orvanta_native {

namespace {

py::list known_list(const std::vector<std::string> &known) {
    py::list out;
    for (const auto &name : known) out.append(py::str(name));
    return out;
}

// The action that the warning filters take on a UserWarning `text` from `module` at `lineno`, as warnings.warn
// matches them: the first filter that fits, else the default action.
py::object filter_action(py::handle warnings, py::handle text, py::handle module, py::handle lineno) {
    py::handle category(PyExc_UserWarning);
    for (py::handle entry : warnings.attr("filters")) {
        py::tuple filter = py::reinterpret_borrow<py::tuple>(entry);
        py::object message = filter[1], of = filter[2], in = filter[3], line = filter[4];
        if (!message.is_none() && message.attr("match")(text).is_none()) continue;
        if (PyObject_IsSubclass(category.ptr(), of.ptr()) != 1) continue;
        if (!in.is_none() && in.attr("match")(module).is_none()) continue;
        if (!line.equal(py::int_(0)) && !line.equal(lineno)) continue;
        return filter[0];
    }
    return warnings.attr("defaultaction");
}

// Warnings already shown under a filter that shows one once per line, module or process. Python keeps that record
// itself, but empties it whenever a filter changes, and the libraries that the explainers call change them inside
// every call (warnings.catch_warnings): a misspelt key would then be named at every call from the same line. The
// record is kept beside the process-wide locks, in the package's namespace.
py::object shown_warnings() {
    // Late import: see warn.
    py::object namespace_ = py::module_::import("orvanta").attr("__dict__");
    py::object shown = namespace_.attr("get")("_shown_setting_warnings");
    if (!shown.is_none()) return shown;
    return namespace_.attr("setdefault")("_shown_setting_warnings", py::set());
}

// A UserWarning that names the Python line that called into the library (stack level 1: no Python frame lies
// between that line and this C++ code).
void warn(py::str message) {
    // Late import: a helper of every family, called only when a key is unknown.
    py::module_ warnings = py::module_::import("warnings");
    py::object frame = py::none();
    try {
        // Late import: as above.
        frame = py::module_::import("sys").attr("_getframe")();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;  // a thread without Python frames
    }
    if (!frame.is_none()) {
        py::object filename = frame.attr("f_code").attr("co_filename"), lineno = frame.attr("f_lineno");
        py::object module = frame.attr("f_globals").attr("get")("__name__", "<string>");
        std::string action = py::str(filter_action(warnings, message, module, lineno));
        py::object key = py::none();
        if (action == "default") key = py::make_tuple(message, filename, lineno);
        if (action == "module") key = py::make_tuple(message, filename);
        if (action == "once") key = py::make_tuple(message);
        if (!key.is_none()) {
            py::object shown = shown_warnings();
            if (shown.contains(key)) return;
            shown.attr("add")(key);
        }
    }
    warnings.attr("warn")(message, py::handle(PyExc_UserWarning), py::arg("stacklevel") = 1);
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
    // Text keys are compared with the names directly; the set is built only for a key of another type.
    py::object names;
    for (py::handle key : settings.attr("keys")()) {
        if (PyUnicode_CheckExact(key.ptr())) {
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            if (text == nullptr) PyErr_Clear();  // a lone surrogate: no known name holds one
            if (text == nullptr || std::find(known.begin(), known.end(), std::string_view(text, size)) == known.end())
                out.append(key);
            continue;
        }
        if (!names) names = py::set(known_list(known));
        if (!py::reinterpret_borrow<py::set>(names).contains(key)) out.append(key);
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

void warn_unknown_keys(py::handle settings, const std::vector<std::string> &known, const char *block) {
    for (py::handle key : unknown_keys(settings, known))
        warn(format("{}: unknown key {!r} is ignored{}", block, key, suggestion(key, known)));
}

void warn_unknown_keys(py::handle settings, std::initializer_list<const char *> known, const char *block) {
    warn_unknown_keys(settings, std::vector<std::string>(known.begin(), known.end()), block);
}

void warn_unknown_name(py::handle name, const std::vector<std::string> &known, const char *what, const char *block) {
    warn(format("{}: unknown {} {!r} is ignored{}", block, what, name, suggestion(name, known)));
}

std::vector<std::string> names_of(py::handle known) {
    std::vector<std::string> out;
    for (py::handle name : known) {
        if (PyUnicode_Check(name.ptr())) out.push_back(name.cast<std::string>());
    }
    return out;
}

}  // namespace orvanta_native
