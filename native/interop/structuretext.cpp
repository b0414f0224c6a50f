// The map of the reader (read_structures at the end):
//
// 1. Where a structure stands (Reader::find): from the start of the text or line, each place after a blank where a
//    value may start (a quote, a bracket, a bytes repr, a name called) is read as one value; it is the structure when
//    only blanks follow it, and the prefix before it holds no "=". A value that fails to read sends the search on
//    from where it failed, so no character is read twice.
// 2. Reading a value (Reader::read): one loop over the text, the brackets still open on a stack of their own (any
//    depth, one byte each), each string literal checked (literal_end) and, on the second read of a structure found
//    (walk), handed on with the secrets of its calls' keyword arguments.
#include "interop/structuretext.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace orvanta_native {

namespace {

using namespace secrets;

bool is_name_start(Py_UCS4 c) { return c < 128 && (kAscii[c] & kLetter) != 0 ? true : c == '_'; }
bool is_name_char(Py_UCS4 c) { return c < 128 && (kAscii[c] & kWord) != 0; }

template <typename Char>
class Reader {
public:
    Reader(const Char *text, std::size_t length) : s_(text), n_(length) {}

    // Whether line ends are blanks between a value's tokens (the whole text is read), or end the text (a line is).
    bool whole = false;

    // The structure in [from, to), if any: where its value starts and ends.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::size_t from, std::size_t to) {
        std::size_t pos = from, checked = from;
        while (pos < to) {
            std::size_t c = pos;
            while (c < to && !((c == from || is_gap(s_[c - 1])) && starts_value(c, to))) ++c;
            for (; checked < c; ++checked)
                if (s_[checked] == '=') return std::nullopt;
            if (c >= to) return std::nullopt;
            Read value = read(c, to);
            std::size_t failed = value.end;
            if (value.whole) {
                std::size_t rest = skip_blanks(value.end, to);
                if (rest >= to) return std::make_pair(c, value.end);
                failed = rest;
            }
            pos = std::max(failed, c + 1);
        }
        return std::nullopt;
    }

    // Reads the structure that find found again, handing its parts on.
    void walk(std::size_t from, std::size_t to, StructureParts &parts) {
        parts_ = &parts;
        read(from, to);
        parts_ = nullptr;
    }

private:
    const Char *s_;
    std::size_t n_;
    StructureParts *parts_ = nullptr;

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
    // no repr's), a control character (a line's end among them), a bytes repr's character beyond ASCII.
    std::pair<std::size_t, bool> literal_end(std::size_t open, std::size_t to, bool bytes) const {
        for (std::size_t e = open + 1; e < to;) {
            Py_UCS4 c = s_[e];
            if (c == s_[open]) return {e, true};
            std::size_t length = literal_char(s_, e, to, bytes).length;
            bool other_quote = c == '\\' && length == 2 && is_quote(s_[e + 1]) && s_[e + 1] != s_[open];
            if (length == 0 || other_quote || c < 0x20 || (bytes && c >= 0x7f)) return {e, false};
            e += length;
        }
        return {to, false};
    }

    // One open bracket: its kind, whether it holds a call's arguments, and whether a dict's key comes next (a ":"
    // may follow the next value).
    enum : std::uint8_t { kList = 0, kParens = 1, kBraces = 2, kCall = 4, kKeyNext = 8 };
    static Py_UCS4 closer(std::uint8_t box) { return "])}"[box & 3]; }

    struct Read {
        bool whole;
        std::size_t end;  // after the value, or where the read failed
    };
    Read read(std::size_t at, std::size_t to) {
        std::deque<std::uint8_t> open;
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
                auto [end, closed] = literal_end(quote, to, bytes);
                if (!closed) return {false, end};
                if (parts_ != nullptr && !secret) parts_->string(quote + 1, end, bytes);
                if (parts_ != nullptr && secret && end > quote + 1) parts_->secret(quote + 1, end);
                p = end + 1;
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
            if (parts_ != nullptr && secret) parts_->secret(p, end);
            p = end;
        }
    }
};

}  // namespace

template <typename Char>
void read_structures(const Char *text, std::size_t length, StructureParts &parts) {
    Reader<Char> reader(text, length);
    bool lines = false;
    for (std::size_t k = 0; k < length && !lines; ++k) lines = is_line_end(text[k]);
    if (lines) {
        reader.whole = true;
        if (auto found = reader.find(0, length)) {
            auto [from, to] = *found;
            if (from > 0) parts.text(0, from);
            reader.walk(from, to, parts);
            if (to < length) parts.text(to, length);
            return;
        }
        reader.whole = false;
    }
    std::size_t gap = 0;
    for (std::size_t line = 0; line < length;) {
        std::size_t end = line;
        while (end < length && !is_line_end(text[end])) ++end;
        if (auto found = reader.find(line, end)) {
            auto [from, to] = *found;
            if (from > gap) parts.text(gap, from);
            reader.walk(from, to, parts);
            gap = to;
        }
        line = end < length && text[end] == '\r' && end + 1 < length && text[end + 1] == '\n' ? end + 2 : end + 1;
    }
    if (gap < length) parts.text(gap, length);
}
template void read_structures(const Py_UCS1 *, std::size_t, StructureParts &);
template void read_structures(const Py_UCS2 *, std::size_t, StructureParts &);
template void read_structures(const Py_UCS4 *, std::size_t, StructureParts &);

}  // namespace orvanta_native
