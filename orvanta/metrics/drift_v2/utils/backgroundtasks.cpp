// Coroutine helpers for drift work on an asyncio event loop: asyncify_fn runs a blocking callable on the loop's
// default executor (under the drift controls of the awaiting thread), read_sql_async runs pandas' read_sql that
// way, gather_with_concurrency awaits many awaitables with at most `concurrent_async_tasks` in progress at once.
#include "interop/awaitables.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <memory>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace aw = orvanta_native::awaitables;

namespace {

// The callable that the worker thread runs: the caller's drift controls are installed there for the call, since
// the worker threads of the executor would otherwise see none.
py::object with_callers_controls(py::handle module, py::object call) {
    py::object manager = module.attr("ControlBoxManager")();
    py::object box = manager.attr("get_limitpanel")();
    if (box.is_none()) return call;
    py::object holder = manager.attr("get_thread_local")();
    return py::cpp_function([holder, box, call]() -> py::object {
        aw::ScopedAttribute installed(holder, "limitpanel", box);
        return call();
    });
}

py::object asyncify(py::handle module, py::object fn, py::args args, py::kwargs kwargs) {
    auto submitted = std::make_shared<bool>(false);
    return aw::make_coroutine([module, fn, args, kwargs, submitted](py::object previous) -> aw::Step {
        if (*submitted) return aw::Step::finish(previous);  // the executor's future has delivered fn's result
        py::object loop = module.attr("asyncio").attr("get_event_loop")();
        py::object partial_fn = module.attr("partial")(fn, *args, **py::dict(kwargs));
        py::object future =
            loop.attr("run_in_executor")(py::none(), py::arg("func") = with_callers_controls(module, partial_fn));
        *submitted = true;
        return aw::Step::await_(future);
    });
}

// The concurrency setting must let at least one awaitable start, or the gather would never finish.
py::object concurrency_limit(py::handle module) {
    py::object limit = module.attr("effective_limitpanel")().attr("get_concurrent_async_tasks")();
    return module.attr("whole_number")(limit, "The drift control 'concurrent_async_tasks'", 1);
}

// One awaitable under the semaphore: acquire a permit, await it, release the permit however it ended.
py::object semaphore_task(py::object semaphore, py::object task) {
    auto acquired = std::make_shared<bool>(false);
    auto stage = std::make_shared<int>(0);
    return aw::make_coroutine(
        [semaphore, task, acquired, stage](py::object previous) -> aw::Step {
            switch ((*stage)++) {
            case 0: return aw::Step::await_(semaphore.attr("acquire")());
            case 1: *acquired = true; return aw::Step::await_(task);
            default: return aw::Step::finish(previous);
            }
        },
        [semaphore, acquired] {
            if (*acquired) semaphore.attr("release")();
        });
}

py::object gather(py::handle module, py::args tasks) {
    auto gathering = std::make_shared<bool>(false);
    return aw::make_coroutine([module, tasks, gathering](py::object previous) -> aw::Step {
        if (*gathering) return aw::Step::finish(previous);
        py::object limit = concurrency_limit(module);
        py::object semaphore = module.attr("asyncio").attr("Semaphore")(limit);
        py::list wrappers;
        for (py::handle task : tasks)
            wrappers.append(semaphore_task(semaphore, py::reinterpret_borrow<py::object>(task)));
        *gathering = true;
        return aw::Step::await_(module.attr("asyncio").attr("gather")(*wrappers));
    });
}

py::object read_sql_async(py::handle module, py::object stmt, py::object con) {
    py::args args = py::make_tuple(stmt, con);
    return asyncify(module, module.attr("pd").attr("read_sql"), args, py::kwargs());
}

}  // namespace

ORVANTA_MODULE(backgroundtasks, m) {
    // Slow to load, and only running drift work needs it.
    nat::deferred_imports(m, {{"asyncio", nullptr, "asyncio"}});
    nat::imports(m, {{"functools", "partial", "partial"},
                     {"pandas", nullptr, "pd"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "ControlBoxManager", "ControlBoxManager"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "effective_limitpanel", "effective_limitpanel"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "whole_number", "whole_number"}});
    aw::bind_coroutine_type(m);
    m.def("asyncify_fn", nat::with_module(m, &asyncify),
          "Coroutine: runs fn(*args, **kwargs) on the event loop's default executor and returns its result.",
          py::arg("fn"));
    m.def("read_sql_async", nat::with_module(m, &read_sql_async),
          "Coroutine: pandas.read_sql(stmt, con) on the event loop's default executor.", py::arg("stmt"),
          py::arg("con"));
    m.def("gather_with_concurrency", nat::with_module(m, &gather),
          "Coroutine: awaits the awaitables with at most `concurrent_async_tasks` of them in progress; results in "
          "argument order.");
}
