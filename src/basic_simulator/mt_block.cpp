#include "basic_simulator/random_draws.hpp"

#include <cstring>

namespace {

constexpr uint32_t n = Mt19937::n;
constexpr uint32_t m = Mt19937::m;

// Words is uint32_t for the scalar path and a GCC vector of 4, 8 or 16 words for the others;
// the same source then gives every path, each word computed exactly as std::mt19937 does.
// Vectors live only in locals and references here: no function takes or returns one by value,
// so no calling convention depends on the instruction set.

/// state[at], ... = the twist of (state[at], state[at + 1], state[at + far]), ... for one group of
/// words; far may wrap around to the first word.
template <typename Group>
__attribute__((always_inline)) inline void twist_group(uint32_t* state, uint32_t at, uint32_t far) {
    Group upper;
    Group lower;
    Group ahead;
    std::memcpy(&upper, state + at, sizeof(Group));
    std::memcpy(&lower, state + (at + 1) % n, sizeof(Group));
    std::memcpy(&ahead, state + (at + far) % n, sizeof(Group));
    const Group y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
    const Group twisted = ahead ^ (y >> 1) ^ ((Group{} - (y & 1u)) & 0x9908b0dfu);
    std::memcpy(state + at, &twisted, sizeof(Group));
}

/// state[i] = twist(state[i], state[i + 1], state[i + far]) for i in [from, to), in order.
/// Groups of lanes are exact because the far word is either ahead of every word written (far m)
/// or at least a group behind (far m - n, wrapped).
template <typename Words>
__attribute__((always_inline)) inline void twist_range(uint32_t* state, uint32_t from, uint32_t to,
                                                       uint32_t far) {
    constexpr uint32_t lanes = sizeof(Words) / sizeof(uint32_t);
    uint32_t i = from;
    // The last word's successor wraps around to the first: a group never holds it.
    for (; i + lanes <= to && i + lanes < n; i += lanes) {
        twist_group<Words>(state, i, far);
    }
    for (; i < to; ++i) {
        twist_group<uint32_t>(state, i, far);
    }
}

template <typename Words>
__attribute__((always_inline)) inline void refill_with(uint32_t* state, uint32_t* outputs) {
    constexpr uint32_t lanes = sizeof(Words) / sizeof(uint32_t);
    static_assert(n % lanes == 0, "tempering works in whole groups");
    twist_range<Words>(state, 0, n - m, m);
    twist_range<Words>(state, n - m, n, m);
    for (uint32_t i = 0; i < n; i += lanes) {
        Words y;
        std::memcpy(&y, state + i, sizeof(Words));
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        std::memcpy(outputs + i, &y, sizeof(Words));
    }
}

void refill_scalar(uint32_t* state, uint32_t* outputs) { refill_with<uint32_t>(state, outputs); }

#if defined(__x86_64__)
using Words4 = uint32_t __attribute__((vector_size(16)));
using Words8 = uint32_t __attribute__((vector_size(32)));
using Words16 = uint32_t __attribute__((vector_size(64)));

void refill_sse2(uint32_t* state, uint32_t* outputs) { refill_with<Words4>(state, outputs); }

__attribute__((target("avx2"))) void refill_avx2(uint32_t* state, uint32_t* outputs) {
    refill_with<Words8>(state, outputs);
}

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) void refill_avx512(uint32_t* state,
                                                                                  uint32_t* outputs) {
    refill_with<Words16>(state, outputs);
}
#endif

}  // namespace

Mt19937::Refill Mt19937::refill_for(SimdPath path) {
    switch (path) {
#if defined(__x86_64__)
        case SimdPath::sse2:
            return refill_sse2;
        case SimdPath::avx2:
            return refill_avx2;
        case SimdPath::avx512:
            return refill_avx512;
#endif
        default:
            return refill_scalar;
    }
}
