#include "interop/credentials.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "interop/interop.hpp"
#include "interop/secretshapes.hpp"

namespace orvanta_native {

namespace {

py::str substring(PyObject *text, std::size_t from, std::size_t to) {
    PyObject *part = PyUnicode_Substring(text, static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(to));
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

// `text` with the ranges that `ranges` hands to its argument, `mark(from, to)`, in order and not overlapping, replaced
// by the marker; the text itself when there is none. Written into one buffer of the text's own width as the ranges
// come: the memory a redaction takes stays near the text's own, however many secrets it holds.
template <typename Ranges>
py::str replace_ranges(const py::str &text, Ranges &&ranges) {
    return with_characters(text.ptr(), [&](const auto *characters, std::size_t length) -> py::str {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(characters)>>;
        std::vector<Char> written;
        std::size_t at = 0;
        bool marked = false;
        std::string_view marker(kRedacted);
        ranges([&](std::size_t from, std::size_t to) {
            if (!marked) written.reserve(length);
            marked = true;
            written.insert(written.end(), characters + at, characters + from);
            written.insert(written.end(), marker.begin(), marker.end());
            at = to;
        });
        if (!marked) return text;
        written.insert(written.end(), characters + at, characters + length);
        // Built anew from the characters, so that the text takes the narrowest width its characters fit.
        constexpr int kind = sizeof(Char) == 1   ? PyUnicode_1BYTE_KIND
                             : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND
                                                 : PyUnicode_4BYTE_KIND;
        PyObject *joined = PyUnicode_FromKindAndData(kind, written.data(), static_cast<Py_ssize_t>(written.size()));
        if (joined == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(joined);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The remembered secrets. Every module links its own copy of this file, so they are kept in one C++ object of the
// interpreter's own state dictionary, which Python code cannot reach or replace; the capsule's name is checked at
// every lookup.

constexpr const char *kStoreName = "orvanta.remembered_secrets";

struct SecretStore {
    // secret -> how many remembering calls hold it (jobs that run side by side may share one)
    py::dict holders;
    // the secrets, longest first, so that a secret that holds another is replaced whole. Replaced, never changed:
    // a redaction holds the tuple it started with, whatever a finalizer that runs meanwhile remembers or forgets.
    py::tuple ordered;

    void reorder() {
        // The keys first, in one call: building the list may collect garbage, whose finalizers may remember.
        auto keys = py::reinterpret_steal<py::list>(PyDict_Keys(holders.ptr()));
        if (!keys) throw py::error_already_set();
        std::vector<py::str> sorted;
        for (py::handle key : keys) sorted.push_back(py::reinterpret_borrow<py::str>(key));
        std::stable_sort(sorted.begin(), sorted.end(), [](const py::str &a, const py::str &b) {
            return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
        });
        py::tuple replaced(sorted.size());
        for (std::size_t k = 0; k < sorted.size(); ++k) replaced[k] = sorted[k];
        ordered = std::move(replaced);
    }
};

void free_store(PyObject *capsule) {
    void *store = PyCapsule_GetPointer(capsule, kStoreName);
    if (store == nullptr) {
        PyErr_Clear();
        return;
    }
    delete static_cast<SecretStore *>(store);
}

SecretStore &store() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) throw py::error_already_set();
    PyObject *held = PyDict_GetItemString(state, kStoreName);  // borrowed
    if (held == nullptr) {
        auto capsule = py::reinterpret_steal<py::object>(PyCapsule_New(new SecretStore(), kStoreName, free_store));
        if (!capsule) throw py::error_already_set();
        if (PyDict_SetItemString(state, kStoreName, capsule.ptr()) < 0) throw py::error_already_set();
        held = capsule.ptr();
    }
    void *pointer = PyCapsule_GetPointer(held, kStoreName);
    if (pointer == nullptr) throw py::error_already_set();
    return *static_cast<SecretStore *>(pointer);
}

// A remembered secret counts where it stands as a whole token: a letter or digit joined to it on either side makes
// it part of another word ("postgres" in "postgresql") or number ("12345" in "912345"), which stays.
bool whole_token(PyObject *text, Py_ssize_t from, Py_ssize_t to) {
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    if (from > 0 && Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, from - 1))) return false;
    return to >= PyUnicode_GET_LENGTH(text) || !Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, to));
}

// Where `secret` stands as a whole token in `text`, from `at` on, left to right and not overlapping, handed to
// `mark(from, to)`: one Knuth-Morris-Pratt pass, which reads each character of the text once whatever the secret's
// shape.
template <typename Char, typename Mark>
void whole_token_places(PyObject *text, const Char *s, std::size_t n, const std::u32string &secret, std::size_t at,
                        Mark &&mark) {
    std::size_t m = secret.size();
    std::vector<std::size_t> border(m, 0);  // the longest proper border of each prefix of the secret
    for (std::size_t k = 1, b = 0; k < m; ++k) {
        while (b > 0 && secret[k] != secret[b]) b = border[b - 1];
        if (secret[k] == secret[b]) ++b;
        border[k] = b;
    }
    for (std::size_t i = at, matched = 0; i < n; ++i) {
        while (matched > 0 && static_cast<Py_UCS4>(s[i]) != secret[matched]) matched = border[matched - 1];
        if (static_cast<Py_UCS4>(s[i]) == secret[matched]) ++matched;
        if (matched < m) continue;
        std::size_t start = i + 1 - m;
        if (start >= at && whole_token(text, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(i + 1))) {
            mark(start, i + 1);
            at = i + 1;
        }
        matched = border[m - 1];
    }
}

py::str mask_remembered(py::str text, const py::tuple &secrets) {
    for (py::handle secret : secrets) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(secret.ptr());
        text = replace_ranges(text, [&](auto &&mark) {
            Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr()), at = 0;
            // The interpreter's search finds the secret fast, and a text that does not hold it costs no more; each
            // whole token found is skipped. A find inside a longer word would have the next search read its
            // characters again (a periodic secret in a periodic text: the text's length times the secret's), so the
            // rest of the text is one pass that sees every place at once.
            while (at + size <= length) {
                Py_ssize_t found = PyUnicode_Find(text.ptr(), secret.ptr(), at, length, 1);
                if (found == -2) throw py::error_already_set();
                if (found < 0) break;
                if (whole_token(text.ptr(), found, found + size)) {
                    mark(static_cast<std::size_t>(found), static_cast<std::size_t>(found + size));
                    at = found + size;
                    continue;
                }
                std::u32string wanted(static_cast<std::size_t>(size), 0);
                for (Py_ssize_t k = 0; k < size; ++k) wanted[k] = PyUnicode_READ_CHAR(secret.ptr(), k);
                with_characters(text.ptr(), [&](const auto *characters, std::size_t n) {
                    whole_token_places(text.ptr(), characters, n, wanted, static_cast<std::size_t>(found + 1), mark);
                });
                break;
            }
        });
    }
    return text;
}

// The secret of a match, as a plain str.
py::str secret_of(PyObject *text, const ShapeMatch &found) {
    return substring(text, found.inner_start, found.inner_end);
}

// Adds `value` to `found` when it is worth remembering: a text (a number given as a password counts as its text)
// at least kShortestRemembered long and not all blanks, once.
void add_secret(std::vector<py::str> &found, py::set &seen, py::handle value) {
    py::object text;
    if (PyUnicode_Check(value.ptr())) {
        // Kept as a plain str: a subclass's own comparison must not run while the store is changed.
        PyObject *plain = PyUnicode_FromObject(value.ptr());
        if (plain == nullptr) throw py::error_already_set();
        text = py::reinterpret_steal<py::object>(plain);
    } else if ((PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr())) {
        text = py::str(value);
    } else {
        return;
    }
    if (PyUnicode_GET_LENGTH(text.ptr()) < kShortestRemembered || seen.contains(text)) return;
    // Blanks alone, raw or as JSON or a repr escapes them, would be masked in every indentation and every escaped
    // tab, which they would garble while hiding nothing.
    if (spaces_only(text.ptr())) return;
    seen.add(text);
    found.push_back(py::reinterpret_steal<py::str>(text.release()));
}

void add_shape_secrets(std::vector<py::str> &found, py::set &seen, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return;
    find_shapes(text.ptr(), [&](const ShapeMatch &match) { add_secret(found, seen, secret_of(text.ptr(), match)); });
}

}  // namespace

bool secret_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    py::object name = key.attr("lower")();
    for (std::string_view word : kSecretWords)
        if (contains(name, py::str(word.data(), word.size()))) return true;
    return false;
}

py::str redact_credentials(py::handle text) {
    py::str redacted = py::str(text);
    py::tuple remembered = store().ordered;
    if (!remembered.empty()) redacted = mask_remembered(redacted, remembered);
    return replace_ranges(redacted, [&](auto &&mark) {
        find_shapes(redacted.ptr(), [&](const ShapeMatch &match) { mark(match.start, match.end); });
    });
}

py::object redact_texts(py::handle value) {
    // Walked with a stack of its own, not the C stack: a value nested as deep as the interpreter's recursion limit
    // allows (which the JSON encoder may then take) must not overflow it.
    struct Level {
        py::handle container;
        py::tuple items;  // a snapshot: a list may change while a text's redaction runs; a dict's keys and values
        std::size_t next = 0;
        std::vector<py::object> done;
        bool changed = false;
    };
    auto is_container = [](py::handle v) {
        return PyDict_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
    };
    auto redact_text = [](py::handle text) -> py::object {
        py::str redacted = redact_credentials(text);
        // Equal text: the value itself, so that an unchanged container keeps its objects.
        if (PyUnicode_Compare(redacted.ptr(), text.ptr()) == 0) return py::reinterpret_borrow<py::object>(text);
        return redacted;
    };
    if (PyUnicode_Check(value.ptr())) return redact_text(value);
    if (!is_container(value)) return py::reinterpret_borrow<py::object>(value);

    std::vector<Level> path;
    std::unordered_set<PyObject *> on_path;
    auto enter = [&](py::handle container) {
        py::tuple items;
        if (PyDict_Check(container.ptr())) {
            py::list flat;
            for (auto item : py::reinterpret_borrow<py::dict>(container)) {
                flat.append(item.first);
                flat.append(item.second);
            }
            items = py::tuple(flat);
        } else {
            items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(container.ptr()));
            if (!items) throw py::error_already_set();
        }
        on_path.insert(container.ptr());
        path.push_back(Level{container, std::move(items), 0, {}, false});
    };
    enter(value);
    while (true) {
        Level &level = path.back();
        if (level.next < level.items.size()) {
            py::handle item = level.items[level.next++];
            // A container met again on the way down holds itself: left to its encoder.
            if (is_container(item) && on_path.count(item.ptr()) == 0) {
                enter(item);
                continue;
            }
            py::object result =
                PyUnicode_Check(item.ptr()) ? redact_text(item) : py::reinterpret_borrow<py::object>(item);
            level.changed = level.changed || !result.is(item);
            level.done.push_back(std::move(result));
            continue;
        }
        py::object result = py::reinterpret_borrow<py::object>(level.container);
        if (level.changed) {
            if (PyDict_Check(level.container.ptr())) {
                py::dict copy;
                for (std::size_t k = 0; k + 1 < level.done.size(); k += 2) copy[level.done[k]] = level.done[k + 1];
                result = std::move(copy);
            } else {
                py::list copy(level.done.size());
                for (std::size_t k = 0; k < level.done.size(); ++k) copy[k] = level.done[k];
                result =
                    PyList_Check(level.container.ptr()) ? py::object(std::move(copy)) : py::object(py::tuple(copy));
            }
        }
        on_path.erase(level.container.ptr());
        path.pop_back();
        if (path.empty()) return result;
        Level &parent = path.back();
        parent.changed = parent.changed || !result.is(parent.items[parent.next - 1]);
        parent.done.push_back(std::move(result));
    }
}

py::tuple remember_secrets(py::handle source) {
    std::vector<py::str> found;
    py::set seen;
    if (source.is_none()) return py::tuple();
    if (PyDict_Check(source.ptr())) {
        for (const auto &[key, value] : dict_items(source)) {
            if (secret_key(key)) add_secret(found, seen, value);
            // Any text value may be a URL ("url", "URL", "jdbcUrl"): the shapes find only secrets in it.
            add_shape_secrets(found, seen, value);
        }
    } else if (PyUnicode_Check(source.ptr())) {
        add_shape_secrets(found, seen, source);
    } else {
        raise(PyExc_TypeError,
              "Secrets are remembered from a dict of connection properties or a URL text, not " + type_name(source));
    }
    if (found.empty()) return py::tuple();
    SecretStore &secrets = store();
    py::tuple remembered(found.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        py::object count = secrets.holders.attr("get")(found[k], 0);
        secrets.holders[found[k]] = py::int_(count.cast<long long>() + 1);
        remembered[k] = found[k];
    }
    secrets.reorder();
    return remembered;
}

void forget_secrets(py::handle remembered) {
    if (!PyTuple_Check(remembered.ptr()))
        raise(PyExc_TypeError, "Only what remembering returned can be forgotten, not " + type_name(remembered));
    SecretStore &secrets = store();
    bool changed = false;
    for (py::handle secret : py::reinterpret_borrow<py::tuple>(remembered)) {
        if (!PyUnicode_CheckExact(secret.ptr()) || !secrets.holders.contains(secret)) continue;
        long long count = secrets.holders[secret].cast<long long>();
        if (count > 1) {
            secrets.holders[secret] = py::int_(count - 1);
        } else {
            if (PyDict_DelItem(secrets.holders.ptr(), secret.ptr()) < 0) throw py::error_already_set();
            changed = true;
        }
    }
    if (changed) secrets.reorder();
}

py::tuple remembered_secrets() { return store().ordered; }

}  // namespace orvanta_native
