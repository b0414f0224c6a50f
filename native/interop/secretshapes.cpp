// The map of the fail-safe scan (find_flat_shapes at the end runs Scanner::run over a text):
//
// 1. Values. read_before walks the text once; at each "=" it reads key=value (parameter, secret_key_start,
//    parameter_value: a quoted value by quoted, a braced value, a plain value up to its separator or its list's end).
//    A quoted value is hidden and its text is read on as the rest of the text is, so that a secret inside it that
//    ends past its closing quote (a quote that was the end of a string around it, not the value's) is hidden whole
//    too: where a quote's role is unclear, the reading hides more. The lists are counted by count_bracket, which
//    leaves out the brackets of a hidden value and of a quoted text (skip_quoted).
// 2. Candidates. run tries the URL shape at each "://" (try_url: user_information, sql_server_form) and Oracle's at
//    each "jdbc:oracle:" (oracle, oracle_secret); accept reads the values up to a candidate's end first and settles
//    which of a candidate and a parameter that meet wins.
//
// Blanks around "=" and escaped blanks (looked for only in a text that holds a backslash: ends_blanks_):
// blanks_before, blanks_after, escaped_blank. Key names: secret_name (secretchars.hpp).
#include "interop/secretshapes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "interop/secretchars.hpp"

namespace orvanta_native {

namespace {

using namespace secrets;

// The ASCII characters that the walk stops at: "=", a quote and a bracket. Every other character, and every one
// beyond ASCII, is passed over at once.
constexpr std::array<bool, 128> kStops = [] {
    std::array<bool, 128> stops{};
    for (char c : std::string_view("=\"'()[]{}")) stops[static_cast<unsigned char>(c)] = true;
    return stops;
}();
bool stops_at(Py_UCS4 c) { return c < 128 && kStops[c]; }

template <typename Char>
class Scanner {
public:
    Scanner(const Char *text, std::size_t length, std::size_t shift, bool in_string, const ShapeFound &found,
            const TextFacts &facts)
        : s_(text),
          n_(length),
          shift_(shift),
          in_string_(in_string),
          found_(found),
          backslashes_(facts.backslash),
          candidates_(facts.at_sign) {
        if (!backslashes_) ends_blanks_ = kBlank;
    }

    // The URL and Oracle shapes are tried at each character, the values read up to each candidate's end first (see
    // accept); the values after the last candidate are read at the end.
    void run() {
        if (candidates_) try_candidates();
        emit_pending();
        read_before(n_);
    }

private:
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
        std::optional<ShapeMatch> match = user_information(scheme, colon);
        return match ? accept(*match, colon) : colon + 1;
    }
    [[gnu::noinline]] std::size_t try_oracle(std::size_t j) {
        std::optional<ShapeMatch> match = oracle(j);
        return match ? accept(*match, j) : j + 1;
    }

    const Char *s_;
    std::size_t n_;
    // Where this text starts in the text that the caller's places count in.
    std::size_t shift_;
    // Whether the text is a string's: its line ends are characters of a value (see line_end).
    bool in_string_;
    ShapeFound found_;
    bool backslashes_;
    // Whether the URL and Oracle shapes are tried: both hold an "@".
    bool candidates_;
    // The classes of a character that may end blanks (see blanks_before): an escaped blank ends in a letter or a
    // digit, and only after a backslash, which most texts do not hold.
    unsigned char ends_blanks_ = kBlank | kEndsEscape;
    void emit(const ShapeMatch &match) const {
        found_(ShapeMatch{match.from + shift_, match.start + shift_, match.end + shift_, match.inner_start + shift_,
                          match.inner_end + shift_});
    }
    bool line_end(Py_UCS4 c) const { return !in_string_ && is_line_end(c); }
    // The parameter that met the last candidate tried, not yet handed on: a later candidate may still come before it.
    std::optional<ShapeMatch> pending_;
    // The walk of read_before: every character before it is read.
    std::size_t read_at_ = 0;
    // Up to here the text is hidden (a secret found), a value quoted with escaped quotes that is no secret
    // ("note=\"a(b\"", see read_before), or a quoted text (skip_quoted): no bracket in it counts.
    std::size_t hidden_until_ = 0, plain_until_ = 0, quoted_from_ = 0, quoted_until_ = 0;
    // A scan forward that stops at the first of some characters, remembered: a scan of the same kind that starts
    // inside [from, end] stops at `end` too, and sees the last "@" only if it starts at or before it. Scans come in
    // text order, so the last scan of a kind is the only one worth keeping.
    struct Reach {
        std::size_t from = kNowhere, end = 0, last_at = kNowhere;
        bool covers(std::size_t at) const { return from <= at && at <= end; }
        std::size_t last_at_from(std::size_t at) const {
            return last_at != kNowhere && last_at >= at ? last_at : kNowhere;
        }
    };
    // Oracle's users, Oracle's plain secrets (see oracle), and the closing quotes of a quoted value of each kind (see
    // closing_quote).
    Reach oracle_user_, oracle_secret_;
    std::array<Reach, 2> closing_;
    // The secret of the last Oracle candidate by where it starts: candidates whose users end at one "/" share it.
    std::size_t oracle_secret_at_ = kNowhere;
    std::optional<ShapeMatch> oracle_secret_found_;
    // Braced values that start before this position have no end on their line (see braced_end).
    std::size_t braced_fails_before_ = 0;
    // The brackets still open before `read_at_`, innermost last: a stack keeps the read linear however deep they go.
    // A closing bracket closes the innermost one when it matches it, and is text otherwise (a ")" in a value). Kept
    // in chunks, which hold what is open and no more (a vector that grows by doubling may hold twice that), made at
    // the first bracket: a string's text, read by a Scanner of its own, seldom holds one.
    std::optional<std::deque<char>> open_, quoted_;
    static std::deque<char> &made(std::optional<std::deque<char>> &brackets) {
        if (!brackets) brackets.emplace();
        return *brackets;
    }
    static bool none_open(const std::optional<std::deque<char>> &brackets) { return !brackets || brackets->empty(); }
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
    // holds is no list. Returns where the scan goes on.
    std::size_t accept(const ShapeMatch &match, std::size_t at) {
        mark_at_ = read_at_ <= match.start ? match.start : kNowhere;
        if (pending_ && pending_->end <= match.from) emit_pending();
        if (!pending_) read_before(match.end, match.from);
        bool beaten = pending_ && pending_->from < match.end;
        if (!beaten && marked_) {
            std::deque<char> &open = made(open_);
            open.resize(mark_low_);
            open.insert(open.end(), closed_since_mark_.rbegin(), closed_since_mark_.rend());
        }
        mark_at_ = kNowhere;
        marked_ = false;
        closed_since_mark_.clear();
        if (beaten) return at + 1;
        read_at_ = std::max(read_at_, match.end);
        hidden_until_ = std::max(hidden_until_, match.end);
        emit(match);
        return match.end;
    }

    static Py_UCS4 closing(Py_UCS4 opening) {
        return opening == '(' ? ')' : opening == '{' ? '}' : opening == '[' ? ']' : 0;
    }
    void count_bracket(std::size_t at) {
        if (!marked_ && mark_at_ != kNowhere && at >= mark_at_) {
            marked_ = true;
            mark_low_ = open_ ? open_->size() : 0;
        }
        if (at < plain_until_ || at < hidden_until_) return;
        Py_UCS4 c = s_[at];
        if (quoted_from_ < at && at < quoted_until_) {
            if (closing(c) != 0) made(quoted_).push_back(static_cast<char>(c));
            else if (!none_open(quoted_) && c == closing(quoted_->back())) quoted_->pop_back();
            return;
        }
        if (closing(c) != 0) {
            made(open_).push_back(static_cast<char>(c));
        } else if (!none_open(open_) && c == closing(open_->back())) {
            if (marked_ && open_->size() <= mark_low_) {
                closed_since_mark_.push_back(open_->back());
                mark_low_ = open_->size() - 1;
            }
            open_->pop_back();
        }
    }
    // A quote at `at` that opens a quoted text (after a character that is no letter or digit, "can't" opens none, and
    // no backslash; or after a bytes repr's "b"): the brackets up to its closing quote are its own (quoted_),
    // none of the text's lists. It closes at the same quote, unless a backslash takes it, or at the line's end.
    void skip_quoted(std::size_t at) {
        if (at < hidden_until_ || at < quoted_until_ || at < plain_until_) return;
        if (at > 0) {
            Py_UCS4 before = s_[at - 1];
            bool opens =
                before == 'b' || before == 'B' ? at == 1 || !is_alnum(s_[at - 2]) : !is_alnum(before) && before != '\\';
            if (!opens) return;
        }
        std::size_t e = at + 1;
        while (e < n_ && s_[e] != s_[at] && !line_end(s_[e])) e += s_[e] == '\\' && e + 1 < n_ ? 2 : 1;
        quoted_from_ = at;
        quoted_until_ = e + 1;
        // Popped, not cleared: a clear gives the deque's memory back, which the next quoted text takes again.
        if (quoted_)
            while (!quoted_->empty()) quoted_->pop_back();
    }

    // Reads the text up to `limit`: the brackets, and every `key=value` whose key is named like a secret, handed on;
    // the first that ends after `stop_after` is kept back as pending_ instead, and ends the read, as does a quote at
    // or after `stop_after` (an Oracle candidate's double-quoted secret: the candidate's own unless a parameter beats
    // it). Looked for at each "=": the key is read backwards (each stretch of key characters once, since it ends at
    // the "=" before it), the value forwards; the read goes on after the value, or inside it for a quoted one.
    void read_before(std::size_t limit, std::size_t stop_after = kNowhere) {
        while (read_at_ < limit) {
            // In a local: a member written at each character would be read again after it (a text of bytes may
            // alias it), and most characters are passed over here.
            std::size_t at = read_at_;
            const Char *s = s_;
            while (at < limit && !stops_at(s[at])) ++at;
            read_at_ = at;
            if (at >= limit) break;
            if (s_[at] == '=') {
                if (std::optional<ShapeMatch> match = parameter(at)) {
                    hidden_until_ = std::max(hidden_until_, match->end);
                    bool quoted_value = is_quote(s_[match->start]) && match->inner_start == match->start + 1;
                    read_at_ = std::max(quoted_value ? match->inner_start : match->end, at + 1);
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
            } else if (is_quote(s_[at])) {
                if (at >= stop_after) return;
                skip_quoted(at);
            } else {
                count_bracket(at);
            }
            ++read_at_;
        }
    }

    std::optional<ShapeMatch> parameter(std::size_t equals) {
        std::size_t key_start = secret_key_start(equals);
        if (key_start == kNowhere) return std::nullopt;
        return parameter_value(key_start, equals + 1);
    }
    // Where the key before the "=" at `equals` starts when it is named like a secret, kNowhere otherwise. A key is
    // the longest stretch of key characters before the "=", so it starts after any character that cannot be part
    // of one.
    std::size_t secret_key_start(std::size_t equals) const {
        std::size_t key_end = blanks_before(equals);
        std::size_t key_start = key_end;
        while (key_start > 0 && is_key_char(s_[key_start - 1])) --key_start;
        if (key_start == key_end || !secret_name(s_, key_start, key_end)) return kNowhere;
        // A blank that JSON or a repr escaped before the key ("\tpassword", "\u00a0password") is no part of it, unless
        // what is left is no secret's name ("\token").
        if (key_start > 0 && s_[key_start - 1] == '\\') {
            std::size_t after_escape = key_start - 1 + escaped_blank(key_start - 1);
            if (after_escape > key_start && after_escape < key_end && secret_name(s_, after_escape, key_end))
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
        // Inside a quoted text, its own lists (a text quoted whole has none of those around it).
        const std::optional<std::deque<char>> &lists =
            quoted_from_ < key_start && key_start < quoted_until_ ? quoted_ : open_;
        if (separator == ',') list_end = none_open(lists) ? ')' : closing(lists->back());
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
        // In a string's text a line's end is the value's (U+2028, or "\n" as JSON or a repr wrote it).
        auto ends_plain = [this](Py_UCS4 c) { return in_string_ ? is_blank(c) : is_space(c); };
        std::size_t e = v;
        while (e < n_ && !ends_plain(s_[e]) && !is_quote(s_[e]) && !escaped_quote(e) && s_[e] != ';' && s_[e] != '&' &&
               !(list_end != 0 && (s_[e] == ',' || s_[e] == list_end)))
            e += escaped_backslash(e) ? 2 : 1;
        if (e == v) return blanks;
        return ShapeMatch{key_start, v, e, v, e};
    }

    // Where the braced value whose "{" is at `at` ends: at its first "}" that is not doubled ("}}" stands for "}"),
    // on its line. kNowhere when there is none; the scan then reached the end of the line, and a braced value that
    // starts before there would read the same characters in step with it (a "{" is never half of a "}}"), so it
    // fails too and is not scanned again (braced_fails_before_).
    std::size_t braced_end(std::size_t at) {
        std::size_t e = at + 1;
        for (; e < n_ && !line_end(s_[e]); ++e) {
            if (s_[e] != '}') continue;
            if (e + 1 < n_ && s_[e + 1] == '}') ++e;
            else return e;
        }
        braced_fails_before_ = std::min(e, n_);
        return kNowhere;
    }

    // A quoted value at `v`: up to its closing quote (see closing_quote), or without one to the end of the line. In a
    // text that JSON or a repr escaped ("password=\"a b\""), the quotes are escaped alike. `open` is the length of a
    // quote.
    struct Quoted {
        std::size_t open, inner_end, end;
    };
    std::optional<Quoted> quoted(std::size_t v) {
        if (is_quote(s_[v])) {
            auto [close, closed] = closing_quote(v);
            return Quoted{1, close, closed ? close + 1 : close};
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
        while (e < n_ && !line_end(s_[e])) {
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
    // The closing quote of the value that the quote at `v` opens, and whether there is one: the first quote of its
    // kind after it that no backslash takes (libpq writes "\'" and "\\" inside a value) and no letter or digit
    // follows, since such a quote may as well stand inside the secret (', 'S3c' after "password=" in 'password=',
    // 'S3c'): the reading that hides more. Without one, the value runs to its line's end. Whether a quote closes does
    // not hang on where the scan started (it starts right after a quote, so every backslash before a quote is
    // read from its first), so the last scan of each kind is kept and read again (closing_).
    std::pair<std::size_t, bool> closing_quote(std::size_t v) {
        Reach &reach = closing_[s_[v] == '"' ? 1 : 0];
        if (!reach.covers(v + 1)) {
            std::size_t e = v + 1;
            while (e < n_ && !line_end(s_[e])) {
                if (s_[e] == '\\') e += e + 1 < n_ && !line_end(s_[e + 1]) ? 2 : 1;
                else if (s_[e] == s_[v] && !(e + 1 < n_ && is_word(s_[e + 1]))) break;
                else ++e;
            }
            reach = Reach{v + 1, std::min(e, n_)};
        }
        return {reach.end, reach.end < n_ && s_[reach.end] == s_[v]};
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
    std::size_t escaped_blank(std::size_t at) const { return escaped_space(s_, n_, at, is_blank); }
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
            std::size_t escaped = at < n_ && backslashes_ ? escaped_blank(at) : 0;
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
        if (ends_with_word(s_, scheme, colon, "sqlserver") && sql_server_form(host)) return std::nullopt;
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
            while (e < n_ && s_[e] != '"' && !line_end(s_[e])) ++e;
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

}  // namespace

template <typename Char>
void find_flat_shapes(const Char *text, std::size_t length, std::size_t shift, bool in_string, const ShapeFound &found,
                      const TextFacts *facts) {
    Scanner<Char>(text, length, shift, in_string, found, facts != nullptr ? *facts : facts_of(text, length)).run();
}
template void find_flat_shapes(const Py_UCS1 *, std::size_t, std::size_t, bool, const ShapeFound &, const TextFacts *);
template void find_flat_shapes(const Py_UCS2 *, std::size_t, std::size_t, bool, const ShapeFound &, const TextFacts *);
template void find_flat_shapes(const Py_UCS4 *, std::size_t, std::size_t, bool, const ShapeFound &, const TextFacts *);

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

void find_shapes(PyObject *text, const ShapeFound &found) {
    with_characters(text, [&](const auto *characters, std::size_t length) {
        find_flat_shapes(characters, length, 0, false, found);
    });
}

}  // namespace orvanta_native
