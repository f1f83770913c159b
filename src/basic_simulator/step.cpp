#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "basic_simulator/on_exception.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <sstream>
#include <stdexcept>

namespace {

// A source whose spawn points land off the map (a non-finite or enormous gamma) would try
// forever when its credit cannot fall far enough, and for hours when only a rare spawn lands.
// The sources of one step together make at most this many misses, far more than any finite
// credit of a real run spends; once they are spent, the remaining sources' turns make no attempt.
constexpr int32_t max_spawn_misses_per_step = int32_t{1} << 20;

/// The drift target of one coordinate, in the order of operations that seeded runs rely on.
inline double drift_target(double position, double displacement, double dt, double kw, double wind,
                           double kc, double flow) {
    const double w = kw * wind;
    const double g = kc * flow;
    const double s = w + g;
    double t = dt * s;
    t = t + displacement;
    return t + position;
}

void report_negative_count(const char* direction, const char* separator, int32_t step_count, double row,
                           double column) {
    std::ostringstream line;
    line << "something weird happened, erased particle where should be none, move " << direction << " at "
         << step_count << separator << Eigen::RowVector2d(row, column);
    write_diagnostic_line(line.str());
}

}  // namespace

void SIMULATOR::step() {
    if (!episode_ready) {
        throw std::runtime_error("step needs an episode: call reset first");
    }
    move_particles();
    emit_particles();
    step_count = static_cast<int32_t>(static_cast<uint32_t>(step_count) + 1u);
}

void SIMULATOR::move_particles() {
    // Everything the loop reads besides the particles, held in locals: stores to the positions
    // and counts could alias members, which would otherwise be reloaded for every particle.
    double* const positions = contamination_position.matrix().data();
    const Eigen::Index count = contamination_position.cols();
    int32_t* const counts = density.data();
    const double* const row_flow = v.data();
    const double* const column_flow = u.data();
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const int32_t cap = max_contamination_value;
    const double dt_ = dt;
    const double kw_ = kw;
    const double kc_ = kc;
    const double gamma_ = gamma;
    const double row_wind = wind_speed(0);
    const double column_wind = wind_speed(1);
    const auto count_of = [counts, n_rows](int32_t row, int32_t column) -> int32_t& {
        return count_at(counts, n_rows, row, column);
    };

    Eigen::Index kept = 0;
    Eigen::Index j = 0;
    // A search's tables or a diagnostic line may run out of memory mid-pass. The visited particles
    // then fill columns 0 .. kept - 1 and the unvisited ones, the one in hand included, still sit
    // at j .. count - 1: join the two, and recount, since the one in hand has left its cell's count.
    const OnException close_pass([&] {
        contamination_position.close_gap(kept, j);
        count_particles();
    });
    for (; j < count; ++j) {
        const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
        const double z0 = gamma_ * u0;
        const double z1 = gamma_ * u1;
        const double p0 = positions[2 * j];
        const double p1 = positions[2 * j + 1];
        const auto r = static_cast<int32_t>(p0);
        const auto c = static_cast<int32_t>(p1);
        // u and v are n_cols x n_rows: the flow of cell (r, c) is element (c, r).
        const std::size_t flow_index = static_cast<std::size_t>(r) * static_cast<std::size_t>(n_cols) +
                                       static_cast<std::size_t>(c);
        const double q0 = drift_target(p0, z0, dt_, kw_, row_wind, kc_, row_flow[flow_index]);
        const double q1 = drift_target(p1, z1, dt_, kw_, column_wind, kc_, column_flow[flow_index]);

        int32_t target_row = 0;
        int32_t target_column = 0;
        if (!cell_index(q0, n_rows, target_row) || !cell_index(q1, n_cols, target_column)) {
            if (--count_of(r, c) < 0) {
                report_negative_count("out", "", step_count, p0, p1);
            }
            // The particle that takes the removed one's column is not moved in this step.
            if (j + 1 < count) {
                positions[2 * kept] = positions[2 * (j + 1)];
                positions[2 * kept + 1] = positions[2 * (j + 1) + 1];
                ++kept;
            }
            ++j;
            continue;
        }

        double moved0 = p0;
        double moved1 = p1;
        if (map.is_water(target_row, target_column)) {
            if (--count_of(r, c) < 0) {
                report_negative_count("in", "  ", step_count, p0, p1);
                count_of(r, c) = 0;
            }
            moved0 = q0;
            moved1 = q1;
            if (count_of(target_row, target_column) >= cap) {
                const Position diverted = get_closest_neighbourgh(Position(q0, q1));
                moved0 = diverted(0);
                moved1 = diverted(1);
            }
            ++count_of(static_cast<int32_t>(moved0), static_cast<int32_t>(moved1));
        }
        positions[2 * kept] = moved0;
        positions[2 * kept + 1] = moved1;
        ++kept;
    }
    contamination_position.truncate(kept);
}

void SIMULATOR::emit_particles() {
    // The credit and the fuel are worked on in locals and written back at every change, the
    // loop's invariants held in locals too: stores to the counts and positions could alias the
    // members, which would otherwise be reloaded for every attempt.
    const double dt_ = dt;
    const double flow_ = flow;
    const double gamma_ = gamma;
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const int32_t cap = max_contamination_value;
    int32_t* const counts = density.data();
    const auto count_of = [counts, n_rows](double row, double column) -> int32_t& {
        return count_at(counts, n_rows, static_cast<int32_t>(row), static_cast<int32_t>(column));
    };
    float credit = emission_accumulator;
    int32_t fuel = source_fuel;
    int32_t misses = 0;
    for (Eigen::Index j = 0; j < source_points.cols(); ++j) {
        if (fuel <= 0) {
            return;
        }
        credit = static_cast<float>(credit + flow_);
        emission_accumulator = credit;
        const auto source_row = static_cast<double>(source_points(0, j));
        const auto source_column = static_cast<double>(source_points(1, j));
        while (credit * dt_ > 1.0 && fuel > 0 && misses < max_spawn_misses_per_step) {
            const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
            double spawn_row = source_row + gamma_ * u0;
            double spawn_column = source_column + gamma_ * u1;
            int32_t row = 0;
            int32_t column = 0;
            if (!cell_index(spawn_row, n_rows, row) || !cell_index(spawn_column, n_cols, column)) {
                write_diagnostic_line("something really bad happened with simulator, particle spawned outside map");
                credit -= 1.0f;
                emission_accumulator = credit;
                ++misses;
                continue;
            }
            if (map.value(row, column) == 0) {
                spawn_row = source_row;
                spawn_column = source_column;
            }
            if (count_of(spawn_row, spawn_column) >= cap) {
                const Position diverted = get_closest_neighbourgh(Position(spawn_row, spawn_column));
                spawn_row = diverted(0);
                spawn_column = diverted(1);
            }
            contamination_position.append(spawn_row, spawn_column);
            ++count_of(spawn_row, spawn_column);
            source_fuel = --fuel;
            credit -= 1.0f;
            emission_accumulator = credit;
        }
    }
}

void SIMULATOR::removeColumn(RealMatrix& matrix, unsigned int index) {
    const Eigen::Index columns = matrix.cols();
    if (columns == 0) {
        return;
    }
    for (Eigen::Index k = index; k < columns - 1; ++k) {
        matrix.col(k) = matrix.col(k + 1);
    }
    matrix.conservativeResize(Eigen::NoChange, columns - 1);
}
