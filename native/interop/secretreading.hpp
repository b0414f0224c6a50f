// Where a text's secrets stand, for redaction: the strings of its JSON and reprs read exactly, each as its text alone
// (structuretext.hpp), and the rest of the text fail safe (secretshapes.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "interop/secretchars.hpp"

namespace orvanta_native {

// Calls `hide(from, to)` with the ranges of `text` (a str) that redaction replaces by the marker, in text order and
// not overlapping.
void find_secrets(PyObject *text, const secrets::Callback<void(std::size_t, std::size_t)> &hide);

}  // namespace orvanta_native
