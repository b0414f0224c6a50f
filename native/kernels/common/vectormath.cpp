/*
 * Looks up a four-wide exp at run time and applies it to buffers, falling back to std::exp
 * wherever it is unavailable. The function pointer belongs to the loaded library, so a VectorMath
 * object must outlive every use of the pointer it hands out.
 */
#include "kernels/common/vectormath.hpp"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <dlfcn.h>
#endif

namespace orvanta_native::vectormath {

#if defined(__x86_64__) && defined(__GNUC__)
VectorMath::VectorMath() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return;
    handle_ = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) exp_ = reinterpret_cast<WideExp>(dlsym(handle_, "_ZGVdN4v_exp"));
}

VectorMath::~VectorMath() {
    if (handle_ != nullptr) dlclose(handle_);
}

namespace {
// Only this function is compiled for AVX2 and FMA, so it may run only after the constructor's
// processor check. With count 10 it converts 8 values and returns 8, leaving 2 to the scalar loop.
__attribute__((target("avx2,fma"))) std::size_t wide_part(WideExp wide, double *values, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(values + i, wide(_mm256_loadu_pd(values + i)));
    return i;
}
}  // namespace

void exp_in_place(WideExp wide, double *values, std::size_t count) {
    std::size_t done = wide != nullptr ? wide_part(wide, values, count) : 0;
    for (std::size_t i = done; i < count; ++i) values[i] = std::exp(values[i]);
}
#else
VectorMath::VectorMath() = default;
VectorMath::~VectorMath() = default;

void exp_in_place(WideExp, double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) values[i] = std::exp(values[i]);
}
#endif

}  // namespace orvanta_native::vectormath
