// Text signatures for the functions that pybind11 creates, so that inspect.signature, help() and scikit-learn's
// get_params/clone/repr see the parameters (our modules switch pybind11's own docstring signatures off).
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

// Gives a pybind11 function object of this build a `__text_signature__` built from its `py::arg` names and
// defaults; its `__doc__` stays exactly the text it was given. `first` names an unnamed first parameter ("self",
// "cls"). Objects that are not such functions, overload chains and functions that have a signature already are
// left alone.
void give_signature(py::handle function, const char *first = nullptr);

// The same for every function of a module and for the methods of every class that the module defines.
void give_signatures(py::handle module);

}  // namespace orvanta_native
