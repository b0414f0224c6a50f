// The map of the reader (read_structures at the end):
//
// 1. Where a structure stands (Reader::find): from the start of the text (its first line) or of a line that may
//    hold one (may_hold_structure: it ends in a quote or a closing bracket, and a value starts before its first "="),
//    each place after a blank where a value may start (a quote, a bracket, a bytes repr, a name called) is read as
//    one value; it is the structure when only blanks follow it, and the prefix before it holds no "=". A value that
//    fails to read sends the search on from where it failed, so no character is read twice.
// 2. Reading a value (Reader::read): one loop over the text, the brackets still open on a stack of their own (any
//    depth, one byte each), each string literal checked (literal_end); those that may hold a secret, and the
//    secrets of calls' keyword arguments, kept (keep) and handed on once the value is known to be a structure
//    (hand_on), or found by reading it again where they were too many to keep.
#include "interop/structuretext.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta_native {

namespace {

using namespace secrets;

bool is_name_start(Py_UCS4 c) { return c < 128 && (kAscii[c] & kLetter) != 0 ? true : c == '_'; }
bool is_name_char(Py_UCS4 c) { return c < 128 && (kAscii[c] & kWord) != 0; }

template <typename Char>
class Reader {
public:
    Reader(const Char *text, std::size_t length, StructureParts &parts) : s_(text), n_(length), parts_(parts) {}

    // Whether line ends are blanks between a value's tokens (the whole text is read), or end the text (a line is).
    bool whole = false;

    // The structure in [from, to), if any: where its value starts and ends. The prefix before it holds no "=", so
    // the search ends at the first "=" that no value read holds; and where the whole text is read, it starts on the
    // first line, so that a text of many lines is read as one structure or line by line, never as both.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::size_t from, std::size_t to) {
        std::size_t first_line = from;
        while (whole && first_line < to && !is_line_end(s_[first_line])) ++first_line;
        for (std::size_t pos = from; pos < to;) {
            std::size_t c = pos;
            for (; c < to; ++c) {
                if (s_[c] == '=' || (whole && c >= first_line)) return std::nullopt;
                if ((c == from || is_gap(s_[c - 1])) && starts_value(c, to)) break;
            }
            if (c >= to) return std::nullopt;
            kept_.clear();
            again_ = saw_equals_ = false;
            Read value = read(c, to);
            std::size_t failed = value.end;
            if (value.whole) {
                std::size_t rest = skip_blanks(value.end, to);
                if (rest >= to) return std::make_pair(c, value.end);
                failed = rest;
            }
            // What the failed read passed over is part of the prefix.
            if (saw_equals_) return std::nullopt;
            pos = std::max(failed, c + 1);
        }
        return std::nullopt;
    }

private:
    const Char *s_;
    std::size_t n_;
    StructureParts &parts_;
    // The strings and secrets of the value last read, kept until it is known to be a structure: no more than take a
    // sixteenth of the text's memory in all, so that a value with a string every few characters is read again
    // instead (`again`); and whether the read hands them on at once (its second one).
    struct Part {
        std::size_t from;
        std::uint32_t length;
        bool bytes, escaped, secret;
    };
    // The first few in place: a string's text, read for its own structures, seldom holds more, and is read often.
    class Kept {
    public:
        std::size_t size() const { return count_; }
        void clear() {
            count_ = 0;
            more_.clear();
        }
        void release() {
            clear();
            std::vector<Part>().swap(more_);
        }
        void push_back(const Part &part) {
            if (count_ < few_.size()) few_[count_] = part;
            else more_.push_back(part);
            ++count_;
        }
        const Part &operator[](std::size_t k) const { return k < few_.size() ? few_[k] : more_[k - few_.size()]; }

    private:
        std::array<Part, 8> few_;
        std::vector<Part> more_;
        std::size_t count_ = 0;
    };
    Kept kept_;
    bool again_ = false, handing_ = false;
    // Whether the last read passed an "=" (in a string, or a call's keyword argument), up to where it ended.
    bool saw_equals_ = false;
    void hand(std::size_t from, std::size_t to, bool bytes, bool escaped, bool secret) {
        if (secret) parts_.secret(from, to);
        else parts_.string(from, to, bytes, escaped);
    }
    void keep(std::size_t from, std::size_t to, bool bytes, bool escaped, bool secret) {
        if (handing_) {
            hand(from, to, bytes, escaped, secret);
        } else if (!again_ && to - from <= UINT32_MAX && kept_.size() < 64 + n_ * sizeof(Char) / 16 / sizeof(Part)) {
            kept_.push_back(Part{from, static_cast<std::uint32_t>(to - from), bytes, escaped, secret});
        } else {
            again_ = true;
            kept_.release();
        }
    }

public:
    // Hands on the strings and secrets of the structure that find found last, [from, to).
    void hand_on(std::size_t from, std::size_t to) {
        if (again_) {
            handing_ = true;
            read(from, to);
            handing_ = false;
            return;
        }
        for (std::size_t k = 0; k < kept_.size(); ++k) {
            const Part &part = kept_[k];
            hand(part.from, part.from + part.length, part.bytes, part.escaped, part.secret);
        }
    }

private:
    bool is_gap(Py_UCS4 c) const { return c == ' ' || c == '\t' || (whole && (c == '\n' || c == '\r')); }
    std::size_t skip_blanks(std::size_t at, std::size_t to) const {
        while (at < to && is_gap(s_[at])) ++at;
        return at;
    }
    std::size_t name_end(std::size_t at, std::size_t to) const {
        if (at >= to || !is_name_start(s_[at])) return at;
        while (at < to && is_name_char(s_[at])) ++at;
        return at;
    }
    // A dotted name (datetime.date) after `at`; `at` when none starts there.
    std::size_t dotted_end(std::size_t at, std::size_t to) const {
        std::size_t end = name_end(at, to);
        while (end > at && end + 1 < to && s_[end] == '.' && is_name_start(s_[end + 1])) end = name_end(end + 1, to);
        return end;
    }
    bool starts_value(std::size_t at, std::size_t to) const {
        Py_UCS4 c = s_[at];
        if (is_quote(c) || c == '[' || c == '(' || c == '{') return true;
        if ((c == 'b' || c == 'B') && at + 1 < to && is_quote(s_[at + 1])) return true;
        std::size_t end = dotted_end(at, to);
        return end > at && end < to && s_[end] == '(';
    }
    // A number or a word as JSON or a repr writes one: -12, 1e-05, NaN, -Infinity, True, Ellipsis, (1+2j), nan+infj.
    std::size_t token_end(std::size_t at, std::size_t to) const {
        auto part = [&](std::size_t from) {
            std::size_t e = from;
            while (e < to) {
                Py_UCS4 c = s_[e];
                bool exponent = (c == '+' || c == '-') && e > from && (s_[e - 1] == 'e' || s_[e - 1] == 'E') &&
                                s_[from] >= '0' && s_[from] <= '9';
                if (!is_name_char(c) && c != '.' && !exponent) break;
                ++e;
            }
            return e;
        };
        std::size_t from = at < to && (s_[at] == '-' || s_[at] == '+') ? at + 1 : at;
        std::size_t end = part(from);
        if (end == from) return at;
        if (end < to && (s_[end] == '+' || s_[end] == '-')) {
            std::size_t imaginary = part(end + 1);
            if (imaginary > end + 1 && (s_[imaginary - 1] == 'j' || s_[imaginary - 1] == 'J')) end = imaginary;
        }
        return end;
    }
    // The closing quote of the literal whose opening quote is at `open`, or where it fails: an escape that neither
    // JSON nor a repr writes (an escaped quote of the other kind among them: libpq's "\"" in 'password="a\"b"' is
    // no repr's), a control character (a line's end among them), a bytes repr's character beyond ASCII. `may_hold`
    // says whether its text holds an "=", an "@" or an escape, without which it holds no secret.
    struct Literal {
        std::size_t end;
        bool closed, may_hold, escaped;
    };
    Literal literal_end(std::size_t open, std::size_t to, bool bytes) {
        bool may_hold = false, escaped = false;
        for (std::size_t e = open + 1; e < to;) {
            Py_UCS4 c = s_[e];
            if (c == s_[open]) return {e, true, may_hold || escaped, escaped};
            if (c == '\\') {
                // Most escapes are a quote, a backslash or a line's end ("\n"): told here, the rest by literal_char.
                Py_UCS4 next = e + 1 < to ? s_[e + 1] : 0;
                std::size_t length =
                    next == '\\' || next == 'n' || next == s_[open] ? 2 : literal_char(s_, e, to, bytes).length;
                if (length == 0 || (length == 2 && is_quote(next) && next != s_[open])) return {e, false, false, false};
                escaped = true;
                e += length;
                continue;
            }
            if (c < 0x20 || (bytes && c >= 0x7f)) return {e, false, false, false};
            may_hold = may_hold || c == '=' || c == '@';
            saw_equals_ = saw_equals_ || c == '=';
            ++e;
        }
        return {to, false, false, false};
    }

    // One open bracket: its kind, whether it holds a call's arguments, and whether a dict's key comes next (a ":"
    // may follow the next value).
    enum : std::uint8_t { kList = 0, kParens = 1, kBraces = 2, kCall = 4, kKeyNext = 8 };
    static Py_UCS4 closer(std::uint8_t box) { return "])}"[box & 3]; }

    struct Read {
        bool whole;
        std::size_t end;  // after the value, or where the read failed
    };
    // The open brackets, the innermost apart: it is looked at for every token. The rest are made at the second.
    struct Open {
        std::uint8_t innermost = 0;
        std::size_t depth = 0;
        std::optional<std::deque<std::uint8_t>> outer;
        bool empty() const { return depth == 0; }
        std::uint8_t &back() { return innermost; }
        void push_back(std::uint8_t box) {
            if (depth++ > 0) {
                if (!outer) outer.emplace();
                outer->push_back(innermost);
            }
            innermost = box;
        }
        void pop_back() {
            if (--depth > 0) {
                innermost = outer->back();
                outer->pop_back();
            }
        }
    };
    Read read(std::size_t at, std::size_t to) {
        Open open;
        std::size_t p = at;
        bool value_next = true, may_close = false;
        while (true) {
            if (!value_next) {
                if (open.empty()) return {true, p};
                p = skip_blanks(p, to);
                if (p >= to) return {false, p};
                Py_UCS4 c = s_[p];
                std::uint8_t &box = open.back();
                if (c == ',') {
                    value_next = may_close = true;
                    box |= kKeyNext;
                } else if (c == ':' && (box & kKeyNext) && (box & 3) == kBraces) {
                    value_next = true;
                    may_close = false;
                    box &= ~kKeyNext;
                } else if (c == closer(box)) {
                    open.pop_back();
                } else {
                    return {false, p};
                }
                ++p;
                continue;
            }
            p = skip_blanks(p, to);
            if (p >= to) return {false, p};
            if (may_close && !open.empty() && s_[p] == closer(open.back())) {
                open.pop_back();
                ++p;
                value_next = may_close = false;
                continue;
            }
            bool secret = false;
            if (!open.empty() && (open.back() & kCall)) {
                std::size_t name = name_end(p, to), equals = skip_blanks(name, to);
                if (name > p && equals < to && s_[equals] == '=' && !(equals + 1 < to && s_[equals + 1] == '=')) {
                    saw_equals_ = true;
                    secret = secret_name(s_, p, name);
                    p = skip_blanks(equals + 1, to);
                    if (p >= to) return {false, p};
                }
            }
            Py_UCS4 c = s_[p];
            value_next = may_close = false;
            if (is_quote(c) || ((c == 'b' || c == 'B') && p + 1 < to && is_quote(s_[p + 1]))) {
                bool bytes = !is_quote(c);
                std::size_t quote = bytes ? p + 1 : p;
                Literal literal = literal_end(quote, to, bytes);
                if (!literal.closed) return {false, literal.end};
                if (secret ? literal.end > quote + 1 : literal.may_hold)
                    keep(quote + 1, literal.end, bytes, literal.escaped, secret);
                p = literal.end + 1;
                continue;
            }
            if (c == '[' || c == '(' || c == '{') {
                // A secret's value that holds more than one thing is left to the fail-safe reading.
                if (secret) return {false, p};
                open.push_back(c == '[' ? kList : c == '(' ? kParens : kBraces | kKeyNext);
                ++p;
                value_next = may_close = true;
                continue;
            }
            std::size_t called = dotted_end(p, to);
            if (called > p && called < to && s_[called] == '(') {
                if (secret) return {false, p};
                open.push_back(kParens | kCall);
                p = called + 1;
                value_next = may_close = true;
                continue;
            }
            std::size_t end = token_end(p, to);
            if (end == p) return {false, p};
            if (secret) keep(p, end, false, false, true);
            p = end;
        }
    }
};

}  // namespace

// What ends the look for a line's first structure: its "=", a quote or a bracket, or its end.
constexpr std::array<bool, 128> kLineStops = [] {
    std::array<bool, 128> stops{};
    for (char c : std::string_view("=\"'([{\r\n")) stops[static_cast<unsigned char>(c)] = true;
    return stops;
}();

// Whether the line [line, end) may hold a structure, told without reading it: a structure's value ends in a quote
// or a closing bracket, before blanks at most, and starts before the line's first "=" (its prefix holds none) with a
// quote or a bracket where a value may start (at the line's start or after a blank; or after a name: a call's "(", a
// bytes repr's quote). Most lines that are none are told so at their last character or at their first "=".
template <typename Char>
bool may_hold_structure(const Char *text, std::size_t line, std::size_t end) {
    std::size_t last = end;
    while (last > line && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    if (last == line) return false;
    Py_UCS4 closing = text[last - 1];
    if (!is_quote(closing) && closing != ']' && closing != ')' && closing != '}') return false;
    for (std::size_t at = line; at < last; ++at) {
        Py_UCS4 c = text[at];
        if (c >= 128 || !kLineStops[c]) continue;
        if (c == '=') return false;
        Py_UCS4 before = at > line ? text[at - 1] : ' ';
        if (before == ' ' || before == '\t' || c == '(' || before == 'b' || before == 'B') return true;
    }
    return false;
}

template <typename Char>
void read_structures(const Char *text, std::size_t length, bool line_ends, StructureParts &parts) {
    Reader<Char> reader(text, length, parts);
    if (line_ends) {
        reader.whole = true;
        if (auto found = reader.find(0, length)) {
            auto [from, to] = *found;
            if (from > 0) parts.text(0, from);
            reader.hand_on(from, to);
            if (to < length) parts.text(to, length);
            return;
        }
        reader.whole = false;
    }
    std::size_t gap = 0;
    for (std::size_t line = 0; line < length;) {
        std::size_t end = line;
        if (!line_ends) end = length;
        while (end < length && !is_line_end(text[end])) ++end;
        if (may_hold_structure(text, line, end)) {
            if (auto found = reader.find(line, end)) {
                auto [from, to] = *found;
                if (from > gap) parts.text(gap, from);
                reader.hand_on(from, to);
                gap = to;
            }
        }
        line = end < length && text[end] == '\r' && end + 1 < length && text[end + 1] == '\n' ? end + 2 : end + 1;
    }
    if (gap < length) parts.text(gap, length);
}
template void read_structures(const Py_UCS1 *, std::size_t, bool, StructureParts &);
template void read_structures(const Py_UCS2 *, std::size_t, bool, StructureParts &);
template void read_structures(const Py_UCS4 *, std::size_t, bool, StructureParts &);

}  // namespace orvanta_native
