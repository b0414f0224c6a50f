// The shapes in which a text quotes a connection secret (listed at redact_credentials in credentials.hpp), read
// fail safe: by one hand-written scan instead of a regular expression, every character looked at a bounded number of
// times, so that a hostile text (a driver's message quoting whatever it was given) costs time proportional to its
// length. Texts that are JSON or a repr are read exactly instead (secretreading.hpp); this scan reads the rest, and
// the text of each of their strings. Its rules live apart: key=value in secretvalues.hpp, the URL and Oracle shapes
// in secretcandidates.hpp, what they share in secretscan.hpp, and the walk that finds them all in secretshapes.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "interop/secretchars.hpp"
#include "interop/secretscan.hpp"

namespace orvanta_native {

using ShapeFound = secrets::Callback<void(const ShapeMatch &)>;

// Calls `found` with what the shapes hide in `text[0, length)`, each at its place there plus `shift`, in the order of
// their starts: every shape is looked for wherever it may start, inside the values of others too, and the ranges that
// overlap or touch are handed on as one (of such a match only `start` and `end` tell). In a string's text
// (`in_string`) a line's end is a character like any other, since the string goes on after it. `facts` are the
// text's, when the caller knows them.
template <typename Char>
void find_flat_shapes(const Char *text, std::size_t length, std::size_t shift, bool in_string, const ShapeFound &found,
                      const secrets::TextFacts *facts = nullptr);
extern template void find_flat_shapes(const Py_UCS1 *, std::size_t, std::size_t, bool, const ShapeFound &,
                                      const secrets::TextFacts *);
extern template void find_flat_shapes(const Py_UCS2 *, std::size_t, std::size_t, bool, const ShapeFound &,
                                      const secrets::TextFacts *);
extern template void find_flat_shapes(const Py_UCS4 *, std::size_t, std::size_t, bool, const ShapeFound &,
                                      const secrets::TextFacts *);

// The shapes of a whole text (a str) read fail safe, as above, each match handed on by itself, also one inside another
// (of those that end where one before them ends, the outermost and the innermost only, handed on when no more can
// join them): what remembering takes from a connection's properties.
void find_shapes(PyObject *text, const ShapeFound &found);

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
