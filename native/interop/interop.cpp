#include "interop/interop.hpp"

#include "interop/imports.hpp"
#include "interop/values.hpp"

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

bool is_set(py::handle value) { return !value.is_none() && truth(value); }

py::object config(py::handle self) { return self.attr("config"_id); }

namespace {
std::string mangled_name(const char *class_name, const char *name) {
    return "_" + std::string(class_name) + "__" + name;
}
}  // namespace

py::object private_attr(py::handle self, const char *class_name, const char *name) {
    return self.attr(mangled_name(class_name, name).c_str());
}

void set_private_attr(py::handle self, const char *class_name, const char *name, py::handle value) {
    self.attr(mangled_name(class_name, name).c_str()) = value;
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

std::vector<std::pair<py::object, py::object>> dict_items(py::handle dict) {
    // Copied in one pass that runs no Python code, so that the dict cannot change under it.
    std::vector<std::pair<py::object, py::object>> items;
    items.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
    for (auto item : py::reinterpret_borrow<py::dict>(dict))
        items.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                           py::reinterpret_borrow<py::object>(item.second));
    return items;
}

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
    raise(PyExc_TypeError, format("Argument '{}' has incorrect type (expected {}, got {})", param_name,
                                  type_word(exact_type, false), type_name(value)));
}

void check_required_arg(py::handle value, PyTypeObject *exact_type, const char *param_name) {
    if (value.is_none())
        raise(PyExc_TypeError, format("Argument '{}' has incorrect type (expected {}, got NoneType)", param_name,
                                      type_word(exact_type, false)));
    check_arg(value, exact_type, param_name);
}

py::object check_result(py::object value, PyTypeObject *exact_type) {
    if (value.is_none() || Py_TYPE(value.ptr()) == exact_type) return value;
    raise(PyExc_TypeError, format("Expected {}, got {}", type_word(exact_type, true), type_name(value)));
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
// Process-wide locks

py::object process_lock(const char *name) {
    // Late import: the lock is shared through the package, whichever module asks; an interop helper has no module.
    py::object namespace_ = py::module_::import("orvanta").attr("__dict__");
    py::object lock = namespace_.attr("get")(name);
    if (!lock.is_none()) return lock;
    // setdefault keeps the first lock if two threads create one at once.
    // Late import: as above, only the first time the lock is asked for.
    return namespace_.attr("setdefault")(name, py::module_::import("threading").attr("RLock")());
}

HeldLock::HeldLock(const char *name) : lock_(process_lock(name)) { lock_.attr("acquire")(); }

HeldLock::~HeldLock() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable("releasing a process-wide lock");
    }
    PyErr_Restore(type, value, trace);
}

// ---------------------------------------------------------------------------------------------------------------
// Optional imports

py::object optional_attr(const char *module_name, const char *attr_name) {
    try {
        // Late import: this helper answers whether the library can be imported at the moment of the call.
        return py::module_::import(module_name).attr(attr_name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    }
    raise(PyExc_NameError, format("name '{}' is not defined", attr_name));
}

// ---------------------------------------------------------------------------------------------------------------
// Method descriptor: what a ClassBuilder class holds for each of its methods. It binds like a Python function and
// forwards calls (vectorcall) to the pybind11 function; read from the class it stays itself, so that help() shows a
// plain method (a pybind11 function read from a class looks bound to pybind11's internal record) and ABCMeta still
// sees __isabstractmethod__. Its __dict__ carries __name__, __qualname__, __module__, __doc__ and the text signature,
// and __signature__ when the method has annotations. It pickles by reference, as a function does. One heap type per
// module, kept as a module attribute (no C++ static).

namespace {

struct MethodObject {
    PyObject_HEAD PyObject *function;
    PyObject *dict;
    vectorcallfunc vectorcall;
    int abstract;
};

MethodObject *as_method(PyObject *self) { return reinterpret_cast<MethodObject *>(self); }

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_method(self)->function);
    Py_VISIT(as_method(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int method_clear(PyObject *self) {
    Py_CLEAR(as_method(self)->function);
    Py_CLEAR(as_method(self)->dict);
    return 0;
}

void method_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(as_method(self)->function, args, nargsf, kwnames);
}

PyObject *method_is_abstract(PyObject *self, void *) { return PyBool_FromLong(as_method(self)->abstract); }

PyObject *method_func(PyObject *self, void *) { return Py_NewRef(as_method(self)->function); }

// pickle stores a string from __reduce__ as a global: the module's attribute at this qualified name.
PyObject *method_reduce(PyObject *self, PyObject *) { return PyObject_GetAttrString(self, "__qualname__"); }

PyObject *method_repr(PyObject *self) {
    PyObject *qualname = PyObject_GetAttrString(self, "__qualname__");
    if (qualname == nullptr) return nullptr;
    PyObject *text = PyUnicode_FromFormat("<compiled method %S>", qualname);
    Py_DECREF(qualname);
    return text;
}

PyGetSetDef method_getset[] = {
    {"__isabstractmethod__", method_is_abstract, nullptr, nullptr, nullptr},
    {"__func__", method_func, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(MethodObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(method_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(method_get)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
    {Py_tp_getset, method_getset},
    {Py_tp_members, method_members},
    {Py_tp_methods, method_methods},
    {0, nullptr},
};

// METHOD_DESCRIPTOR: `instance.name(...)` calls the descriptor with the instance first, without a bound method.
PyType_Spec method_spec = {
    "orvanta_native.method",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL,
    method_slots,
};

constexpr const char *kMethodTypeAttr = "__orvanta_method__";

py::object method_type(py::handle module) {
    if (py::hasattr(module, kMethodTypeAttr)) return module.attr(kMethodTypeAttr);
    PyObject *type = PyType_FromModuleAndSpec(module.ptr(), &method_spec, nullptr);
    if (type == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(type);
    module.attr(kMethodTypeAttr) = result;
    return result;
}

py::object make_method(py::handle module, const std::string &qualname, py::cpp_function function, bool abstract) {
    py::object type = method_type(module);
    auto *raw = reinterpret_cast<PyTypeObject *>(type.ptr());
    PyObject *self = raw->tp_alloc(raw, 0);
    if (self == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(self);
    as_method(self)->vectorcall = method_vectorcall;
    as_method(self)->abstract = abstract ? 1 : 0;
    as_method(self)->function = function.release().ptr();
    py::object wrapped = result.attr("__func__");
    result.attr("__name__") = wrapped.attr("__name__");
    result.attr("__qualname__") = py::str(qualname);
    result.attr("__module__") = module.attr("__name__");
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
    std::string qualname = name_ + "." + name;
    py::object entry;
    switch (kind) {
    case Kind::instance: entry = make_method(module_, qualname, std::move(function), false); break;
    case Kind::abstract:
        entry = make_method(module_, qualname, std::move(function), true);
        has_abstract_ = true;
        break;
    case Kind::static_: entry = make_method(module_, qualname, std::move(function), false); break;
    case Kind::class_: entry = make_method(module_, qualname, std::move(function), false); break;
    }
    methods_[name] = entry;
    if (kind == Kind::static_) entry = builtin("staticmethod")(entry);
    if (kind == Kind::class_) entry = builtin("classmethod")(entry);
    namespace_[name] = entry;
    return *this;
}

ClassBuilder &ClassBuilder::property(const char *name, py::cpp_function getter, py::cpp_function setter,
                                     const char *doc) {
    // (self) and (self, value) instead of the (*args, **kwargs) that stubs and help() would show without them.
    give_signature(getter, "self");
    give_signature(setter, "self");
    namespace_[name] = builtin("property")(getter, setter, py::none(), py::str(doc));
    return *this;
}

ClassBuilder &ClassBuilder::repr(std::vector<std::string> fields) {
    return repr([fields](py::object self) {
        std::vector<std::pair<std::string, py::object>> shown;
        for (const std::string &field : fields)
            if (py::hasattr(self, field.c_str())) shown.emplace_back(field, self.attr(field.c_str()));
        return shown;
    });
}

ClassBuilder &ClassBuilder::repr(ReprFields fields) {
    auto text = [fields](py::object self) {
        // Late import: only printing an object needs it.
        py::object shorten = py::module_::import("reprlib").attr("repr");
        py::list parts;
        for (const auto &[label, value] : fields(self)) parts.append(format("{}={}", py::str(label), shorten(value)));
        return format("{}({})", py::type::of(self).attr("__name__"), py::str(", ").attr("join")(parts));
    };
    return add_method("__repr__", make("__repr__", std::move(text), nullptr, py::arg("self")), Kind::instance);
}

ClassBuilder &ClassBuilder::annotate(const char *name, Annotations annotations) {
    annotations_[name] = annotation_dict(annotations);
    return *this;
}

ClassBuilder &ClassBuilder::signature(const char *name, const char *text) {
    signatures_[name] = py::str(text);
    return *this;
}

void ClassBuilder::apply_annotations() {
    for (auto item : signatures_) {
        if (!methods_.contains(item.first))
            raise(PyExc_ValueError, format("{} has no method {} to give a signature", name_, item.first));
        methods_[item.first].attr("__text_signature__") = item.second;
    }
    for (auto item : annotations_) {
        if (!methods_.contains(item.first))
            raise(PyExc_ValueError, format("{} has no method {} to annotate", name_, item.first));
        py::object method = methods_[item.first];
        method.attr("__signature__") = annotated_signature(method, item.second);
    }
}

py::object ClassBuilder::build(py::handle metaclass) {
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    // Late import: the builder serves every module and no module binds `types` for it; runs once per class, at load.
    py::module_ types = py::module_::import("types");
    py::object meta;
    if (metaclass) {
        meta = py::reinterpret_borrow<py::object>(metaclass);
    } else {
        // The most derived metaclass of the bases, as a class statement picks it.
        py::tuple prepared = types.attr("prepare_class")(name_, bases);
        meta = prepared[0];
    }
    apply_annotations();
    py::object cls = meta(name_, bases, namespace_);
    if (has_abstract_) {
        // Late import: as for `types` above, once per abstract class, at load.
        py::module_::import("abc").attr("update_abstractmethods")(cls);
    }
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
