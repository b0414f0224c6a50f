// Load-time names of a module: the import table that opens every module body, the guarded form for optional
// libraries (Spark), the deferred form for slow libraries, and the lookup of a name that a guard may have left
// unbound.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

namespace orvanta_native {

namespace py = pybind11;

// One row of an import table: `from <module> import <attr> as <as>`, or `import <module> as <as>` without attr.
struct ModuleName {
    const char *module;  // dotted module path
    const char *attr;    // attribute of that module, or nullptr for the module itself
    const char *as;      // name bound on the importing module
};
using OptionalName = ModuleName;

// Binds the names in order; an import that fails fails the loading of the module.
void imports(py::module_ &m, std::initializer_list<ModuleName> names);

// Binds the names in order inside one guard: the first ImportError ends the block silently, leaving that name and
// every later one unbound, so the module still loads (and a plug-in still registers) without the library.
void guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names);

// Deferred names are bound on their first read instead of at load, through the module's `__getattr__`. Discovery
// imports every plug-in module at a process's first evaluation, so a library that a module imports at load is paid
// for by every first evaluation, whichever family it runs: the slow ones (lime's parts, NLTK, scikit-learn, SciPy,
// Spark's ML module, asyncio, tqdm) are deferred where only some calls need them. The first read imports the library
// and stores the name on the module, so later reads, monkeypatching and pickling by reference see an ordinary
// attribute. An import that fails reaches the reader (a missing library is named where it is needed).
void deferred_imports(py::module_ &m, std::initializer_list<ModuleName> names);

// The deferred form of guarded_imports: an ImportError leaves the name unbound (`bound` then raises NameError).
void deferred_guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names);
// The same with another error that leaves the name unbound (PyExc_NameError for a library that may fail on an
// undefined name while loading); every other error of the import reaches the reader.
void deferred_guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names, py::handle unbound_on);

// A value built on its first read from deferred names (a class whose base is one, a Spark column function over one).
// A NameError while building (a guarded name left unbound) leaves this name unbound too.
void deferred_value(py::module_ &m, const char *name, std::function<py::object(py::module_ &)> build);

// Binds every public name of a module (its __all__, else the names without a leading underscore), as
// `from <module> import *` would.
void public_names(py::module_ &m, const char *module_name);

// A name bound by guarded_imports; NameError "name '<name>' is not defined" when the guard left it unbound.
py::object bound(py::handle module, const char *name);

// A built-in function or type by name (`round`, `int`), as Python code sees it without an import.
py::object builtin(const char *name);

}  // namespace orvanta_native
