// The process-wide random generators (the standard `random` module's and NumPy's global one), used one call at a
// time and given back their states when the call ends, so that a caller's random streams go on as if the call had
// not run.
//
// Explainers that seed these generators (kernel and tree SHAP, input reduction) and the library code they call draw
// from them; two such calls in threads would interleave their draws and give other results than one after the other.
// A section holds a process-wide reentrant lock (a Python lock shared by every extension module, waited for with
// the GIL released), so concurrent calls run their seeded parts in turn and repeat exactly.
#pragma once

#include <pybind11/pybind11.h>

#include "interop/interop.hpp"

namespace orvanta_native {

namespace py = pybind11;

class GlobalRandomSection {
public:
    // Waits for the lock, then saves both generators' states.
    GlobalRandomSection();
    // Restores both states and releases the lock; an error already on its way out is kept.
    ~GlobalRandomSection();
    GlobalRandomSection(const GlobalRandomSection &) = delete;
    GlobalRandomSection &operator=(const GlobalRandomSection &) = delete;

protected:
    HeldLock held_;  // first: taken before the states are read, released after they are put back
    py::object random_, np_random_, random_state_, np_state_;
};

// A section that seeds random with `python_seed`, then numpy.random with `numpy_seed`.
class SeededGenerators : public GlobalRandomSection {
public:
    SeededGenerators(long python_seed, long numpy_seed);
};

}  // namespace orvanta_native
