#include "interop/settingkeys.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "interop/interop.hpp"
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
// itself, but empties it whenever the filters change, and the libraries that the explainers call change them inside
// every call (warnings.catch_warnings), putting the same filters back when they leave: a misspelt key would then be
// named at every call from the same line. So the record is kept beside the process-wide locks, in the package's
// namespace, with the filters it was kept under. When the filters that are in force differ from those (the caller
// set a filter of their own: simplefilter, filterwarnings, resetwarnings), it starts afresh, as Python's own record
// does, so the caller sees what Python would show; only what "once" showed stays shown, as Python never shows that
// again either.
py::set shown_warnings(py::handle warnings) {
    // Late import: see warn.
    py::object namespace_ = py::module_::import("orvanta").attr("__dict__");
    py::tuple filters = py::make_tuple(py::tuple(warnings.attr("filters")), warnings.attr("defaultaction"));
    py::object record = namespace_.attr("get")("_shown_setting_warnings");
    if (!record.is_none() && equals(record[py::int_(0)], filters))
        return py::reinterpret_borrow<py::set>(py::object(record[py::int_(1)]));
    py::set shown;
    if (!record.is_none())
        for (py::handle key : record[py::int_(1)])
            if (py::len(key) == 1) shown.add(key);  // shown under "once"
    namespace_["_shown_setting_warnings"] = py::make_tuple(filters, shown);
    return shown;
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
            py::set shown = shown_warnings(warnings);
            if (shown.contains(key)) return;
            shown.attr("add")(key);
        }
    }
    warnings.attr("warn")(message, py::handle(PyExc_UserWarning), py::arg("stacklevel") = 1);
}

// The settings that carry a library's own argument under another name: a caller who knows lime's or shap's
// "num_samples" or "nsamples" (spelt with or without underscores, in any case) means "perturbations_count", which
// difflib would not find.
py::object library_name_meant(py::handle name, const std::vector<std::string> &known) {
    if (!PyUnicode_Check(name.ptr())) return py::none();
    py::object lowered = name.attr("lower")().attr("replace")("_", "");
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(lowered.ptr(), &size);
    if (text == nullptr) {  // a lone surrogate: no library's name holds one
        PyErr_Clear();
        return py::none();
    }
    std::string_view plain(text, static_cast<std::size_t>(size));
    static constexpr std::pair<std::string_view, std::string_view> kMeant[] = {
        {"nsamples", "perturbations_count"},
        {"numsamples", "perturbations_count"},
        {"nfeatures", "features_count"},
        {"numfeatures", "features_count"},
    };
    for (const auto &[library, setting] : kMeant)
        if (plain == library && std::find(known.begin(), known.end(), setting) != known.end())
            return py::str(setting.data(), setting.size());
    return py::none();
}

py::str suggestion(py::handle name, const std::vector<std::string> &known) {
    py::object near = library_name_meant(name, known);
    if (near.is_none()) near = closest_name(name, known);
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

void warn_near_keys(py::handle settings, const std::vector<std::string> &known, const char *block, double cutoff) {
    py::list unknown = unknown_keys(settings, known);
    if (py::len(unknown) == 0) return;
    // Late import: see warn.
    py::object close_matches = py::module_::import("difflib").attr("get_close_matches");
    py::list names = known_list(known);
    for (py::handle key : unknown) {
        if (!PyUnicode_Check(key.ptr())) continue;
        py::list near = close_matches(key, names, 1, cutoff);
        if (py::len(near) > 0) warn(format("{}: unknown key {!r} is ignored; did you mean {!r}?", block, key, near[0]));
    }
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
