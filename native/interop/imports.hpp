// Load-time names of a module: the import table that opens every module body, the guarded form for optional
// libraries (Spark), and the lookup of a name that the guard may have left unbound.
#pragma once

#include <pybind11/pybind11.h>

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

// Binds every public name of a module (its __all__, else the names without a leading underscore), as
// `from <module> import *` would.
void public_names(py::module_ &m, const char *module_name);

// A name bound by guarded_imports; NameError "name '<name>' is not defined" when the guard left it unbound.
py::object bound(py::handle module, const char *name);

// A built-in function or type by name (`round`, `int`), as Python code sees it without an import.
py::object builtin(const char *name);

}  // namespace orvanta_native
