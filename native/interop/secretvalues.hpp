// The rules of key=value in a text read fail safe: where a secret key starts (secret_key_start), the blanks around
// "=" (blanks_before, blanks_after, escaped ones: escaped_blank), and where its value ends (value): a quoted one
// (quoted, closing_quote, escaped quotes: closes_escaped), a braced one (braced_end), else a plain one (plain_end),
// or the blanks alone. Which list a plain value ends with is the walk's to say (secretshapes.cpp), since it counts the
// brackets. A value may start inside another value: each kind of scan remembers its last reach (secretscan.hpp), so a
// text is read once by each kind however its values overlap.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>

#include "interop/secretchars.hpp"
#include "interop/secretscan.hpp"

namespace orvanta_native::secrets {

// The ASCII characters at which a plain value may end, in a list or not, or that take the one after them (a
// backslash): a plain value's scan passes every other one at once.
inline const std::array<bool, 128> kMayEndPlain = [] {
    std::array<bool, 128> may{};
    for (Py_UCS4 c = 0; c < 128; ++c)
        may[c] = is_space(c) || is_blank(c) || is_quote(c) || c == '\\' || c == ';' || c == '&' || c == ',' ||
                 c == ')' || c == '}' || c == ']';
    return may;
}();

template <typename Char>
class ValueReader {
public:
    ValueReader(const ScanText<Char> &text, bool backslashes) : t_(text), backslashes_(backslashes) {
        if (!backslashes_) ends_blanks_ = kBlank;
    }

    // Where the key before the "=" at `equals` starts when it is named like a secret, kNowhere otherwise. A key is
    // the longest stretch of key characters before the "=", so it starts after any character that cannot be part
    // of one.
    std::size_t secret_key_start(std::size_t equals) const {
        const Char *s = t_.s;
        std::size_t key_end = blanks_before(equals);
        std::size_t key_start = key_end;
        while (key_start > 0 && is_key_char(s[key_start - 1])) --key_start;
        if (key_start == key_end || !secret_name(s, key_start, key_end)) return kNowhere;
        // A blank that JSON or a repr escaped before the key ("\tpassword", "\u00a0password") is no part of it, unless
        // what is left is no secret's name ("\token").
        if (key_start > 0 && s[key_start - 1] == '\\') {
            std::size_t after_escape = key_start - 1 + escaped_blank(key_start - 1);
            if (after_escape > key_start && after_escape < key_end && secret_name(s, after_escape, key_end))
                key_start = after_escape;
        }
        return key_start;
    }

    // The value of the key at `key_start` whose "=" ends before `after_equals`; in a list, a plain value ends at ","
    // and at the list's end too (0 outside a list), or where the lists may be read two ways, at the later of the two
    // ends that `list_ends()` gives; asked only of a plain value.
    template <typename ListEnds>
    [[gnu::always_inline]] std::optional<ShapeMatch> value(std::size_t key_start, std::size_t after_equals,
                                                           ListEnds &&list_ends) {
        unlisted_plain_ = false;
        std::size_t v = blanks_after(after_equals);
        // Nothing but blanks up to where a value ends: they are the value ("pwd=\t" may be a backslash and a "t").
        std::optional<ShapeMatch> blanks;
        if (v > after_equals) blanks = ShapeMatch{key_start, after_equals, v, after_equals, v};
        if (v >= t_.n) return blanks;
        // Most values open with neither a quote nor a backslash: told inline.
        if (is_quote(t_.s[v]) || t_.s[v] == '\\')
            if (std::optional<Quoted> quote = quoted(v)) {
                if (quote->inner_end == v + quote->open) return std::nullopt;
                return ShapeMatch{key_start, v, quote->end, v + quote->open, quote->inner_end};
            }
        // ODBC's braced value runs to the first "}" that is not doubled, and may hold ";" and "{" (see braced_end).
        if (t_.s[v] == '{')
            if (std::size_t e = braced_end(v); e != kNowhere) return ShapeMatch{key_start, v, e + 1, v + 1, e};
        auto [list, other_list] = list_ends();
        std::size_t e = plain_end(v, list);
        if (other_list != list) e = std::max(e, plain_end_elsewhere(v, other_list));
        if (e == v) return blanks;
        unlisted_plain_ = list == 0;
        return ShapeMatch{key_start, v, e, v, e};
    }
    // Where the last braced value read ends, or where it failed to: every braced value that starts before ends there.
    std::size_t braced_reach() const { return braced_.end; }
    // Whether the character at `at` ends every plain value that reaches it, in a list or not.
    bool ends_any_plain(std::size_t at) const { return at >= t_.n || ends_unlisted(t_.s[at], at); }
    // Whether the last value found is a plain one that no list ends.
    bool unlisted_plain() const { return unlisted_plain_; }

    // A quoted value at `v`: up to its closing quote (see closing_quote), or without one to the end of the line. In a
    // text that JSON or a repr escaped ("password=\"a b\""), the quotes are escaped alike. `open` is the length of a
    // quote.
    struct Quoted {
        std::size_t open, inner_end, end;
    };
    std::optional<Quoted> quoted(std::size_t v) {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        if (is_quote(s[v])) {
            auto [close, closed] = closing_quote(v);
            return Quoted{1, close, closed ? close + 1 : close};
        }
        // Escaped quotes: one backslash as JSON or a repr writes a quote inside a text, and as many as a text quoted
        // once more writes it with ("\\\"" in JSON in JSON, "\\'" in a repr in JSON); the value ends at the same
        // escaped quote, or at the end of the text that quotes it (fewer backslashes before the same quote). Not
        // remembered: the next escaped quote of its kind that would close it is where the next value of its kind
        // starts, so these scans do not overlap.
        std::size_t escapes = 0;
        while (v + escapes < n && s[v + escapes] == '\\') ++escapes;
        if (escapes == 0 || v + escapes >= n || !is_quote(s[v + escapes])) return std::nullopt;
        Py_UCS4 quote = s[v + escapes];
        std::size_t e = v + escapes + 1;
        // Most characters are neither a backslash nor a line's end: passed over in a loop of their own.
        bool lines = !t_.in_string;
        while (e < n) {
            if (s[e] != '\\') {
                if (lines && is_line_end(s[e])) break;
                ++e;
                continue;
            }
            std::size_t run = 1;
            while (e + run < n && s[e + run] == '\\') ++run;
            if (e + run < n && s[e + run] == quote) {
                if (closes_escaped(run, escapes)) return Quoted{escapes + 1, e, e + run + 1};
                if (escapes > 1) break;
            }
            e += run;
        }
        return Quoted{escapes + 1, e, e};
    }

    // A backslash and a quote: a quote as JSON or a repr writes it inside a quoted text.
    bool escaped_quote(std::size_t at) const { return t_.s[at] == '\\' && at + 1 < t_.n && is_quote(t_.s[at + 1]); }

    // Where the blanks (escaped ones included) that end at `at` start, and where those that start at `at` end.
    [[gnu::always_inline]] std::size_t blanks_before(std::size_t at) const {
        // Most characters are no blank and end no escaped one, and most blanks are one space between words: told
        // inline, the rest by a call.
        if (settled(at)) return at;
        if (t_.s[at - 1] == ' ' && settled(at - 1)) return at - 1;
        return blanks_before_any(at);
    }
    // Whether no blank ends at `end`.
    [[gnu::always_inline]] bool settled(std::size_t end) const {
        if (end == 0) return true;
        Py_UCS4 c = t_.s[end - 1];
        if (c >= 128) return false;
        unsigned char ends = kAscii[c] & ends_blanks_;
        return ends == 0 || (ends == kEndsEscape && !escape_may_end(end));
    }
    std::size_t blanks_after(std::size_t at) const {
        while (true) {
            while (at < t_.n && is_blank(t_.s[at])) ++at;
            std::size_t escaped = at < t_.n && backslashes_ ? escaped_blank(at) : 0;
            if (escaped == 0) return at;
            at += escaped;
        }
    }

    // Where the braced value whose "{" is at `at` ends: at its first "}" that is not doubled ("}}" stands for "}"),
    // on its line; kNowhere when there is none. A "{" is never half of a "}}", so a braced value that starts inside
    // another reads the same characters in step with it, and ends where it does. A plain value that "}" ends holds
    // no "}" and no line's end: the braced one goes on from where that one ended.
    std::size_t braced_end(std::size_t at) {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        if (!braced_.covers(at + 1)) {
            const Reach &plain = plain_[kBraceList];
            std::size_t e = plain.covers(at + 1) ? plain.end : at + 1;
            for (; e < n && !t_.line_end(s[e]); ++e) {
                if (s[e] != '}') continue;
                if (e + 1 < n && s[e + 1] == '}') ++e;
                else break;
            }
            braced_ = Reach{at + 1, std::min(e, n)};
        }
        return braced_.end < n && s[braced_.end] == '}' ? braced_.end : kNowhere;
    }

private:
    ScanText<Char> t_;
    bool backslashes_;
    bool unlisted_plain_ = false;
    // The classes of a character that may end blanks (see blanks_before): an escaped blank ends in a letter or a
    // digit, and only after a backslash, which most texts do not hold.
    unsigned char ends_blanks_ = kBlank | kEndsEscape;
    // The last scan of each kind: closing quotes of each quote, braced values, and plain values by the list they end
    // with (none, ")", "}", "]").
    std::array<Reach, 2> closing_;
    Reach braced_;
    std::array<Reach, 4> plain_;
    static constexpr std::size_t kBraceList = 2;

    // Where the plain value at `v` ends: at the next ";", "&", blank, quote or escaped quote, and with `list_end` at
    // the next "," or `list_end` too. In a string's text a line's end is the value's (U+2028, or "\n" as JSON or a
    // repr wrote it); an escaped backslash is held whole, so the character after it is not escaped by it.
    // Inline where most values end, once.
    [[gnu::always_inline]] std::size_t plain_end(std::size_t v, Py_UCS4 list_end) {
        Reach &reach = plain_[list_end == ')' ? 1 : list_end == '}' ? kBraceList : list_end == ']' ? 3 : 0];
        // A value in a list that ended where any plain value ends holds nothing that ends one outside a list either.
        if (!reach.covers(v) && list_end == 0)
            for (std::size_t kind = 1; kind < plain_.size(); ++kind)
                if (plain_[kind].covers(v) && ends_any_plain(plain_[kind].end)) reach = plain_[kind];
        if (!reach.covers(v)) {
            const Char *s = t_.s;
            std::size_t n = t_.n;
            std::size_t e = v;
            while (e < n) {
                Py_UCS4 c = s[e];
                if (c < 128 && !kMayEndPlain[c]) {
                    ++e;
                    continue;
                }
                if (ends_unlisted(c, e) || (list_end != 0 && (c == ',' || c == list_end))) break;
                e += c == '\\' && e + 1 < n && s[e + 1] == '\\' ? 2 : 1;
            }
            reach = Reach{v, e};
        }
        return reach.end;
    }

    [[gnu::noinline]] std::size_t plain_end_elsewhere(std::size_t v, Py_UCS4 list_end) {
        return plain_end(v, list_end);
    }

    // Whether the character `c` at `at` ends a plain value, in a list or not.
    bool ends_unlisted(Py_UCS4 c, std::size_t at) const {
        return (t_.in_string ? is_blank(c) : is_space(c)) || is_quote(c) || escaped_quote(at) || c == ';' || c == '&';
    }

    // The closing quote of the value that the quote at `v` opens, and whether there is one: the first quote of its
    // kind after it that no backslash takes (libpq writes "\'" and "\\" inside a value) and no letter or digit
    // follows, since such a quote may as well stand inside the secret (', 'S3c' after "password=" in 'password=',
    // 'S3c'): the reading that hides more. Without one, the value runs to its line's end.
    std::pair<std::size_t, bool> closing_quote(std::size_t v) {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        Reach &reach = closing_[s[v] == '"' ? 1 : 0];
        if (!reach.covers(v + 1)) {
            std::size_t e = v + 1;
            while (e < n && !t_.line_end(s[e])) {
                if (s[e] == '\\') e += e + 1 < n && !t_.line_end(s[e + 1]) ? 2 : 1;
                else if (s[e] == s[v] && !(e + 1 < n && is_word(s[e + 1]))) break;
                else ++e;
            }
            reach = Reach{v + 1, std::min(e, n)};
        }
        return {reach.end, reach.end < n && s[reach.end] == s[v]};
    }
    // Whether `run` backslashes before a quote escape it as the `escapes` that opened a value did: each text that
    // quotes the value once more doubles the backslashes before it and adds its own ("\\\"" escapes at two levels,
    // "\\\\\\\"" too, the quote and a backslash before it). Another run before that quote ends the text that quotes
    // the value when more than one backslash opened it.
    static bool closes_escaped(std::size_t run, std::size_t escapes) {
        std::size_t period = std::bit_ceil(escapes + 1);
        return run % period == escapes % period;
    }

    // A blank as JSON or a repr writes it ("\t", "\xa0", "\u3000", "\U00002009"), read as one around "=" (as an
    // escaped quote is read as a quote): its letters and digits would otherwise be read as the key. Its length at
    // `at`, 0 when none stands there.
    std::size_t escaped_blank(std::size_t at) const {
        // Only "\\t", "\\x", "\\u" and "\\U" may write a blank: any other backslash is told inline.
        const Char *s = t_.s;
        if (s[at] != '\\' || at + 1 >= t_.n) return 0;
        Py_UCS4 form = s[at + 1];
        if (form != 't' && form != 'x' && form != 'u' && form != 'U') return 0;
        return escaped_space(s, t_.n, at, is_blank);
    }
    // Whether a backslash stands where an escaped blank that ends at `at` would start it (2, 4, 6 or 10 characters
    // back): most keys have none there.
    [[gnu::always_inline]] bool escape_may_end(std::size_t at) const {
        const Char *s = t_.s;
        return (at >= 2 && s[at - 2] == '\\') || (at >= 4 && s[at - 4] == '\\') || (at >= 6 && s[at - 6] == '\\') ||
               (at >= 10 && s[at - 10] == '\\');
    }
    // The length of an escaped blank that ends at `at`, 0 when none does.
    std::size_t escaped_blank_before(std::size_t at) const {
        const Char *s = t_.s;
        // An escaped blank ends in the "t" of "\t" or in a hex digit: most characters end none.
        if (at < 2 || (ends_blanks_ & kEndsEscape) == 0 || (s[at - 1] != 't' && hex_digit(s[at - 1]) < 0)) return 0;
        if (!escape_may_end(at)) return 0;
        // "\t", "\xa0", "\u00a0", "\U000000a0": the backslash and the letter after it, then the whole escape.
        static constexpr std::pair<std::size_t, char> kForms[] = {{2, 't'}, {4, 'x'}, {6, 'u'}, {10, 'U'}};
        for (auto [length, letter] : kForms)
            if (at >= length && s[at - length] == '\\' && s[at - length + 1] == static_cast<Py_UCS4>(letter) &&
                escaped_blank(at - length) == length)
                return length;
        return 0;
    }
    std::size_t blanks_before_any(std::size_t at) const {
        while (true) {
            while (at > 0 && is_blank(t_.s[at - 1])) --at;
            std::size_t escaped = escaped_blank_before(at);
            if (escaped == 0) return at;
            at -= escaped;
        }
    }
};

}  // namespace orvanta_native::secrets
