// Coroutine objects written in C++: a chain of steps, each of which either awaits a Python awaitable or returns
// the coroutine's result. The objects implement __await__, send, throw and close and are registered as
// collections.abc.Coroutine, so `await`, asyncio.run, asyncio.gather and tasks take them like `async def` results.
//
// Usage, in a module:
//     nat::awaitables::bind_coroutine_type(m);          // once, at module load
//     return nat::awaitables::make_coroutine([state](py::object previous) -> nat::awaitables::Step {
//         ...  return Step::await_(future);  or  return Step::finish(value);
//     });
// The step function runs first with None, then once more with each awaited object's result. An exception from
// an awaited object or from a step ends the coroutine with that exception.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

namespace orvanta_native::awaitables {

namespace py = pybind11;

struct Step {
    py::object awaited;  // set: await this next
    py::object result;   // otherwise: the coroutine returns this
    static Step await_(py::object awaitable) { return Step{std::move(awaitable), py::none()}; }
    static Step finish(py::object value) { return Step{py::object(), std::move(value)}; }
};

using StepFunction = std::function<Step(py::object previous)>;
// Runs once when a started coroutine ends, whichever way (returned, raised, closed): a `finally` block.
using FinalFunction = std::function<void()>;

// Binds the coroutine type into the module (module-local, under "_NativeCoroutine") and registers it as
// collections.abc.Coroutine. Call once per module before make_coroutine.
void bind_coroutine_type(py::module_ &m);

// A new, unstarted coroutine object; nothing runs until it is awaited or scheduled.
py::object make_coroutine(StepFunction steps, FinalFunction final = {});

// Sets `name` on `target` for the lifetime of the guard, then restores the previous value, or removes the
// attribute when it had none (a thread-local holder's per-thread slot, for instance).
class ScopedAttribute {
public:
    ScopedAttribute(py::handle target, const char *name, py::handle value);
    ~ScopedAttribute();
    ScopedAttribute(const ScopedAttribute &) = delete;
    ScopedAttribute &operator=(const ScopedAttribute &) = delete;

private:
    py::object target_;
    const char *name_;
    py::object previous_;  // null when the attribute was absent
};

}  // namespace orvanta_native::awaitables
