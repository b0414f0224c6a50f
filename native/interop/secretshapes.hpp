// The shapes in which a text quotes a connection secret (listed at redact_credentials in credentials.hpp), found by
// one hand-written scan instead of a regular expression: every character is looked at a bounded number of times, so
// that a hostile text (a driver's message quoting whatever it was given) costs time proportional to its length, and
// a failed attempt never rescans what the one before it read.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace orvanta_native {

// Where a secret stands in the text: `[start, end)` is replaced by the marker, `[inner_start, inner_end)` is the
// secret without the braces or quotes around it. `[from, end)` is the whole match, key or scheme included.
struct ShapeMatch {
    std::size_t from, start, end, inner_start, inner_end;
};

// Calls `found` with every secret that the shapes find in `text` (a str), in text order and not overlapping, as the
// scan finds them: nothing is kept for the whole text, so that one with a secret every few characters costs no more
// memory than its own copy.
void find_shapes(PyObject *text, const std::function<void(const ShapeMatch &)> &found);

// Whether `text` (a str) is made of spaces alone (what str.isspace takes), also as JSON or a repr escapes them ("\t",
// "\n", "\xa0", "\u3000", "\U00002009").
bool spaces_only(PyObject *text);

// `work(characters, length)` over the text's own buffer, whatever width its characters are stored in.
template <typename Work>
auto with_characters(PyObject *text, Work &&work) {
    const void *data = PyUnicode_DATA(text);
    auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return work(static_cast<const Py_UCS1 *>(data), length);
    case PyUnicode_2BYTE_KIND: return work(static_cast<const Py_UCS2 *>(data), length);
    default: return work(static_cast<const Py_UCS4 *>(data), length);
    }
}

}  // namespace orvanta_native
