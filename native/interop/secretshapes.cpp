// The map of the scan (find_shapes at the end runs Scanner::run on the whole text):
//
// 1. Strings first. read_before walks the text's own level; at a quote that opens a string (opens_string), pass_string
//    finds the string's end (read_string) and reads its text as a text of its own, by a Scanner one level deeper, so
//    that no value runs past its string's end. read_string is where a quote's role is decided, a step at each
//    character that may decide it (step): the string's own quote, a value's (opens_value, and for a secret key the
//    fail-safe reading: after_secret, ends_structure, opens_after_blanks, oracle_quoted, braced_closes), an escaped
//    one (closes_escaped), or a line's end. From the first secret's quoted value in it on, read_beside also reads
//    that value as the deeper Scanner's quoted would, and hands its end down with the keys of the string's first "="s
//    (value_read, given_key_start): a long value is read once, not once per level.
// 2. Then values, on each level: read_before at each "=" reads key=value (parameter, secret_key_start,
//    parameter_value: a quoted value by quoted, a braced value, a plain value up to its separator or its list's end,
//    the lists counted by count_bracket); run tries the URL shape at each "://" (try_url, which reads the text
//    before it first and leaves a URL in a string to the string's text; user_information, sql_server_form) and
//    Oracle's at each "jdbc:oracle:" (oracle, oracle_secret); accept settles which of a candidate and a parameter
//    that meet wins.
//
// Blanks around "=" and escaped blanks (looked for only in a text that holds a backslash: ends_blanks_): blanks_before,
// blanks_after, escaped_blank. Key names: secret_name.
#include "interop/secretshapes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "interop/credentials.hpp"

namespace orvanta_native {

namespace {

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) != 0; }
// The line ends of str.splitlines that are spaces to Python as well.
bool is_line_boundary(Py_UCS4 c) {
    return (c >= '\n' && c <= '\r') || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// Any space but a line's end: what Python's str.isspace takes and str.splitlines does not split at (a tab, U+001F, a
// no-break space), so that every space that may stand around "=" is read as a blank. Of ASCII: " ", a tab, U+001F.
// ASCII is told by a table, and only what lies beyond it by Python's own tests, out of line: they take four calls per
// character, and would keep these small tests from being inlined where a hostile text calls them at every character.
enum Class : unsigned char {
    kBlank = 1,
    kAlnum = 2,
    kWord = 4,
    kKey = 8,
    kEndsEscape = 16,
    kScheme = 32,
    kLetter = 64
};
constexpr std::array<unsigned char, 128> kAscii = [] {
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
[[gnu::noinline]] bool blank_beyond_ascii(Py_UCS4 c) { return is_space(c) && !is_line_boundary(c); }
[[gnu::noinline]] bool alnum_beyond_ascii(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) != 0; }
bool is_blank(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kBlank) != 0 : blank_beyond_ascii(c); }
bool is_line_end(Py_UCS4 c) { return c == '\r' || c == '\n'; }
bool is_quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
bool is_alnum(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kAlnum) != 0 : alnum_beyond_ascii(c); }
bool is_word(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kWord) != 0 : alnum_beyond_ascii(c); }
bool is_key_char(Py_UCS4 c) { return c < 128 ? (kAscii[c] & kKey) != 0 : alnum_beyond_ascii(c); }
bool is_scheme_char(Py_UCS4 c) { return c < 128 && (kAscii[c] & kScheme) != 0; }
bool is_ascii_letter(Py_UCS4 c) { return c < 128 && (kAscii[c] & kLetter) != 0; }
Py_UCS4 lower(Py_UCS4 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    c = lower(c);
    return c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10) : -1;
}

constexpr std::size_t kNowhere = std::string_view::npos;

// The ASCII characters that the reads stop at; every other character, and every one beyond ASCII, is passed over at
// once. A text's own level stops at "=", a quote and a bracket; a string's read at a backslash, a quote, a line's end,
// "=", "@" and a brace.
enum Stop : unsigned char { kLevelStop = 1, kStringStop = 2 };
constexpr std::array<unsigned char, 128> kStops = [] {
    std::array<unsigned char, 128> stops{};
    for (char c : std::string_view("=\"'()[]{}")) stops[static_cast<unsigned char>(c)] |= kLevelStop;
    for (char c : std::string_view("\\\"'\r\n=@{}")) stops[static_cast<unsigned char>(c)] |= kStringStop;
    return stops;
}();
bool stops_at(Py_UCS4 c, Stop stop) { return c < 128 && (kStops[c] & stop) != 0; }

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

// How deep strings are read inside strings. A string's own quote ends it, so a text nests strings only a few deep
// without escapes (each level quotes with the kind its parent does not, or after "="); the bound keeps the depth of
// the scan's own calls fixed whatever the text. Deeper, a quote opens no string of its own (a quoted value is one).
constexpr int kDeepestString = 8;

template <typename Char>
class Scanner {
public:
    Scanner(const Char *text, std::size_t length, int depth = 0) : s_(text), n_(length), depth_(depth) {}

    // The URL and Oracle shapes are tried at each character, the parameters read up to each candidate's end first
    // (see accept); the parameters after the last candidate are read at the end.
    void run(const std::function<void(const ShapeMatch &)> &found, bool backslashes) {
        found_ = &found;
        if (!backslashes) ends_blanks_ = kBlank;
        run();
    }

private:
    void run() {
        if (candidates_) try_candidates();
        emit_pending();
        read_before(n_);
    }
    void try_candidates() {
        std::size_t i = 0;
        while (i < n_) {
            Py_UCS4 c = s_[i];
            if (c == ':' && i + 2 < n_ && s_[i + 1] == '/' && s_[i + 2] == '/') i = try_url(i);
            else if (c == 'j' || c == 'J') i = try_oracle(i);
            else ++i;
        }
    }
    // Each returns where the scan goes on. Out of line: the scan's loop stays small for the characters that start
    // no candidate, most of every text.
    [[gnu::noinline]] std::size_t try_url(std::size_t colon) {
        std::size_t scheme = scheme_start(colon);
        if (scheme == colon) return colon + 1;
        // The text before the candidate is read first, as accept would read it: a URL that a string holds is the
        // string's own (its text's Scanner finds it), and is not worked out twice.
        if (pending_ && pending_->end <= scheme) emit_pending();
        if (!pending_) read_before(scheme, scheme);
        if (last_string_.from < scheme && scheme < last_string_.end) return std::max(last_string_.end, colon + 1);
        std::optional<ShapeMatch> match = user_information(scheme, colon);
        return match ? accept(*match, colon) : colon + 1;
    }
    [[gnu::noinline]] std::size_t try_oracle(std::size_t j) {
        std::optional<ShapeMatch> match = oracle(j);
        return match ? accept(*match, j) : j + 1;
    }

    const Char *s_;
    std::size_t n_;
    // How many strings this text stands in (0 for the whole text).
    int depth_;
    // The classes of a character that may end blanks (see blanks_before): an escaped blank ends in a letter or a
    // digit, and only after a backslash, which most texts do not hold.
    unsigned char ends_blanks_ = kBlank | kEndsEscape;
    const std::function<void(const ShapeMatch &)> *found_ = nullptr;
    // Whether the URL and Oracle shapes are tried: both hold an "@", and the Scanner of a string's text is told
    // whether its string holds one, which its read saw.
    bool candidates_ = true;
    // Where this text starts in the whole text: what is found is handed on at its place there.
    std::size_t shift_ = 0;
    void emit(const ShapeMatch &match) const {
        (*found_)(ShapeMatch{match.from + shift_, match.start + shift_, match.end + shift_, match.inner_start + shift_,
                             match.inner_end + shift_});
    }
    // The parameter that met the last candidate tried, not yet handed on: a later candidate may still come before it.
    std::optional<ShapeMatch> pending_;
    // The read of the text's own level (see read_before): every character before it is read, a secret found and a
    // string are passed over whole.
    std::size_t read_at_ = 0;
    // The last string passed over, [from, end): a candidate inside it belongs to the string's own text.
    struct Span {
        std::size_t from = kNowhere, end = 0;
    } last_string_;
    // A value quoted with escaped quotes ("note=\"a(b\""), not a secret: up to here no quote opens a string and no
    // bracket counts, while its parameters are still read.
    std::size_t plain_until_ = 0;
    // A scan forward that stops at the first of some characters, remembered: a scan of the same kind that starts
    // inside [from, end] stops at `end` too, and sees the last "@" only if it starts at or before it. Candidates
    // come in text order, so the last scan of a kind is the only one worth keeping.
    struct Reach {
        std::size_t from = kNowhere, end = 0, last_at = kNowhere;
        bool covers(std::size_t at) const { return from <= at && at <= end; }
        std::size_t last_at_from(std::size_t at) const {
            return last_at != kNowhere && last_at >= at ? last_at : kNowhere;
        }
    };
    // Oracle's users, Oracle's plain secrets (see oracle).
    Reach oracle_user_, oracle_secret_;
    // The secret of the last Oracle candidate by where it starts: candidates whose users end at one "/" share it.
    std::size_t oracle_secret_at_ = kNowhere;
    std::optional<ShapeMatch> oracle_secret_found_;
    // Braced values that start before this position have no end on their line (see parameter_value and
    // braced_closes, which scan alike).
    mutable std::size_t braced_fails_before_ = 0;
    // Where a secret's quoted value read beside a string ends (see read_beside), handed to the Scanner that reads
    // the string's text, whose parameter would read the value again. `reach` is the farthest character that the
    // reads' tests looked at: past the string's end, the text read alone may answer them otherwise.
    struct ValueEnd {
        const Char *at, *end, *reach;
        bool closed;
    };
    // What the read of the string that holds this text found at some of its characters, in text order, handed to
    // the Scanner of its text (see pass_string), with the next entry to look at: that Scanner asks in text order too.
    template <typename Entry>
    struct Handed {
        const Entry *entries = nullptr;
        std::size_t count = 0;
        mutable std::size_t next = 0;
        const Entry *find(const Char *at) const {
            while (next < count && entries[next].at < at) ++next;
            return next < count && entries[next].at == at ? &entries[next] : nullptr;
        }
    };
    // The secrets' values that the read of the last string passed over read beside it (see read_beside), and those
    // of the string whose text this Scanner reads.
    std::vector<ValueEnd> value_ends_;
    Handed<ValueEnd> given_ends_;
    // What secret_key_start answered at the first "="s of the last string passed over, by where they stand (kNowhere
    // for none), handed with its ends to the Scanner of the string's text, which asks again at each "=" of its own.
    struct KeyAt {
        const Char *at, *key;
    };
    struct Keys {
        std::array<KeyAt, 4> first;
        std::size_t count = 0;
    };
    mutable Keys string_keys_;
    Handed<KeyAt> given_keys_;
    // The farthest character that the tests which look ahead have read since the last value read beside a string
    // began (see ValueEnd).
    mutable std::size_t reach_ = 0;
    // A test that looked at `at` or past the text's end read its last character at least.
    void reached(std::size_t at) const { reach_ = std::max(reach_, std::min(at, n_ - 1)); }
    // The brackets still open before `read_at_`, innermost last: a stack keeps the read linear however deep they go.
    // A closing bracket closes the innermost one when it matches it, and is text otherwise (a ")" in a value). Kept
    // in chunks, which hold what is open and no more (a vector that grows by doubling may hold twice that), made at
    // the first bracket: an empty one takes a chunk all the same. One stack serves the whole text: the Scanner of a
    // string's text keeps its own above `bracket_base_`, what stood below it when it began, and leaves it as it found
    // it; a stack per string would cost each string that holds a bracket two allocations.
    std::optional<std::deque<char>> own_brackets_;
    std::optional<std::deque<char>> *open_brackets_ = &own_brackets_;
    std::size_t bracket_base_ = 0;
    std::size_t open_count() const { return *open_brackets_ ? (*open_brackets_)->size() - bracket_base_ : 0; }
    // The stack as it stood at `mark_at_` (see accept), without a copy: the part below `mark_low_` is unchanged since,
    // and the brackets that the read closed below it are kept, innermost first.
    std::size_t mark_at_ = kNowhere;
    bool marked_ = false;
    std::size_t mark_low_ = 0;
    std::vector<char> closed_since_mark_;

    void emit_pending() {
        if (pending_) emit(*pending_);
        pending_.reset();
    }

    // A URL or an Oracle secret whose whole match would hold a parameter's key, or meet a parameter's value, is
    // none: the parameter wins, so that the whole of its value is hidden and not only what comes after its first
    // "@". The text up to the candidate's end, or up to the first parameter that meets it, is read as if it were
    // none; when it is one, the brackets that this read counted inside its secret are taken back, since what a secret
    // holds is no list. A candidate inside a string is the string's own (found when its text is read): the scan goes
    // on after the string. Returns where the scan goes on.
    std::size_t accept(const ShapeMatch &match, std::size_t at) {
        mark_at_ = read_at_ <= match.start ? match.start : kNowhere;
        if (pending_ && pending_->end <= match.from) emit_pending();
        if (!pending_) read_before(match.end, match.from);
        bool inside = last_string_.from < match.from && match.from < last_string_.end;
        bool beaten = pending_ && pending_->from < match.end;
        if (!inside && !beaten && marked_ && *open_brackets_) {
            std::deque<char> &brackets = **open_brackets_;
            brackets.resize(bracket_base_ + mark_low_);
            brackets.insert(brackets.end(), closed_since_mark_.rbegin(), closed_since_mark_.rend());
        }
        mark_at_ = kNowhere;
        marked_ = false;
        closed_since_mark_.clear();
        if (inside) return std::max(last_string_.end, at + 1);
        if (beaten) return at + 1;
        read_at_ = std::max(read_at_, match.end);
        emit(match);
        return match.end;
    }

    static Py_UCS4 closing(Py_UCS4 opening) {
        return opening == '(' ? ')' : opening == '{' ? '}' : opening == '[' ? ']' : 0;
    }
    void count_bracket(std::size_t at) {
        if (!marked_ && mark_at_ != kNowhere && at >= mark_at_) {
            marked_ = true;
            mark_low_ = open_count();
        }
        if (at < plain_until_) return;
        Py_UCS4 c = s_[at];
        if (closing(c) != 0) {
            if (!*open_brackets_) open_brackets_->emplace();
            (*open_brackets_)->push_back(static_cast<char>(c));
        } else if (open_count() != 0 && c == closing((*open_brackets_)->back())) {
            if (marked_ && open_count() <= mark_low_) {
                closed_since_mark_.push_back((*open_brackets_)->back());
                mark_low_ = open_count() - 1;
            }
            (*open_brackets_)->pop_back();
        }
    }

    // Whether that quote at `at` stands where JSON or a repr ends a string: the text, its line, or after blanks a
    // ",", ":" or a closing bracket follows it.
    bool string_end(std::size_t at) const {
        std::size_t next = at + 1;
        while (next < n_ && is_blank(s_[next])) ++next;
        reached(next);
        if (next >= n_ || is_line_end(s_[next])) return true;
        Py_UCS4 c = s_[next];
        return c == ',' || c == ':' || c == '}' || c == ']' || c == ')';
    }
    // Whether the quote at `at` may end a string of JSON or a repr although a secret key's "=" stands before it: what
    // follows reads as the rest of a structure after a string (closing brackets, then after a "," or ":" and opening
    // brackets a string, a number, a bytes repr or a word of JSON's or Python's; two such items at most are read), up
    // to the line's end. What else follows (a blank and a word, ",S3c", ")x", "]9-6") can only be the start of the
    // secret's quoted value, which is then read as one: the reading that hides more.
    bool ends_structure(std::size_t at) const {
        // Its first step is string_end's own test: what follows the quote is read once.
        bool value_next = false;
        int items = 0;
        for (std::size_t next = at + 1;;) {
            while (next < n_ && is_blank(s_[next])) ++next;
            reached(next + 1);  // a bytes repr's quote after its "b"
            if (next >= n_ || is_line_end(s_[next])) return true;
            Py_UCS4 c = s_[next];
            switch (c < 128 ? kStructureRoles[c] : kNoRole) {
            case kSeparator:
                value_next = true;
                ++next;
                continue;
            case kCloser:
                value_next = false;
                ++next;
                continue;
            case kOpener:
                if (!value_next) return false;
                ++next;
                continue;
            case kQuoteRole: return value_next;
            case kBytes: return value_next && next + 1 < n_ && is_quote(s_[next + 1]);
            case kItemStart: break;
            default: return false;
            }
            if (!value_next) return false;
            std::size_t end = next;
            while (end < n_ && (is_word(s_[end]) || s_[end] == '.' || s_[end] == '-' || s_[end] == '+')) ++end;
            reached(end);
            if (!number(next, end) && !structure_word(next, end)) return false;
            if (++items == 2) return true;
            value_next = false;
            next = end;
        }
    }
    // What a character after a quote says of the structure around it (see ends_structure): a number starts with a
    // digit or "-", each word of JSON's or Python's with one of the letters.
    enum StructureRole : unsigned char { kNoRole, kSeparator, kCloser, kOpener, kQuoteRole, kBytes, kItemStart };
    static constexpr std::array<StructureRole, 128> kStructureRoles = [] {
        std::array<StructureRole, 128> roles{};
        for (char c : std::string_view(",:")) roles[static_cast<unsigned char>(c)] = kSeparator;
        for (char c : std::string_view(")]}")) roles[static_cast<unsigned char>(c)] = kCloser;
        for (char c : std::string_view("([{")) roles[static_cast<unsigned char>(c)] = kOpener;
        for (char c : std::string_view("'\"")) roles[static_cast<unsigned char>(c)] = kQuoteRole;
        for (char c : std::string_view("bB")) roles[static_cast<unsigned char>(c)] = kBytes;
        for (char c : std::string_view("0123456789-TFNtfni")) roles[static_cast<unsigned char>(c)] = kItemStart;
        return roles;
    }();
    // A number as JSON or a repr writes one: -12, 3.5, 1e-05.
    bool number(std::size_t from, std::size_t to) const {
        auto digits = [&](std::size_t at) {
            std::size_t end = at;
            while (end < to && s_[end] >= '0' && s_[end] <= '9') ++end;
            return end;
        };
        std::size_t at = from < to && s_[from] == '-' ? from + 1 : from;
        std::size_t end = digits(at);
        if (end == at) return false;
        if (end < to && s_[end] == '.') end = digits(end + 1);
        if (end < to && lower(s_[end]) == 'e') {
            at = end + 1 < to && (s_[end + 1] == '-' || s_[end + 1] == '+') ? end + 2 : end + 1;
            end = digits(at);
            if (end == at) return false;
        }
        return end == to;
    }
    bool structure_word(std::size_t from, std::size_t to) const {
        static constexpr std::string_view kWords[] = {"True", "False", "None", "true", "false", "null", "nan", "inf"};
        return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view word) {
            return to - from == word.size() && std::equal(word.begin(), word.end(), s_ + from);
        });
    }
    // Whether the quote at `at` after a secret key's "=" may open its value where blanks stand between them: unless a
    // blank follows it too ('password= ' is invalid), or the quote closes again on its line ("password = ' a'").
    bool opens_after_blanks(std::size_t at) const {
        if (at == 0 || (!is_blank(s_[at - 1]) && escaped_blank_before(at) == 0)) return true;
        if (at + 1 < n_ && !is_blank(s_[at + 1]) && escaped_blank(at + 1) == 0) return true;
        std::size_t e = at + 1;
        for (; e < n_ && !is_line_end(s_[e]); ++e) {
            if (s_[e] == s_[at]) break;
            if (s_[e] == '\\') ++e;
        }
        reached(e);
        return e < n_ && s_[e] == s_[at];
    }
    // Whether the brace at `at` opens a braced value that closes on its line (see parameter_value); a scan that finds
    // no end is remembered, as a braced value that starts before where it stopped fails too.
    bool braced_closes(std::size_t at) const {
        if (at < braced_fails_before_) {
            reached(braced_fails_before_);
            return false;
        }
        return braced_end(at) != kNowhere;
    }
    // Where the braced value whose "{" is at `at` ends: at its first "}" that is not doubled ("}}" stands for "}"),
    // on its line. kNowhere when there is none; the scan then reached the end of the line, and a braced value that
    // starts before there would read the same characters in step with it (a "{" is never half of a "}}"), so it
    // fails too and is not scanned again (braced_fails_before_).
    std::size_t braced_end(std::size_t at) const {
        for (std::size_t e = at + 1;;) {
            e = brace_or_line_end(e);
            reached(e + 1);
            if (e >= n_ || is_line_end(s_[e])) {
                braced_fails_before_ = e;
                return kNowhere;
            }
            if (e + 1 < n_ && s_[e + 1] == '}') e += 2;
            else return e;
        }
    }
    // The first "}" or line's end from `from`, n_ if none: found by memchr in a long text of one byte a character,
    // since a braced value without an end is read to its line's end; three calls cost more than a short loop.
    std::size_t brace_or_line_end(std::size_t from) const {
        if constexpr (sizeof(Char) == 1) {
            if (n_ > from + 64) {
                auto find = [&](char c, std::size_t to) {
                    const void *found = std::memchr(s_ + from, c, to - from);
                    return found == nullptr ? to : static_cast<std::size_t>(static_cast<const Char *>(found) - s_);
                };
                return find('\r', find('\n', find('}', n_)));
            }
        }
        std::size_t e = from;
        while (e < n_ && s_[e] != '}' && !is_line_end(s_[e])) ++e;
        return e;
    }
    // Whether the quote at `at` opens Oracle's quoted secret (user/"secret"@host): after "/", its closing quote on
    // its line before an "@".
    bool oracle_quoted(std::size_t at) const {
        if (at == 0 || s_[at - 1] != '/') return false;
        std::size_t e = at + 1;
        while (e < n_ && s_[e] != s_[at] && !is_line_end(s_[e])) ++e;
        reached(e + 1);
        return e + 1 < n_ && s_[e] == s_[at] && s_[e + 1] == '@';
    }
    static bool closing_bracket(Py_UCS4 c) { return c == '}' || c == ']' || c == ')'; }
    // Whether the quote at `at` opens a quoted value: it stands right after a key's "=" (blanks between, escaped ones
    // too) or "/" (Oracle's user/"secret"), after `from`, and what follows it could not follow a string's end (a blank,
    // ",", ":", a closing bracket, the line's end or the text's): "a='b c'", but not the end of 'a= ' or of '='.
    // Its first test inline: most quotes that a string's read meets stand after no "=" and no "/".
    [[gnu::always_inline]] bool opens_value(std::size_t from, std::size_t at) const {
        std::size_t before = blanks_before(at);
        bool oracle = at > from && s_[at - 1] == '/';
        if (!oracle && (before <= from + 1 || s_[before - 1] != '=')) return false;
        return opens_value_after(at, oracle ? kNowhere : before - 1);
    }
    // The rest of opens_value, with the "=" before the quote at `at` (kNowhere after "/").
    bool opens_value_after(std::size_t at, std::size_t equals) const {
        if (equals != kNowhere && !is_key_char(s_[blanks_before(equals) - 1])) return false;
        std::size_t next = at + 1;
        if (next >= n_ || is_space(s_[next]) || escaped_blank(next) != 0) return false;
        Py_UCS4 c = s_[next];
        return c != ',' && c != ':' && !closing_bracket(c);
    }

    // The string whose opening quote is at `open`, as JSON and Python read one: a backslash takes the next character
    // as it is (so "\\" is one, and the quote after it ends the string), a line's end ends it, and so does the same
    // quote, which JSON and a repr escape inside. Where a quote may end the string or open (or end) a secret's value,
    // it is read as the value's, so that the value is read to the farthest end it may have: a quote right after a
    // secret key's "=" (blanks between) opens its value, whatever quote was open before, unless the string may end
    // there as JSON or a repr ends one (see ends_structure); that value ends at its own closing quote, or with the
    // string at a quote of the string's that stands where JSON or a repr ends a string. So does a value after a
    // secret key that escaped quotes open ("password=\"a'b\""), at its escaped closing quote. A text that quotes
    // any value inside a string quoted alike ('host=h note='a b' dbname=d'), which JSON and a repr never write, has it
    // read as a value too (see opens_value). In a string that is a value itself (after "="), only secrets' values are
    // read so: its first other closing quote ends it. `end` is after the closing quote, or at the line's or the
    // text's end when there is none; `shapes` says whether the string holds an "@" or a secret key's "=", without
    // which it holds no secret, and `at_sign` whether it holds an "@", without which it holds no URL or Oracle secret.
    struct StringRead {
        std::size_t end;
        bool closed, shapes, at_sign;
    };
    // The value open inside the string: quoted (closed by `inner`), escaped-quoted (by a backslash and `inner`) or
    // braced (by a "}" that is not doubled); the last two only after a secret key.
    enum Held { kNone, kQuoted, kEscaped, kBraced };
    struct StringState {
        StringState(std::size_t at, Py_UCS4 quote_at, bool is_value)
            : open(at), quote(quote_at), value(is_value), resume(at + 1) {}
        std::size_t open;
        Py_UCS4 quote;
        bool value;
        // The next character the read looks at: a step may take several (an escaped quote, "}}").
        std::size_t resume;
        Held held = kNone;
        Py_UCS4 inner = 0;
        bool shapes = false, inner_secret = false, at_sign = false;
        std::size_t secret_equals = kNowhere, escapes = 0;
        // Whether the read keeps what its first "="s' keys are (see string_keys_).
        bool keeps_keys = false;
    };
    enum class Step { kGoOn, kOpenedSecret, kClosed };
    // The last answer of each test that a step asks at its character: the string's read and the value's read beside
    // it ask it one after the other (see read_beside).
    struct Answer {
        std::size_t at = kNowhere, value = 0;
        template <typename Ask>
        std::size_t operator()(std::size_t where, Ask &&ask) {
            if (at != where) *this = Answer{where, static_cast<std::size_t>(ask())};
            return value;
        }
    };
    template <typename Test>
    struct PerTest {
        Test key, ends, blanks, oracle, braced;
    };
    using Answers = PerTest<Answer>;
    // Where one read asks alone.
    struct Ask {
        template <typename Test>
        std::size_t operator()(std::size_t, Test &&test) {
            return static_cast<std::size_t>(test());
        }
    };
    using Asks = PerTest<Ask>;
    // One step of read_string at the character `e` that stops it. Inlined in each of its calls: a call per such
    // character would cost the read of a string full of them a quarter more.
    template <typename Tests>
    [[gnu::always_inline]] Step step(StringState &read, std::size_t e, Tests &answers) const {
        Py_UCS4 c = s_[e];
        read.resume = e + 1;
        // A secret's value opens where no value is open, or where another's is: the reading that hides more.
        auto may_open_secret = [&] { return read.held == kNone || (read.held == kQuoted && !read.inner_secret); };
        auto after_secret = [&](std::size_t at) {
            return read.secret_equals != kNowhere && blanks_before(at) == read.secret_equals + 1;
        };
        if (c == '\\') {
            // A run of backslashes: before a quote, one escapes it (an odd run), or they escape it for a text that is
            // quoted once more (two in a repr in JSON, three in JSON in JSON), which a secret's value may be quoted
            // with.
            std::size_t next = e;
            while (next < n_ && s_[next] == '\\') ++next;
            reached(next);
            std::size_t run = next - e;
            if (next < n_ && is_quote(s_[next])) {
                if (read.held == kEscaped && s_[next] == read.inner && closes_escaped(run, read.escapes)) {
                    read.held = kNone;
                    read.resume = next + 1;
                    return Step::kGoOn;
                }
                if (read.held == kEscaped && s_[next] == read.inner && read.escapes > 1)
                    read.held = kNone;  // the quoting text ends
                if (may_open_secret() && after_secret(e)) {
                    read.held = kEscaped;
                    read.inner = s_[next];
                    read.escapes = run;
                    read.resume = next + 1;
                    return Step::kGoOn;
                }
            }
            if (run % 2 == 1 && next < n_ && !is_line_end(s_[next])) {
                read.at_sign = read.at_sign || s_[next] == '@';
                read.shapes = read.shapes || read.at_sign;
                read.resume = next + 1;
            } else {
                read.resume = next;
            }
        } else if (c == '=') {
            std::size_t key = e > read.open + 1 ? answers.key(e, [&] { return secret_key_start(e); }) : kNowhere;
            if (read.keeps_keys && string_keys_.count < string_keys_.first.size() && e > read.open + 1)
                string_keys_.first[string_keys_.count++] = {s_ + e, key == kNowhere ? nullptr : s_ + key};
            read.secret_equals = key != kNowhere && key > read.open ? e : kNowhere;
            read.shapes = read.shapes || read.secret_equals != kNowhere;
        } else if (c == '@') {
            read.shapes = read.at_sign = true;
        } else if (c == '{') {
            if (may_open_secret() && after_secret(e) && answers.braced(e, [&] { return braced_closes(e); }))
                read.held = kBraced;
        } else if (c == '}') {
            if (read.held == kBraced) reached(e + 1);
            if (read.held == kBraced && e + 1 < n_ && s_[e + 1] == '}') read.resume = e + 2;
            else if (read.held == kBraced) read.held = kNone;
        } else if ((may_open_secret() || read.held == kQuoted) &&
                   ((after_secret(e) && !answers.ends(e, [&] { return ends_structure(e); }) &&
                     answers.blanks(e, [&] { return opens_after_blanks(e); })) ||
                    answers.oracle(e, [&] { return oracle_quoted(e); }))) {
            read.held = kQuoted;
            read.inner = c;
            read.inner_secret = true;
            return Step::kOpenedSecret;
        } else if (read.held != kNone) {
            // A secret's value held open ends the string only where JSON or a repr may end one; any other value,
            // where the string's quote stands before what follows a string's end.
            bool secret = read.held != kQuoted || read.inner_secret;
            if (read.held == kQuoted && c == read.inner && secret) read.held = kNone;
            else if (c == read.quote && (secret ? answers.ends(e, [&] { return ends_structure(e); }) : string_end(e)))
                return Step::kClosed;
            else if (read.held == kQuoted && c == read.inner) read.held = kNone;
        } else if (!read.value && opens_value(read.open + 1, e)) {
            read.held = kQuoted;
            read.inner = c;
            read.inner_secret = false;
        } else if (c == read.quote) {
            return Step::kClosed;
        }
        return Step::kGoOn;
    }
    // Shorter values are read again: their ends would take more memory than the second read takes time.
    static constexpr std::size_t kLongValue = 256;
    StringRead read_string(std::size_t open, bool value, std::vector<ValueEnd> *value_ends = nullptr) const {
        StringState read(open, s_[open], value);
        read.keeps_keys = value_ends != nullptr;
        if (read.keeps_keys) string_keys_.count = 0;
        Asks asks;
        std::size_t e = open + 1;
        for (; e < n_; ++e) {
            Py_UCS4 c = s_[e];
            if (!stops_at(c, kStringStop)) continue;
            if (is_line_end(c)) break;
            Step step = this->step(read, e, asks);
            if (step == Step::kClosed) return {e + 1, true, read.shapes, read.at_sign};
            if (step == Step::kOpenedSecret && value_ends != nullptr) return read_beside(read, e, *value_ends);
            e = read.resume - 1;
        }
        return {e, false, read.shapes, read.at_sign};
    }
    // The rest of read_string from the quote at `v`, where a secret's quoted value opens: that value is read beside
    // the string, as quoted will read it (see value_read), so that the Scanner of the string's text need not read it
    // again. Both reads ask the same tests of the same characters, one after the other.
    StringRead read_beside(StringState &read, std::size_t v, std::vector<ValueEnd> &value_ends) const {
        Answers answers;
        std::optional<StringState> beside(std::in_place, v, s_[v], true);
        reach_ = 0;
        auto hand_on = [&](std::size_t end, bool closed) {
            if (end - beside->open >= kLongValue)
                value_ends.push_back({s_ + beside->open, s_ + end, s_ + reach_, closed});
            beside.reset();
        };
        std::size_t e = v + 1;
        for (; e < n_; ++e) {
            Py_UCS4 c = s_[e];
            if (!stops_at(c, kStringStop)) continue;
            if (is_line_end(c)) break;
            if (e >= read.resume) {
                Step step = this->step(read, e, answers);
                if (step == Step::kClosed) {
                    if (beside) hand_on(e, false);
                    return {e + 1, true, read.shapes, read.at_sign};
                }
                if (step == Step::kOpenedSecret && !beside) {
                    beside.emplace(e, c, true);
                    reach_ = 0;
                    answers = Answers{};
                }
            }
            if (beside && e >= beside->resume && this->step(*beside, e, answers) == Step::kClosed) hand_on(e + 1, true);
        }
        if (beside) hand_on(e, false);
        return {e, false, read.shapes, read.at_sign};
    }
    // Whether a quote at `at` opens a string of this text: after a character that is no letter or digit ("can't"
    // opens none) and no backslash (an escaped quote is a character of an escaped text), after a bytes repr's "b"
    // that stands alone (b'...'), or as a value after "=" (kValue, which read_string reads as one).
    enum class Opening { kNone, kString, kValue };
    Opening opens_string(std::size_t at) const {
        if (!is_quote(s_[at]) || at < plain_until_ || depth_ >= kDeepestString) return Opening::kNone;
        if (at == 0) return Opening::kString;
        if (after_equals(at)) return Opening::kValue;
        Py_UCS4 before = s_[at - 1];
        bool opens =
            before == 'b' || before == 'B' ? at == 1 || !is_alnum(s_[at - 2]) : !is_alnum(before) && before != '\\';
        return opens ? Opening::kString : Opening::kNone;
    }
    bool after_equals(std::size_t at) const {
        std::size_t before = blanks_before(at);
        return before > 0 && s_[before - 1] == '=';
    }
    // Passes over the string that opens at `open`: its text is read as a text of its own (every shape, list and
    // quoted value starts and ends inside it), so that no value runs past its end and no string before it changes
    // how it is read. Returns where the string ends.
    std::size_t pass_string(std::size_t open, Opening opening) {
        value_ends_.clear();
        StringRead string = read_string(open, opening == Opening::kValue, &value_ends_);
        last_string_ = Span{open, string.end};
        std::size_t from = open + 1, to = string.closed ? string.end - 1 : string.end;
        if (string.shapes) {
            Scanner text(s_ + from, to - from, depth_ + 1);
            text.found_ = found_;
            text.shift_ = shift_ + from;
            text.given_ends_ = {value_ends_.data(), value_ends_.size()};
            text.given_keys_ = {string_keys_.first.data(), string_keys_.count};
            text.open_brackets_ = open_brackets_;
            text.bracket_base_ = *open_brackets_ ? (*open_brackets_)->size() : 0;
            text.candidates_ = string.at_sign;
            text.ends_blanks_ = ends_blanks_;
            text.run();
            if (*open_brackets_) (*open_brackets_)->resize(text.bracket_base_);
        }
        return string.end;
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
        // Most keys end in a letter that ends no secret's word: told at once, by that letter.
        if (to == from || !is_secret_word_end(lower(s_[to - 1]))) return false;
        for (std::string_view word : kSecretWords)
            if (ends_with_word(from, to, word)) return true;
        return false;
    }
    static bool is_secret_word_end(Py_UCS4 c) {
        static constexpr std::array<bool, 128> kEnds = [] {
            std::array<bool, 128> ends{};
            for (std::string_view word : kSecretWords) ends[static_cast<unsigned char>(word.back())] = true;
            return ends;
        }();
        return c < 128 && kEnds[c];
    }

    // Reads the text's own level up to `limit`: the brackets, the strings (each passed over, its text read at once),
    // and every `key=value` whose key is named like a secret, handed on; the first that ends after `stop_after` is
    // kept back as pending_ instead, and ends the read, as does a string that opens at or after `stop_after` (an
    // Oracle candidate's double-quoted secret: the candidate's own unless a parameter beats it). A key is the
    // longest stretch of key characters before the "=", so it starts after any character that cannot be part of
    // one. Looked for at each "=": the key is read backwards (each stretch of key characters once, since it ends at
    // the "=" before it), the value forwards; the read goes on after the value.
    void read_before(std::size_t limit, std::size_t stop_after = kNowhere) {
        while (read_at_ < limit) {
            while (read_at_ < limit && !stops_at(s_[read_at_], kLevelStop)) ++read_at_;
            if (read_at_ >= limit) break;
            std::size_t at = read_at_;
            if (s_[at] == '=') {
                if (std::optional<ShapeMatch> match = parameter(at)) {
                    read_at_ = std::max(match->end, at + 1);
                    if (match->end > stop_after) {
                        pending_ = match;
                        return;
                    }
                    emit(*match);
                    continue;
                }
                std::size_t v = blanks_after(at + 1);
                // Only a closed one: an escaped quote left open may be a text's own ("b=\"" in a repr in JSON).
                if (v < n_ && escaped_quote(v))
                    if (Quoted value = *quoted(v); value.end > value.inner_end)
                        plain_until_ = std::max(plain_until_, value.end);
            } else if (Opening opening = opens_string(at); opening != Opening::kNone) {
                if (at >= stop_after) return;
                read_at_ = pass_string(at, opening);
                continue;
            }
            count_bracket(at);
            ++read_at_;
        }
    }

    std::optional<ShapeMatch> parameter(std::size_t equals) {
        std::size_t key_start = given_key_start(equals);
        if (key_start == kNowhere) return std::nullopt;
        return parameter_value(key_start, equals + 1);
    }
    // secret_key_start(equals), or what the read of the string that holds this text found: the same, since a key
    // stops at the string's opening quote.
    std::size_t given_key_start(std::size_t equals) const {
        if (const KeyAt *given = given_keys_.find(s_ + equals); given != nullptr)
            return given->key == nullptr ? kNowhere : static_cast<std::size_t>(given->key - s_);
        return secret_key_start(equals);
    }
    // Where the key before the "=" at `equals` starts when it is named like a secret, kNowhere otherwise.
    std::size_t secret_key_start(std::size_t equals) const {
        std::size_t key_end = blanks_before(equals);
        std::size_t key_start = key_end;
        while (key_start > 0 && is_key_char(s_[key_start - 1])) --key_start;
        if (key_start == key_end || !secret_name(key_start, key_end)) return kNowhere;
        // A blank that JSON or a repr escaped before the key ("\tpassword", "\u00a0password") is no part of it, unless
        // what is left is no secret's name ("\token").
        if (key_start > 0 && s_[key_start - 1] == '\\') {
            std::size_t after_escape = key_start - 1 + escaped_blank(key_start - 1);
            if (after_escape > key_start && after_escape < key_end && secret_name(after_escape, key_end))
                key_start = after_escape;
        }
        return key_start;
    }

    std::optional<ShapeMatch> parameter_value(std::size_t key_start, std::size_t after_equals) {
        // What stands before the key, blanks skipped: in a list ("(host=h,user=x,password=...)" of MySQL, Java's
        // "{user=x, password=...}") a value ends at "," or the list's end too. After a "," the list is the innermost
        // one still open before it, and MySQL's "(...)" when none is.
        std::size_t before = blanks_before(key_start);
        Py_UCS4 separator = before > 0 ? s_[before - 1] : 0;
        Py_UCS4 list_end = closing(separator);
        if (separator == ',') list_end = open_count() == 0 ? ')' : closing((*open_brackets_)->back());
        std::size_t v = blanks_after(after_equals);
        // Nothing but blanks up to where a value ends: they are the value ("pwd=\t" may be a backslash and a "t").
        std::optional<ShapeMatch> blanks;
        if (v > after_equals) blanks = ShapeMatch{key_start, after_equals, v, after_equals, v};
        if (v >= n_) return blanks;
        if (std::optional<Quoted> value = quoted(v)) {
            if (value->inner_end == v + value->open) return std::nullopt;
            return ShapeMatch{key_start, v, value->end, v + value->open, value->inner_end};
        }
        // ODBC's braced value runs to the first "}" that is not doubled, and may hold ";" and "{" (see braced_end).
        if (s_[v] == '{' && v >= braced_fails_before_)
            if (std::size_t e = braced_end(v); e != kNowhere) return ShapeMatch{key_start, v, e + 1, v + 1, e};
        // Inside a string a line's end that no string ends at (U+2028, U+0085, as JSON leaves them) is the value's:
        // the string's text goes on after it.
        bool in_string = depth_ > 0;
        auto ends_plain = [in_string](Py_UCS4 c) { return in_string ? is_blank(c) || is_line_end(c) : is_space(c); };
        std::size_t e = v;
        while (e < n_ && !ends_plain(s_[e]) && !is_quote(s_[e]) && !escaped_quote(e) && s_[e] != ';' && s_[e] != '&' &&
               !(list_end != 0 && (s_[e] == ',' || s_[e] == list_end)))
            e += escaped_backslash(e) ? 2 : 1;
        if (e == v) return blanks;
        return ShapeMatch{key_start, v, e, v, e};
    }

    // A quoted value at `v`: a string that is a value (see read_string), which runs to its first closing quote on
    // the same line, or without one to the end of the line; inside it a backslash takes the next character as it
    // is, as libpq writes "\'" and "\\". In a text that JSON or a repr escaped ("password=\"a b\""), the quotes are
    // escaped alike. `open` is the length of a quote.
    struct Quoted {
        std::size_t open, inner_end, end;
    };
    std::optional<Quoted> quoted(std::size_t v) const {
        if (is_quote(s_[v])) {
            StringRead string = value_read(v);
            return Quoted{1, string.closed ? string.end - 1 : string.end, string.end};
        }
        // Escaped quotes: one backslash as JSON or a repr writes a quote inside a text, and as many as a text quoted
        // once more writes it with ("\\\"" in JSON in JSON, "\\'" in a repr in JSON); the value ends at the same
        // escaped quote, or at the end of the text that quotes it (fewer backslashes before the same quote).
        std::size_t escapes = 0;
        while (v + escapes < n_ && s_[v + escapes] == '\\') ++escapes;
        if (escapes == 0 || v + escapes >= n_ || !is_quote(s_[v + escapes])) return std::nullopt;
        Py_UCS4 quote = s_[v + escapes];
        std::size_t e = v + escapes + 1;
        bool closed = false;
        while (e < n_ && !is_line_end(s_[e])) {
            std::size_t run = 0;
            while (e + run < n_ && s_[e + run] == '\\') ++run;
            if (run != 0 && e + run < n_ && s_[e + run] == quote) {
                closed = closes_escaped(run, escapes);
                if (closed || escapes > 1) break;
            }
            e += run == 0 ? 1 : run;
        }
        std::size_t run = 0;
        while (closed && s_[e + run] == '\\') ++run;
        return Quoted{escapes + 1, e, closed ? e + run + 1 : e};
    }
    // read_string(v, true), or what the read of the string that holds this text found of it beside its own: the same
    // while neither read's tests looked at the string's end or past it.
    StringRead value_read(std::size_t v) const {
        const Char *end = s_ + n_;
        if (const ValueEnd *value = given_ends_.find(s_ + v);
            value != nullptr && value->reach < end && value->end <= end)
            return {static_cast<std::size_t>(value->end - s_), value->closed, false, false};
        return read_string(v, true);
    }
    // Whether `run` backslashes before a quote escape it as the `escapes` that opened a value did: each text that
    // quotes the value once more doubles the backslashes before it and adds its own ("\\\"" escapes at two levels,
    // "\\\\\\\"" too, the quote and a backslash before it). Another run before that quote ends the text that quotes
    // the value when more than one backslash opened it.
    static bool closes_escaped(std::size_t run, std::size_t escapes) {
        std::size_t period = std::bit_ceil(escapes + 1);
        return run % period == escapes % period;
    }
    // A backslash and a quote: a quote as JSON or a repr writes it inside a quoted text.
    bool escaped_quote(std::size_t at) const { return s_[at] == '\\' && at + 1 < n_ && is_quote(s_[at + 1]); }
    // A backslash as JSON or a repr writes it, which a value holds whole: the next character is not escaped by it.
    bool escaped_backslash(std::size_t at) const { return s_[at] == '\\' && at + 1 < n_ && s_[at + 1] == '\\'; }
    // A blank as JSON or a repr writes it ("\t", "\xa0", "\u3000", "\U00002009"), read as one around "=" (as an
    // escaped quote is read as a quote): its letters and digits would otherwise be read as the key. Its length at
    // `at`, 0 when none stands there.
    std::size_t escaped_blank(std::size_t at) const {
        reached(s_[at] == '\\' ? at + 9 : at);  // "\U" and eight digits at most
        return escaped_space(s_, n_, at, is_blank);
    }
    // The length of an escaped blank that ends at `at`, 0 when none does.
    std::size_t escaped_blank_before(std::size_t at) const {
        // An escaped blank ends in the "t" of "\t" or in a hex digit: most characters end none.
        if (at == 0 || (ends_blanks_ & kEndsEscape) == 0 || (s_[at - 1] != 't' && hex_digit(s_[at - 1]) < 0)) return 0;
        // "\t", "\xa0", "\u00a0", "\U000000a0": the backslash and the letter after it, then the whole escape.
        static constexpr std::pair<std::size_t, char> kForms[] = {{2, 't'}, {4, 'x'}, {6, 'u'}, {10, 'U'}};
        for (auto [length, letter] : kForms)
            if (at >= length && s_[at - length] == '\\' && s_[at - length + 1] == static_cast<Py_UCS4>(letter) &&
                escaped_blank(at - length) == length)
                return length;
        return 0;
    }
    // Where the blanks (escaped ones included) that end at `at` start, and where those that start at `at` end.
    [[gnu::always_inline]] std::size_t blanks_before(std::size_t at) const {
        // Most characters are no blank and end no escaped one, and most blanks are one space between words: told
        // inline, the rest by a call.
        auto settled = [&](std::size_t end) {
            return end == 0 || (s_[end - 1] < 128 && (kAscii[s_[end - 1]] & ends_blanks_) == 0);
        };
        if (settled(at)) return at;
        if (s_[at - 1] == ' ' && settled(at - 1)) return at - 1;
        return blanks_before_any(at);
    }
    std::size_t blanks_before_any(std::size_t at) const {
        while (true) {
            while (at > 0 && is_blank(s_[at - 1])) --at;
            std::size_t escaped = escaped_blank_before(at);
            if (escaped == 0) return at;
            at -= escaped;
        }
    }
    std::size_t blanks_after(std::size_t at) const {
        while (true) {
            while (at < n_ && is_blank(s_[at])) ++at;
            std::size_t escaped = at < n_ ? escaped_blank(at) : 0;
            if (escaped == 0) return at;
            at += escaped;
        }
    }

    // scheme://user:secret@host, at the "://" at `colon` after the scheme at `scheme`. A URL ends at a blank, a quote,
    // "/", "?" or "#", which a URL's user information holds only percent-encoded. The user information runs to the last
    // "@" before that end (hosted databases name users "user@server"), and the secret from the first ":" in it to that
    // "@", whatever else it holds. The read ends before the next "://", whose "/" ends the URL: each character is read
    // once.
    std::optional<ShapeMatch> user_information(std::size_t scheme, std::size_t colon) const {
        std::size_t host = colon + 3;
        if (ends_with_word(scheme, colon, "sqlserver") && sql_server_form(host)) return std::nullopt;
        std::size_t last_at = n_;
        for (std::size_t e = host; e < n_ && !is_url_end(s_[e]); ++e)
            if (s_[e] == '@') last_at = e;
        if (last_at == n_) return std::nullopt;
        std::size_t p = host;
        while (p < last_at && s_[p] != ':') ++p;
        if (p + 1 >= last_at) return std::nullopt;  // no ":", or "user:@host": no password to hide
        return ShapeMatch{scheme, p + 1, last_at, p + 1, last_at};
    }
    // Where the scheme before the "://" at `colon` starts; `colon` when there is none (a scheme starts with a letter).
    std::size_t scheme_start(std::size_t colon) const {
        std::size_t scheme = colon;
        while (scheme > 0 && is_scheme_char(s_[scheme - 1])) --scheme;
        while (scheme < colon && !is_ascii_letter(s_[scheme])) ++scheme;
        return scheme;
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
    std::optional<ShapeMatch> oracle(std::size_t j) {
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
        ShapeMatch found = *oracle_secret_found_;
        found.from = j;
        return found;
    }

    std::optional<ShapeMatch> oracle_secret(std::size_t p) {
        if (p < n_ && s_[p] == '"') {
            // Quoted secrets do not overlap: another candidate's starts at this one's closing quote or after it.
            std::size_t e = p + 1;
            while (e < n_ && s_[e] != '"' && !is_line_end(s_[e])) ++e;
            if (e + 1 < n_ && s_[e] == '"' && s_[e + 1] == '@') return ShapeMatch{p, p, e + 1, p + 1, e};
            return std::nullopt;
        }
        if (!oracle_secret_.covers(p)) {
            std::size_t e = p, last_at = kNowhere;
            for (; e < n_ && !is_space(s_[e]) && !is_quote(s_[e]); ++e)
                if (s_[e] == '@') last_at = e;
            oracle_secret_ = Reach{p, e, last_at};
        }
        std::size_t last_at = oracle_secret_.last_at_from(p);
        if (last_at == kNowhere || last_at == p) return std::nullopt;
        return ShapeMatch{p, p, last_at, p, last_at};
    }
};

bool holds_char(PyObject *text, Py_UCS4 character) {
    Py_ssize_t found = PyUnicode_FindChar(text, character, 0, PyUnicode_GET_LENGTH(text), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0;
}

}  // namespace

bool spaces_only(PyObject *text) {
    return with_characters(text, [](const auto *characters, std::size_t length) {
        for (std::size_t at = 0; at < length;) {
            std::size_t escaped = is_space(characters[at]) ? 1 : escaped_space(characters, length, at, is_space);
            if (escaped == 0) return false;
            at += escaped;
        }
        return true;
    });
}

// Every shape holds an "=" or an "@": a text with neither is not scanned.
void find_shapes(PyObject *text, const std::function<void(const ShapeMatch &)> &found) {
    if (!holds_char(text, '=') && !holds_char(text, '@')) return;
    bool backslashes = holds_char(text, '\\');
    with_characters(text, [&](const auto *characters, std::size_t length) {
        Scanner<std::remove_cv_t<std::remove_pointer_t<decltype(characters)>>>(characters, length)
            .run(found, backslashes);
    });
}

}  // namespace orvanta_native
