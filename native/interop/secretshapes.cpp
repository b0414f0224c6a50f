#include "interop/secretshapes.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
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
// no-break space), so that every space that may stand around "=" is read as a blank.
bool is_blank(Py_UCS4 c) { return is_space(c) && !is_line_boundary(c); }
bool is_line_end(Py_UCS4 c) { return c == '\r' || c == '\n'; }
bool is_quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
bool is_word(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }
bool is_key_char(Py_UCS4 c) { return is_word(c) || c == '.' || c == '-'; }
bool is_scheme_char(Py_UCS4 c) {
    return (c < 128 && std::isalnum(static_cast<int>(c))) || c == '+' || c == '.' || c == '-';
}
bool is_ascii_letter(Py_UCS4 c) { return c < 128 && std::isalpha(static_cast<int>(c)); }
Py_UCS4 lower(Py_UCS4 c) { return c < 128 ? static_cast<Py_UCS4>(std::tolower(static_cast<int>(c))) : c; }
int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    c = lower(c);
    return c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10) : -1;
}

constexpr std::size_t kNowhere = std::string_view::npos;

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
class Scanner {
public:
    Scanner(const Char *text, std::size_t length) : s_(text), n_(length) {}

    // The URL and Oracle shapes are tried at each character, the parameters read up to each candidate's end first
    // (see accept); the parameters after the last candidate are read at the end.
    void run(const std::function<void(const ShapeMatch &)> &found) {
        found_ = &found;
        std::size_t i = 0;
        while (i < n_) {
            std::optional<ShapeMatch> match;
            if (s_[i] == ':' && i + 2 < n_ && s_[i + 1] == '/' && s_[i + 2] == '/') match = user_information(i);
            else if (lower(s_[i]) == 'j') match = oracle(i);
            i = match && accept(*match) ? match->end : i + 1;
        }
        emit_pending();
        parameters_before(n_);
    }

private:
    const Char *s_;
    std::size_t n_;
    const std::function<void(const ShapeMatch &)> *found_ = nullptr;
    // The parameter that met the last candidate tried, not yet handed on: a later candidate may still come before it.
    std::optional<ShapeMatch> pending_;
    // The next position where the parameters look for an "=".
    std::size_t param_at_ = 0;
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
    // Braced values that start before this position have no end on their line (see parameter_value).
    std::size_t braced_fails_before_ = 0;
    // The brackets still open before `bracket_read_`, innermost last: keys come in text order, so the read only goes
    // on, and a stack keeps it linear however deep the brackets go. A closing bracket closes the innermost one when
    // it matches it, and is text otherwise (a ")" in a value). A secret found and a quoted value are skipped: what
    // they hold is no list.
    std::size_t bracket_read_ = 0;
    std::vector<char> open_brackets_;
    // The quote of the JSON or repr string (or quoted text) that `quote_read_` stands in, 0 outside any: read forward
    // only, as keys come in text order, and over a secret found at once. A quote opens one only after a character
    // that is no letter or digit ("can't" opens nothing); a backslash takes the next character as it is; a line's end
    // ends it. The state at `quote_mark_at_` is kept while a candidate's parameters are read (see accept).
    std::size_t quote_read_ = 0;
    Py_UCS4 open_quote_ = 0;
    std::size_t quote_mark_at_ = kNowhere;
    bool quote_marked_ = false;
    Py_UCS4 quote_at_mark_ = 0;
    // The stack as it stood at `mark_at_` (see accept), without a copy: the part below `mark_low_` is unchanged since,
    // and the brackets that the read closed below it are kept, innermost first.
    std::size_t mark_at_ = kNowhere;
    bool marked_ = false;
    std::size_t mark_low_ = 0;
    std::vector<char> closed_since_mark_;

    void emit_pending() {
        if (pending_) (*found_)(*pending_);
        pending_.reset();
    }

    // A URL or an Oracle secret whose whole match would hold a parameter's key, or meet a parameter's value, is
    // none: the parameter wins, so that the whole of its value is hidden and not only what comes after its first
    // "@". The parameters up to the candidate's end, or up to the first that meets it, are read as if it were none;
    // when it is one, the brackets that this read counted inside its secret are taken back, since what a secret
    // holds is no list.
    bool accept(const ShapeMatch &match) {
        mark_at_ = bracket_read_ <= match.start ? match.start : kNowhere;
        quote_mark_at_ = quote_read_ <= match.start ? match.start : kNowhere;
        quote_marked_ = false;
        if (pending_ && pending_->end <= match.from) emit_pending();
        if (!pending_) parameters_before(match.end, match.from);
        bool beaten = pending_ && pending_->from < match.end;
        if (!beaten && marked_) {
            open_brackets_.resize(mark_low_);
            open_brackets_.insert(open_brackets_.end(), closed_since_mark_.rbegin(), closed_since_mark_.rend());
            bracket_read_ = mark_at_;
        }
        mark_at_ = kNowhere;
        marked_ = false;
        closed_since_mark_.clear();
        if (!beaten && quote_marked_) {
            open_quote_ = quote_at_mark_;
            quote_read_ = std::max(quote_read_, match.end);
        }
        quote_mark_at_ = kNowhere;
        quote_marked_ = false;
        if (beaten) return false;
        skip_secret(match);
        (*found_)(match);
        return true;
    }

    static Py_UCS4 closing(Py_UCS4 opening) {
        return opening == '(' ? ')' : opening == '{' ? '}' : opening == '[' ? ']' : 0;
    }
    void read_brackets(std::size_t to) {
        while (bracket_read_ < to) {
            if (bracket_read_ == mark_at_ && !marked_) {
                marked_ = true;
                mark_low_ = open_brackets_.size();
            }
            Py_UCS4 c = s_[bracket_read_];
            if (c == '=') {
                std::size_t v = blanks_after(bracket_read_ + 1);
                if (std::optional<Quoted> value = quoted(v)) {
                    bracket_read_ = value->end;
                    continue;
                }
            }
            if (closing(c) != 0) {
                open_brackets_.push_back(static_cast<char>(c));
            } else if (!open_brackets_.empty() && c == closing(open_brackets_.back())) {
                if (marked_ && open_brackets_.size() <= mark_low_) {
                    closed_since_mark_.push_back(open_brackets_.back());
                    mark_low_ = open_brackets_.size() - 1;
                }
                open_brackets_.pop_back();
            }
            ++bracket_read_;
        }
    }
    void skip_secret(const ShapeMatch &match) {
        read_brackets(match.start);
        bracket_read_ = std::max(bracket_read_, match.end);
        read_quotes(match.start);
        quote_read_ = std::max(quote_read_, match.end);
    }
    void read_quotes(std::size_t to) {
        while (quote_read_ < to) {
            Py_UCS4 c = s_[quote_read_];
            std::size_t step = c == '\\' && quote_read_ + 1 < n_ && !is_line_end(s_[quote_read_ + 1]) ? 2 : 1;
            if (!quote_marked_ && quote_read_ <= quote_mark_at_ && quote_mark_at_ < quote_read_ + step) {
                quote_marked_ = true;
                quote_at_mark_ = open_quote_;
            }
            if (is_line_end(c)) {
                open_quote_ = 0;
            } else if (is_quote(c)) {
                if (open_quote_ == c) open_quote_ = 0;
                else if (open_quote_ == 0 && (quote_read_ == 0 || !Py_UNICODE_ISALNUM(s_[quote_read_ - 1])))
                    open_quote_ = c;
            }
            quote_read_ += step;
        }
    }
    // Whether a raw `within`, the quote of the string that a value stands in, is at `at`.
    bool within_quote(std::size_t at, Py_UCS4 within) const {
        return within != 0 && s_[at] == within && (at == 0 || s_[at - 1] != '\\');
    }
    // Whether that quote at `at` ends the string as JSON or a repr ends one: the text, its line, or after blanks a
    // ",", ":" or a closing bracket follows it; a value's quote may hold it otherwise ('password="a'b"').
    bool string_end(std::size_t at, Py_UCS4 within) const {
        if (!within_quote(at, within)) return false;
        std::size_t next = at + 1;
        while (next < n_ && is_blank(s_[next])) ++next;
        if (next >= n_ || is_line_end(s_[next])) return true;
        Py_UCS4 c = s_[next];
        return c == ',' || c == ':' || c == '}' || c == ']' || c == ')';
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

    // Every `key=value` whose key is named like a secret, with an "=" before `limit`, handed on; the first that ends
    // after `stop_after` is kept back as pending_ instead, and ends the read. A key is the longest stretch of key
    // characters before the "=", so it starts after any character that cannot be part of one. Looked for at each "=":
    // the key is read backwards (each stretch of key characters once, since it ends at the "=" before it), the value
    // forwards; the next "=" looked at is the first after the value.
    void parameters_before(std::size_t limit, std::size_t stop_after = kNowhere) {
        while (param_at_ < limit) {
            std::optional<ShapeMatch> match;
            if (s_[param_at_] == '=') match = parameter(param_at_);
            if (!match) {
                ++param_at_;
                continue;
            }
            skip_secret(*match);
            param_at_ = std::max(match->end, param_at_ + 1);
            if (match->end <= stop_after) {
                (*found_)(*match);
            } else {
                pending_ = match;
                return;
            }
        }
    }

    std::optional<ShapeMatch> parameter(std::size_t equals) {
        std::size_t key_end = blanks_before(equals);
        std::size_t key_start = key_end;
        while (key_start > 0 && is_key_char(s_[key_start - 1])) --key_start;
        if (key_start == key_end || !secret_name(key_start, key_end)) return std::nullopt;
        // A blank that JSON or a repr escaped before the key ("\tpassword", "\u00a0password") is no part of it, unless
        // what is left is no secret's name ("\token").
        if (key_start > 0) {
            std::size_t after_escape = key_start - 1 + escaped_blank(key_start - 1);
            if (after_escape > key_start && after_escape < key_end && secret_name(after_escape, key_end))
                key_start = after_escape;
        }
        return parameter_value(key_start, equals + 1);
    }

    std::optional<ShapeMatch> parameter_value(std::size_t key_start, std::size_t after_equals) {
        // What stands before the key, blanks skipped: in a list ("(host=h,user=x,password=...)" of MySQL, Java's
        // "{user=x, password=...}") a value ends at "," or the list's end too. After a "," the list is the innermost
        // one still open before it, and MySQL's "(...)" when none is.
        std::size_t before = blanks_before(key_start);
        Py_UCS4 separator = before > 0 ? s_[before - 1] : 0;
        Py_UCS4 list_end = closing(separator);
        if (separator == ',') {
            read_brackets(before - 1);
            list_end = open_brackets_.empty() ? ')' : closing(open_brackets_.back());
        }
        // The string (of JSON or a repr) that the key stands in ends every value at its closing quote, which stays.
        read_quotes(key_start);
        Py_UCS4 within = open_quote_;
        std::size_t v = blanks_after(after_equals);
        // Nothing but blanks up to where a value ends: they are the value ("pwd=\t" may be a backslash and a "t").
        std::optional<ShapeMatch> blanks;
        if (v > after_equals) blanks = ShapeMatch{key_start, after_equals, v, after_equals, v};
        if (v >= n_ || within_quote(v, within)) return blanks;
        if (std::optional<Quoted> value = quoted(v, within)) {
            if (value->inner_end == v + value->open) return std::nullopt;
            return ShapeMatch{key_start, v, value->end, v + value->open, value->inner_end};
        }
        if (s_[v] == '{' && v >= braced_fails_before_) {
            // ODBC's braced value runs to the first "}" that is not doubled ("}}" stands for "}"), and may hold ";"
            // and "{". A scan that finds no end reaches the end of its line; a braced value that starts before
            // there would read the same characters in step with it (a "{" is never half of a "}}"), so it fails
            // too and is not scanned again.
            std::size_t e = v + 1;
            while (e < n_ && !is_line_end(s_[e]) && !string_end(e, within)) {
                if (s_[e] == '}') {
                    if (e + 1 < n_ && s_[e + 1] == '}') {
                        e += 2;
                        continue;
                    }
                    return ShapeMatch{key_start, v, e + 1, v + 1, e};
                }
                ++e;
            }
            braced_fails_before_ = e;
        }
        std::size_t e = v;
        while (e < n_ && !is_space(s_[e]) && !is_quote(s_[e]) && !escaped_quote(e) && s_[e] != ';' && s_[e] != '&' &&
               !(list_end != 0 && (s_[e] == ',' || s_[e] == list_end)))
            e += escaped_backslash(e) ? 2 : 1;
        if (e == v) return blanks;
        return ShapeMatch{key_start, v, e, v, e};
    }

    // A quoted value at `v`: it runs to its closing quote on the same line; without one, to the end of the line.
    // Inside it a backslash takes the next character as it is, as libpq writes "\'" and "\\". In a text that JSON or
    // a repr escaped ("password=\"a b\""), the quotes are escaped alike. `open` is the length of a quote.
    struct Quoted {
        std::size_t open, inner_end, end;
    };
    std::optional<Quoted> quoted(std::size_t v, Py_UCS4 within = 0) const {
        if (v >= n_ || (!is_quote(s_[v]) && !escaped_quote(v))) return std::nullopt;
        bool escaped = !is_quote(s_[v]);
        Py_UCS4 quote = s_[escaped ? v + 1 : v];
        std::size_t open = escaped ? 2 : 1;
        std::size_t e = v + open;
        // Inside a string of JSON or a repr, the value ends with that string at the latest: its quote stays.
        while (e < n_ && !is_line_end(s_[e]) && !string_end(e, within)) {
            if (escaped ? escaped_quote(e) && s_[e + 1] == quote : s_[e] == quote) break;
            e += (escaped ? escaped_backslash(e) : s_[e] == '\\' && e + 1 < n_ && !is_line_end(s_[e + 1])) ? 2 : 1;
        }
        bool closed = e < n_ && !is_line_end(s_[e]) && !string_end(e, within);
        return Quoted{open, e, closed ? e + open : e};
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
        static constexpr std::size_t kLengths[] = {2, 4, 6, 10};  // "\t", "\xa0", "\u00a0", "\U000000a0"
        for (std::size_t length : kLengths)
            if (at >= length && escaped_blank(at - length) == length) return length;
        return 0;
    }
    // Where the blanks (escaped ones included) that end at `at` start, and where those that start at `at` end.
    std::size_t blanks_before(std::size_t at) const {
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

    // scheme://user:secret@host, at the "://" at `colon`. A URL ends at a blank, a quote, "/", "?" or "#", which a
    // URL's user information holds only percent-encoded. The user information runs to the last "@" before that end
    // (hosted databases name users "user@server"), and the secret from the first ":" in it to that "@", whatever
    // else it holds. The read ends before the next "://", whose "/" ends the URL: each character is read once.
    std::optional<ShapeMatch> user_information(std::size_t colon) const {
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
        return ShapeMatch{scheme, p + 1, last_at, p + 1, last_at};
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
    with_characters(text, [&](const auto *characters, std::size_t length) {
        Scanner<std::remove_cv_t<std::remove_pointer_t<decltype(characters)>>>(characters, length).run(found);
    });
}

}  // namespace orvanta_native
