/*
 * Cleans texts, splits them into tokens with code-point offsets, looks tokens up by pattern and
 * turns whole texts into unit-length vectors. The batch functions walk a column row by row, call
 * the single-text functions on valid rows and keep a place for null ones, so results stay aligned
 * with the input. Both embedders chain normalize, tokenize and a per-token hash or lookup, then
 * unit_length. Byte offsets cut substrings while code-point offsets go to the caller; the two
 * agree only for ASCII text.
 */
#include "kernels/text/textkernels.hpp"

#include <algorithm>
#include <cmath>

namespace orvanta_native::text {

namespace {

// The set is fixed here and does not follow the locale as std::isspace does. Bytes from 0x80 up
// are not in it, so a multi-byte character is never cut.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_edge(unsigned char c) {
    static constexpr std::string_view marks = ".,:;!?()[]{}";
    return marks.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ',' || c == ':' || c == ';';
}
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }
// UTF-8 continuation bytes start with the bits 10. In the pair C3 A9, A9 & C0 gives 80, so only C3
// counts as a character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Only `text` is folded, so `lowered` must already be lower case; a capital left in it could not
// match.
bool same_ignoring_case(std::string_view text, std::string_view lowered) {
    if (text.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(static_cast<unsigned char>(text[i])) != lowered[i]) return false;
    return true;
}

// Walks forward through a text and tells the code-point offset of a byte offset.
class CodePointCursor {
public:
    explicit CodePointCursor(std::string_view text) : text_(text) {}
    // Resumes from the last position, which keeps a whole pass linear. Offsets must not decrease
    // between calls: a smaller one skips the loop and returns the count of the later position.
    std::int32_t at(std::size_t byte) {
        for (; byte_ < byte; ++byte_)
            if (!is_continuation(static_cast<unsigned char>(text_[byte_]))) ++points_;
        return points_;
    }

private:
    std::string_view text_;
    std::size_t byte_ = 0;
    std::int32_t points_ = 0;
};

// The product wraps modulo 2^64, and the unsigned cast gives the same hash whether char is signed
// or not. Changing a constant moves tokens to other buckets and so changes the embeddings.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void unit_length(double *row, std::size_t dims) {
    double norm = 0.0;
    for (std::size_t k = 0; k < dims; ++k) norm += row[k] * row[k];
    // A row of zeros stays as it is; dividing by its norm would fill it with NaN.
    if (norm <= 0.0) return;
    norm = std::sqrt(norm);
    for (std::size_t k = 0; k < dims; ++k) row[k] /= norm;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = lower(static_cast<unsigned char>(c));
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

// A dropped character only sets `blank`, and the blank is written just before the next kept one,
// which trims both ends and merges runs. With lowercase on, " Don't stop!" gives "don t stop".
std::string normalize(std::string_view text, bool lowercase) {
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_continuation(c)) continue;  // the lead byte already stood for the whole character
        if (c < 0x80 && is_kept(c)) {
            if (blank && !out.empty()) out.push_back(' ');
            blank = false;
            out.push_back(lowercase ? lower(c) : static_cast<char>(c));
        } else {
            blank = true;
        }
    }
    return out;
}

Exceptions::Exceptions(const std::vector<std::string> &phrases) {
    for (const std::string &phrase : phrases) {
        if (phrase.empty()) continue;
        std::string lowered = lower_ascii(phrase);
        by_first_[static_cast<unsigned char>(lowered[0])].push_back(std::move(lowered));
    }
    // Longest first lets match return at its first hit: "new york city" is tried before "new
    // york".
    for (auto &entry : by_first_) {
        std::stable_sort(entry.second.begin(), entry.second.end(),
                         [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    }
}

// Needs pos < text.size(), because text[pos] picks the bucket before any length check.
std::size_t Exceptions::match(std::string_view text, std::size_t pos) const {
    if (by_first_.empty()) return 0;
    auto found = by_first_.find(static_cast<unsigned char>(lower(static_cast<unsigned char>(text[pos]))));
    if (found == by_first_.end()) return 0;
    for (const std::string &phrase : found->second) {
        std::size_t stop = pos + phrase.size();
        if (stop > text.size() || !same_ignoring_case(text.substr(pos, phrase.size()), phrase)) continue;
        // The phrase must end at a boundary: "new york" matches in "New York," but not in "New
        // Yorker".
        if (stop == text.size() || is_space(static_cast<unsigned char>(text[stop])) ||
            is_edge(static_cast<unsigned char>(text[stop])))
            return phrase.size();
    }
    return 0;
}

void tokenize(std::string_view text, const Exceptions &exceptions, std::vector<Token> &out) {
    CodePointCursor cursor(text);
    // Tokens must be emitted from left to right because they share one cursor. `to` is exclusive,
    // hence the -1: bytes 3 to 5 of an ASCII text give begin 3 and end 4.
    auto emit = [&](std::size_t from, std::size_t to) {
        Token token;
        token.byte_begin = from;
        token.size = to - from;
        token.begin = cursor.at(from);
        token.end = cursor.at(to) - 1;
        out.push_back(token);
    };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        if (is_space(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        if (std::size_t kept = exceptions.match(text, i)) {
            emit(i, i + kept);
            // The phrase may stop in front of an edge mark; the loop then treats that mark as the
            // start of a new run.
            i += kept;
            continue;
        }
        std::size_t stop = i;
        while (stop < n && !is_space(static_cast<unsigned char>(text[stop]))) ++stop;
        // For "(a.b)," this emits "(", then "a.b", then ")" and ",". In a run made only of marks
        // the first loop takes them all, and the steps after it emit nothing.
        std::size_t from = i, to = stop;
        while (from < to && is_edge(static_cast<unsigned char>(text[from]))) emit(from, from + 1), ++from;
        std::size_t tail = to;
        while (tail > from && is_edge(static_cast<unsigned char>(text[tail - 1]))) --tail;
        if (from < tail) emit(from, tail);
        for (std::size_t k = tail; k < to; ++k) emit(k, k + 1);
        i = stop;
    }
}

Matcher::Matcher(const std::vector<std::vector<std::string>> &patterns) {
    // try_emplace leaves an existing key alone; plain assignment would give a repeated word the
    // number of its last list.
    for (std::size_t k = 0; k < patterns.size(); ++k)
        for (const std::string &pattern : patterns[k])
            table_.try_emplace(lower_ascii(pattern), static_cast<std::int32_t>(k));
}

std::int32_t Matcher::find(std::string_view token) const {
    auto found = table_.find(lower_ascii(token));
    return found == table_.end() ? -1 : found->second;
}

NormalizedBatch normalize_batch(const TextColumn &texts, bool lowercase) {
    NormalizedBatch batch;
    batch.texts.offsets.reserve(texts.rows + 1);
    // Normalizing never lengthens a text, so this reserve is enough for all rows. Subtracting
    // offsets[0] allows for a column that starts inside a larger buffer, and with no rows the
    // offsets are not read.
    batch.texts.data.reserve(static_cast<std::size_t>(texts.rows ? texts.offsets[texts.rows] - texts.offsets[0] : 0));
    for (std::size_t i = 0; i < texts.rows; ++i)
        batch.texts.add(texts.is_valid(i) ? normalize(texts.at(i), lowercase) : std::string());
    return batch;
}

TokenBatch tokenize_batch(const TextColumn &texts, const std::int32_t *shift, const Exceptions &exceptions) {
    TokenBatch batch;
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < texts.rows; ++i) {
        tokens.clear();
        if (texts.is_valid(i)) {
            std::string_view text = texts.at(i);
            tokenize(text, exceptions, tokens);
            std::int32_t by = shift ? shift[i] : 0;
            for (const Token &token : tokens) {
                batch.begin.push_back(token.begin + by);
                batch.end.push_back(token.end + by);
                batch.tokens.add(text.substr(token.byte_begin, token.size));
            }
        }
        // Written for null rows too, so they get an empty token range and later rows keep their
        // index.
        batch.row_offsets.push_back(static_cast<std::int64_t>(batch.begin.size()));
    }
    return batch;
}

std::vector<std::int32_t> match_batch(const TextColumn &tokens, const Matcher &matcher) {
    std::vector<std::int32_t> found(tokens.rows, -1);
    for (std::size_t i = 0; i < tokens.rows; ++i)
        if (tokens.is_valid(i)) found[i] = matcher.find(tokens.at(i));
    return found;
}

void embed_hashed(const TextColumn &texts, std::size_t dims, double *out) {
    const Exceptions none({});
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < texts.rows; ++i) {
        double *row = out + i * dims;
        std::fill(row, row + dims, 0.0);
        // hash % dims needs dims above 0; the row is already zeroed for the null case.
        if (!texts.is_valid(i) || dims == 0) continue;
        std::string text = normalize(texts.at(i), true);
        tokens.clear();
        tokenize(text, none, tokens);
        for (const Token &token : tokens) {
            std::uint64_t hash = fnv1a(std::string_view(text).substr(token.byte_begin, token.size));
            // The remainder picks the bucket and the top bit the sign: with dims 8, a hash of 21
            // adds 1 to row[5]. Tokens sharing a bucket with opposite signs cancel.
            row[hash % dims] += (hash >> 63) ? -1.0 : 1.0;
        }
        // No division by the token count is needed, since scaling to unit length would cancel it.
        unit_length(row, dims);
    }
}

void embed_table(const TextColumn &texts, const Matcher &vocabulary, const double *vectors, std::size_t dims,
                 double *out) {
    const Exceptions none({});
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < texts.rows; ++i) {
        double *row = out + i * dims;
        std::fill(row, row + dims, 0.0);
        if (!texts.is_valid(i)) continue;
        std::string text = normalize(texts.at(i), true);
        tokens.clear();
        tokenize(text, none, tokens);
        for (const Token &token : tokens) {
            std::int32_t word = vocabulary.find(std::string_view(text).substr(token.byte_begin, token.size));
            if (word < 0) continue;
            // `vectors` must have a row for every number the vocabulary can return; nothing here
            // checks it.
            const double *vector = vectors + static_cast<std::size_t>(word) * dims;
            for (std::size_t k = 0; k < dims; ++k) row[k] += vector[k];
        }
        unit_length(row, dims);
    }
}

}  // namespace orvanta_native::text
