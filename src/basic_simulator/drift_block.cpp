#include "basic_simulator/drift_block.hpp"

#include <cstddef>
#include <cstring>

namespace {

// One source for every path: Reals is a GCC vector of 2, 4 or 8 doubles, and each path compiles
// the source for its instruction set. Lanes hold coordinates in the particles' own interleaved
// order (row, column, row, column, ...), so positions, flows and targets move as whole vectors.
// Only exact operations are involved (bit patterns, separate multiplies and adds, compares,
// selects), so every width gives the bits of the particle-by-particle code. As in the generator,
// vectors live only in locals: no function takes or returns one by value.
template <int bytes>
struct Vectors;  // the vector types of one width

#define PELAGRIN_VECTORS(BYTES)                                                    \
    template <>                                                                    \
    struct Vectors<BYTES> {                                                        \
        typedef double Reals __attribute__((vector_size(BYTES)));                 \
        typedef uint64_t Bits __attribute__((vector_size(BYTES)));                \
        typedef int64_t Masks __attribute__((vector_size(BYTES)));                \
        typedef int32_t Whole __attribute__((vector_size(BYTES / 2)));            \
        typedef uint32_t Cells __attribute__((vector_size(BYTES / 2)));           \
    };
PELAGRIN_VECTORS(16)
PELAGRIN_VECTORS(32)
PELAGRIN_VECTORS(64)
#undef PELAGRIN_VECTORS

template <typename Vector>
struct Lanes {
    static constexpr int count = sizeof(Vector) / sizeof(double);
    using Reals = typename Vectors<sizeof(Vector)>::Reals;
    using Bits = typename Vectors<sizeof(Vector)>::Bits;
    using Masks = typename Vectors<sizeof(Vector)>::Masks;
    using Whole = typename Vectors<sizeof(Vector)>::Whole;
    using Cells = typename Vectors<sizeof(Vector)>::Cells;
};

/// Swaps the two lanes of each pair of an integer vector: lane i takes lane i ^ 1.
template <typename Vector>
__attribute__((always_inline)) inline void swap_pairs(Vector& values) {
    Vector order;
    for (int i = 0; i < static_cast<int>(sizeof(Vector) / sizeof(values[0])); ++i) {
        order[i] = static_cast<decltype(+values[0])>(i ^ 1);
    }
    values = __builtin_shuffle(values, order);
}

/// a * b + (a * b with the lanes of each pair swapped) for the coordinate pairs (row, column) of
/// the cells in whole: with factors (n_cols, n_rows), the pair (r * n_cols + c, c * n_rows + r).
template <typename Cells, typename Whole>
__attribute__((always_inline)) inline void cell_pairs(const Whole& whole, const Cells& factors, Cells& pairs) {
    const auto scaled = __builtin_bit_cast(Cells, whole) * factors;
    Cells crossed = __builtin_bit_cast(Cells, whole);
    swap_pairs(crossed);
    pairs = scaled + crossed;
}

/// The steps of the target computation for the coordinates at lanes [0, Lanes::count) of the
/// arrays given; each coordinate draws the two outputs at twice its lane, outputs[2i] the low half
/// and outputs[2i + 1] the high one. The block runs each step over all its coordinates before the
/// next: every step is a short chain of dependent operations, so the processor keeps many vectors
/// of one step in flight, where one long chain per vector would fill its scheduler.
template <typename Reals>
struct CoordinateGroup {
    using Bits = typename Lanes<Reals>::Bits;
    using Masks = typename Lanes<Reals>::Masks;
    using Whole = typename Lanes<Reals>::Whole;
    using Cells = typename Lanes<Reals>::Cells;

    const double* row_flow;
    const double* column_flow;
    double dt;
    double kc;
    double gamma;
    Reals wind_term;  // kw * wind, row and column alternating
    Reals lower;      // -1: a coordinate on the map lies above it ...
    Reals upper;      // ... and below the map's extent on its axis
    Reals last;       // the last row or column index
    Cells factors;    // n_cols, n_rows alternating: see cell_pairs

    /// The present cells of the coordinates' particles, as (flow index, cell) pairs: positions lie
    /// on the map, so their cells need no clamp.
    __attribute__((always_inline)) inline void locate(const double* positions, uint32_t* cell) const {
        Reals position;
        std::memcpy(&position, positions, sizeof(Reals));
        Cells here;
        cell_pairs(__builtin_convertvector(position, Whole), factors, here);
        std::memcpy(cell, &here, sizeof(Cells));
    }

    /// The random part of each move, gamma * (-2 + 4 * canonical real).
    __attribute__((always_inline)) inline void displace(const uint32_t* outputs, double* displacement) const {
        // Each 64-bit lane of outputs holds one canonical real's outputs, low half first. A
        // particle draws its column component first, so the lanes of each pair swap.
        Bits drawn;
        std::memcpy(&drawn, outputs, sizeof(Bits));
        swap_pairs(drawn);
        // low + high * 2^32 without integer conversions: each half goes into the mantissa of a
        // double whose exponent makes it exact (2^52 + low, 2^84 + high * 2^32), and removing
        // both offsets leaves one rounded sum, the one the scalar formula rounds.
        const auto low = __builtin_bit_cast(Reals, (drawn & 0xffffffffu) | 0x4330000000000000u);
        const auto high = __builtin_bit_cast(Reals, (drawn >> 32) | 0x4530000000000000u);
        const Reals sum = (high - 0x1.00000001p84) + low;
        Reals canonical = sum * 0x1p-64;
        // Below 1: the largest double below 1 where the sum rounded up to 2^64 (a minimum, since
        // no value lies between the two).
        constexpr double below_one = 0x1.fffffffffffffp-1;
        canonical = canonical < below_one ? canonical : below_one;
        const Reals moves = gamma * (-2.0 + 4.0 * canonical);
        std::memcpy(displacement, &moves, sizeof(Reals));
    }

    /// The targets, from the positions, the cells that locate found and the displacements.
    __attribute__((always_inline)) inline void drift(const double* positions, const uint32_t* cell,
                                                     const double* displacement, double* target) const {
        Reals position;
        Reals moves;
        std::memcpy(&position, positions, sizeof(Reals));
        std::memcpy(&moves, displacement, sizeof(Reals));
        // The flow lookups go to scattered memory and are made lane by lane.
        Reals flow;
        for (int lane = 0; lane < Lanes<Reals>::count; lane += 2) {
            flow[lane] = row_flow[cell[lane]];
            flow[lane + 1] = column_flow[cell[lane]];
        }
        Reals moved;
        drift_target(position, moves, dt, wind_term, kc, flow, moved);
        std::memcpy(target, &moved, sizeof(Reals));
    }

    /// Whether each target lies on the map, and its cell.
    __attribute__((always_inline)) inline void place(const double* target, int64_t* on_map,
                                                     uint32_t* target_cell) const {
        Reals moved;
        std::memcpy(&moved, target, sizeof(Reals));
        // lower < moved < upper, as a select and one compare: GCC 12 turns two compares joined
        // by & into lane-by-lane scalar code for 512-bit vectors.
        const Reals below_upper = moved < upper ? moved : lower;
        Masks inside = below_upper > lower;
        Masks other = inside;
        swap_pairs(other);
        inside &= other;
        std::memcpy(on_map, &inside, sizeof(Masks));

        // Clamped into the map before the cast, which would be undefined for NaN, infinities and
        // values beyond 32 bits; on the map the clamp keeps the cell.
        Reals clamped = moved > 0.0 ? moved : 0.0;
        clamped = clamped < last ? clamped : last;
        Cells there;
        cell_pairs(__builtin_convertvector(clamped, Whole), factors, there);
        std::memcpy(target_cell, &there, sizeof(Cells));
    }

    /// All four steps over coordinates [0, count) of the arrays given, count a multiple of the
    /// lanes; the displacements wait in the targets' places until drift replaces them.
    __attribute__((always_inline)) inline void run(const uint32_t* outputs, const double* positions, int count,
                                                   uint32_t* cell, double* target, int64_t* on_map,
                                                   uint32_t* target_cell) const {
        constexpr int lanes = Lanes<Reals>::count;
        for (int i = 0; i < count; i += lanes) {
            locate(positions + i, cell + i);
        }
        for (int i = 0; i < count; i += lanes) {
            displace(outputs + 2 * i, target + i);
        }
        for (int i = 0; i < count; i += lanes) {
            drift(positions + i, cell + i, target + i, target + i);
        }
        for (int i = 0; i < count; i += lanes) {
            place(target + i, on_map + i, target_cell + i);
        }
    }
};

template <typename Reals>
__attribute__((always_inline)) inline void drift_block(const DriftInputs& inputs, const uint32_t* outputs,
                                                       const double* positions, int count, DriftBlock& block) {
    constexpr int lanes = Lanes<Reals>::count;
    CoordinateGroup<Reals> group;
    group.row_flow = inputs.row_flow;
    group.column_flow = inputs.column_flow;
    // Copies: the stores to the block could alias the inputs, which would then be read again for
    // every vector.
    group.dt = inputs.dt;
    group.kc = inputs.kc;
    group.gamma = inputs.gamma;
    for (int i = 0; i < lanes; i += 2) {
        group.wind_term[i] = inputs.kw * inputs.row_wind;
        group.wind_term[i + 1] = inputs.kw * inputs.column_wind;
        group.lower[i] = inputs.lower;
        group.lower[i + 1] = inputs.lower;
        group.upper[i] = static_cast<double>(inputs.n_rows);
        group.upper[i + 1] = static_cast<double>(inputs.n_cols);
        group.last[i] = static_cast<double>(inputs.n_rows - 1);
        group.last[i + 1] = static_cast<double>(inputs.n_cols - 1);
        group.factors[i] = static_cast<uint32_t>(inputs.n_cols);
        group.factors[i + 1] = static_cast<uint32_t>(inputs.n_rows);
    }
    const int coordinates = 2 * count;
    const int whole = coordinates - coordinates % lanes;
    // Blocks of eight particles, which follow each search, run loops of a count known here, which
    // unroll: loops of a varying count would each mispredict their exit, four per block. Longer
    // blocks keep one pass per step over the whole block: its many independent flow lookups
    // overlap best when the flow is not in the caches (cut into passes of eight particles, a
    // clustered start of 10^6 particles took 13% longer).
    constexpr int short_block = 16;  // coordinates
    if (whole == short_block) {
        group.run(outputs, positions, short_block, block.cell, block.target, block.on_map, block.target_cell);
    } else {
        group.run(outputs, positions, whole, block.cell, block.target, block.on_map, block.target_cell);
    }
    if (whole < coordinates) {
        // The last coordinates, padded to a whole vector: reading past them could leave the
        // generator's block or the particles' storage. The block's arrays hold a whole vector
        // more, since their capacity is a multiple of every width.
        uint32_t padded_outputs[2 * lanes] = {};
        double padded_positions[lanes] = {};
        const auto rest = static_cast<std::size_t>(coordinates - whole);
        std::memcpy(padded_outputs, outputs + 2 * whole, 2 * rest * sizeof(uint32_t));
        std::memcpy(padded_positions, positions + whole, rest * sizeof(double));
        group.run(padded_outputs, padded_positions, lanes, block.cell + whole, block.target + whole,
                  block.on_map + whole, block.target_cell + whole);
    }
}

static_assert(2 * DriftBlock::capacity % 8 == 0, "a block holds whole vectors of every width");

#if defined(__x86_64__)
using Reals2 = Vectors<16>::Reals;

void drift_sse2(const DriftInputs& inputs, const uint32_t* outputs, const double* positions, int count,
                DriftBlock& block) {
    drift_block<Reals2>(inputs, outputs, positions, count, block);
}

using Reals4 = Vectors<32>::Reals;

__attribute__((target("avx2"))) void drift_avx2(const DriftInputs& inputs, const uint32_t* outputs,
                                                 const double* positions, int count, DriftBlock& block) {
    drift_block<Reals4>(inputs, outputs, positions, count, block);
}

using Reals8 = Vectors<64>::Reals;

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512"))) void drift_avx512(
    const DriftInputs& inputs, const uint32_t* outputs, const double* positions, int count, DriftBlock& block) {
    drift_block<Reals8>(inputs, outputs, positions, count, block);
}
#endif

}  // namespace

DriftKernel drift_kernel_for(SimdPath path) {
    switch (path) {
#if defined(__x86_64__)
        case SimdPath::sse2:
            return drift_sse2;
        case SimdPath::avx2:
            return drift_avx2;
        case SimdPath::avx512:
            return drift_avx512;
#endif
        default:
            return nullptr;
    }
}
