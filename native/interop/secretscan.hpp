// What the parts of the fail-safe scan share: a match (ShapeMatch), the text they read (ScanText), and the memory of a
// scan forward (Reach) that lets a value starting inside another value end where that one's scan already found its
// end, so that values overlapping however they like never make a character be read again. The parts: the values of
// key=value (secretvalues.hpp), the URL and Oracle shapes (secretcandidates.hpp), and the walk that finds them all
// and merges what they hide (secretshapes.cpp).
#pragma once

#include <Python.h>

#include <cstddef>

#include "interop/secretchars.hpp"

namespace orvanta_native {

// Where a secret stands in the text: `[start, end)` is replaced by the marker, `[inner_start, inner_end)` is the
// secret without the braces or quotes around it. `[from, end)` is the whole match, key or scheme included.
struct ShapeMatch {
    std::size_t from, start, end, inner_start, inner_end;
};

}  // namespace orvanta_native

namespace orvanta_native::secrets {

template <typename Char>
struct ScanText {
    const Char *s;
    std::size_t n;
    // Whether the text is a string's: its line ends are characters of a value, since the string goes on after them.
    bool in_string;
    bool line_end(Py_UCS4 c) const { return !in_string && is_line_end(c); }
};

// A scan forward that stops at the first of some characters, remembered: a scan of the same kind that starts inside
// [from, end] stops at `end` too, and sees the last "@" only if it starts at or before it. Scans of a kind start in
// text order, so the last one is the only one worth keeping, and the scans of a kind read each character once. This
// holds only where what stops a scan does not hang on where it started: every scan here starts after a character
// that is no backslash, so it reads each run of backslashes from its first, as any earlier scan of its kind did.
struct Reach {
    std::size_t from = kNowhere, end = 0, last_at = kNowhere;
    bool covers(std::size_t at) const { return from <= at && at <= end; }
    std::size_t last_at_from(std::size_t at) const { return last_at != kNowhere && last_at >= at ? last_at : kNowhere; }
};

}  // namespace orvanta_native::secrets
