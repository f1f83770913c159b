#include "basic_simulator/simd_path.hpp"

#include <cstdlib>
#include <cstring>

namespace {

SimdPath fastest_simd_path() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")) {
        return SimdPath::avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return SimdPath::avx2;
    }
    return SimdPath::sse2;
#else
    return SimdPath::scalar;
#endif
}

}  // namespace

std::vector<SimdPath> available_simd_paths() {
    std::vector<SimdPath> paths;
    const auto fastest = static_cast<int>(fastest_simd_path());
    for (int path = 0; path <= fastest; ++path) {
        paths.push_back(static_cast<SimdPath>(path));
    }
    return paths;
}

SimdPath configured_simd_path() {
    static const SimdPath chosen = [] {
        const SimdPath fastest = fastest_simd_path();
#if defined(PELAGRIN_SIMD_PIN)
        // A path pinned beyond what this CPU runs falls back to the fastest it does run.
        auto pinned = static_cast<SimdPath>(PELAGRIN_SIMD_PIN);
#else
        // AVX-512 only when pinned: its 512-bit arithmetic lowers the core's clock on the CPUs
        // that have it, which slows the scalar rest of a step (searches, emission, removals) by
        // more than the wider vectors gain in the movement.
        SimdPath pinned = SimdPath::avx2;
#endif
        // The environment may pin another path at run time, so that tests and benchmarks reach
        // every path of one build; names other than the paths' own are ignored.
        if (const char* name = std::getenv("PELAGRIN_SIMD")) {
            for (const SimdPath path : {SimdPath::scalar, SimdPath::sse2, SimdPath::avx2, SimdPath::avx512}) {
                if (std::strcmp(name, simd_path_name(path)) == 0) {
                    pinned = path;
                }
            }
        }
        return pinned < fastest ? pinned : fastest;
    }();
    return chosen;
}

const char* simd_path_name(SimdPath path) {
    switch (path) {
        case SimdPath::scalar:
            return "scalar";
        case SimdPath::sse2:
            return "sse2";
        case SimdPath::avx2:
            return "avx2";
        case SimdPath::avx512:
            return "avx512";
    }
    return "unknown";
}
