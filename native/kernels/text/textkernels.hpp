// Text rules of the annotation stand-in and of the hashed sentence embedder, over flat UTF-8 buffers (the layout of
// an Arrow string column). No Python.
//
// Rules:
// - Normalising blanks every character except ASCII letters, digits, "_", white space and ".,:;" (a character
//   outside ASCII is one blank), turns every run of white space into one blank, trims both ends and, when asked,
//   lower-cases. The result is ASCII, so its byte offsets are its code-point offsets.
// - Tokens are the runs between white space. Characters of ".,:;!?()[]{}" at either edge of a run are split off as
//   tokens of one character each; quotes and apostrophes stay attached. An exception (a phrase that may hold
//   blanks) that starts where a run starts and ends before white space, an edge mark or the end is kept as one
//   token; the longest exception wins. Exceptions compare without ASCII letter case.
// - Offsets are in code points, `end` inclusive.
// - The matcher maps whole tokens, without ASCII letter case, to the number of the first pattern list that holds
//   them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvanta_native::text {

// A column of texts: row i is data[offsets[i], offsets[i+1]); a row whose `valid` byte is 0 is null.
struct TextColumn {
    const std::int64_t *offsets = nullptr;
    const char *data = nullptr;
    const std::uint8_t *valid = nullptr;  // may be null: every row valid
    std::size_t rows = 0;

    bool is_valid(std::size_t i) const { return valid == nullptr || valid[i] != 0; }
    std::string_view at(std::size_t i) const {
        return {data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
    }
};

// A column of texts under construction.
struct TextBuilder {
    std::vector<std::int64_t> offsets{0};
    std::string data;
    void add(std::string_view text) {
        data.append(text);
        offsets.push_back(static_cast<std::int64_t>(data.size()));
    }
};

std::string lower_ascii(std::string_view text);
std::size_t code_points(std::string_view text);

std::string normalize(std::string_view text, bool lowercase);

class Exceptions {
public:
    explicit Exceptions(const std::vector<std::string> &phrases);
    // Length in bytes of the longest exception that starts at text[pos] and ends at a token boundary, or 0.
    std::size_t match(std::string_view text, std::size_t pos) const;

private:
    std::unordered_map<unsigned char, std::vector<std::string>> by_first_;  // lower-cased, longest first
};

struct Token {
    std::int32_t begin = 0, end = 0;       // code points, end inclusive
    std::size_t byte_begin = 0, size = 0;  // the token's bytes
};

void tokenize(std::string_view text, const Exceptions &exceptions, std::vector<Token> &out);

class Matcher {
public:
    // patterns[k] is the k-th pattern list; a token already taken by an earlier list keeps that list's number.
    explicit Matcher(const std::vector<std::vector<std::string>> &patterns);
    std::int32_t find(std::string_view token) const;  // -1 when no list holds it
    std::size_t size() const { return table_.size(); }

private:
    std::unordered_map<std::string, std::int32_t> table_;
};

// Batches. Null rows give empty results.
struct NormalizedBatch {
    TextBuilder texts;
};
NormalizedBatch normalize_batch(const TextColumn &texts, bool lowercase);

struct TokenBatch {
    std::vector<std::int64_t> row_offsets{0};  // tokens of row i: [row_offsets[i], row_offsets[i+1])
    std::vector<std::int32_t> begin, end;
    TextBuilder tokens;
};
// `shift[i]` (may be null) is added to every offset of row i (the begin of the annotation the text came from).
TokenBatch tokenize_batch(const TextColumn &texts, const std::int32_t *shift, const Exceptions &exceptions);

std::vector<std::int32_t> match_batch(const TextColumn &tokens, const Matcher &matcher);

// Hashed sentence embedding: normalise, tokenise, add each token's signed hash bucket, average, scale to unit
// length. An empty text gives the zero vector. out: rows x dims, row-major.
void embed_hashed(const TextColumn &texts, std::size_t dims, double *out);
// The same with a word-vector table: the mean of the vectors of the tokens that the table holds (a word's row in
// `vectors`, rows x dims, is the Matcher's number for it), scaled to unit length.
void embed_table(const TextColumn &texts, const Matcher &vocabulary, const double *vectors, std::size_t dims,
                 double *out);

}  // namespace orvanta_native::text
