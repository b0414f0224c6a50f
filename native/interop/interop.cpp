#include "interop/interop.hpp"

#include <cstdarg>
#include <string_view>
#include <structmember.h>

namespace orvanta_native {

// ---------------------------------------------------------------------------------------------------------------
// Raising

void raise(py::handle type, py::handle value) {
    // PyErr_SetObject chains the exception being handled as __context__, exactly like a Python raise.
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type, py::str(message)); }

void raise_format(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw py::error_already_set();
}

std::string type_name(py::handle value) {
    // A class name may hold a lone surrogate (type("\udcff", (), {})): shown escaped, as repr would show it.
    py::object name = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__");
    return py::str(name).attr("encode")("utf-8", "backslashreplace").cast<std::string>();
}

// ---------------------------------------------------------------------------------------------------------------
// The interpreter's own tests

namespace {
bool checked(int result) {
    if (result < 0) throw py::error_already_set();
    return result == 1;
}
}  // namespace

bool truth(py::handle value) { return checked(PyObject_IsTrue(value.ptr())); }
bool contains(py::handle container, py::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr()));
}
bool equals(py::handle left, py::handle right) {
    return checked(PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ));
}
bool is_instance(py::handle value, py::handle cls) { return checked(PyObject_IsInstance(value.ptr(), cls.ptr())); }

// ---------------------------------------------------------------------------------------------------------------
// Exact-type tests

namespace {
const char *type_word(PyTypeObject *type, bool for_result) {
    if (type == &PyDict_Type) return "dict";
    if (type == &PyList_Type) return "list";
    if (type == &PyUnicode_Type) return for_result ? "unicode" : "str";
    return type->tp_name;
}
}  // namespace

void check_arg(py::handle value, PyTypeObject *exact_type, const char *param_name) {
    if (value.is_none() || Py_TYPE(value.ptr()) == exact_type) return;
    std::string got = type_name(value);
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param_name,
                 type_word(exact_type, false), got.c_str());
}

py::object check_result(py::object value, PyTypeObject *exact_type) {
    if (value.is_none() || Py_TYPE(value.ptr()) == exact_type) return value;
    std::string got = type_name(value);
    raise_format(PyExc_TypeError, "Expected %.16s, got %.200s", type_word(exact_type, true), got.c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// Caught errors handled from C++

HandlingError::HandlingError(const py::error_already_set &error) : previous_(PyErr_GetHandledException()) {
    // Before 3.12 a fetched error keeps its traceback apart from the exception object, and the handled exception is
    // the object alone: without this, traceback.print_exc() and format_exc() would show only the last line.
    if (error.trace()) {
        auto own = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.value().ptr()));
        if (!own) PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    }
    PyErr_SetHandledException(error.value().ptr());
}

HandlingError::~HandlingError() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

bool exception_being_handled() {
    PyObject *handled = PyErr_GetHandledException();
    bool result = handled != nullptr && handled != Py_None;
    Py_XDECREF(handled);
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Optional imports

py::object optional_attr(const char *module_name, const char *attr_name) {
    try {
        return py::module_::import(module_name).attr(attr_name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    }
    raise_format(PyExc_NameError, "name '%.200s' is not defined", attr_name);
}

// ---------------------------------------------------------------------------------------------------------------
// Abstract-method descriptor: binds like a function, carries __isabstractmethod__ = True and a __dict__ for
// __doc__, __name__ and friends. One heap type per module, kept as a module attribute (no C++ static).

namespace {

struct AbstractMethodObject {
    PyObject_HEAD PyObject *function;
    PyObject *dict;
};

int abstract_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *obj = reinterpret_cast<AbstractMethodObject *>(self);
    Py_VISIT(obj->function);
    Py_VISIT(obj->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int abstract_clear(PyObject *self) {
    auto *obj = reinterpret_cast<AbstractMethodObject *>(self);
    Py_CLEAR(obj->function);
    Py_CLEAR(obj->dict);
    return 0;
}

void abstract_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    abstract_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *abstract_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read from the class, it stays itself (as a Python function does), so that ABCMeta still sees
    // __isabstractmethod__ when it works out the abstract methods of a subclass.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(reinterpret_cast<AbstractMethodObject *>(self)->function, obj);
}

PyObject *abstract_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<AbstractMethodObject *>(self)->function, args, kwargs);
}

PyObject *abstract_is_abstract(PyObject *, void *) { Py_RETURN_TRUE; }

PyObject *abstract_func(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<AbstractMethodObject *>(self)->function);
}

PyGetSetDef abstract_getset[] = {
    {"__isabstractmethod__", abstract_is_abstract, nullptr, nullptr, nullptr},
    {"__func__", abstract_func, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef abstract_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(AbstractMethodObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot abstract_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(abstract_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(abstract_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(abstract_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(abstract_get)},
    {Py_tp_call, reinterpret_cast<void *>(abstract_call)},
    {Py_tp_getset, abstract_getset},
    {Py_tp_members, abstract_members},
    {0, nullptr},
};

PyType_Spec abstract_spec = {
    "orvanta_native.abstractmethod",
    sizeof(AbstractMethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    abstract_slots,
};

constexpr const char *kAbstractTypeAttr = "__orvanta_abstractmethod__";

py::object abstract_method_type(py::handle module) {
    if (py::hasattr(module, kAbstractTypeAttr)) return module.attr(kAbstractTypeAttr);
    PyObject *type = PyType_FromModuleAndSpec(module.ptr(), &abstract_spec, nullptr);
    if (type == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(type);
    module.attr(kAbstractTypeAttr) = result;
    return result;
}

py::object make_abstract(py::handle module, py::cpp_function function) {
    py::object type = abstract_method_type(module);
    auto *raw = reinterpret_cast<PyTypeObject *>(type.ptr());
    PyObject *self = raw->tp_alloc(raw, 0);
    if (self == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(self);
    reinterpret_cast<AbstractMethodObject *>(self)->function = function.release().ptr();
    py::object wrapped = result.attr("__func__");
    result.attr("__name__") = wrapped.attr("__name__");
    result.attr("__doc__") = wrapped.attr("__doc__");
    // inspect takes the descriptor for a builtin and reads the signature from it.
    result.attr("__text_signature__") = wrapped.attr("__text_signature__");
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// ClassBuilder

ClassBuilder::ClassBuilder(const char *name, py::handle module, const char *doc) : name_(name), module_(module) {
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = py::str(name);
    if (doc != nullptr) namespace_["__doc__"] = py::str(doc);
}

ClassBuilder &ClassBuilder::base(py::handle base_class) {
    bases_.push_back(py::reinterpret_borrow<py::object>(base_class));
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

std::string ClassBuilder::mangle(const char *private_name) const {
    std::string stripped = name_;
    stripped.erase(0, stripped.find_first_not_of('_'));
    return "_" + stripped + private_name;
}

ClassBuilder &ClassBuilder::add_method(const char *name, py::cpp_function function, Kind kind) {
    give_signature(function, kind == Kind::class_ ? "cls" : kind == Kind::static_ ? nullptr : "self");
    // pybind11 takes functions named __init__ or __setstate__ for constructors of its own classes and then insists
    // on a pybind11 instance as self; ours are plain Python classes.
    if (std::string_view(name) == "__init__" || std::string_view(name) == "__setstate__") {
        if (auto *record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr())))
            record->is_constructor = false;
    }
    py::object entry;
    switch (kind) {
    case Kind::instance: {
        PyObject *bound = PyInstanceMethod_New(function.ptr());
        if (bound == nullptr) throw py::error_already_set();
        entry = py::reinterpret_steal<py::object>(bound);
        break;
    }
    case Kind::abstract:
        entry = make_abstract(module_, std::move(function));
        has_abstract_ = true;
        break;
    case Kind::static_: entry = py::module_::import("builtins").attr("staticmethod")(function); break;
    case Kind::class_: entry = py::module_::import("builtins").attr("classmethod")(function); break;
    }
    namespace_[name] = entry;
    return *this;
}

py::object ClassBuilder::build(py::handle metaclass) {
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::module_ types = py::module_::import("types");
    py::object meta;
    if (metaclass) {
        meta = py::reinterpret_borrow<py::object>(metaclass);
    } else {
        // The most derived metaclass of the bases, as a class statement picks it.
        py::tuple prepared = types.attr("prepare_class")(name_, bases);
        meta = prepared[0];
    }
    py::object cls = meta(name_, bases, namespace_);
    if (has_abstract_) py::module_::import("abc").attr("update_abstractmethods")(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------------------------
// Logging from C++

void log(py::handle metric_logger, const char *level, const char *function, py::object message, py::kwargs fields,
         std::source_location where) {
    metric_logger.attr("_log_from")(level, where.file_name(), function, where.line(), std::move(message), **fields);
}

}  // namespace orvanta_native
