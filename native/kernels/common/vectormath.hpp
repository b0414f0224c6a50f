// The C library's four-wide exp (glibc's libmvec), found at run time: an x86-64 processor with AVX2 and FMA and the
// library are both needed; without them wide_exp() is null and callers take their portable path.
#pragma once

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace orvanta_native::vectormath {

#if defined(__x86_64__) && defined(__GNUC__)
using WideExp = __m256d (*)(__m256d);
#else
using WideExp = void *;
#endif

// Holds the library for one computation (loaded in the constructor, released in the destructor).
class VectorMath {
public:
    VectorMath();
    ~VectorMath();
    VectorMath(const VectorMath &) = delete;
    VectorMath &operator=(const VectorMath &) = delete;
    WideExp wide_exp() const { return exp_; }

private:
    void *handle_ = nullptr;
    WideExp exp_ = nullptr;
};

// values[i] = exp(values[i]) for `count` values: four at a time through `wide` when it is not null, the rest (and
// everything without it) with std::exp.
void exp_in_place(WideExp wide, double *values, std::size_t count);

}  // namespace orvanta_native::vectormath
