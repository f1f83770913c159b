#pragma once

#include "basic_simulator/simd_path.hpp"

#include <cstdint>

/// What the drift of one particle needs besides its position and its four generator outputs.
struct DriftInputs {
    double dt;
    double kw;
    double kc;
    double gamma;
    double row_wind;
    double column_wind;
    const double* row_flow;     // n_cols x n_rows, column-major: the flow of cell (r, c) at r * n_cols + c
    const double* column_flow;  // the same layout
    int32_t n_rows;
    int32_t n_cols;
    double lower = -1.0;  // a coordinate on the map lies above it (SIMULATOR::set_strict_border)
};

/// The movement targets of a block of particles. Coordinates are interleaved as the particles
/// hold them: entry 2k for particle k's row, 2k + 1 for its column.
struct DriftBlock {
    static constexpr int capacity = 156;  // a whole block of generator outputs, four per particle
    double target[2 * capacity];          // target coordinates
    int64_t on_map[2 * capacity];         // nonzero in both entries of a particle whose target lies on the map
    uint32_t cell[2 * capacity];          // 2k + 1: particle k's present cell, column * n_rows + row
    uint32_t target_cell[2 * capacity];   // 2k + 1: its target's cell, clamped into the map

    /// The present cell of particle k, in the count matrix's layout.
    uint32_t present(long k) const { return cell[2 * k + 1]; }
    /// The cell of particle k's target in the same layout; on the map when on_map says so.
    uint32_t destination(long k) const { return target_cell[2 * k + 1]; }
};

/// The drift target of one coordinate, in the order of operations that seeded runs rely on.
/// Coordinate is double, or a vector of doubles holding one coordinate per lane (passed by
/// reference, so that no calling convention depends on the instruction set).
template <typename Coordinate>
__attribute__((always_inline)) inline void drift_target(const Coordinate& position, const Coordinate& displacement,
                                                        double dt, const Coordinate& wind_term, double kc,
                                                        const Coordinate& flow, Coordinate& target) {
    const Coordinate g = kc * flow;
    const Coordinate s = wind_term + g;
    Coordinate t = dt * s;
    t = t + displacement;
    target = t + position;
}

/// Computes the targets of `count` (<= DriftBlock::capacity) particles at `positions` (2 x count,
/// column-major), particle k drawing outputs[4k .. 4k + 3] as one displacement: the same values
/// as particle-by-particle code, several particles at a time. Maps of 2^31 cells or more are
/// beyond its 32-bit cell indices.
using DriftKernel = void (*)(const DriftInputs& inputs, const uint32_t* outputs, const double* positions, int count,
                             DriftBlock& block);

/// The kernel of a path; nullptr for the scalar path, which moves one particle at a time.
DriftKernel drift_kernel_for(SimdPath path);
