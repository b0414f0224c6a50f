// A text is read for secrets in three steps, each string's text by the same three, as deep as strings nest:
// read_structures tells its JSON and reprs from the rest; the rest is scanned fail safe (find_flat_shapes); and the
// text of each string of a structure is read as a text of its own, decoded first where it holds escapes, so that what
// it hides is hidden as that text alone would have it. The ranges found in a decoded text are merged (Merged) and
// then walked back to the escapes that wrote them (Cursor), which keeps every other character as it was written.
#include "interop/secretreading.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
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

// Where the decoded characters of a literal stand in its written text: asked in order, it reads each escape once.
template <typename Char>
class Cursor {
public:
    Cursor(const Char *s, std::size_t from, std::size_t to, bool bytes) : s_(s), at_(from), to_(to), bytes_(bytes) {}
    std::size_t written_at(std::size_t decoded) {
        for (; read_ < decoded; ++read_) at_ += literal_char(s_, at_, to_, bytes_).length;
        return at_;
    }

private:
    const Char *s_;
    std::size_t at_, to_, read_ = 0;
    bool bytes_;
};

template <typename Char>
void find_in(const Char *s, std::size_t n, bool in_string, int depth, const Hide &hide);

template <typename Char>
class Parts final : public StructureParts {
public:
    Parts(const Char *s, std::size_t n, const secrets::TextFacts &facts, bool in_string, int depth, const Hide &hide)
        : s_(s), n_(n), facts_(facts), in_string_(in_string), depth_(depth), hide_(hide) {}

    void text(std::size_t from, std::size_t to) override {
        find_flat_shapes(
            s_ + from, to - from, from, in_string_, [this](const ShapeMatch &match) { hide_(match.start, match.end); },
            from == 0 && to == n_ ? &facts_ : nullptr);
    }
    void secret(std::size_t from, std::size_t to) override { hide_(from, to); }
    void string(std::size_t from, std::size_t to, bool bytes, bool escaped) override {
        if (!escaped) {
            find_in(s_ + from, to - from, true, depth_ + 1,
                    [&](std::size_t a, std::size_t b) { hide_(from + a, from + b); });
            return;
        }
        // An escape may write "=" or "@" ("\u003d"): the text is decoded before it is looked at, into the narrowest
        // characters that hold it (tried narrow first: most texts are).
        if (!decoded(from, to, bytes, narrow_) && !decoded(from, to, bytes, wide_)) decoded(from, to, bytes, widest_);
    }

private:
    const Char *s_;
    std::size_t n_;
    const secrets::TextFacts &facts_;
    bool in_string_;
    int depth_;
    Hide hide_;
    // The decoded text of the last string, kept for the next: most strings that hold an escape are short.
    std::vector<Py_UCS1> narrow_;
    std::vector<Py_UCS2> wide_;
    std::vector<Py_UCS4> widest_;

    LiteralChar next_char(std::size_t at, std::size_t to, bool bytes) const {
        return s_[at] != '\\' ? LiteralChar{s_[at], 1} : literal_char(s_, at, to, bytes);
    }
    // Reads the text of the literal [from, to) decoded into `text`; false, having read nothing, where a character is
    // too wide for it.
    template <typename Out>
    bool decoded(std::size_t from, std::size_t to, bool bytes, std::vector<Out> &text) {
        text.clear();
        for (std::size_t at = from; at < to;) {
            LiteralChar c = next_char(at, to, bytes);
            if (c.code > std::numeric_limits<Out>::max()) return false;
            text.push_back(static_cast<Out>(c.code));
            at += c.length;
        }
        Cursor<Char> cursor(s_, from, to, bytes);
        auto written = [&](std::size_t a, std::size_t b) {
            std::size_t start = cursor.written_at(a);
            hide_(start, cursor.written_at(b));
        };
        Merged merged(written);
        find_in(text.data(), text.size(), true, depth_ + 1, [&](std::size_t a, std::size_t b) { merged(a, b); });
        merged.flush();
        return true;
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
void find_in(const Char *s, std::size_t n, bool in_string, int depth, const Hide &hide) {
    secrets::TextFacts facts = secrets::facts_of(s, n);
    if (!facts.equals && !facts.at_sign) return;
    if (depth > 0 && !facts.at_sign && !facts.backslash && !holds_secret_key(s, n)) return;
    if (depth >= kDeepest || !facts.opens) {
        find_flat_shapes(
            s, n, 0, in_string, [&](const ShapeMatch &match) { hide(match.start, match.end); }, &facts);
        return;
    }
    Parts<Char> parts(s, n, facts, in_string, depth, hide);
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
        find_in(characters, length, false, 0, [&](std::size_t a, std::size_t b) { merged(a, b); });
    });
    merged.flush();
}

}  // namespace orvanta_native
