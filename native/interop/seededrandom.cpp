#include "interop/seededrandom.hpp"

namespace orvanta_native {

namespace {

// One lock for the whole process: each extension module links its own copy of this file, so the lock lives in a
// Python module that they all share. setdefault keeps the first one if two threads create it at once.
py::object process_lock() {
    py::object namespace_ = py::module_::import("orvanta").attr("__dict__");
    const char *name = "_global_random_lock";
    py::object lock = namespace_.attr("get")(name);
    if (lock.is_none()) lock = namespace_.attr("setdefault")(name, py::module_::import("threading").attr("RLock")());
    return lock;
}

}  // namespace

GlobalRandomSection::GlobalRandomSection() : lock_(process_lock()) {
    // A blocking acquire waits with the GIL released; it is interruptible by Ctrl-C in the main thread.
    lock_.attr("acquire")();
    try {
        random_ = py::module_::import("random");
        np_random_ = py::module_::import("numpy.random");
        random_state_ = random_.attr("getstate")();
        np_state_ = np_random_.attr("get_state")();
    } catch (...) {
        lock_.attr("release")();
        throw;
    }
}

GlobalRandomSection::~GlobalRandomSection() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        random_.attr("setstate")(random_state_);
        np_random_.attr("set_state")(np_state_);
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable("restoring the random generators");
    }
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable("releasing the random generators' lock");
    }
    PyErr_Restore(type, value, trace);
}

SeededGenerators::SeededGenerators(long python_seed, long numpy_seed) {
    random_.attr("seed")(python_seed);
    np_random_.attr("seed")(numpy_seed);
}

}  // namespace orvanta_native
