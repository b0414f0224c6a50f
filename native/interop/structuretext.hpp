// The parts of a text that are JSON (as Python's json writes it) or a repr of Python values, found as their readers
// find them: a redaction reads each string of such a text as that string's text alone, exactly, and leaves what
// stands between the strings as it is, so that redacting JSON or a repr still gives JSON or a repr.
#pragma once

#include <Python.h>

#include <cstddef>

#include "interop/secretchars.hpp"

namespace orvanta_native {

// What read_structures finds, each handed on in text order.
class StructureParts {
public:
    virtual ~StructureParts() = default;
    // Text that is no part of a structure (all of a text that holds none): read fail safe.
    virtual void text(std::size_t from, std::size_t to) = 0;
    // The characters between a string literal's quotes (a bytes repr's when `bytes`), written with its escapes
    // (`escaped` when it holds one), of a string that may hold a secret (an "=", an "@" or an escape).
    virtual void string(std::size_t from, std::size_t to, bool bytes, bool escaped) = 0;
    // The value of a call's keyword argument that is named like a secret (Config(password='...')): hidden whole, the
    // text between its quotes for a string.
    virtual void secret(std::size_t from, std::size_t to) = 0;
};

// Finds the structures of `text`: the whole text, where it is one value of JSON or a repr after a prefix of words
// on its first line (below), else each line that is. A prefix holds no "=" (a structure after "password=" would be that
// secret's value) and the value starts after a blank: "KeyError: 'x'", a log line that ends in a JSON record. Values
// are those of JSON and of reprs: strings and bytes, numbers (NaN, Infinity, complex ones), words (None, true,
// Ellipsis, dotted names), lists, tuples, dicts and sets, and objects written as calls (Decimal('1'),
// Config(dsn='...')). Anything else (an unknown escape, a raw control character in a string, "<...>") makes a text no
// structure. Linear in the text: a value that fails to read is not read again from inside it. `line_ends` says whether
// the text holds a line's end.
template <typename Char>
void read_structures(const Char *text, std::size_t length, bool line_ends, StructureParts &parts);
extern template void read_structures(const Py_UCS1 *, std::size_t, bool, StructureParts &);
extern template void read_structures(const Py_UCS2 *, std::size_t, bool, StructureParts &);
extern template void read_structures(const Py_UCS4 *, std::size_t, bool, StructureParts &);

// One character of a string literal's text at `at` (before `to`, the closing quote): the character it stands for and
// how many characters write it; a length of 0 for an escape that neither JSON nor a repr writes. JSON's surrogate
// pair ("\ud83d\ude00") is one character, as json reads it; a bytes repr knows no "\u".
struct LiteralChar {
    Py_UCS4 code;
    std::size_t length;
};
template <typename Char>
LiteralChar literal_char(const Char *s, std::size_t at, std::size_t to, bool bytes) {
    Py_UCS4 c = s[at];
    if (c != '\\') return {c, 1};
    if (at + 1 >= to) return {0, 0};
    Py_UCS4 letter = s[at + 1];
    switch (letter) {
    case '\\':
    case '\'':
    case '"': return {letter, 2};
    case 'n': return {'\n', 2};
    case 'r': return {'\r', 2};
    case 't': return {'\t', 2};
    case '/': return {'/', bytes ? 0u : 2u};
    case 'b': return {'\b', bytes ? 0u : 2u};
    case 'f': return {'\f', bytes ? 0u : 2u};
    default: break;
    }
    std::size_t digits = letter == 'x' ? 2 : bytes ? 0 : letter == 'u' ? 4 : letter == 'U' ? 8 : 0;
    auto hex = [&](std::size_t from, std::size_t count) -> long {
        if (from + count > to) return -1;
        long value = 0;
        for (std::size_t k = from; k < from + count; ++k) {
            int digit = secrets::hex_digit(s[k]);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    long code = digits == 0 ? -1 : hex(at + 2, digits);
    if (code < 0 || code > 0x10ffff) return {0, 0};
    if (letter == 'u' && code >= 0xd800 && code < 0xdc00 && at + 12 <= to && s[at + 6] == '\\' && s[at + 7] == 'u') {
        long low = hex(at + 8, 4);
        if (low >= 0xdc00 && low < 0xe000)
            return {static_cast<Py_UCS4>(0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00)), 12};
    }
    return {static_cast<Py_UCS4>(code), digits + 2};
}

}  // namespace orvanta_native
