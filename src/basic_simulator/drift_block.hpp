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
};

/// The movement targets of a block of particles, one entry per particle.
struct DriftBlock {
    static constexpr int capacity = 156;  // a whole block of generator outputs, four per particle
    double canonical[2 * capacity];  // scratch: the two canonical reals of each particle, in draw order
    double row[capacity];           // target coordinates
    double column[capacity];
    int64_t cell[capacity];         // the particle's present cell, column * n_rows + row
    int64_t target_cell[capacity];  // the target's cell in the same layout, where it lies on the map
    int32_t on_map[capacity];       // 1 where the target's cell lies on the map
};

/// The drift target of one coordinate, in the order of operations that seeded runs rely on.
inline double drift_target(double position, double displacement, double dt, double kw, double wind, double kc,
                           double flow) {
    const double w = kw * wind;
    const double g = kc * flow;
    const double s = w + g;
    double t = dt * s;
    t = t + displacement;
    return t + position;
}

/// Computes the targets of `count` (<= DriftBlock::capacity) particles at `positions` (2 x count,
/// column-major), particle k drawing outputs[4k .. 4k + 3] as one displacement: the same values
/// as particle-by-particle code, several particles at a time.
using DriftKernel = void (*)(const DriftInputs& inputs, const uint32_t* outputs, const double* positions, int count,
                             DriftBlock& block);

/// The kernel of a path; nullptr for the scalar path, which moves one particle at a time.
DriftKernel drift_kernel_for(SimdPath path);
