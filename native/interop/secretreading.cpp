// A text is read for secrets in three steps, each string's text by the same three, as deep as strings nest:
// read_structures tells its JSON and reprs from the rest; the rest is scanned fail safe (find_flat_shapes); and the
// text of each string of a structure is read as a text of its own, decoded first where it holds escapes, so that what
// it hides is hidden as that text alone would have it. The ranges found in a decoded text are merged (Merged) and
// then walked back to the escapes that wrote them (Cursor), which keeps every other character as it was written.
//
// Memory: one decoded copy of the text, however deep strings nest. A string is decoded over its own written text
// wherever that text is already a copy of ours (every level but the first) and its characters are no wider: the
// structure around it never reads it again, since it goes on after the closing quote, and where its characters
// stood is kept (Starts), an eighth of a byte a character at most at each level.
#include "interop/secretreading.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "interop/secretchars.hpp"
#include "interop/secretshapes.hpp"
#include "interop/structuretext.hpp"

namespace orvanta_native {

namespace py = pybind11;

namespace {

using secrets::kNowhere;
using Hide = secrets::Callback<void(std::size_t, std::size_t)>;

// Strings inside strings are read as structures this deep; deeper, a string's text is read fail safe, as is a text
// without a quote or a bracket, which holds no structure. Each level reads its text once more, so the bound keeps the
// time linear whatever the text.
constexpr int kDeepest = 8;

// Hands on ranges whose starts come in order, those that overlap or touch merged into one.
class Merged {
public:
    explicit Merged(const Hide &out) : out_(out) {}
    void operator()(std::size_t from, std::size_t to) {
        if (from_ != kNowhere && from <= to_) {
            to_ = std::max(to_, to);
            return;
        }
        flush();
        from_ = from;
        to_ = to;
    }
    void flush() {
        if (from_ != kNowhere && to_ > from_) out_(from_, to_);
        from_ = kNowhere;
    }

private:
    Hide out_;
    std::size_t from_ = kNowhere, to_ = 0;
};

// Where the characters of a decoded string stand in its written text, which the decoded one may have been written
// over: while its escapes are few (JSON in JSON mostly holds a quote escaped at each end), where each ends; past that,
// one bit a written character, set where a decoded one starts. Either takes an eighth of a byte a written character
// at most.
class Starts {
public:
    struct Escape {
        std::size_t decoded, written_end;
    };
    void reset(std::size_t written) {
        written_ = written;
        listed_ = true;
        escapes_.clear();
    }
    // The written characters [from, to) are an escape that writes the decoded character `decoded`.
    void escape(std::size_t decoded, std::size_t from, std::size_t to) {
        if (listed_) {
            if ((escapes_.size() + 1) * sizeof(Escape) <= written_ / 8) {
                escapes_.push_back(Escape{decoded, to});
                return;
            }
            to_bits();
        }
        continues(from + 1, to);
    }
    bool listed() const { return listed_; }
    std::size_t written() const { return written_; }
    const std::vector<std::uint64_t> &words() const { return words_; }
    const std::vector<Escape> &escapes() const { return escapes_; }

private:
    std::vector<std::uint64_t> words_;
    std::vector<Escape> escapes_;
    std::size_t written_ = 0;
    bool listed_ = true;

    void continues(std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) words_[k / 64] &= ~(std::uint64_t{1} << (k % 64));
    }
    // The escapes listed so far as bits: between two escapes, each character is written as itself.
    void to_bits() {
        words_.assign(written_ / 64 + 1, ~std::uint64_t{0});
        words_.back() = (std::uint64_t{1} << (written_ % 64)) - 1;
        std::size_t decoded = 0, written = 0;
        for (const Escape &escape : escapes_) {
            continues(written + (escape.decoded - decoded) + 1, escape.written_end);
            decoded = escape.decoded + 1;
            written = escape.written_end;
        }
        escapes_.clear();
        listed_ = false;
    }
};

// Where the decoded characters of a literal stand in its written text: asked in order, it reads each escape or word of
// the starts once.
class Cursor {
public:
    explicit Cursor(const Starts &starts) : starts_(starts) {}
    std::size_t written_at(std::size_t decoded) {
        if (starts_.listed()) {
            const std::vector<Starts::Escape> &escapes = starts_.escapes();
            while (next_ < escapes.size() && escapes[next_].decoded < decoded) ++next_;
            if (next_ == 0) return decoded;
            const Starts::Escape &last = escapes[next_ - 1];
            return last.written_end + (decoded - last.decoded - 1);
        }
        const std::vector<std::uint64_t> &words = starts_.words();
        for (; next_ < words.size(); ++next_) {
            std::uint64_t word = words[next_];
            auto ones = static_cast<std::size_t>(std::popcount(word));
            if (before_ + ones > decoded) {
                for (std::size_t k = before_; k < decoded; ++k) word &= word - 1;
                return next_ * 64 + static_cast<std::size_t>(std::countr_zero(word));
            }
            before_ += ones;
        }
        return starts_.written();  // the end of the last character
    }

private:
    const Starts &starts_;
    std::size_t next_ = 0, before_ = 0;
};

// Memory of our own for a decoded string, of whatever width: kept from one string to the next, as most are short.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { std::free(data_); }
    template <typename Out>
    Out *take(std::size_t count) {
        std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(Out);
        if (bytes > size_) {
            std::free(data_);
            size_ = 0;
            data_ = std::malloc(bytes);
            if (data_ == nullptr) throw std::bad_alloc();
            size_ = bytes;
        }
        return static_cast<Out *>(data_);
    }

private:
    void *data_ = nullptr;
    std::size_t size_ = 0;
};

// `own`: `s` itself where its characters are a copy of ours, which a string's decoding may write over; else null.
template <typename Char>
void find_in(const Char *s, std::size_t n, std::type_identity_t<Char> *own, bool in_string, int depth,
             const Hide &hide);

template <typename Char>
class Parts final : public StructureParts {
public:
    Parts(const Char *s, std::size_t n, Char *own, const secrets::TextFacts &facts, bool in_string, int depth,
          const Hide &hide)
        : s_(s), own_(own), n_(n), facts_(facts), in_string_(in_string), depth_(depth), hide_(hide) {}

    void text(std::size_t from, std::size_t to) override {
        find_flat_shapes(
            s_ + from, to - from, from, in_string_, [this](const ShapeMatch &match) { hide_(match.start, match.end); },
            from == 0 && to == n_ ? &facts_ : nullptr);
    }
    void secret(std::size_t from, std::size_t to) override { hide_(from, to); }
    void string(std::size_t from, std::size_t to, bool bytes, bool escaped) override {
        if (!escaped) {
            find_in(s_ + from, to - from, own_ != nullptr ? own_ + from : nullptr, true, depth_ + 1,
                    [&](std::size_t a, std::size_t b) { hide_(from + a, from + b); });
            return;
        }
        // An escape may write "=" or "@" ("\u003d"): the text is decoded before it is looked at, into the narrowest
        // characters that hold it, which are told by a first read unless the text is of the narrowest already and no
        // escape may write a wider character.
        Py_UCS4 widest = 0;
        if constexpr (sizeof(Char) == 1) {
            if (writes_wider(from, to)) widest = widest_decoded(from, to, bytes);
        } else {
            widest = widest_decoded(from, to, bytes);
        }
        if (widest <= 0xff) decoded<Py_UCS1>(from, to, bytes);
        else if (widest <= 0xffff) decoded<Py_UCS2>(from, to, bytes);
        else decoded<Py_UCS4>(from, to, bytes);
    }

private:
    const Char *s_;
    Char *own_;
    std::size_t n_;
    const secrets::TextFacts &facts_;
    bool in_string_;
    int depth_;
    Hide hide_;
    // Where the text's own characters cannot take the decoded string: the text is the caller's, or too narrow.
    Scratch scratch_;
    Starts starts_;

    LiteralChar next_char(std::size_t at, std::size_t to, bool bytes) const {
        return s_[at] != '\\' ? LiteralChar{s_[at], 1} : literal_char(s_, at, to, bytes);
    }
    // Whether an escape of the literal [from, to), in a text of one byte a character, writes a character by a number of
    // four or eight digits ("\u3000"), the only ones that may be wider: its backslashes found by a memory search.
    bool writes_wider(std::size_t from, std::size_t to) const {
        for (std::size_t at = from; at + 1 < to; at += 2) {
            const void *found = std::memchr(s_ + at, '\\', to - at);
            if (found == nullptr) return false;
            at = static_cast<std::size_t>(static_cast<const Char *>(found) - s_);
            if (at + 1 < to && (s_[at + 1] == 'u' || s_[at + 1] == 'U')) return true;
        }
        return false;
    }
    // The widest character that the literal [from, to) writes.
    Py_UCS4 widest_decoded(std::size_t from, std::size_t to, bool bytes) const {
        Py_UCS4 widest = 0;
        for (std::size_t at = from; at < to;) {
            LiteralChar c = next_char(at, to, bytes);
            widest = std::max(widest, c.code);
            at += c.length;
        }
        return widest;
    }
    // Reads the text of the literal [from, to), decoded into characters of `Out`.
    template <typename Out>
    void decoded(std::size_t from, std::size_t to, bool bytes) {
        Out *text = own_ != nullptr && sizeof(Out) <= sizeof(Char) ? reinterpret_cast<Out *>(own_ + from)
                                                                   : scratch_.take<Out>(to - from);
        starts_.reset(to - from);
        std::size_t length = 0;
        for (std::size_t at = from; at < to; ++length) {
            LiteralChar c = next_char(at, to, bytes);
            // Written over characters already read (or beside them), never over one still to read.
            auto code = static_cast<Out>(c.code);
            std::memcpy(text + length, &code, sizeof(Out));
            if (c.length > 1) starts_.escape(length, at - from, at - from + c.length);
            at += c.length;
        }
        Cursor cursor(starts_);
        auto written = [&](std::size_t a, std::size_t b) {
            std::size_t start = from + cursor.written_at(a);
            hide_(start, from + cursor.written_at(b));
        };
        Merged merged(written);
        find_in(text, length, text, true, depth_ + 1, [&](std::size_t a, std::size_t b) { merged(a, b); });
        merged.flush();
    }
};

// Whether a text without an "@" or a backslash holds a key named like a secret before an "=" (blanks between), without
// which it holds no secret, in its strings neither: most strings of a structure that hold an "=" hold none, and are
// many and short, so each is told so without the reads' own set-up. Each key is read once, since it ends at the "="
// before it.
template <typename Char>
bool holds_secret_key(const Char *s, std::size_t n) {
    for (std::size_t at = 0; at < n; ++at) {
        if (s[at] != '=') continue;
        std::size_t end = at;
        while (end > 0 && secrets::is_blank(s[end - 1])) --end;
        std::size_t start = end;
        while (start > 0 && secrets::is_key_char(s[start - 1])) --start;
        if (start < end && secrets::secret_name(s, start, end)) return true;
    }
    return false;
}

template <typename Char>
void find_in(const Char *s, std::size_t n, std::type_identity_t<Char> *own, bool in_string, int depth,
             const Hide &hide) {
    secrets::TextFacts facts = secrets::facts_of(s, n);
    if (!facts.equals && !facts.at_sign) return;
    if (depth > 0 && !facts.at_sign && !facts.backslash && !holds_secret_key(s, n)) return;
    if (depth >= kDeepest || !facts.opens) {
        find_flat_shapes(
            s, n, 0, in_string, [&](const ShapeMatch &match) { hide(match.start, match.end); }, &facts);
        return;
    }
    Parts<Char> parts(s, n, own, facts, in_string, depth, hide);
    read_structures(s, n, facts.line_end, parts);
}

bool holds_char(PyObject *text, Py_UCS4 character) {
    Py_ssize_t found = PyUnicode_FindChar(text, character, 0, PyUnicode_GET_LENGTH(text), 1);
    if (found == -2) throw py::error_already_set();
    return found >= 0;
}

}  // namespace

void find_secrets(PyObject *text, const Hide &hide) {
    // Every shape holds an "=" or an "@": most texts hold neither, and are told so at the speed of a memory search.
    if (!holds_char(text, '=') && !holds_char(text, '@')) return;
    Merged merged(hide);
    with_characters(text, [&](const auto *characters, std::size_t length) {
        find_in(characters, length, nullptr, false, 0, [&](std::size_t a, std::size_t b) { merged(a, b); });
    });
    merged.flush();
}

}  // namespace orvanta_native
