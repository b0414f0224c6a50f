// The map of redaction's entry points (credentials.hpp):
//
// 1. redact_credentials masks the remembered secrets first (mask_remembered: each written form, longest first, where
//    it stands as a whole token: joined, masked_range, whole_token_places), then the shapes (find_secrets,
//    secretreading.cpp), each pass writing its ranges into a new text (replace_ranges). redact_texts walks containers
//    with a stack of its own and redacts each text in them.
// 2. Remembering: remember_secrets takes the values of secret keys and what the shapes find in a connection's texts
//    (add_secret, add_shape_secrets); the store (SecretStore, one per interpreter, in a capsule) counts who holds each
//    secret, and keeps every written form of them (written_forms: as JSON and a repr write it, once and twice).
// 3. secret_key tells a connection property that is a secret by its name.
#include "interop/credentials.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "interop/interop.hpp"
#include "interop/secretchars.hpp"
#include "interop/secretreading.hpp"
#include "interop/secretshapes.hpp"

namespace orvanta_native {

namespace {

py::str substring(PyObject *text, std::size_t from, std::size_t to) {
    PyObject *part = PyUnicode_Substring(text, static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(to));
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

// `text` with the ranges that `ranges` hands to its argument, `mark(from, to)`, in order and not overlapping, replaced
// by the marker; the text itself when there is none. Written as the ranges come straight into the new text, made at the
// first range with the text's own length and width: the memory a redaction takes stays near the text's own however
// many secrets it holds, and no second buffer of its size is filled and copied (for a long text, fresh pages of
// memory cost more than the copy). It grows by half only when markers outrun what they hide, resized where it stands,
// which the allocator does without a copy beside it where it can (a long text's pages are mapped anew). Not made
// longer up front: pages that are never written take no memory, but a block longer than the last one freed is fresh
// pages at every call. A text may hold a secret every few characters: each range costs a bounds check and two short
// copies.
template <typename Ranges>
py::str replace_ranges(const py::str &text, Ranges &&ranges) {
    return with_characters(text.ptr(), [&](const auto *characters, std::size_t length) -> py::str {
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(characters)>>;
        const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(text.ptr());
        py::object written;
        Char *data = nullptr;
        std::size_t size = 0, capacity = 0, at = 0;
        constexpr std::string_view marker(kRedacted);
        auto make_room = [&](std::size_t more) {
            if (size + more <= capacity) return;
            std::size_t grown = std::max(size + more, capacity == 0 ? length : capacity + capacity / 2);
            PyObject *larger = nullptr;
            if (!written) {
                larger = PyUnicode_New(static_cast<Py_ssize_t>(grown), widest);
                if (larger == nullptr) throw py::error_already_set();
            } else {
                // Ours alone (one reference, no hash yet): resized in place, which keeps its characters.
                larger = written.release().ptr();
                if (PyUnicode_Resize(&larger, static_cast<Py_ssize_t>(grown)) < 0) {
                    Py_DECREF(larger);
                    throw py::error_already_set();
                }
            }
            written = py::reinterpret_steal<py::object>(larger);
            data = static_cast<Char *>(PyUnicode_DATA(larger));
            capacity = grown;
        };
        ranges([&](std::size_t from, std::size_t to) {
            make_room(from - at + marker.size());
            Char *out = std::copy(characters + at, characters + from, data + size);
            out = std::copy(marker.begin(), marker.end(), out);
            size = static_cast<std::size_t>(out - data);
            at = to;
        });
        if (!written) return text;
        make_room(length - at);
        std::copy(characters + at, characters + length, data + size);
        size += length - at;
        // A text is stored in the narrowest width its characters fit (str's equality and hash rely on it): where the
        // secrets held the only characters that took the text's width, it is built anew from the characters.
        if (widest > 127) {
            Py_UCS4 top = 0;
            for (std::size_t k = 0; k < size; ++k) top = std::max<Py_UCS4>(top, data[k]);
            Py_UCS4 narrower = widest == 0xff ? 0x80 : widest == 0xffff ? 0x100 : 0x10000;
            if (top < narrower) {
                constexpr int kind = sizeof(Char) == 1   ? PyUnicode_1BYTE_KIND
                                     : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND
                                                         : PyUnicode_4BYTE_KIND;
                PyObject *narrow = PyUnicode_FromKindAndData(kind, data, static_cast<Py_ssize_t>(size));
                if (narrow == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::str>(narrow);
            }
        }
        PyObject *result = written.release().ptr();
        if (size != capacity && PyUnicode_Resize(&result, static_cast<Py_ssize_t>(size)) < 0) {
            Py_DECREF(result);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::str>(result);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The remembered secrets. Every module links its own copy of this file, so they are kept in one C++ object of the
// interpreter's own state dictionary, which Python code cannot reach or replace; the capsule's name is checked at
// every lookup.

constexpr const char *kStoreName = "orvanta.remembered_secrets";

// How a text writes a secret besides as it is: JSON with and without ensure_ascii, and a repr quoted with "'" (which
// escapes "'") or with '"' (which a repr takes only for a text that holds "'" and no '"', and escapes no quote).
enum class Escaping { JsonAscii, JsonUnicode, ReprSingle, ReprDouble };
constexpr Escaping kEscapings[] = {Escaping::JsonAscii, Escaping::JsonUnicode, Escaping::ReprSingle,
                                   Escaping::ReprDouble};

void append_hex(std::u32string &out, char32_t letter, Py_UCS4 c, int digits) {
    out += U'\\';
    out += letter;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += U"0123456789abcdef"[(c >> shift) & 0xf];
}

// `text` as the interpreter's JSON encoder or repr writes it between its quotes.
std::u32string escaped(const std::u32string &text, Escaping how) {
    bool json = how == Escaping::JsonAscii || how == Escaping::JsonUnicode;
    std::u32string out;
    for (char32_t c : text) {
        if (c == U'\\') out += U"\\\\";
        else if (c == U'\n') out += U"\\n";
        else if (c == U'\r') out += U"\\r";
        else if (c == U'\t') out += U"\\t";
        else if (json && c == U'"') out += U"\\\"";
        else if (json && c == U'\b') out += U"\\b";
        else if (json && c == U'\f') out += U"\\f";
        else if (json && (c < 0x20 || (how == Escaping::JsonAscii && c >= 0x7f))) {
            if (c > 0xffff) {  // as its surrogate pair
                append_hex(out, U'u', 0xd800 | ((c - 0x10000) >> 10), 4);
                append_hex(out, U'u', 0xdc00 | ((c - 0x10000) & 0x3ff), 4);
            } else {
                append_hex(out, U'u', c, 4);
            }
        } else if (json) out += c;
        else if (c == U'\'' && how == Escaping::ReprSingle) out += U"\\'";
        else if (Py_UNICODE_ISPRINTABLE(c)) out += c;
        else if (c <= 0xff) append_hex(out, U'x', c, 2);
        else if (c <= 0xffff) append_hex(out, U'u', c, 4);
        else append_hex(out, U'U', c, 8);
    }
    return out;
}

// `secret` as it is, then as JSON and a repr write it, and each of those written once more (a JSON text that holds
// another, a repr inside JSON), each form once. An ordinary secret has one form: none of these escape it.
std::vector<std::u32string> written_forms(std::u32string secret) {
    std::vector<std::u32string> forms{std::move(secret)};
    for (std::size_t from = 0, level = 0; level < 2; ++level) {
        std::size_t to = forms.size();
        for (std::size_t k = from; k < to; ++k) {
            for (Escaping how : kEscapings) {
                if (how == Escaping::ReprDouble && forms[k].find(U'"') != std::u32string::npos) continue;
                std::u32string form = escaped(forms[k], how);
                if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
            }
        }
        from = to;
    }
    return forms;
}

// Every form of every remembered secret, longest first, so that a form that holds another (a secret's escaped form
// that holds a shorter secret) is replaced whole.
struct WrittenForms {
    std::vector<py::str> forms;
    std::vector<bool> holds_backslash;  // only a text that holds one can hold the form
    bool any_backslash = false;
};

std::u32string characters_of(PyObject *text) {
    std::u32string characters(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), 0);
    for (std::size_t k = 0; k < characters.size(); ++k)
        characters[k] = PyUnicode_READ_CHAR(text, static_cast<Py_ssize_t>(k));
    return characters;
}

std::shared_ptr<const WrittenForms> written_forms_of(const std::vector<py::str> &secrets) {
    std::vector<std::u32string> all;
    std::unordered_set<std::u32string> seen;
    for (const py::str &secret : secrets) {
        for (std::u32string &form : written_forms(characters_of(secret.ptr())))
            if (seen.insert(form).second) all.push_back(std::move(form));
    }
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    auto made = std::make_shared<WrittenForms>();
    for (const std::u32string &form : all) {
        PyObject *text =
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, form.data(), static_cast<Py_ssize_t>(form.size()));
        if (text == nullptr) throw py::error_already_set();
        made->forms.push_back(py::reinterpret_steal<py::str>(text));
        bool backslash = form.find(U'\\') != std::u32string::npos;
        made->holds_backslash.push_back(backslash);
        made->any_backslash = made->any_backslash || backslash;
    }
    return made;
}

struct SecretStore {
    // secret -> how many remembering calls hold it (jobs that run side by side may share one)
    py::dict holders;
    // the secrets, longest first. Replaced, never changed, as `written` is: a redaction holds the forms it started
    // with, whatever a finalizer that runs meanwhile remembers or forgets.
    py::tuple ordered;
    std::shared_ptr<const WrittenForms> written = std::make_shared<WrittenForms>();

    void reorder() {
        // The keys first, in one call: building the list may collect garbage, whose finalizers may remember.
        auto keys = py::reinterpret_steal<py::list>(PyDict_Keys(holders.ptr()));
        if (!keys) throw py::error_already_set();
        std::vector<py::str> sorted;
        for (py::handle key : keys) sorted.push_back(py::reinterpret_borrow<py::str>(key));
        std::stable_sort(sorted.begin(), sorted.end(), [](const py::str &a, const py::str &b) {
            return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
        });
        std::shared_ptr<const WrittenForms> forms = written_forms_of(sorted);
        py::tuple replaced(sorted.size());
        for (std::size_t k = 0; k < sorted.size(); ++k) replaced[k] = sorted[k];
        ordered = std::move(replaced);
        written = std::move(forms);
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

// An escape as JSON and a repr write one: its length (0 where none starts) and the character it stands for.
struct Escape {
    Py_ssize_t length;
    Py_UCS4 stands_for;
};

// The escape whose backslash stands at `at`: "\\", "\"", "\'", "\n", "\r", "\t", "\b", "\f", "\xHH", "\uHHHH" or
// "\UHHHHHHHH".
Escape escape_at(int kind, const void *data, Py_ssize_t length, Py_ssize_t at) {
    if (at < 0 || at + 1 >= length || PyUnicode_READ(kind, data, at) != '\\') return {0, 0};
    Py_UCS4 letter = PyUnicode_READ(kind, data, at + 1);
    switch (letter) {
    case '\\':
    case '"':
    case '\'': return {2, letter};
    case 'n': return {2, '\n'};
    case 'r': return {2, '\r'};
    case 't': return {2, '\t'};
    case 'b': return {2, '\b'};
    case 'f': return {2, '\f'};
    default: break;
    }
    Py_ssize_t digits = letter == 'x' ? 2 : letter == 'u' ? 4 : letter == 'U' ? 8 : 0;
    if (digits == 0 || at + 2 + digits > length) return {0, 0};
    Py_UCS4 value = 0;
    for (Py_ssize_t k = at + 2; k < at + 2 + digits; ++k) {
        Py_UCS4 c = PyUnicode_READ(kind, data, k), lower = c | 0x20;
        if (c >= '0' && c <= '9') value = value * 16 + (c - '0');
        else if (lower >= 'a' && lower <= 'f') value = value * 16 + (lower - 'a' + 10);
        else return {0, 0};
    }
    if (value > 0x10ffff) return {0, 0};
    return {2 + digits, value};
}

// A remembered secret counts where it stands as a whole token: a letter or digit joined to it on either side makes
// it part of another word ("postgres" in "postgresql") or number ("12345" in "912345"), which stays. A text may be
// escaped or not: a letter or digit before it that ends an escape joins it only when the escape writes one too
// ("\u00e9S3c" stays, "\nS3c" and "\x00S3c" do not), and a backslash after it is no letter, whatever follows.
bool joined(int kind, const void *data, Py_ssize_t length, Py_ssize_t from, Py_ssize_t to) {
    if (from > 0 && Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, from - 1))) {
        bool writes_other = false;
        for (Py_ssize_t width : {2, 4, 6, 10}) {
            Escape escape = escape_at(kind, data, length, from - width);
            if (escape.length != width) continue;
            writes_other = !Py_UNICODE_ISALNUM(escape.stands_for);
            break;
        }
        if (!writes_other) return true;
    }
    return to < length && Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, to));
}

// The backslashes just before `at`, back to `floor` at the farthest: the mark before ends where no escape is cut, and
// a run is read once whatever follows it.
Py_ssize_t backslashes_before(int kind, const void *data, Py_ssize_t at, Py_ssize_t floor) {
    Py_ssize_t run = 0;
    while (at - run > floor && PyUnicode_READ(kind, data, at - run - 1) == '\\') ++run;
    return run;
}

// What is masked for a whole token found at `[from, to)`, no earlier than `floor` (the end of the mark before): the
// token, widened so that it cuts no escape. A cut one would leave its backslash to escape the marker or the
// character after it, and the JSON text or repr around it would no longer read ("tS3c" found in "\tS3c", a secret
// ending in "\" found before a quote in "\""); the escape taken with it is hidden in either reading of the text.
std::pair<Py_ssize_t, Py_ssize_t> masked_range(int kind, const void *data, Py_ssize_t length, Py_ssize_t from,
                                               Py_ssize_t to, Py_ssize_t floor) {
    // An odd run of backslashes ends in one that escapes what follows it.
    if (from > floor && backslashes_before(kind, data, from, floor) % 2 == 1) --from;
    if (backslashes_before(kind, data, to, floor) % 2 == 1)
        to += std::max<Py_ssize_t>(escape_at(kind, data, length, to - 1).length - 1, 0);
    return {from, to};
}

// Where `secret` stands as a whole token in `text`, from `at` on, left to right and not overlapping, handed to
// `mark(from, to)`: one Knuth-Morris-Pratt pass, which reads each character of the text once whatever the secret's
// shape.
template <typename Char, typename Mark>
void whole_token_places(PyObject *text, const Char *s, std::size_t n, const std::u32string &secret, std::size_t at,
                        Mark &&mark) {
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    auto length = static_cast<Py_ssize_t>(n);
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
        if (start >= at &&
            !joined(kind, data, length, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(i + 1))) {
            auto [from, to] = masked_range(kind, data, length, static_cast<Py_ssize_t>(start),
                                           static_cast<Py_ssize_t>(i + 1), static_cast<Py_ssize_t>(at));
            mark(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
            at = static_cast<std::size_t>(to);
        }
        matched = border[m - 1];
    }
}

py::str mask_remembered(py::str text, const WrittenForms &written) {
    // Every form but a secret's raw one holds a backslash, which most texts do not: those read none of them.
    bool backslash =
        written.any_backslash && PyUnicode_FindChar(text.ptr(), '\\', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0;
    for (std::size_t k = 0; k < written.forms.size(); ++k) {
        if (written.holds_backslash[k] && !backslash) continue;
        PyObject *secret = written.forms[k].ptr();
        Py_ssize_t size = PyUnicode_GET_LENGTH(secret), length = PyUnicode_GET_LENGTH(text.ptr());
        // The interpreter's search finds the secret fast, and a text that does not hold it costs no more than that
        // search; each whole token found is skipped. A find inside a longer word would have the next search read
        // its characters again (a periodic secret in a periodic text: the text's length times the secret's), so
        // the rest of the text is one pass that sees every place at once.
        if (size > length) continue;
        Py_ssize_t found = PyUnicode_Find(text.ptr(), secret, 0, length, 1);
        if (found == -2) throw py::error_already_set();
        if (found < 0) continue;
        text = replace_ranges(text, [&](auto &&mark) {
            int kind = PyUnicode_KIND(text.ptr());
            const void *data = PyUnicode_DATA(text.ptr());
            for (Py_ssize_t at = 0; found >= 0;) {
                if (joined(kind, data, length, found, found + size)) {
                    std::u32string wanted = characters_of(secret);
                    with_characters(text.ptr(), [&](const auto *characters, std::size_t n) {
                        whole_token_places(text.ptr(), characters, n, wanted, static_cast<std::size_t>(found + 1),
                                           mark);
                    });
                    return;
                }
                auto [from, to] = masked_range(kind, data, length, found, found + size, at);
                mark(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
                at = to;
                if (at + size > length) return;
                found = PyUnicode_Find(text.ptr(), secret, at, length, 1);
                if (found == -2) throw py::error_already_set();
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
    for (std::string_view word : secrets::kSecretWords)
        if (contains(name, py::str(word.data(), word.size()))) return true;
    return false;
}

py::str redact_credentials(py::handle text) {
    py::str redacted = py::str(text);
    // Held for the whole redaction: a finalizer that runs meanwhile may remember or forget.
    std::shared_ptr<const WrittenForms> written = store().written;
    if (!written->forms.empty()) redacted = mask_remembered(redacted, *written);
    return replace_ranges(redacted, [&](auto &&mark) { find_secrets(redacted.ptr(), mark); });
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
