// Python interop helpers shared by every extension module of the project.
//
// Nothing here keeps mutable global state: each module links its own copy of this library, and whatever must be
// shared between modules lives in Python objects (module attributes, sys.modules).
#pragma once

#include <pybind11/pybind11.h>

#include "interop/signatures.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace orvanta_native {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------------------------
// Module definition: signatures are kept out of docstrings, so a docstring is exactly the text given to it; every
// function and method gets a text signature instead (see signatures.hpp).

#define ORVANTA_MODULE(name, variable)                                                                                 \
    static void orvanta_module_body_##name(::pybind11::module_ &);                                                     \
    PYBIND11_MODULE(name, orvanta_module_handle_##name) {                                                              \
        ::pybind11::options orvanta_module_options;                                                                    \
        orvanta_module_options.disable_function_signatures();                                                          \
        orvanta_module_body_##name(orvanta_module_handle_##name);                                                      \
        ::orvanta_native::give_signatures(orvanta_module_handle_##name);                                               \
    }                                                                                                                  \
    static void orvanta_module_body_##name(::pybind11::module_ &variable)

// ---------------------------------------------------------------------------------------------------------------
// Raising.

// Raises `type(*args)` as a Python exception. Raised while a caught error is marked as handled
// (see HandlingError), the new exception gets that error as its __context__, as a raise inside `except` would.
[[noreturn]] void raise(py::handle type, py::handle value);
[[noreturn]] void raise(py::handle type, const std::string &message);
// Messages are built with `format` (values.hpp): raise(PyExc_ValueError, format("bad {!r}", value)).

// Name of a value's type as `type(value).__name__` gives it.
std::string type_name(py::handle value);

// ---------------------------------------------------------------------------------------------------------------
// Names on per-row paths: `self.attr("weighted_features"_id)` reads the attribute through one interned text made
// on first use, where `self.attr("weighted_features")` decodes, hashes and frees a new text on every call (and a
// setattr interns it too). The texts are constants, kept for the life of the process.

template <std::size_t N>
struct NameText {
    char text[N];
    constexpr NameText(const char (&source)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = source[i];
    }
};

template <NameText Text>
py::handle operator""_id() {
    static PyObject *const name = [] {
        PyObject *made = PyUnicode_InternFromString(Text.text);
        if (made == nullptr) throw py::error_already_set();
        return made;
    }();
    return name;
}

// ---------------------------------------------------------------------------------------------------------------
// The interpreter's own tests, raising the error that the value's own code raised (a NumPy array refusing a truth
// test, an unhashable key): `bool(value)`, `item in container`, `a == b`, `isinstance(value, cls)`.

bool truth(py::handle value);
bool contains(py::handle container, py::handle item);
bool equals(py::handle left, py::handle right);
bool is_instance(py::handle value, py::handle cls);

// A dict's (key, value) pairs, each held: the way to walk a caller's dict while calling back into Python (a key's
// `lower()`, a number's `__str__`), whose code may remove the entry and free what a plain walk only borrows.
std::vector<std::pair<py::object, py::object>> dict_items(py::handle dict);

// ---------------------------------------------------------------------------------------------------------------
// Members of the objects our classes create.

// A setting that is given: not None and true (an empty text or list counts as not given).
bool is_set(py::handle value);
// self.config, the configuration every explainer and plug-in keeps.
py::object config(py::handle self);
// The private member `__<name>` of class `class_name`, looked up on `self` by its mangled name `_<class>__<name>`
// (so a subclass or a test can replace it).
py::object private_attr(py::handle self, const char *class_name, const char *name);
// Sets that member: self._<class>__<name> = value.
void set_private_attr(py::handle self, const char *class_name, const char *name, py::handle value);

// ---------------------------------------------------------------------------------------------------------------
// Exact-type tests of arguments and results.

// An argument declared as dict, list or str: null or exactly that type, else TypeError
// "Argument '<param>' has incorrect type (expected <word>, got <type>)".
void check_arg(py::handle value, PyTypeObject *exact_type, const char *param_name);
inline void check_dict_arg(py::handle v, const char *name) { check_arg(v, &PyDict_Type, name); }
inline void check_list_arg(py::handle v, const char *name) { check_arg(v, &PyList_Type, name); }
inline void check_str_arg(py::handle v, const char *name) { check_arg(v, &PyUnicode_Type, name); }
// The same for an argument that must be given: None is refused too ("... got NoneType").
void check_required_arg(py::handle value, PyTypeObject *exact_type, const char *param_name);

// A result declared as dict, list or str: null or exactly that type, else TypeError "Expected <word>, got <type>"
// (the word for str is "unicode"). Returns the value unchanged so that it can wrap a return expression.
py::object check_result(py::object value, PyTypeObject *exact_type);

// ---------------------------------------------------------------------------------------------------------------
// Caught errors handled from C++.

// While alive, marks a caught Python error as the exception being handled: sys.exc_info(), traceback.format_exc()
// and the implicit __context__ of a new raise see it, as inside an `except` block. Restores the previous state.
class HandlingError {
public:
    explicit HandlingError(const py::error_already_set &error);
    ~HandlingError();
    HandlingError(const HandlingError &) = delete;
    HandlingError &operator=(const HandlingError &) = delete;

private:
    PyObject *previous_;
};

// True while an exception is being handled (sys.exc_info()[0] is not None).
bool exception_being_handled();

// Runs `body` as the body of `try: ... except Exception as error: handler(error)`: an error of Python's Exception
// family goes to `handler` (pybind11's own C++ errors first become the Python errors a caller would see); anything
// else passes through.
template <typename Body, typename Handler>
void except_exception(Body &&body, Handler &&handler) {
    try {
        body();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        handler(error);
    } catch (py::builtin_exception &error) {
        error.set_error();
        py::error_already_set caught;
        handler(caught);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Recursion over Python containers: hold one RecursionGuard per level, so that a self-containing value ends in
// RecursionError, as in Python, instead of exhausting the C stack.

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---------------------------------------------------------------------------------------------------------------
// Process-wide locks. Each module links its own copy of this library, so a C++ static lock would be one lock per
// module: the lock is a Python reentrant lock kept in the `orvanta` package's namespace under `name`, which every
// module of the process shares.

py::object process_lock(const char *name);

// Holds process_lock(name) for its lifetime. A blocking acquire waits with the GIL released and is interruptible by
// Ctrl-C in the main thread; the release keeps an error already on its way out.
class HeldLock {
public:
    explicit HeldLock(const char *name);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    py::object lock_;
};

// ---------------------------------------------------------------------------------------------------------------
// Optional imports (Spark): the module loads without them, and a use of a missing name raises
// NameError "name '<name>' is not defined", as a guarded `from x import y` would.

py::object optional_attr(const char *module_name, const char *attr_name);

// ---------------------------------------------------------------------------------------------------------------
// Free functions that receive the module, `Return function(py::handle module, Args... args)`, bound without a
// pass-through lambda that captures the module.

// A callable of `args...` that hands `function` the module first: m.def("name", nat::with_module(m, &fn), ...).
template <typename Return, typename... Args>
auto with_module(py::handle module, Return (*function)(py::handle, Args...)) {
    return [module, function](Args... args) -> Return { return function(module, std::forward<Args>(args)...); };
}

// Marks a free function for a ClassBuilder method of any kind, which hands it the builder's module first:
// builder.method("evaluate", nat::module_function(&evaluate), doc, py::arg("self"), ...).
template <typename Return, typename... Args>
struct ModuleFunction {
    Return (*function)(py::handle, Args...);
};
template <typename Return, typename... Args>
ModuleFunction<Return, Args...> module_function(Return (*function)(py::handle, Args...)) {
    return {function};
}

// ---------------------------------------------------------------------------------------------------------------
// Python classes whose methods are C++ functions.
//
// ClassBuilder("Name", module).base(...).method(...).build() creates a real Python class through its metaclass
// (the bases' one, or the one given to build), so plain classes, abc.ABCMeta classes with abstract methods,
// exceptions with several bases and subclasses of library classes come out of the same code path. Each method is
// held by a small descriptor (interop.cpp) that help() renders as a plain method and pickle stores by reference.

class ClassBuilder {
public:
    ClassBuilder(const char *name, py::handle module, const char *doc = nullptr);

    ClassBuilder &base(py::handle base_class);
    // A plain attribute of the class body.
    ClassBuilder &attr(const char *name, py::object value);

    // Instance method: `function` receives self as its first argument.
    template <typename Func, typename... Extra>
    ClassBuilder &method(const char *name, Func &&function, const char *doc, const Extra &...extra) {
        return add_method(name, make(name, std::forward<Func>(function), doc, extra...), Kind::instance);
    }
    // Abstract instance method: carries __isabstractmethod__, and still runs `function` when called through super().
    template <typename Func, typename... Extra>
    ClassBuilder &abstract_method(const char *name, Func &&function, const char *doc, const Extra &...extra) {
        return add_method(name, make(name, std::forward<Func>(function), doc, extra...), Kind::abstract);
    }
    template <typename Func, typename... Extra>
    ClassBuilder &static_method(const char *name, Func &&function, const char *doc, const Extra &...extra) {
        return add_method(name, make(name, std::forward<Func>(function), doc, extra...), Kind::static_);
    }
    // Class method: `function` receives the class as its first argument.
    template <typename Func, typename... Extra>
    ClassBuilder &class_method(const char *name, Func &&function, const char *doc, const Extra &...extra) {
        return add_method(name, make(name, std::forward<Func>(function), doc, extra...), Kind::class_);
    }
    // Private method `__name` of class C, stored under its mangled name `_C__name`, as Python would.
    template <typename Func, typename... Extra>
    ClassBuilder &private_method(const char *name, Func &&function, const char *doc, const Extra &...extra) {
        std::string mangled = mangle(name);
        return add_method(mangled.c_str(), make(mangled.c_str(), std::forward<Func>(function), doc, extra...),
                          Kind::instance);
    }

    // A property whose getter takes (self) and setter (self, value); `doc` is its docstring, which help() shows.
    ClassBuilder &property(const char *name, py::cpp_function getter, py::cpp_function setter, const char *doc);

    // Types of method `name` as annotation texts, {{"data", "pandas.DataFrame"}, {"return", "dict"}}: they become
    // the method's __signature__, which inspect, help() and the generated stubs read.
    ClassBuilder &annotate(const char *name, Annotations annotations);

    // The parameters of method `name` as help(), inspect and the stubs show them, for a C++ function that takes
    // `py::args` and parses them itself: "(self, msg, **kwargs)".
    ClassBuilder &signature(const char *name, const char *text);

    // __repr__ "Name(field=value, ...)": the instance's own class name and each of `fields` that it has, shortened
    // as reprlib does, so that a configuration or a frame held by the object still prints in one short line.
    ClassBuilder &repr(std::vector<std::string> fields = {});
    // The same for values that the object computes (a setting read from its configuration): `fields(self)` gives
    // the (label, value) pairs to show, in order.
    using ReprFields = std::function<std::vector<std::pair<std::string, py::object>>(py::object self)>;
    ClassBuilder &repr(ReprFields fields);

    // Creates the class, sets it as an attribute of the module and returns it.
    py::object build(py::handle metaclass = py::handle());

    std::string mangle(const char *private_name) const;

private:
    enum class Kind { instance, abstract, static_, class_ };

    template <typename Func, typename... Extra>
    py::cpp_function make(const char *name, Func &&function, const char *doc, const Extra &...extra) {
        return py::cpp_function(std::forward<Func>(function), py::name(name), py::doc(doc ? doc : ""), extra...);
    }
    template <typename Return, typename... Args, typename... Extra>
    py::cpp_function make(const char *name, ModuleFunction<Return, Args...> function, const char *doc,
                          const Extra &...extra) {
        return make(name, with_module(module_, function.function), doc, extra...);
    }
    ClassBuilder &add_method(const char *name, py::cpp_function function, Kind kind);
    void apply_annotations();

    std::string name_;
    py::handle module_;
    std::vector<py::object> bases_;
    py::dict namespace_;
    py::dict methods_;      // name -> method descriptor (the one inside a static or class method)
    py::dict annotations_;  // name -> {parameter or "return": annotation text}
    py::dict signatures_;   // name -> text signature given in place of the one from the py::arg names
    bool has_abstract_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Logging from C++ through a MetricLogger (orvanta.common.utils.tracewriter) with the C++ call site.

// Writes one record at `level` ("info", "warning", "error", "debug", "verbose", "critical") as if the logging
// method had been called from `function` at the C++ file and line of the call.
void log(py::handle metric_logger, const char *level, const char *function, py::object message,
         py::kwargs fields = py::kwargs(), std::source_location where = std::source_location::current());

}  // namespace orvanta_native
