#include "interop/seededrandom.hpp"

namespace orvanta_native {

GlobalRandomSection::GlobalRandomSection() : held_("_global_random_lock") {
    // Late import: an interop helper that the explainers call without a module to hand it.
    random_ = py::module_::import("random");
    // Late import: as above.
    np_random_ = py::module_::import("numpy.random");
    random_state_ = random_.attr("getstate")();
    np_state_ = np_random_.attr("get_state")();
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
    PyErr_Restore(type, value, trace);
}

SeededGenerators::SeededGenerators(long python_seed, long numpy_seed) {
    random_.attr("seed")(python_seed);
    np_random_.attr("seed")(numpy_seed);
}

}  // namespace orvanta_native
