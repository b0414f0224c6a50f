// The map of the fail-safe scan (find_flat_shapes runs Scanner::run over a text). Every shape is looked for wherever
// it may start, inside the values of others too, and what is hidden is the union of what all of them find:
//
// 1. The walk (Scanner::read_before) reads the text once, each character in turn; at each "=" whose key is named
//    like a secret it hands on the value (parameter: the rules of values are ValueReader's, secretvalues.hpp) and
//    goes on right after the "=", so that a key inside that value is read as well ("password= token='a b'"). A value
//    that starts inside another ends where the scan of that one ended, remembered (Reach): no value makes the text be
//    read again. Inside a long plain value the walk reads only what may open a value that reaches past it
//    (pass_unlisted). The lists are counted by count_bracket two ways: as read, without the brackets inside every
//    value found and those of a quoted text (skip_quoted), which count for its own lists; and as text (as_text_),
//    with those of a value that stands in no list, which may be text that a key without a value took ("pwd= [a=1,
//    token=x)y]"). A value in a list ends where the later reading ends it (list_end). The brackets of a loose value
//    are owed until a list value or a bracket that both readings count asks for them (paid), so that a long one is
//    still passed over.
// 2. Candidates. run tries the URL and Oracle shapes (Candidates, secretcandidates.hpp) at each "://" and
//    "jdbc:oracle:"; accept reads the values up to a candidate's end first, and drops the candidate when a key=value
//    stands inside it (the key=value wins: "jdbc:mysql://(host=h,password=ab:P@ss)/db"). A candidate inside the value
//    of a key before it is found as any other ("pwd= postgresql://u:a&b@db"). The brackets read inside a candidate's
//    secret are taken back when it is one.
// 3. The matches are handed on in the order of their starts (emit): to remembering, each one, but of secrets that end
//    where one before them ends only the outermost and the innermost (remember), so that its copies stay as long as
//    the text; to redaction, those that overlap or touch merged into one, since only the ranges count there. A key
//    whose plain value ends inside what is merged already is not read at all (hidden_plain).
#include "interop/secretshapes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "interop/secretcandidates.hpp"
#include "interop/secretchars.hpp"
#include "interop/secretscan.hpp"
#include "interop/secretvalues.hpp"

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

// The brackets still open before a place, innermost last: a stack keeps the read linear however deep they go. A
// closing bracket closes the innermost one when it matches it, and is text otherwise (a ")" in a value). Kept in
// chunks, which hold what is open and no more (a vector that grows by doubling may hold twice that), made at the first
// bracket: a string's text, read by a Scanner of its own, seldom holds one. What the brackets after a mark did can be
// taken back without a copy: the part below the lowest depth since the mark is unchanged, and the brackets closed below
// it are kept, innermost first.
class OpenBrackets {
public:
    static Py_UCS4 closing(Py_UCS4 opening) {
        return opening == '(' ? ')' : opening == '{' ? '}' : opening == '[' ? ']' : 0;
    }
    static bool bracket(Py_UCS4 c) { return closing(c) != 0 || c == ')' || c == '}' || c == ']'; }
    [[gnu::always_inline]] void read(Py_UCS4 c) {
        if (closing(c) != 0) return made().push_back(static_cast<char>(c));
        if (empty() || c != closing(open_->back())) return;
        if (marked_ && open_->size() <= low_) {
            closed_.push_back(open_->back());
            low_ = open_->size() - 1;
        }
        open_->pop_back();
    }
    // The closing bracket of the innermost list open, 0 when none is.
    Py_UCS4 innermost_end() const { return empty() ? 0 : closing(open_->back()); }
    void mark() {
        if (marked_) return;
        marked_ = true;
        low_ = open_ ? open_->size() : 0;
    }
    // Kept marked: unmark ends the mark.
    void take_back() {
        if (!marked_) return;
        std::deque<char> &open = made();
        open.resize(low_);
        open.insert(open.end(), closed_.rbegin(), closed_.rend());
    }
    void unmark() {
        marked_ = false;
        closed_.clear();
    }
    // Popped, not cleared: a clear gives the deque's memory back, which the next quoted text takes again.
    void close_all() {
        if (open_)
            while (!open_->empty()) open_->pop_back();
    }

private:
    std::optional<std::deque<char>> open_;
    bool marked_ = false;
    std::size_t low_ = 0;
    std::vector<char> closed_;
    bool empty() const { return !open_ || open_->empty(); }
    std::deque<char> &made() {
        if (!open_) open_.emplace();
        return *open_;
    }
};

template <typename Char>
class Scanner {
public:
    Scanner(const Char *text, std::size_t length, std::size_t shift, bool in_string, const ShapeFound &found,
            const TextFacts &facts, bool every_match)
        : s_(text),
          n_(length),
          shift_(shift),
          in_string_(in_string),
          found_(found),
          values_(ScanText<Char>{text, length, in_string}, facts.backslash),
          candidates_(ScanText<Char>{text, length, in_string}),
          try_candidates_(facts.at_sign),
          every_match_(every_match) {}

    // The URL and Oracle shapes are tried at each character, the values read up to each candidate's end first (see
    // accept); the values after the last candidate are read at the end.
    void run() {
        if (try_candidates_) try_candidates();
        emit_pending();
        read_before(n_);
        if (merged_) hand_on(*merged_);
        for (const Chain &chain : chains_)
            if (chain.last) hand_on(*chain.last);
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
        if (hidden_to_end_ && colon >= merged_->start) return n_;
        std::optional<ShapeMatch> match = candidates_.url(colon);
        return match ? accept(*match, colon) : colon + 1;
    }
    [[gnu::noinline]] std::size_t try_oracle(std::size_t j) {
        if (hidden_to_end_ && j >= merged_->start) return n_;
        std::optional<ShapeMatch> match = candidates_.oracle(j);
        return match ? accept(*match, j) : j + 1;
    }

    const Char *s_;
    std::size_t n_;
    // Where this text starts in the text that the caller's places count in.
    std::size_t shift_;
    // Whether the text is a string's: its line ends are characters of a value.
    bool in_string_;
    ShapeFound found_;
    ValueReader<Char> values_;
    Candidates<Char> candidates_;
    // Whether the URL and Oracle shapes are tried: both hold an "@".
    bool try_candidates_;
    // Whether every match is handed on, also one that lies inside what others hid (remembering takes each secret);
    // else only the merged ranges, and the inside of a plain value is passed over (pass_unlisted).
    bool every_match_;
    // The end of the last plain value found that no list ends (of those this long at least), and where
    // pass_unlisted stopped reading in it.
    static constexpr std::size_t kPassedOver = 32;
    std::size_t unlisted_until_ = 0, passed_to_ = 0;
    // Where the walk reads on by itself near the end of that value (see pass_unlisted), and the end it was found for.
    std::size_t tail_ = 0, tail_of_ = kNowhere;
    void emit(const ShapeMatch &match) {
        if (every_match_) return remember(match);
        // Only the ranges count: those that overlap or touch are handed on as one, since values inside values may
        // come one every few characters.
        if (merged_ && match.start <= merged_->end) {
            merged_->end = std::max(merged_->end, match.end);
        } else {
            if (merged_) hand_on(*merged_);
            merged_ = match;
        }
        hidden_to_end_ = merged_->end >= n_ && merged_->start <= read_at_;
    }
    // What is merged runs from where the walk stood to the text's end: every value that starts after the walk, and
    // every candidate after the merged start, lies inside it and can change nothing ("pwd={ pwd={ ... }").
    bool hidden_to_end_ = false;
    // Every match for remembering, but of the secrets that end where one before them ends (keys nested in one
    // another's value: "password=" over and over, "pwd={ " left open up to one "}") only the first, which holds all
    // of them and is masked wherever it stands whole, and the last, the innermost, which is masked wherever it stands
    // alone: each one between would copy nearly the whole text again, and its own inner keys' values are found
    // wherever it is written. A chain gets no more members once a match starts at or after its end; few are open at
    // once, one for each kind of value at most, since values of one kind that start inside each other end together.
    struct Chain {
        std::size_t end;
        std::optional<ShapeMatch> last;
    };
    std::vector<Chain> chains_;
    void remember(const ShapeMatch &match) {
        std::size_t open = 0;
        for (const Chain &chain : chains_) {
            if (chain.end > match.start) chains_[open++] = chain;
            else if (chain.last) hand_on(*chain.last);
        }
        chains_.resize(open);
        for (Chain &chain : chains_)
            if (chain.end == match.inner_end) {
                chain.last = match;
                return;
            }
        hand_on(match);
        chains_.push_back(Chain{match.inner_end, std::nullopt});
    }
    void hand_on(const ShapeMatch &match) const {
        found_(ShapeMatch{match.from + shift_, match.start + shift_, match.end + shift_, match.inner_start + shift_,
                          match.inner_end + shift_});
    }
    // The ranges found and not yet handed on (see emit).
    std::optional<ShapeMatch> merged_;
    // The key=value whose key stands inside the last candidate tried, which it beat, not yet handed on: a later
    // candidate may still come before it.
    std::optional<ShapeMatch> pending_;
    // The walk of read_before: every character before it is read.
    std::size_t read_at_ = 0;
    // Up to here the text is hidden (a value found), a value quoted with escaped quotes that is no secret
    // ("note=\"a(b\"", see read_before), or a quoted text (skip_quoted): no bracket in it counts for the lists around.
    std::size_t hidden_until_ = 0, plain_until_ = 0, quoted_from_ = 0, quoted_until_ = 0;
    // Of what is hidden: up to here a quoted value or a candidate's secret, whose brackets count for the lists inside
    // it only, and up to here the value of a key that no list holds, which may as well be text ("pwd= [a=1, token=x]",
    // "api_key=\n{user=m, password=x}" in a string): its brackets count when the lists are read as text (as_text_).
    std::size_t own_until_ = 0, loose_until_ = 0;
    // The lists open before `read_at_`, as read (brackets in what is hidden count for nothing) and, once a bracket
    // of a loose value has come, as text; and those of the quoted text being read, as read and, once a loose value
    // inside it has held a bracket, as text ("option 'pwd=[a=1, token=x)y] of'").
    OpenBrackets open_, quoted_;
    std::optional<OpenBrackets> as_text_, quoted_as_text_;
    // The brackets of loose values not yet counted in as_text_, [owed_from_, owed_to_): counted only when a list
    // value asks for as_text_ or a bracket that both readings count comes, so that a long loose value is passed over
    // as before. `owed_sealed_`: a bracket that counts for neither stands after them, so none past them may join.
    std::size_t owed_from_ = kNowhere, owed_to_ = 0;
    bool owed_sealed_ = false;
    // The candidate whose secret is being read (see accept): its brackets are taken back when it is one. `marked_`:
    // a bracket from there on read, open_ marked (and quoted_ at its first bracket from there on).
    std::size_t mark_at_ = kNowhere;
    bool marked_ = false;

    void emit_pending() {
        if (pending_) emit(*pending_);
        pending_.reset();
    }

    // A URL or an Oracle secret whose whole match would hold a secret key of a key=value is none: the key=value wins,
    // so that the whole of its value is hidden and the text before its key is kept. A key=value before the candidate
    // whose value holds it does not: both are hidden. The text up to the candidate's end, or up to the first key=value
    // inside it, is read as if it were none; when it is one, the brackets that this read counted inside its secret
    // are taken back, since what a secret holds is no list. Returns where the scan goes on.
    std::size_t accept(const ShapeMatch &match, std::size_t at) {
        mark_at_ = read_at_ <= match.start ? match.start : kNowhere;
        if (pending_ && pending_->from < match.from) emit_pending();
        if (!pending_) read_before(match.end, match.from);
        bool beaten = pending_ && pending_->from < match.end;
        if (marked_) {
            if (!beaten) open_.take_back(), quoted_.take_back();
            open_.unmark();
            quoted_.unmark();
            if (quoted_as_text_) {
                if (!beaten) quoted_as_text_->take_back();
                quoted_as_text_->unmark();
            }
            marked_ = false;
        }
        if (as_text_ || owed_from_ != kNowhere) settle_as_text(beaten ? kNowhere : mark_at_);
        mark_at_ = kNowhere;
        if (beaten) return at + 1;
        // The walk goes on where it stopped: at the candidate's end, or at the quote of Oracle's quoted secret, whose
        // keys are read as any others are.
        hidden_until_ = std::max(hidden_until_, match.end);
        own_until_ = std::max(own_until_, match.end);
        emit(match);
        return match.end;
    }

    bool quoted_at(std::size_t at) const { return quoted_from_ < at && at < quoted_until_; }
    void count_bracket(std::size_t at) {
        if (at >= mark_at_ && !marked_) {
            marked_ = true;
            open_.mark();
        }
        if (at < plain_until_ || at < hidden_until_) {
            bool loose = at >= plain_until_ && at >= own_until_ && at < loose_until_;
            if (loose && !quoted_at(at)) return owe(at, at + 1);
            if (loose) read_quoted_as_text(at);
            return seal_owed();
        }
        Py_UCS4 c = s_[at];
        if (quoted_at(at)) {
            if (at >= mark_at_) quoted_.mark();
            if (quoted_as_text_) read_quoted_as_text(at);
            quoted_.read(c);
            return seal_owed();
        }
        if (as_text_ || owed_from_ != kNowhere) read_as_text(at);
        open_.read(c);
    }
    // Made from quoted_ at the first bracket of a loose value inside the quoted text: up to there both read the same.
    [[gnu::noinline]] void read_quoted_as_text(std::size_t at) {
        if (!quoted_as_text_) quoted_as_text_.emplace(quoted_);
        if (at >= mark_at_) quoted_as_text_->mark();
        quoted_as_text_->read(s_[at]);
    }
    [[gnu::noinline]] void read_as_text(std::size_t at) {
        OpenBrackets &as_text = paid();
        if (at >= mark_at_) as_text.mark();
        as_text.read(s_[at]);
    }
    // What a candidate's secret from `start` on did to as_text_, counted or owed, is taken back (none when kNowhere).
    [[gnu::noinline]] void settle_as_text(std::size_t start) {
        if (as_text_) {
            if (start != kNowhere) as_text_->take_back();
            as_text_->unmark();
        }
        if (owed_from_ != kNowhere && owed_to_ > start) {
            owed_to_ = start;
            if (owed_to_ <= owed_from_) owed_from_ = kNowhere;
        }
        // No bracket owed after the secret joins those before it.
        seal_owed();
    }
    // The brackets of [from, to), all inside loose values, are as_text_'s to count.
    void owe(std::size_t from, std::size_t to) {
        if (owed_sealed_) paid();
        if (owed_from_ == kNowhere) owed_from_ = from;
        owed_to_ = to;
    }
    void seal_owed() { owed_sealed_ = owed_from_ != kNowhere; }
    // as_text_ with every bracket owed counted. Made from open_ when first asked for: up to the first bracket owed,
    // which comes after every bracket that open_ counted, both read the same.
    [[gnu::noinline]] OpenBrackets &paid() {
        if (!as_text_) {
            as_text_.emplace(open_);
            if (mark_at_ > owed_from_) as_text_->unmark();
        }
        for (std::size_t at = owed_from_; at < owed_to_ && owed_from_ != kNowhere; ++at) {
            if (!OpenBrackets::bracket(s_[at])) continue;
            if (at >= mark_at_) as_text_->mark();
            as_text_->read(s_[at]);
        }
        owed_from_ = kNowhere;
        owed_sealed_ = false;
        return *as_text_;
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
        quoted_.close_all();
        if (quoted_as_text_) quoted_as_text_->close_all();
    }
    bool line_end(Py_UCS4 c) const { return !in_string_ && is_line_end(c); }

    // Reads the text up to `limit`: the brackets, and every `key=value` whose key is named like a secret, handed on,
    // wherever it stands, inside another's value too; the first whose key stands at or after `stop_after` is kept back
    // as pending_ instead, and ends the read, as does a quote at or after `stop_after` (an Oracle candidate's
    // double-quoted secret: the candidate's own unless a key=value beats it). Looked for at each "=": the key is read
    // backwards (each stretch of key characters once, since it ends at the "=" before it), the value forwards, and
    // the walk goes on after the "=".
    void read_before(std::size_t limit, std::size_t stop_after = kNowhere) {
        while (read_at_ < limit) {
            if (hidden_to_end_) {
                read_at_ = limit;
                return;
            }
            // In a local: a member written at each character would be read again after it (a text of bytes may
            // alias it), and most characters are passed over here.
            std::size_t at = read_at_;
            const Char *s = s_;
            if (at < unlisted_until_ && at < stop_after) {
                std::size_t from = at;
                at = pass_unlisted(at, std::min(limit, stop_after));
                if (at > from) owe_passed(from, at);
            }
            while (at < limit && !stops_at(s[at])) ++at;
            read_at_ = at;
            if (at >= limit) break;
            if (s_[at] == '=') {
                if (hidden_plain(at, stop_after)) {
                    ++read_at_;
                    continue;
                }
                if (std::optional<ShapeMatch> match = parameter(at)) {
                    hidden_until_ = std::max(hidden_until_, match->end);
                    // A short value is read through sooner than passed over.
                    if (!every_match_ && values_.unlisted_plain() && match->end - match->start >= kPassedOver)
                        unlisted_until_ = std::max(unlisted_until_, match->end);
                    read_at_ = at + 1;
                    if (match->from >= stop_after) {
                        pending_ = match;
                        return;
                    }
                    emit(*match);
                    continue;
                }
                std::size_t v = values_.blanks_after(at + 1);
                // Only a closed one: an escaped quote left open may be a text's own ("b=\"" in a repr in JSON).
                if (v < n_ && values_.escaped_quote(v))
                    if (auto value = *values_.quoted(v); value.end > value.inner_end)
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

    // Whether the value at the "=" at `at` would change nothing, found or not, so that its key need not be read: it
    // starts inside the ranges merged last and is plain (or blanks), so it ends at the latest at their last
    // character, one that ends every plain value (the closing quote of a quoted value that holds this key).
    bool hidden_plain(std::size_t at, std::size_t stop_after) const {
        if (every_match_ || !merged_ || at < merged_->start || at >= stop_after) return false;
        std::size_t last = merged_->end - 1;
        if (at >= last) return false;
        auto opens_other = [&](std::size_t v) { return is_quote(s_[v]) || s_[v] == '\\' || s_[v] == '{'; };
        if (opens_other(at + 1) || !values_.ends_any_plain(last)) return false;
        std::size_t v = values_.blanks_after(at + 1);
        return v <= last && !opens_other(v);
    }

    // Where the walk goes on from `at`, inside a plain value that no list ends (up to unlisted_until_), stopping before
    // `cap`. Such a value holds no blank, quote, ";" or "&", and any value that starts inside it ends with it or
    // before, as a plain value or blanks or a braced value that closes inside it, and is hidden already: only an "="
    // before a "{" whose braced value closes past what is hidden, and the last "=" before its end or before the
    // backslashes that end it (its value may start there: "password= token='a b'"), are read by the walk. The braced
    // values that start before where the last one read ended all end there, so the "{" up to that place are passed at
    // once.
    std::size_t pass_unlisted(std::size_t at, std::size_t cap) {
        std::size_t end = unlisted_until_;
        const Char *s = s_;
        if (tail_of_ != end) {
            // A value that starts at the end, or at the backslashes before the quote that ends it ("a=\\'" read as
            // quoted), may reach past it. Found once for each such value, however often the walk comes back here.
            std::size_t last = end;
            while (last > 0 && s[last - 1] == '\\') --last;
            last = values_.blanks_before(last);
            tail_of_ = end;
            tail_ = last > 0 ? last - 1 : 0;
        }
        // The "{" are looked at up to the tail's first character, which may be one whose "=" stands before it.
        std::size_t to = std::min(tail_ + 1, cap);
        at = std::max(at, passed_to_);
        while (at < to) {
            if (s[at] != '{') {
                at = next_brace(at, to);
                continue;
            }
            std::size_t equals = values_.blanks_before(at);
            if (equals == 0 || s[equals - 1] != '=' || equals - 1 < read_at_) {
                ++at;
                continue;
            }
            std::size_t close = values_.braced_end(at);
            if (close == kNowhere || close < end || close < hidden_until_) {
                at = std::max(at + 1, std::min(values_.braced_reach(), to));
                continue;
            }
            passed_to_ = at + 1;
            return equals - 1;
        }
        passed_to_ = std::max(passed_to_, at);
        return std::max(std::min(at, tail_), read_at_);
    }
    // The next "{" at or after `at`, or `to` when there is none before it.
    std::size_t next_brace(std::size_t at, std::size_t to) const {
        if constexpr (sizeof(Char) == 1) {
            const void *found = std::memchr(s_ + at, '{', to - at);
            return found != nullptr ? static_cast<std::size_t>(static_cast<const Char *>(found) - s_) : to;
        }
        while (at < to && s_[at] != '{') ++at;
        return at;
    }

    // The key=value at the "=" at `equals`, when its key is named like a secret and it has a value.
    // The key=value at the "=" at `equals`, when its key is named like a secret and it has a value. What its value
    // hides decides how its brackets count (see own_until_).
    std::optional<ShapeMatch> parameter(std::size_t equals) {
        std::size_t key_start = values_.secret_key_start(equals);
        if (key_start == kNowhere) return std::nullopt;
        // Where the lists end is asked only of a plain or braced value: a quoted one needs none.
        std::optional<Lists> lists;
        auto ends = [&] {
            if (!lists) lists = list_end(key_start);
            return std::pair{lists->read, lists->as_text};
        };
        std::optional<ShapeMatch> match = values_.value(key_start, equals + 1, ends);
        // A quoted value opens with its quote (or an escaped one), a braced one with its "{" (inner_start past both).
        if (match && match->inner_start > match->start && s_[match->start] != '{')
            own_until_ = std::max(own_until_, match->end);
        else if (match && !(lists ? lists->open : list_end(key_start).open))
            loose_until_ = std::max(loose_until_, match->end);
        return match;
    }
    // The part of a loose value that pass_unlisted passed over, [from, to): where it lies inside a quoted text, a
    // quoted value or a candidate's secret before it, those count its brackets.
    [[gnu::noinline]] void owe_passed(std::size_t from, std::size_t to) {
        if (quoted_at(from)) {
            std::size_t last = std::min({to, quoted_until_, loose_until_});
            for (std::size_t at = std::max({from, plain_until_, own_until_}); at < last; ++at)
                if (OpenBrackets::bracket(s_[at])) read_quoted_as_text(at);
        }
        std::size_t own = std::max({plain_until_, own_until_, quoted_at(from) ? quoted_until_ : 0});
        if (own > from) seal_owed();
        if (std::max(from, own) < to) owe(std::max(from, own), to);
    }
    // The closing bracket of the list that a plain value at `key_start` stands in, 0 when none: what stands before the
    // key, blanks skipped. In a list ("(host=h,user=x,password=...)" of MySQL, Java's "{user=x, password=...}") a value
    // ends at "," or the list's end too. After a "," the list is the innermost one still open before it, and MySQL's
    // "(...)" when none is; as read, and as read with the brackets of loose values counted (which may open a list
    // that the value stands in: "pwd= [a=1, token=x)y]"), since the value may end at either. `open`: whether a
    // bracket opened the list as read.
    struct Lists {
        Py_UCS4 read, as_text;
        bool open;
    };
    [[gnu::always_inline]] Lists list_end(std::size_t key_start) {
        std::size_t before = values_.blanks_before(key_start);
        Py_UCS4 separator = before > 0 ? s_[before - 1] : 0;
        if (separator != ',') {
            Py_UCS4 end = OpenBrackets::closing(separator);
            return {end, end, end != 0};
        }
        // Inside a quoted text, its own lists (a text quoted whole has none of those around it).
        bool quoted = quoted_at(key_start);
        Py_UCS4 innermost = (quoted ? quoted_ : open_).innermost_end();
        Py_UCS4 read = or_mysql(innermost);
        if (quoted && quoted_as_text_) return {read, or_mysql(quoted_as_text_->innermost_end()), innermost != 0};
        if (quoted || (!as_text_ && owed_from_ == kNowhere)) return {read, read, innermost != 0};
        return {read, list_as_text(), innermost != 0};
    }
    [[gnu::noinline]] Py_UCS4 list_as_text() { return or_mysql(paid().innermost_end()); }
    // After a "," that no list holds, MySQL's "(...)".
    static Py_UCS4 or_mysql(Py_UCS4 innermost) { return innermost != 0 ? innermost : ')'; }
};

}  // namespace

template <typename Char>
void find_flat_shapes(const Char *text, std::size_t length, std::size_t shift, bool in_string, const ShapeFound &found,
                      const TextFacts *facts) {
    Scanner<Char>(text, length, shift, in_string, found, facts != nullptr ? *facts : facts_of(text, length), false)
        .run();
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
        using Char = std::remove_cv_t<std::remove_pointer_t<decltype(characters)>>;
        Scanner<Char>(characters, length, 0, false, found, facts_of(characters, length), true).run();
    });
}

}  // namespace orvanta_native
