// The lowest layer of redaction, which includes nothing of redaction's own: the characters that the secret shapes
// (secretshapes.cpp and the headers it reads) and the reader of JSON and reprs (structuretext.cpp) tell apart (kAscii,
// is_blank and the rest), the facts of a text that decide how it is read (facts_of), a space as JSON or a repr escapes
// it (escaped_space), the callable handed down a read (Callback), and a secret key's name (kSecretWords,
// secret_name). ASCII is told by a table, and only what lies beyond it by Python's own tests, out of line: they take
// four calls per character, and would keep these small tests from being inlined where a hostile text calls them at
// every character.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvanta_native::secrets {

// A connection property is a secret when its name holds one of these (any letter case); a text's parameter when its
// key ends in one (so that "passwordless=1" stays), or in the plural of one of them but "token" and "secret"
// ("max_tokens" and "exclude_secrets" name a count and a flag).
inline constexpr std::string_view kSecretWords[] = {"password",   "passwd",  "pwd",    "secret", "token",
                                                    "credential", "api_key", "apikey", "api-key"};

inline bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) != 0; }
// The line ends of str.splitlines that are spaces to Python as well.
inline bool is_line_boundary(Py_UCS4 c) {
    return (c >= '\n' && c <= '\r') || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
enum Class : unsigned char {
    kBlank = 1,
    kAlnum = 2,
    kWord = 4,
    kKey = 8,
    kEndsEscape = 16,
    kScheme = 32,
    kLetter = 64
};
inline constexpr std::array<unsigned char, 128> kAscii = [] {
    std::array<unsigned char, 128> classes{};
    for (int c = 0; c < 128; ++c) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool word = alnum || c == '_';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        classes[c] =
            (c == ' ' || c == '\t' || c == 0x1f ? kBlank : 0) | (alnum ? kAlnum : 0) | (word ? kWord : 0) |
            (word || c == '.' || c == '-' ? kKey : 0) |
            // The last character of an escaped blank: "\t", or the hex digits of "\xa0", "\u3000".
            (c == 't' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ? kEndsEscape : 0) |
            (alnum || c == '+' || c == '.' || c == '-' ? kScheme : 0) | (letter ? kLetter : 0);
    }
    return classes;
}();
[[gnu::noinline]] inline bool blank_beyond_ascii(Py_UCS4 c) { return is_space(c) && !is_line_boundary(c); }
[[gnu::noinline]] inline bool alnum_beyond_ascii(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) != 0; }
// Any space but a line's end: what Python's str.isspace takes and str.splitlines does not split at (a tab, U+001F, a
// no-break space), so that every space that may stand around "=" is read as a blank.
inline bool is_blank(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kBlank) != 0 : blank_beyond_ascii(c); }
inline bool is_line_end(Py_UCS4 c) { return c == '\r' || c == '\n'; }
inline bool is_quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
inline bool is_alnum(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kAlnum) != 0 : alnum_beyond_ascii(c); }
inline bool is_word(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kWord) != 0 : alnum_beyond_ascii(c); }
inline bool is_key_char(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kKey) != 0 : alnum_beyond_ascii(c); }
inline bool is_scheme_char(Py_UCS4 c) { return c < 128 && (kAscii[c] & kScheme) != 0; }
inline bool is_ascii_letter(Py_UCS4 c) { return c < 128 && (kAscii[c] & kLetter) != 0; }
inline Py_UCS4 lower(Py_UCS4 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    c = lower(c);
    return c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10) : -1;
}

inline constexpr std::size_t kNowhere = std::string_view::npos;

// A callable handed down a read, called for each secret found: one indirect call, nothing allocated or copied. It
// refers to the caller's callable, which outlives every call it is handed down to.
template <typename Signature>
class Callback;
template <typename... Args>
class Callback<void(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback>>>
    Callback(const F &callable)  // NOLINT(google-explicit-constructor): a lambda is handed as it is
        : callable_(&callable), call_([](const void *f, Args... args) { (*static_cast<const F *>(f))(args...); }) {}
    void operator()(Args... args) const { call_(callable_, args...); }

private:
    const void *callable_;
    void (*call_)(const void *, Args...);
};

// Whether `text` holds the character `c`: by a memory search in a long text of one byte a character, as most are;
// a short one (the string of a structure) is read faster than a call.
template <typename Char>
bool holds(const Char *text, std::size_t length, Py_UCS4 c) {
    if constexpr (sizeof(Char) == 1)
        if (length >= 64) return c < 256 && std::memchr(text, static_cast<int>(c), length) != nullptr;
    for (std::size_t k = 0; k < length; ++k)
        if (text[k] == c) return true;
    return false;
}

// What a text holds of the characters that decide how it is read, found once for all of its reads.
// `opens`: a quote or an opening bracket, without which no JSON or repr worth reading starts.
struct TextFacts {
    bool equals, at_sign, backslash, line_end, opens;
};
enum Fact : unsigned char { kEquals = 1, kAtSign = 2, kBackslash = 4, kLineEnd = 8, kOpens = 16 };
inline constexpr std::array<unsigned char, 128> kFacts = [] {
    std::array<unsigned char, 128> facts{};
    facts['='] = kEquals;
    facts['@'] = kAtSign;
    facts['\\'] = kBackslash;
    facts['\n'] = facts['\r'] = kLineEnd;
    for (char c : std::string_view("'\"([{")) facts[static_cast<unsigned char>(c)] = kOpens;
    return facts;
}();
template <typename Char>
TextFacts facts_of(const Char *text, std::size_t length) {
    unsigned found = 0;
    if (sizeof(Char) == 1 && length >= 64) {
        for (unsigned char c : std::string_view("=@\\\n\r'\"([{"))
            if (holds(text, length, c)) found |= kFacts[c];
    } else {
        for (std::size_t k = 0; k < length; ++k) found |= text[k] < 128 ? kFacts[text[k]] : 0;
    }
    return {(found & kEquals) != 0, (found & kAtSign) != 0, (found & kBackslash) != 0, (found & kLineEnd) != 0,
            (found & kOpens) != 0};
}

// The length of a space as JSON or a repr writes it ("\t", "\n", "\xa0", "\u3000", "\U00002009") at `at`, of those
// whose character `wanted` takes; 0 when none stands there.
template <typename Char, typename Wanted>
std::size_t escaped_space(const Char *s, std::size_t n, std::size_t at, Wanted &&wanted) {
    if (s[at] != '\\' || at + 1 >= n) return 0;
    Py_UCS4 form = s[at + 1];
    static constexpr std::pair<char, char> kLetters[] = {
        {'t', '\t'}, {'n', '\n'}, {'r', '\r'}, {'f', '\f'}, {'v', '\v'}};
    for (auto [letter, code] : kLetters)
        if (form == static_cast<Py_UCS4>(letter)) return wanted(static_cast<Py_UCS4>(code)) ? 2 : 0;
    std::size_t digits = form == 'x' ? 2 : form == 'u' ? 4 : form == 'U' ? 8 : 0;
    if (digits == 0 || n - at - 2 < digits) return 0;
    Py_UCS4 code = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        int digit = hex_digit(s[at + 2 + k]);
        if (digit < 0) return 0;
        code = code * 16 + static_cast<Py_UCS4>(digit);
    }
    return wanted(code) ? digits + 2 : 0;
}

template <typename Char>
bool ends_with_word(const Char *s, std::size_t from, std::size_t to, std::string_view word) {
    if (to - from < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[to - word.size() + k]) != static_cast<Py_UCS4>(word[k])) return false;
    return true;
}

// The last three letters of each secret word (each has three at least), packed: a key is compared whole only with
// the words that end as it does.
constexpr std::uint32_t packed_end(Py_UCS4 a, Py_UCS4 b, Py_UCS4 c) { return a << 16 | b << 8 | c; }
inline constexpr auto kWordEnds = [] {
    std::array<std::uint32_t, std::size(kSecretWords)> ends{};
    for (std::size_t k = 0; k < std::size(kSecretWords); ++k) {
        std::string_view word = kSecretWords[k];
        std::size_t n = word.size();
        ends[k] = packed_end(static_cast<unsigned char>(word[n - 3]), static_cast<unsigned char>(word[n - 2]),
                             static_cast<unsigned char>(word[n - 1]));
    }
    return ends;
}();

template <typename Char>
bool secret_name_exact(const Char *s, std::size_t from, std::size_t to) {
    if (to - from < 3) return false;
    Py_UCS4 a = lower(s[to - 3]), b = lower(s[to - 2]), c = lower(s[to - 1]);
    if ((a | b | c) >= 128) return false;
    std::uint32_t end = packed_end(a, b, c);
    for (std::size_t k = 0; k < std::size(kSecretWords); ++k)
        if (kWordEnds[k] == end && ends_with_word(s, from, to, kSecretWords[k])) return true;
    return false;
}

// A key named like a secret: it ends in one of the words, whatever stands before them ("sslpassword",
// "client_secret"), so that "passwordless" stays. A plural counts for the words of a password, a credential or an api
// key; "tokens" and "secrets" name a count, a list or a flag ("max_tokens=512", "exclude_secrets=False").
template <typename Char>
bool secret_name(const Char *s, std::size_t from, std::size_t to) {
    if (secret_name_exact(s, from, to)) return true;
    return to > from && lower(s[to - 1]) == 's' && secret_name_exact(s, from, to - 1) &&
           !ends_with_word(s, from, to - 1, "token") && !ends_with_word(s, from, to - 1, "secret");
}

}  // namespace orvanta_native::secrets
