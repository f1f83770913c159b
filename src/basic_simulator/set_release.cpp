/*
 * Puts a planned release in place of the episode's source: points on water and a number of
 * particles for each step. set_release checks its arguments before changing any member, then calls
 * release_planned for the first count; step calls it again after the movement for as long as the
 * plan is pending. The plan carries its own place in the counts and in the points from call to
 * call. add_particle appends position, identity and state in the same order, so that column k of
 * each describes the same particle.
 */
#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace {

std::string point_text(Eigen::Index k, double row, double column) {
    return "point " + std::to_string(k) + " (" + std::to_string(row) + ", " + std::to_string(column) + ")";
}

}  // namespace

void SIMULATOR::set_release(const ReleasePoints& points, const std::vector<int64_t>& counts, bool replace_start) {
    if (!episode_ready) {
        throw std::runtime_error("set_release needs an episode: call reset first");
    }
    if (points.cols() == 0) {
        throw std::invalid_argument("_points must hold at least one point (2 x points)");
    }
    for (Eigen::Index k = 0; k < points.cols(); ++k) {
        // The range test below is a negated conjunction so that NaN, which fails every comparison,
        // is rejected too.
        const double row = points(0, k);
        const double column = points(1, k);
        // Not cell_index: a coordinate in (-1, 0) truncates onto the map, but the point lies off it.
        if (!(row >= 0.0 && row < map.n_rows && column >= 0.0 && column < map.n_cols)) {
            throw std::invalid_argument("_points: " + point_text(k, row, column) + " lies outside the map");
        }
        // Cells are stored column by column: on a map of 10 rows, point (2.7, 3.1) reads value 3 *
        // 10 + 2 = 32.
        const int32_t cell_value = map.values()[static_cast<std::size_t>(static_cast<int32_t>(column)) *
                                                    static_cast<std::size_t>(map.n_rows) +
                                                static_cast<std::size_t>(static_cast<int32_t>(row))];
        if (cell_value != 1) {
            throw std::invalid_argument("_points: " + point_text(k, row, column) + " is not on a water cell");
        }
    }
    constexpr int64_t most = std::numeric_limits<int32_t>::max();
    int64_t total = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (counts[k] < 0) {
            throw std::invalid_argument("_counts must be 0 or more, not " + std::to_string(counts[k]) + " at step " +
                                        std::to_string(k));
        }
        // Compared with the room left, since adding first could overflow: at a total of 2147483000
        // a count of 647 still passes and 648 throws.
        if (counts[k] > most - total) {
            throw std::invalid_argument("_counts release more than " + std::to_string(most) + " particles");
        }
        total += counts[k];
    }
    if (replace_start && step_count != 0) {
        throw std::invalid_argument("_replace_start takes away the reset's particles: set the release right "
                                    "after a reset, before the first step");
    }
    ReleasePlan plan;
    plan.points = points;
    plan.counts.assign(counts.begin(), counts.end());  // each within 0 .. 2^31 - 1, as their sum is
    // Reserving may throw, so it comes before the new plan and fuel are stored.
    contamination_position.make_room(plan.counts.empty() ? 0 : plan.counts[0]);
    release_plan = std::move(plan);

    // The particles still to be released; release_planned takes one off for each it adds.
    source_fuel = static_cast<int32_t>(total);
    if (replace_start) {
        // The positions go first, because count_particles rebuilds the counts from them.
        contamination_position.truncate(0);
        particle_id.truncate(0);
        next_particle_id = 0;
        particle_state.truncate(0);
        count_particles();
        if (first_arrival_kept) {
            first_arrival.setConstant(-1);
        }
    }
    // The first count is due now, not in a step: counts {5, 3} release 5 here and 3 at the end of
    // the next step.
    release_planned();
    if (first_arrival_kept) {
        mark_first_arrivals();
    }
}

void SIMULATOR::release_planned() {
    if (!release_plan.pending()) {
        return;
    }
    // A count of 0 uses up its step and releases nothing.
    const int32_t count = release_plan.counts[release_plan.next++];
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const int32_t* const values = map.values();
    int32_t* const counts = density.data();
    contamination_position.make_room(count);
    for (int32_t k = 0; k < count; ++k) {
        // Points take turns across calls: with 3 points and counts {4, 2}, starting at point 0,
        // the first call uses 0, 1, 2, 0 and the second 1, 2.
        const Eigen::Index point = release_plan.cursor;
        release_plan.cursor = point + 1 < release_plan.points.cols() ? point + 1 : 0;
        const double point_row = release_plan.points(0, point);
        const double point_column = release_plan.points(1, point);
        const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
        double row = point_row + gamma * u0;
        double column = point_column + gamma * u1;
        int32_t r = 0;
        int32_t c = 0;
        // Released on water cells of the map, like the points: a displacement off the map (also
        // into the band (-1, 0) that truncates onto it) or onto anything else leaves the particle
        // on its point.
        const bool on_map = row >= 0.0 && column >= 0.0 && cell_index(row, n_rows, r) && cell_index(column, n_cols, c);
        if (!on_map || values[static_cast<std::size_t>(c) * static_cast<std::size_t>(n_rows) + static_cast<std::size_t>(r)] != 1) {
            row = point_row;
            column = point_column;
            r = static_cast<int32_t>(row);
            c = static_cast<int32_t>(column);
        }
        // Tested for each particle, since earlier ones of the same call may have filled the cell.
        // The cell is then taken again from the diverted position, so that the right count rises.
        if (count_at(counts, n_rows, r, c) >= max_contamination_value) {
            const Position diverted = get_closest_neighbourgh(Position(row, column));
            row = diverted(0);
            column = diverted(1);
            r = static_cast<int32_t>(row);
            c = static_cast<int32_t>(column);
        }
        add_particle(row, column, count_at(counts, n_rows, r, c));
        --source_fuel;
    }
}

// The count must be the element of density for the cell of (row, column): its address gives the
// cell's index when the free cells are updated.
void SIMULATOR::add_particle(double row, double column, int32_t& count) {
    // Room first, so that once the position is appended nothing can fail.
    if (ids_kept) {
        particle_id.make_room(1);
    }
    if (stranding) {
        particle_state.make_room(1);
    }
    contamination_position.append(row, column);
    if (ids_kept) {
        particle_id.append(next_particle_id++);
    }
    if (stranding) {
        particle_state.append(particle_moving);  // released afloat, also beside a shore
    }
    // A count rising to the cap fills its cell.
    if (++count == max_contamination_value) {
        free_cells.update(static_cast<std::size_t>(&count - density.data()), map.values(), density.data());
    }
}
