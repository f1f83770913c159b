#include "basic_simulator/drift_block.hpp"
#include "basic_simulator/random_draws.hpp"

#include <cstddef>

namespace {

// One source for every path; each path compiles it for its instruction set, and the compiler
// turns the loops into vector code of that width. Only exact operations are involved
// (conversions, separate multiplies and adds, compares, selects), so every width gives the same
// bits. The narrowest type is 32 bits wide, which keeps a vector step to 16 particles at most.
// The loops have no branches, which would keep them scalar, and their arrays are __restrict
// parameters: nothing written is read, and the compiler can see it.
__attribute__((always_inline)) inline void drift_targets(
    const DriftInputs& inputs, const double* __restrict row_flow, const double* __restrict column_flow,
    const uint32_t* __restrict outputs, const double* __restrict positions, int count, double* __restrict canonical,
    double* __restrict target_row, double* __restrict target_column, int64_t* __restrict cell,
    int64_t* __restrict target_cell, int32_t* __restrict on_map) {
    // Canonical reals first, in a loop of their own: the clamp below 1 then stays a select.
    for (int k = 0; k < 2 * count; ++k) {
        canonical[k] = RandomDraws::canonical(outputs[2 * k], outputs[2 * k + 1]);
    }
    const double dt = inputs.dt;
    const double kw = inputs.kw;
    const double kc = inputs.kc;
    const double gamma = inputs.gamma;
    const double row_wind = inputs.row_wind;
    const double column_wind = inputs.column_wind;
    const auto n_rows = static_cast<double>(inputs.n_rows);
    const auto n_cols = static_cast<double>(inputs.n_cols);
    const int64_t flow_stride = inputs.n_cols;
    const int64_t count_stride = inputs.n_rows;
    for (int k = 0; k < count; ++k) {
        // The column component is drawn first.
        const double z1 = gamma * (-2.0 + 4.0 * canonical[2 * k]);
        const double z0 = gamma * (-2.0 + 4.0 * canonical[2 * k + 1]);
        const double p0 = positions[2 * k];
        const double p1 = positions[2 * k + 1];
        const int32_t r = static_cast<int32_t>(p0);
        const int32_t c = static_cast<int32_t>(p1);
        const int64_t flow_index = r * flow_stride + c;
        const double q0 = drift_target(p0, z0, dt, kw, row_wind, kc, row_flow[flow_index]);
        const double q1 = drift_target(p1, z1, dt, kw, column_wind, kc, column_flow[flow_index]);
        target_row[k] = q0;
        target_column[k] = q1;
        on_map[k] = static_cast<int32_t>((q0 > -1.0) & (q0 < n_rows) & (q1 > -1.0) & (q1 < n_cols));
        // Clamped into the map before the cast, which would be undefined for NaN, infinities and
        // values beyond 32 bits; on the map the clamp keeps the cell.
        const double row_above = q0 > -0.5 ? q0 : -0.5;
        const double column_above = q1 > -0.5 ? q1 : -0.5;
        const auto target_r = static_cast<int32_t>(row_above < n_rows ? row_above : n_rows);
        const auto target_c = static_cast<int32_t>(column_above < n_cols ? column_above : n_cols);
        cell[k] = c * count_stride + r;
        target_cell[k] = target_c * count_stride + target_r;
    }
}

__attribute__((always_inline)) inline void drift_block(const DriftInputs& inputs, const uint32_t* outputs,
                                                       const double* positions, int count, DriftBlock& block) {
    drift_targets(inputs, inputs.row_flow, inputs.column_flow, outputs, positions, count, block.canonical, block.row,
                  block.column, block.cell, block.target_cell, block.on_map);
}

#if defined(__x86_64__)
void drift_sse2(const DriftInputs& inputs, const uint32_t* outputs, const double* positions, int count,
                DriftBlock& block) {
    drift_block(inputs, outputs, positions, count, block);
}

__attribute__((target("avx2"))) void drift_avx2(const DriftInputs& inputs, const uint32_t* outputs,
                                                 const double* positions, int count, DriftBlock& block) {
    drift_block(inputs, outputs, positions, count, block);
}

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512"))) void drift_avx512(
    const DriftInputs& inputs, const uint32_t* outputs, const double* positions, int count, DriftBlock& block) {
    drift_block(inputs, outputs, positions, count, block);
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
