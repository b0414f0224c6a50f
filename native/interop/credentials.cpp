#include "interop/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "interop/interop.hpp"

namespace orvanta_native {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The shapes, found by one hand-written scan instead of a regular expression: every character is looked at a
// bounded number of times, so that a hostile text (a driver's message quoting whatever it was given) costs time
// proportional to its length, and a failed attempt never rescans what the one before it read.

// Where a secret stands in the text: `[start, end)` is replaced by the marker, `[inner_start, inner_end)` is the
// secret without the braces or quotes around it. `[from, end)` is the whole match, key or scheme included.
struct Found {
    std::size_t from, start, end, inner_start, inner_end;
};

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) != 0; }
bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }
bool is_line_end(Py_UCS4 c) { return c == '\r' || c == '\n'; }
bool is_quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
bool is_word(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }
bool is_key_char(Py_UCS4 c) { return is_word(c) || c == '.' || c == '-'; }
bool is_scheme_char(Py_UCS4 c) {
    return (c < 128 && std::isalnum(static_cast<int>(c))) || c == '+' || c == '.' || c == '-';
}
bool is_ascii_letter(Py_UCS4 c) { return c < 128 && std::isalpha(static_cast<int>(c)); }
Py_UCS4 lower(Py_UCS4 c) { return c < 128 ? static_cast<Py_UCS4>(std::tolower(static_cast<int>(c))) : c; }

template <typename Char>
class Scanner {
public:
    Scanner(const Char *text, std::size_t length) : s_(text), n_(length) {}

    std::vector<Found> run() {
        std::vector<Found> params = parameters();
        std::vector<Found> found;
        std::size_t next_param = 0;
        // A URL whose user information would swallow a parameter's key is no URL with a password: the parameter
        // wins, so that the whole of its value is hidden and not only what comes after its first "@".
        auto overlaps_param = [&](std::size_t from, std::size_t to) {
            while (next_param < params.size() && params[next_param].end <= from) ++next_param;
            return next_param < params.size() && params[next_param].from < to;
        };
        std::size_t i = 0;
        while (i < n_) {
            std::optional<Found> match;
            if (s_[i] == ':' && i + 2 < n_ && s_[i + 1] == '/' && s_[i + 2] == '/') match = user_information(i);
            else if (lower(s_[i]) == 'j') match = oracle(i);
            if (match && !overlaps_param(match->from, match->end)) {
                found.push_back(*match);
                i = match->end;
            } else {
                ++i;
            }
        }
        // Both lists are in text order and do not overlap each other: merged by start.
        std::vector<Found> merged;
        merged.reserve(found.size() + params.size());
        std::merge(params.begin(), params.end(), found.begin(), found.end(), std::back_inserter(merged),
                   [](const Found &a, const Found &b) { return a.start < b.start; });
        return merged;
    }

private:
    const Char *s_;
    std::size_t n_;
    // A scan forward that stops at the first of some characters, remembered: a scan of the same kind that starts
    // inside [from, end] stops at `end` too, and sees the last "@" only if it starts at or before it. Candidates
    // come in text order, so the last scan of a kind is the only one worth keeping.
    struct Reach {
        std::size_t from = std::string_view::npos, end = 0, last_at = std::string_view::npos;
        bool covers(std::size_t at) const { return from <= at && at <= end; }
        std::size_t last_at_from(std::size_t at) const {
            return last_at != std::string_view::npos && last_at >= at ? last_at : std::string_view::npos;
        }
    };
    // Oracle's users, Oracle's plain secrets (see oracle).
    Reach oracle_user_, oracle_secret_;
    // The secret of the last Oracle candidate by where it starts: candidates whose users end at one "/" share it.
    std::size_t oracle_secret_at_ = std::string_view::npos;
    std::optional<Found> oracle_secret_found_;
    // Braced values that start before this position have no end on their line (see parameter_value).
    std::size_t braced_fails_before_ = 0;
    // The last of "(){}[]" before `bracket_read_` ("," when none): keys come in text order, so the read only goes on.
    std::size_t bracket_read_ = 0;
    Py_UCS4 last_bracket_ = ',';

    // The opening bracket of the list that `at` stands in, or "," when it stands in none.
    Py_UCS4 last_bracket_before(std::size_t at) {
        for (; bracket_read_ < at; ++bracket_read_)
            if (std::u32string_view(U"(){}[]").find(s_[bracket_read_]) != std::u32string_view::npos)
                last_bracket_ = s_[bracket_read_];
        return last_bracket_ == '(' || last_bracket_ == '{' || last_bracket_ == '[' ? last_bracket_ : ',';
    }

    bool ends_with_word(std::size_t from, std::size_t to, std::string_view word) const {
        if (to - from < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (lower(s_[to - word.size() + k]) != static_cast<Py_UCS4>(word[k])) return false;
        return true;
    }

    // A key named like a secret: it ends in one of the words, whatever stands before them ("sslpassword",
    // "client_secret"), so that "passwordless" stays. A plural counts for the words of a password, a credential or
    // an api key; "tokens" and "secrets" name a count, a list or a flag ("max_tokens=512", "exclude_secrets=False").
    bool secret_name(std::size_t from, std::size_t to) const {
        if (secret_name_exact(from, to)) return true;
        return to > from && lower(s_[to - 1]) == 's' && secret_name_exact(from, to - 1) &&
               !ends_with_word(from, to - 1, "token") && !ends_with_word(from, to - 1, "secret");
    }
    bool secret_name_exact(std::size_t from, std::size_t to) const {
        for (std::string_view word : kSecretWords)
            if (ends_with_word(from, to, word)) return true;
        return false;
    }

    // Every `key=value` whose key is named like a secret; a key is the longest stretch of key characters before the
    // "=", so it starts after any character that cannot be part of one. Looked for at each "=": the key is read
    // backwards (each stretch of key characters once, since it ends at the "=" before it), the value forwards; the
    // next "=" looked at is the first after the value.
    std::vector<Found> parameters() {
        std::vector<Found> found;
        std::size_t i = 0;
        while (i < n_) {
            if (s_[i] != '=') {
                ++i;
                continue;
            }
            std::size_t key_end = i;
            while (key_end > 0 && is_blank(s_[key_end - 1])) --key_end;
            std::size_t key_start = key_end;
            while (key_start > 0 && is_key_char(s_[key_start - 1])) --key_start;
            std::optional<Found> match;
            if (key_start < key_end && secret_name(key_start, key_end)) match = parameter_value(key_start, i + 1);
            if (match) {
                found.push_back(*match);
                i = std::max(match->end, i + 1);
            } else {
                ++i;
            }
        }
        return found;
    }

    std::optional<Found> parameter_value(std::size_t key_start, std::size_t after_equals) {
        // What stands before the key, blanks skipped: in a list ("(host=h,user=x,password=...)" of MySQL, Java's
        // "{user=x, password=...}") a value ends at "," or the list's end too. After a "," the list is the one that
        // the last bracket before it opened, and MySQL's "(...)" when no bracket is open.
        std::size_t before = key_start;
        while (before > 0 && is_blank(s_[before - 1])) --before;
        Py_UCS4 separator = before > 0 ? s_[before - 1] : 0;
        if (separator == ',') separator = last_bracket_before(before - 1);
        Py_UCS4 list_end = separator == '{'                       ? '}'
                           : separator == '['                     ? ']'
                           : separator == '(' || separator == ',' ? ')'
                                                                  : 0;
        std::size_t v = after_equals;
        while (v < n_ && is_blank(s_[v])) ++v;
        if (v >= n_) return std::nullopt;
        if (is_quote(s_[v]) || escaped_quote(v)) {
            // A quoted value runs to its closing quote on the same line; without one, to the end of the line. Inside
            // it a backslash takes the next character as it is, as libpq writes "\'" and "\\". In a text that JSON
            // or a repr escaped ("password=\"a b\""), the quotes are escaped alike.
            bool escaped = !is_quote(s_[v]);
            Py_UCS4 quote = s_[escaped ? v + 1 : v];
            std::size_t open = escaped ? 2 : 1;
            std::size_t e = v + open;
            while (e < n_ && !is_line_end(s_[e])) {
                if (escaped ? escaped_quote(e) && s_[e + 1] == quote : s_[e] == quote) break;
                e += !escaped && s_[e] == '\\' && e + 1 < n_ && !is_line_end(s_[e + 1]) ? 2 : 1;
            }
            bool closed = e < n_ && !is_line_end(s_[e]);
            if (e == v + open) return std::nullopt;
            return Found{key_start, v, closed ? e + open : e, v + open, e};
        }
        if (s_[v] == '{' && v >= braced_fails_before_) {
            // ODBC's braced value runs to the first "}" that is not doubled ("}}" stands for "}"), and may hold ";"
            // and "{". A scan that finds no end reaches the end of its line; a braced value that starts before
            // there would read the same characters in step with it (a "{" is never half of a "}}"), so it fails
            // too and is not scanned again.
            std::size_t e = v + 1;
            while (e < n_ && !is_line_end(s_[e])) {
                if (s_[e] == '}') {
                    if (e + 1 < n_ && s_[e + 1] == '}') {
                        e += 2;
                        continue;
                    }
                    return Found{key_start, v, e + 1, v + 1, e};
                }
                ++e;
            }
            braced_fails_before_ = e;
        }
        std::size_t e = v;
        while (e < n_ && !is_space(s_[e]) && !is_quote(s_[e]) && !escaped_quote(e) && s_[e] != ';' && s_[e] != '&' &&
               !(list_end != 0 && (s_[e] == ',' || s_[e] == list_end)))
            ++e;
        if (e == v) return std::nullopt;
        return Found{key_start, v, e, v, e};
    }

    // A backslash and a quote: a quote as JSON or a repr writes it inside a quoted text.
    bool escaped_quote(std::size_t at) const { return s_[at] == '\\' && at + 1 < n_ && is_quote(s_[at + 1]); }

    // scheme://user:secret@host, at the "://" at `colon`. A URL ends at a blank, a quote, "/", "?" or "#", which a
    // URL's user information holds only percent-encoded. The user information runs to the last "@" before that end
    // (hosted databases name users "user@server"), and the secret from the first ":" in it to that "@", whatever
    // else it holds. The read ends before the next "://", whose "/" ends the URL: each character is read once.
    std::optional<Found> user_information(std::size_t colon) const {
        std::size_t scheme = colon;
        while (scheme > 0 && is_scheme_char(s_[scheme - 1])) --scheme;
        while (scheme < colon && !is_ascii_letter(s_[scheme])) ++scheme;  // a scheme starts with a letter
        if (scheme == colon) return std::nullopt;
        std::size_t host = colon + 3;
        if (ends_with_word(scheme, colon, "sqlserver") && sql_server_form(host)) return std::nullopt;
        std::size_t last_at = n_;
        for (std::size_t e = host; e < n_ && !is_url_end(s_[e]); ++e)
            if (s_[e] == '@') last_at = e;
        if (last_at == n_) return std::nullopt;
        std::size_t p = host;
        while (p < last_at && s_[p] != ':') ++p;
        if (p + 1 >= last_at) return std::nullopt;  // no ":", or "user:@host": no password to hide
        return Found{scheme, p + 1, last_at, p + 1, last_at};
    }
    // SQL Server's own form, "sqlserver://host[\\instance][:port];property=value;...", carries no user information:
    // an "@" after the ";" belongs to a property ("user=monitor@corp"), whose password the parameters find.
    bool sql_server_form(std::size_t host) const {
        std::size_t e = host;
        while (e < n_ && !is_url_end(s_[e]) && s_[e] != ':' && s_[e] != ';' && s_[e] != '@') ++e;
        if (e < n_ && s_[e] == ':')
            for (++e; e < n_ && s_[e] >= '0' && s_[e] <= '9';) ++e;
        return e < n_ && s_[e] == ';';
    }
    static bool is_url_end(Py_UCS4 c) { return c == '/' || c == '?' || c == '#' || is_quote(c) || is_space(c); }

    // jdbc:oracle:<driver>:user/secret@host (the secret may be double-quoted) at `j`. The user runs to the first
    // "/", and the secret to the last "@" of its blank-free stretch. Candidates in one word ("jdbc:oracle:a:" over
    // and over) share their user's end and their secret: each read is remembered, so that no character is read
    // again by the candidates after it.
    std::optional<Found> oracle(std::size_t j) {
        static constexpr std::string_view kPrefix = "jdbc:oracle:";
        if (n_ - j < kPrefix.size()) return std::nullopt;
        for (std::size_t k = 0; k < kPrefix.size(); ++k)
            if (lower(s_[j + k]) != static_cast<Py_UCS4>(kPrefix[k])) return std::nullopt;
        std::size_t d = j + kPrefix.size();
        std::size_t w = d;
        while (w < n_ && is_word(s_[w])) ++w;
        if (w == d || w >= n_ || s_[w] != ':') return std::nullopt;
        std::size_t u = w + 1;
        if (!oracle_user_.covers(u)) {
            std::size_t e = u;
            while (e < n_ && s_[e] != '/' && !is_space(s_[e]) && s_[e] != '@' && !is_quote(s_[e])) ++e;
            oracle_user_ = Reach{u, e};
        }
        std::size_t slash = oracle_user_.end;
        if (slash >= n_ || s_[slash] != '/') return std::nullopt;
        std::size_t p = slash + 1;
        if (p != oracle_secret_at_) {
            oracle_secret_at_ = p;
            oracle_secret_found_ = oracle_secret(p);
        }
        if (!oracle_secret_found_) return std::nullopt;
        Found found = *oracle_secret_found_;
        found.from = j;
        return found;
    }

    std::optional<Found> oracle_secret(std::size_t p) {
        if (p < n_ && s_[p] == '"') {
            // Quoted secrets do not overlap: another candidate's starts at this one's closing quote or after it.
            std::size_t e = p + 1;
            while (e < n_ && s_[e] != '"' && !is_line_end(s_[e])) ++e;
            if (e + 1 < n_ && s_[e] == '"' && s_[e + 1] == '@') return Found{p, p, e + 1, p + 1, e};
            return std::nullopt;
        }
        if (!oracle_secret_.covers(p)) {
            std::size_t e = p, last_at = std::string_view::npos;
            for (; e < n_ && !is_space(s_[e]) && !is_quote(s_[e]); ++e)
                if (s_[e] == '@') last_at = e;
            oracle_secret_ = Reach{p, e, last_at};
        }
        std::size_t last_at = oracle_secret_.last_at_from(p);
        if (last_at == std::string_view::npos || last_at == p) return std::nullopt;
        return Found{p, p, last_at, p, last_at};
    }
};

// `work(characters, length)` over the text's own buffer, whatever width its characters are stored in.
template <typename Work>
auto with_characters(PyObject *text, Work &&work) {
    const void *data = PyUnicode_DATA(text);
    auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return work(static_cast<const Py_UCS1 *>(data), length);
    case PyUnicode_2BYTE_KIND: return work(static_cast<const Py_UCS2 *>(data), length);
    default: return work(static_cast<const Py_UCS4 *>(data), length);
    }
}

bool holds_char(PyObject *text, Py_UCS4 character) {
    Py_ssize_t found = PyUnicode_FindChar(text, character, 0, PyUnicode_GET_LENGTH(text), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0;
}

// Every shape holds an "=" or an "@": a text with neither is not scanned.
std::vector<Found> scan(PyObject *text) {
    if (!holds_char(text, '=') && !holds_char(text, '@')) return {};
    return with_characters(text, [](const auto *characters, std::size_t length) {
        return Scanner<std::remove_cv_t<std::remove_pointer_t<decltype(characters)>>>(characters, length).run();
    });
}

py::str substring(PyObject *text, std::size_t from, std::size_t to) {
    PyObject *part = PyUnicode_Substring(text, static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(to));
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

// `text` with the ranges (in order, not overlapping) replaced by the marker.
py::str replace_ranges(PyObject *text, const std::vector<std::pair<std::size_t, std::size_t>> &ranges) {
    py::list parts;
    py::str marker(kRedacted);
    std::size_t at = 0;
    for (const auto &[from, to] : ranges) {
        parts.append(substring(text, at, from));
        parts.append(marker);
        at = to;
    }
    parts.append(substring(text, at, static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))));
    PyObject *joined = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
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

// Where `secret` stands as a whole token in `text`, from `at` on, left to right and not overlapping, added to
// `ranges`: one Knuth-Morris-Pratt pass, which reads each character of the text once whatever the secret's shape.
template <typename Char>
void whole_token_places(PyObject *text, const Char *s, std::size_t n, const std::u32string &secret, std::size_t at,
                        std::vector<std::pair<std::size_t, std::size_t>> &ranges) {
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
            ranges.emplace_back(start, i + 1);
            at = i + 1;
        }
        matched = border[m - 1];
    }
}

py::str mask_remembered(py::str text, const py::tuple &secrets) {
    for (py::handle secret : secrets) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(secret.ptr());
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr()), at = 0;
        // The interpreter's search finds the secret fast, and a text that does not hold it costs no more; each
        // whole token found is skipped. A find inside a longer word would have the next search read its characters
        // again (a periodic secret in a periodic text: the text's length times the secret's), so the rest of the
        // text is one pass that sees every place at once.
        while (at + size <= length) {
            Py_ssize_t found = PyUnicode_Find(text.ptr(), secret.ptr(), at, length, 1);
            if (found == -2) throw py::error_already_set();
            if (found < 0) break;
            if (whole_token(text.ptr(), found, found + size)) {
                ranges.emplace_back(found, found + size);
                at = found + size;
                continue;
            }
            std::u32string wanted(static_cast<std::size_t>(size), 0);
            for (Py_ssize_t k = 0; k < size; ++k) wanted[k] = PyUnicode_READ_CHAR(secret.ptr(), k);
            with_characters(text.ptr(), [&](const auto *characters, std::size_t n) {
                whole_token_places(text.ptr(), characters, n, wanted, static_cast<std::size_t>(found + 1), ranges);
            });
            break;
        }
        if (!ranges.empty()) text = replace_ranges(text.ptr(), ranges);
    }
    return text;
}

// The secret of a match, as a plain str.
py::str secret_of(PyObject *text, const Found &found) { return substring(text, found.inner_start, found.inner_end); }

// Adds `value` to `found` when it is worth remembering: a text (a number given as a password counts as its text)
// at least kShortestRemembered long, once.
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
    seen.add(text);
    found.push_back(py::reinterpret_steal<py::str>(text.release()));
}

void add_shape_secrets(std::vector<py::str> &found, py::set &seen, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return;
    for (const Found &match : scan(text.ptr())) add_secret(found, seen, secret_of(text.ptr(), match));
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
    std::vector<Found> found = scan(redacted.ptr());
    if (found.empty()) return redacted;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    ranges.reserve(found.size());
    for (const Found &match : found) ranges.emplace_back(match.start, match.end);
    return replace_ranges(redacted.ptr(), ranges);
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
