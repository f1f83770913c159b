#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "basic_simulator/drift_block.hpp"
#include "basic_simulator/on_exception.hpp"
#include "basic_simulator/water_move.hpp"

// The movement of the step with stranding on: the rule of move_particles, except that a particle
// whose target is not water strands in place, and a stranded particle stays put unless it draws
// its refloat, after which it moves in the same step like any other. One particle at a time: the
// refloat draws, taken only by stranded particles, break the fixed four outputs per particle that
// the vector kernels rely on, and every path gives the same outputs here.
void SIMULATOR::move_particles_stranding() {
    double* const positions = contamination_position.data();
    const Eigen::Index count = contamination_position.cols();
    uint8_t* const states = particle_state.data();
    int64_t* const ids = ids_kept ? particle_id.data() : nullptr;
    int32_t* const counts = density.data();
    const int32_t* const values = map.values();
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const double lower = border_lower;
    const int32_t cap = max_contamination_value;
    const int32_t fills = cap == INT32_MIN ? cap : cap - 1;
    const PassCells cells{counts, values, n_rows, cap, fills};
    const double refloat = refloat_probability;
    const double row_wind_term = kw * wind_speed(0);
    const double column_wind_term = kw * wind_speed(1);
    const double* const row_flow = v.data();
    const double* const column_flow = u.data();

    Eigen::Index kept = 0;  // particles before kept are settled (removed ones closed up)
    Eigen::Index j = 0;     // the next particle visited
    const OnException close_pass([&] {
        contamination_position.close_gap(kept, j);
        if (ids != nullptr) {
            particle_id.close_gap(kept, j);
        }
        particle_state.close_gap(kept, j);
        count_particles();
    });
    const auto keep = [&](Eigen::Index from, double q0, double q1, uint8_t state) {
        positions[2 * kept] = q0;
        positions[2 * kept + 1] = q1;
        if (ids != nullptr) {
            ids[kept] = ids[from];
        }
        states[kept] = state;
        ++kept;
    };
    while (j < count) {
        const double p0 = positions[2 * j];
        const double p1 = positions[2 * j + 1];
        if (states[j] == particle_stranded && !(refloat > 0.0 && generator.canonical() < refloat)) {
            keep(j, p0, p1, particle_stranded);
            ++j;
            continue;
        }
        const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
        const auto row = static_cast<int32_t>(p0);
        const auto column = static_cast<int32_t>(p1);
        const std::size_t flow_index =
            static_cast<std::size_t>(row) * static_cast<std::size_t>(n_cols) + static_cast<std::size_t>(column);
        double q0 = 0.0;
        double q1 = 0.0;
        drift_target(p0, gamma * u0, dt, row_wind_term, kc, row_flow[flow_index], q0);
        drift_target(p1, gamma * u1, dt, column_wind_term, kc, column_flow[flow_index], q1);
        const int64_t cell = int64_t{column} * n_rows + row;
        int32_t target_row = 0;
        int32_t target_column = 0;
        if (!cell_index(q0, lower, n_rows, target_row) || !cell_index(q1, lower, n_cols, target_column)) {
            leave_map(cells, cell, p0, p1);
            // The next particle takes the removed one's column and is not visited in this step.
            if (j + 1 < count) {
                keep(j + 1, positions[2 * (j + 1)], positions[2 * (j + 1) + 1], states[j + 1]);
            }
            j += 2;
            continue;
        }
        const int64_t target_cell = int64_t{target_column} * n_rows + target_row;
        if (values[target_cell] != 1) {
            keep(j, p0, p1, particle_stranded);  // on its own water cell, beside the shore it reached
            ++j;
            continue;
        }
        move_into_water(cells, cell, target_cell, p0, p1, q0, q1);
        keep(j, q0, q1, particle_moving);
        ++j;
    }
    contamination_position.truncate(kept);
    if (ids != nullptr) {
        particle_id.truncate(kept);
    }
    particle_state.truncate(kept);
}
