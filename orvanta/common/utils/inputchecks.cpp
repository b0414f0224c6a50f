// Argument validation: presence, type and emptiness checks with their own family of validation errors.
#include "interop/clienterror.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <utility>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Takes over the new reference a C API call returned. Null means the call has already set a Python
// error, which is thrown on.
py::object steal_or_throw(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `left + right` with the interpreter's own rules, so a name that is not text fails as plain concatenation would.
py::object concat(py::handle left, py::handle right) { return steal_or_throw(PyNumber_Add(left.ptr(), right.ptr())); }

// Py_TYPE yields a borrowed pointer, so a reference is added for the returned object to own.
py::object type_of(py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
}

// Raises module.<class_name>(*args) as the current exception.
template <typename... Args>
[[noreturn]] void raise_error(py::handle module, const char *class_name, Args &&...args) {
    // The class is looked up by name on the module at the moment of raising, so class_name must
    // equal a name registered at module initialisation.
    py::object error = module.attr(class_name)(std::forward<Args>(args)...);
    nat::raise(type_of(error), error);
}

// With by_subclass the class comes from el.__class__ and is tested with issubclass; otherwise
// isinstance decides. Either can run Python code and fail, and that error reaches the caller.
bool class_test(py::handle el, py::handle cls, bool by_subclass) {
    if (!by_subclass) return nat::is_instance(el, cls);
    py::object el_class = el.attr("__class__");
    int result = PyObject_IsSubclass(el_class.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The check's own arguments come first, so a malformed call is reported even when el is None or
// would match. Then follow None, the type and last emptiness; the first failure raises.
void validate_type(py::handle module, py::object el, py::object el_name, py::object expected_type, py::object mandatory,
                   py::object empty, py::object subclass) {
    py::object str_type = type_of(py::str(""));
    py::object bool_type = type_of(py::bool_(true));
    if (el_name.is_none()) raise_error(module, "MissingValue", "el_name");
    if (!PyUnicode_CheckExact(el_name.ptr()))
        raise_error(module, "UnexpectedType", "el_name", str_type, type_of(el_name));
    if (expected_type.is_none()) raise_error(module, "MissingValue", "expected_type");
    bool is_list = PyList_CheckExact(expected_type.ptr());
    // The metaclass must be type itself: a class made by another metaclass, such as ABCMeta, is
    // refused here, though it is accepted as an entry of a list.
    if (!is_list && Py_TYPE(expected_type.ptr()) != &PyType_Type)
        raise_error(module, "UnexpectedType", "expected_type", "type or list", type_of(expected_type));
    if (!PyBool_Check(mandatory.ptr()))
        raise_error(module, "UnexpectedType", "mandatory", bool_type, type_of(mandatory));
    if (!PyBool_Check(subclass.ptr())) raise_error(module, "UnexpectedType", "subclass", bool_type, type_of(subclass));

    // None is settled here, before the type and emptiness tests: an optional None passes even with
    // empty=False.
    if (el.is_none()) {
        if (mandatory.ptr() == Py_True) raise_error(module, "MissingValue", el_name);
        return;
    }
    bool by_subclass = subclass.ptr() == Py_True;

    if (is_list) {
        // The test may run Python code (__instancecheck__) that changes the list: re-read its size each time.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(expected_type.ptr()); ++i) {
            // An owned reference keeps the candidate alive should the test drop it from the list.
            py::object candidate = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(expected_type.ptr(), i));
            // A match returns before the emptiness test: "" passes for [str] even with
            // empty=False, but raises EmptyValue for str.
            if (class_test(el, candidate, by_subclass)) return;
        }
        // An empty list of classes matches nothing and ends here. raise_error does not return, so
        // a list never reaches the single-class test below.
        raise_error(module, "UnexpectedType", el_name, expected_type, type_of(el));
    }

    if (!class_test(el, expected_type, by_subclass))
        raise_error(module, "UnexpectedType", el_name, expected_type, type_of(el));

    // Only the False object itself turns the emptiness test on; 0 or None leaves it off.
    if (empty.ptr() != Py_False) return;
    // The expected class picks the test, not the value: 0 for int or () for tuple is not looked at
    // for emptiness.
    if (nat::equals(expected_type, str_type)) {
        if (nat::equals(el, py::str(""))) raise_error(module, "EmptyValue", el_name);
    } else if (nat::equals(expected_type, type_of(py::dict())) || nat::equals(expected_type, type_of(py::list()))) {
        Py_ssize_t length = PyObject_Length(el.ptr());
        if (length < 0) throw py::error_already_set();
        if (length == 0) raise_error(module, "EmptyValue", el_name);
    }
}

// A caught error from inside the check, re-raised as ValueError with its text, chained as in an `except` block.
[[noreturn]] void reraise_as_value_error(const py::error_already_set &error) {
    nat::HandlingError handling(error);
    nat::raise(PyExc_ValueError, py::str(error.value()));
}

bool validate_elem(py::handle module, py::object el, py::object el_name, py::object expected_type, py::object mandatory,
                   py::object subclass, py::object empty) {
    // The whole check runs inside the guard, so complaints about malformed arguments also come out
    // as ValueError.
    nat::except_exception(
        [&] {
            // validate_type compares empty with False by identity, so any falsy value is first
            // made a real bool: empty=0 refuses empty values here. mandatory and subclass go on
            // unconverted and must already be bools.
            py::bool_ flag(nat::truth(empty));
            validate_type(module, el, el_name, expected_type, mandatory, flag, subclass);
        },
        reraise_as_value_error);
    return true;
}

void write_debug(py::handle module, py::object, py::object text) {
    module.attr("logging").attr("getLogger")(module.attr("__name__")).attr("debug")(text);
}

// The two presence errors differ only in the text around the element's name.
struct Framed {
    const char *name, *before, *after;
};
// These objects serve as template arguments by reference, which requires static storage; each
// gives init_framed and build_framed an instantiation of their own.
constexpr Framed kMissingValue{"MissingValue", "No \"", "\" provided."};
constexpr Framed kEmptyValue{"EmptyValue", "Value of \"", "\" is empty."};

template <const Framed &error>
void init_framed(py::handle module, py::object self, py::object value_name, py::object reason) {
    // For the name age, kMissingValue gives: No "age" provided. A name that is not text makes the
    // addition raise TypeError instead.
    py::object message = concat(concat(py::str(error.before), value_name), py::str(error.after));
    nat::init_client_error(module, self, message, reason);
}

template <const Framed &error>
void build_framed(py::module_ &m, py::handle client_error) {
    nat::ClassBuilder(error.name, m)
        .base(client_error)
        .base(PyExc_ValueError)
        .method("__init__", nat::module_function(&init_framed<error>),
                "value_name: the name of the element, shown in the message.\n"
                "reason: an optional text kept on the error as its reason.",
                py::arg("self"), py::arg("value_name"), py::arg("reason") = py::none())
        .build();
}

void init_unexpected_type(py::handle module, py::object self, py::object el_name, py::object expected_type,
                          py::object actual_type) {
    // A plain class is shown quoted; a list of classes or any other value in its plain text form.
    py::object expected =
        Py_TYPE(expected_type.ptr()) == &PyType_Type ? nat::format("'{}'", expected_type) : expected_type;
    // For age expected as int but holding text: Unexpected type of 'age', expected: '<class
    // 'int'>', actual: '<class 'str'>'. A list shows as [<class 'int'>, <class 'float'>] without
    // the outer quotes.
    py::object message =
        nat::format("Unexpected type of '{}', expected: {}, actual: '{}'.", el_name, expected, actual_type);
    nat::init_client_error(module, self, message, py::none());
}

}  // namespace

ORVANTA_MODULE(inputchecks, m) {
    nat::imports(m, {{"logging", nullptr, "logging"}});

    // Must be built before the three errors below, which take it as a base. Their second base,
    // ValueError, lets callers of validate_type catch them without knowing this family.
    py::object client_error = nat::build_client_error(m, &write_debug);
    build_framed<kMissingValue>(m, client_error);
    build_framed<kEmptyValue>(m, client_error);

    nat::ClassBuilder("UnexpectedType", m)
        .base(client_error)
        .base(PyExc_ValueError)
        .method("__init__", nat::module_function(&init_unexpected_type),
                "el_name: the name of the element.\n"
                "expected_type: the class, or the classes, that were expected.\n"
                "actual_type: the class that was found.",
                py::arg("self"), py::arg("el_name"), py::arg("expected_type"), py::arg("actual_type"))
        .build();

    m.def("validate_type", nat::with_module(m, &validate_type),
          "Raises MissingValue, EmptyValue or UnexpectedType when a value does not have the expected type.\n\n"
          "el: the value.\n"
          "el_name: its name, shown in the error.\n"
          "expected_type: a class, or a list of classes of which one must match.\n"
          "mandatory: whether None is refused (MissingValue).\n"
          "empty: whether an empty value is accepted (otherwise EmptyValue).\n"
          "subclass: whether instances of subclasses match too (otherwise the exact class is needed).",
          py::arg("el"), py::arg("el_name"), py::arg("expected_type"), py::arg("mandatory") = true,
          py::arg("empty") = true, py::arg("subclass") = false);

    // The last two parameters stand in the opposite order to validate_type's, and empty defaults
    // to false instead of true, so positional calls cannot be moved from one function to the other
    // unchanged.
    m.def(
        "validate_elem", nat::with_module(m, &validate_elem),
        "As validate_type, with empty values refused unless empty is true; failures raise ValueError. Returns True.\n\n"
        "el: the value.\n"
        "el_name: its name, shown in the error.\n"
        "expected_type: a class, or a list of classes of which one must match.\n"
        "mandatory: whether None is refused.\n"
        "subclass: whether instances of subclasses match too.\n"
        "empty: whether an empty value is accepted.",
        py::arg("el"), py::arg("el_name"), py::arg("expected_type"), py::arg("mandatory") = true,
        py::arg("subclass") = false, py::arg("empty") = false);
}
