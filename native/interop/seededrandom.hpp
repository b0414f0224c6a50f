// The process-wide random generators (the standard `random` module's and NumPy's global one) seeded for one call
// and given back their states when it ends, so that a caller's random streams go on as if the call had not run.
#pragma once

#include <pybind11/pybind11.h>

namespace orvanta_native {

namespace py = pybind11;

class SeededGenerators {
public:
    // Seeds random with `python_seed`, then numpy.random with `numpy_seed`.
    SeededGenerators(long python_seed, long numpy_seed);
    // Restores both states; an error already on its way out is kept.
    ~SeededGenerators();
    SeededGenerators(const SeededGenerators &) = delete;
    SeededGenerators &operator=(const SeededGenerators &) = delete;

private:
    py::object random_, np_random_, random_state_, np_state_;
};

}  // namespace orvanta_native
