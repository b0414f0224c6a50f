#include "interop/awaitables.hpp"

#include <memory>
#include <string>

#include "interop/arguments.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native::awaitables {

namespace {

// The result of driving an awaited object one step: it yielded (pass the value up to the event loop) or
// returned (hand the value to the next step).
struct Advance {
    bool yielded;
    py::object value;
};

Advance send_into(py::handle iterator, py::handle value) {
    PyObject *result = nullptr;
    PySendResult status = PyIter_Send(iterator.ptr(), value.ptr(), &result);
    if (status == PYGEN_ERROR) throw py::error_already_set();
    return Advance{status == PYGEN_NEXT, py::reinterpret_steal<py::object>(result)};
}

// What `await awaitable` iterates: the type's __await__ slot, as the interpreter's own await does.
py::object await_iterator(py::handle awaitable) {
    if (PyCoro_CheckExact(awaitable.ptr())) return py::reinterpret_borrow<py::object>(awaitable);
    PyTypeObject *type = Py_TYPE(awaitable.ptr());
    if (type->tp_as_async == nullptr || type->tp_as_async->am_await == nullptr)
        raise(PyExc_TypeError, format("object {} can't be used in 'await' expression", type->tp_name));
    py::object iterator = py::reinterpret_steal<py::object>(type->tp_as_async->am_await(awaitable.ptr()));
    if (!iterator) throw py::error_already_set();
    if (!PyIter_Check(iterator.ptr()))
        raise(PyExc_TypeError,
              format("__await__() returned non-iterator of type '{}'", Py_TYPE(iterator.ptr())->tp_name));
    return iterator;
}

[[noreturn]] void raise_stop_iteration(py::handle value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!stop) throw py::error_already_set();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    throw py::error_already_set();
}

// The exception that `throw(type, value, traceback)` raises, as generator.throw builds it.
[[noreturn]] void raise_thrown(py::handle type, py::handle value, py::handle traceback) {
    py::object exception;
    if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exception = py::reinterpret_borrow<py::object>(type);
    } else if (PyExceptionClass_Check(type.ptr())) {
        if (!value.is_none() && PyObject_IsInstance(value.ptr(), type.ptr()) == 1)
            exception = py::reinterpret_borrow<py::object>(value);
        else if (value.is_none()) exception = type();
        else if (PyTuple_Check(value.ptr())) exception = type(*py::reinterpret_borrow<py::tuple>(value));
        else exception = type(value);
    } else {
        raise(PyExc_TypeError, format("exceptions must be classes or instances deriving from BaseException, not {}",
                                      Py_TYPE(type.ptr())->tp_name));
    }
    if (!traceback.is_none() && PyException_SetTraceback(exception.ptr(), traceback.ptr()) < 0)
        throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

class NativeCoroutine {
public:
    NativeCoroutine(StepFunction steps, FinalFunction final) : steps_(std::move(steps)), final_(std::move(final)) {}

    py::object send(py::object value) {
        if (state_ == State::done) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (state_ == State::fresh && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        Running running(*this);
        state_ = State::started;
        return drive([&] { return inner_ ? send_into(inner_, value) : Advance{false, py::none()}; });
    }

    py::object throw_(py::object type, py::object value, py::object traceback) {
        if (state_ != State::started || !inner_) {
            finish();
            raise_thrown(type, value, traceback);
        }
        Running running(*this);
        return drive([&] {
            try {
                py::object yielded = inner_.attr("throw")(type, value, traceback);
                return Advance{true, yielded};
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_StopIteration)) throw;
                return Advance{false, error.value().attr("value")};
            }
        });
    }

    void close() {
        if (state_ == State::started && inner_ && py::hasattr(inner_, "close")) {
            py::object inner = std::move(inner_);
            try {
                inner.attr("close")();
            } catch (...) {
                finish();
                throw;
            }
        }
        finish();
    }

private:
    enum class State { fresh, started, done };

    // Guards against re-entry while a step runs, as the interpreter's coroutines do.
    struct Running {
        explicit Running(NativeCoroutine &c) : coroutine(c) {
            if (coroutine.running_) raise(PyExc_ValueError, "coroutine already executing");
            coroutine.running_ = true;
        }
        ~Running() { coroutine.running_ = false; }
        NativeCoroutine &coroutine;
    };

    // Resumes the awaited object through `resume`, then runs steps until one awaits something that yields
    // (its value goes up to the event loop) or the chain returns (StopIteration with the result).
    template <typename Resume>
    py::object drive(Resume &&resume) {
        py::object result;
        try {
            Advance advance = resume();
            while (true) {
                if (advance.yielded) return advance.value;
                inner_ = py::object();
                Step step = steps_(advance.value);
                if (!step.awaited) {
                    result = step.result;
                    break;
                }
                inner_ = await_iterator(step.awaited);
                advance = send_into(inner_, py::none());
            }
        } catch (...) {
            finish();
            throw;
        }
        finish();
        raise_stop_iteration(result);
    }

    void finish() {
        bool started = state_ == State::started;
        state_ = State::done;
        inner_ = py::object();
        steps_ = nullptr;  // drops what the steps captured, so no reference cycle outlives the coroutine
        FinalFunction final = std::move(final_);
        final_ = nullptr;
        if (started && final) final();
    }

    StepFunction steps_;
    FinalFunction final_;
    py::object inner_;
    State state_ = State::fresh;
    bool running_ = false;
};

NativeCoroutine &coroutine(py::handle self) { return initialized<NativeCoroutine>(self, "_NativeCoroutine"); }

}  // namespace

void bind_coroutine_type(py::module_ &m) {
    // Every method takes `self` as a handle and checks it: a member function pointer bound directly receives None
    // as a null `this` wherever pybind11 has no argument record to refuse it by (close), and would crash.
    py::class_<NativeCoroutine> cls(m, "_NativeCoroutine", py::module_local());
    cls.def(
           "send", [](py::handle self, py::object value) { return coroutine(self).send(std::move(value)); },
           py::arg("value"))
        .def(
            "throw",
            [](py::handle self, py::object type, py::object value, py::object traceback) {
                return coroutine(self).throw_(std::move(type), std::move(value), std::move(traceback));
            },
            py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
        .def("close", [](py::handle self) { coroutine(self).close(); })
        .def("__await__",
             [](py::handle self) {
                 coroutine(self);
                 return py::reinterpret_borrow<py::object>(self);
             })
        .def("__next__", [](py::handle self) { return coroutine(self).send(py::none()); });
    // Only make_coroutine creates them (pybind11 allocates without calling __new__). An instance made from Python
    // by _NativeCoroutine.__new__ would hold no C++ coroutine, and its methods would read unset memory: refused, as
    // the interpreter refuses to create its own coroutine objects.
    cls.attr("__new__") = py::staticmethod(py::cpp_function([](py::args, py::kwargs) -> py::object {
        raise(PyExc_TypeError, "cannot create '_NativeCoroutine' instances");
    }));
    // Late import: an interop helper without an import table of its own; runs once, while the module loads.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
}

py::object make_coroutine(StepFunction steps, FinalFunction final) {
    return py::cast(std::make_unique<NativeCoroutine>(std::move(steps), std::move(final)));
}

ScopedAttribute::ScopedAttribute(py::handle target, const char *name, py::handle value)
    : target_(py::reinterpret_borrow<py::object>(target)), name_(name) {
    PyObject *previous = PyObject_GetAttrString(target.ptr(), name);
    if (previous) {
        previous_ = py::reinterpret_steal<py::object>(previous);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    target_.attr(name) = value;
}

ScopedAttribute::~ScopedAttribute() {
    // Runs while an error may be propagating: keep it, restore the attribute, then put the error back.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    int status = previous_ ? PyObject_SetAttrString(target_.ptr(), name_, previous_.ptr())
                           : PyObject_DelAttrString(target_.ptr(), name_);
    if (status < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace orvanta_native::awaitables
