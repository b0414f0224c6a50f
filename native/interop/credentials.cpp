#include "interop/credentials.hpp"

#include <algorithm>
#include <vector>

#include "interop/interop.hpp"

namespace orvanta_native {

namespace {

// One pattern, one pass. Each alternative keeps what stands before the secret in group kN and the secret in group
// sN; the replacement writes the kN that matched (the others are empty) and the marker.
//
// Parameters: the key may have a prefix ("sslpassword", "db_pwd"), but must end in the word, so that
// "passwordless=1" stays. A plain value runs to the next separator, blank or quote: drivers' messages quote the URL
// or end the line after it. A braced value may hold ";" ("}}" stands for "}"); it may not hold "{", so that a scan
// for its end stops at the next braced value and the whole text is read once.
//
// User information: a scheme starts where a run of scheme characters does (tried from inside every run, a long word
// would cost time quadratic in its length). The secret may hold blanks before its first "@" and further "@"s, so
// that neither an unescaped "@" nor a blank leaves its tail behind; a blank after an "@" ends the URL, so that a
// mail address later on the line is not taken for the host. "host:8080 " is a port, not a secret.
constexpr const char *kShapes = R"((?i))"
                                R"((?P<k1>[(,][ \t]*[\w.-]*(?:password|passwd|pwd)[ \t]*=[ \t]*)(?P<s1>[^,)\s'"]+))"
                                R"(|(?P<k2>[;?&:][ \t]*[\w.-]*(?:password|passwd|pwd)[ \t]*=[ \t]*))"
                                R"((?P<s2>\{(?:[^{}\r\n]|\}\})*\}|[^;&\s'"]+))"
                                R"(|(?P<k3>(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*://[^/?#\s:@'"]*:)(?!\d+(?:[\s/?#]|$)))"
                                R"((?P<s3>[^/?#'"\r\n@]*(?:@[^/?#\s'"@]*)*)(?=@))"
                                R"(|(?P<k4>jdbc:oracle:\w+:[^/\s@'"]*/)(?P<s4>"[^"\r\n]*"|[^\s'"]*)(?=@))";

constexpr const char *kReplacement = R"(\g<k1>\g<k2>\g<k3>\g<k4>***)";

// The compiled pattern, made once per module that links this file (a pattern never changes, so a copy per module
// is no shared state). Not a C++ static-local initialisation: the import may release the GIL, and another thread
// waiting on that initialisation while holding the GIL would deadlock.
py::handle shapes() {
    static PyObject *compiled = nullptr;
    if (compiled == nullptr) {
        // Late import: an interop helper that the jobs and the logger call without a module to hand it.
        py::object made = py::module_::import("re").attr("compile")(kShapes);
        if (compiled == nullptr) compiled = made.release().ptr();  // kept for the life of the process
    }
    return compiled;
}

// The remembered secrets, longest first (a secret that holds another is replaced whole). They live in the
// `orvanta` package's namespace, so that every module of the process sees the same list: each module links its own
// copy of this file. The list object is looked up once per module and then held.
py::list remembered() {
    static PyObject *list = nullptr;
    if (list == nullptr) {
        // Late import: as for the lock of interop.cpp, shared through the package, whichever module asks.
        py::object made =
            py::module_::import("orvanta").attr("__dict__").attr("setdefault")("_remembered_secrets", py::list());
        if (list == nullptr) list = made.release().ptr();
    }
    return py::reinterpret_borrow<py::list>(list);
}

bool holds_char(PyObject *text, Py_UCS4 character) {
    Py_ssize_t found = PyUnicode_FindChar(text, character, 0, PyUnicode_GET_LENGTH(text), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0;
}

// Every shape holds an "=" or an "@": a text with neither is not scanned.
bool may_hold_shape(PyObject *text) { return holds_char(text, '=') || holds_char(text, '@'); }

py::str mask_remembered(py::str text) {
    py::list secrets = remembered();
    py::str marker(kRedacted);
    for (py::handle secret : secrets) {
        PyObject *masked = PyUnicode_Replace(text.ptr(), secret.ptr(), marker.ptr(), -1);
        if (masked == nullptr) throw py::error_already_set();
        text = py::reinterpret_steal<py::str>(masked);
    }
    return text;
}

// The secret of one match: the group that matched, without the braces or quotes around it.
py::object secret_of(py::handle match) {
    for (const char *group : {"s1", "s2", "s3", "s4"}) {
        py::object value = match.attr("group")(group);
        if (value.is_none()) continue;
        py::str text = py::reinterpret_borrow<py::str>(value);
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        if (length >= 2) {
            Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
            Py_UCS4 last = PyUnicode_READ_CHAR(text.ptr(), length - 1);
            if ((first == '{' && last == '}') || (first == '"' && last == '"'))
                return py::object(text[py::slice(1, length - 1, 1)]);
        }
        return text;
    }
    return py::none();
}

void add_secret(std::vector<py::str> &found, py::handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) < kShortestRemembered) return;
    // Kept as a plain str: a subclass's own comparison must not run while the list is rebuilt.
    PyObject *plain = PyUnicode_FromObject(value.ptr());
    if (plain == nullptr) throw py::error_already_set();
    found.push_back(py::reinterpret_steal<py::str>(plain));
}

void add_url_secrets(std::vector<py::str> &found, py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !may_hold_shape(text.ptr())) return;
    for (py::handle match : shapes().attr("finditer")(text)) add_secret(found, secret_of(match));
}

}  // namespace

py::str redact_credentials(py::handle text) {
    py::str redacted = py::str(text);
    if (PyList_GET_SIZE(remembered().ptr()) > 0) redacted = mask_remembered(redacted);
    if (!may_hold_shape(redacted.ptr())) return redacted;
    return shapes().attr("sub")(kReplacement, redacted);
}

namespace {

// Containers on the way down from the value redact_texts was given: a container met again holds itself.
py::object redact_within(py::handle value, std::vector<PyObject *> &path) {
    if (PyUnicode_Check(value.ptr())) {
        py::str redacted = redact_credentials(value);
        // Equal text: the value itself, so that an unchanged container keeps its objects.
        if (PyUnicode_Compare(redacted.ptr(), value.ptr()) == 0) return py::reinterpret_borrow<py::object>(value);
        return redacted;
    }
    bool is_dict = PyDict_Check(value.ptr()), is_list = PyList_Check(value.ptr());
    if (!is_dict && !is_list && !PyTuple_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (std::find(path.begin(), path.end(), value.ptr()) != path.end())
        return py::reinterpret_borrow<py::object>(value);
    RecursionGuard guard(" while redacting the texts of a value");
    path.push_back(value.ptr());
    bool changed = false;
    py::object result;
    if (is_dict) {
        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object key = redact_within(item.first, path), inner = redact_within(item.second, path);
            changed = changed || !key.is(item.first) || !inner.is(item.second);
            copy[key] = inner;
        }
        result = std::move(copy);
    } else {
        // A snapshot of the items: a list may change while a text's redaction runs Python code.
        py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
        if (!items) throw py::error_already_set();
        py::list copy(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            py::object inner = redact_within(items[i], path);
            changed = changed || !inner.is(items[i]);
            copy[i] = inner;
        }
        result = is_list ? py::object(std::move(copy)) : py::object(py::tuple(copy));
    }
    path.pop_back();
    return changed ? result : py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object redact_texts(py::handle value) {
    std::vector<PyObject *> path;
    return redact_within(value, path);
}

bool secret_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    py::object name = key.attr("lower")();
    for (const char *word : {"password", "passwd", "pwd", "secret", "token", "credential"})
        if (contains(name, py::str(word))) return true;
    return false;
}

void remember_secrets(py::handle source) {
    std::vector<py::str> found;
    if (source.is_none()) return;
    if (PyDict_Check(source.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(source)) {
            if (secret_key(item.first)) add_secret(found, item.second);
            if (PyUnicode_Check(item.first.ptr()) && PyUnicode_CompareWithASCIIString(item.first.ptr(), "url") == 0)
                add_url_secrets(found, item.second);
        }
    } else if (PyUnicode_Check(source.ptr())) {
        add_url_secrets(found, source);
    } else {
        raise(PyExc_TypeError,
              "remember_secrets takes a dict of connection properties or a URL text, not " + type_name(source));
    }
    if (found.empty()) return;
    py::list secrets = remembered();
    for (py::handle secret : secrets) found.push_back(py::reinterpret_borrow<py::str>(secret));
    std::stable_sort(found.begin(), found.end(), [](const py::str &a, const py::str &b) {
        return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
    });
    py::list merged;
    for (const py::str &secret : found)
        if (!contains(merged, secret)) merged.append(secret);
    // One slice assignment, with the GIL held throughout: a redaction in another thread sees the old list or the
    // new one.
    if (PyList_SetSlice(secrets.ptr(), 0, PyList_GET_SIZE(secrets.ptr()), merged.ptr()) < 0)
        throw py::error_already_set();
}

void forget_secrets() {
    py::list secrets = remembered();
    if (PyList_SetSlice(secrets.ptr(), 0, PyList_GET_SIZE(secrets.ptr()), nullptr) < 0) throw py::error_already_set();
}

}  // namespace orvanta_native
