// Text signatures for the functions that pybind11 creates, so that inspect.signature, help() and scikit-learn's
// get_params/clone/repr see the parameters (our modules switch pybind11's own docstring signatures off).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace orvanta_native {

namespace py = pybind11;

// Gives a pybind11 function object of this build a `__text_signature__` built from its `py::arg` names and
// defaults; its `__doc__` stays exactly the text it was given. `first` names an unnamed first parameter ("self",
// "cls"). Objects that are not such functions, overload chains and functions that have a signature already are
// left alone.
void give_signature(py::handle function, const char *first = nullptr);

// The same for every function of a module and for the methods of every class that the module defines.
void give_signatures(py::handle module);

// Types of parameters and results as annotation texts ("pandas.DataFrame", "dict | None"), keyed by parameter name
// and "return". They are kept as texts: inspect shows them as given, and the stub generator resolves them.
using Annotations = std::initializer_list<std::pair<const char *, const char *>>;
py::dict annotation_dict(Annotations annotations);

// The signature of `function` (from its text signature) with the types of `annotations` ({name: text}); a name that
// is neither a parameter nor "return" raises ValueError, so that a misspelt annotation fails the module's loading.
py::object annotated_signature(py::handle function, py::handle annotations);

// Types of a module function. A pybind11 function cannot carry a __signature__, so they are kept in the module's
// table `__orvanta_annotations__` ({name: {parameter or "return": text}}), which the stub writer applies.
void annotate(py::handle module, const char *name, Annotations annotations);

// Types of module attributes ({attribute: text}) where the value's own type says less than what the module takes (a
// limit that is an int by default and may be set to a float): the module's `__annotations__`, as a module-level
// annotation in Python keeps them, which the stub writer applies.
void annotate_attributes(py::handle module, Annotations annotations);

}  // namespace orvanta_native
