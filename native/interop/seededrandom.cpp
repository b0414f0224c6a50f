#include "interop/seededrandom.hpp"

namespace orvanta_native {

SeededGenerators::SeededGenerators(long python_seed, long numpy_seed)
    : random_(py::module_::import("random")),
      np_random_(py::module_::import("numpy.random")),
      random_state_(random_.attr("getstate")()),
      np_state_(np_random_.attr("get_state")()) {
    random_.attr("seed")(python_seed);
    np_random_.attr("seed")(numpy_seed);
}

SeededGenerators::~SeededGenerators() {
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

}  // namespace orvanta_native
