#include "basic_simulator/basic_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

constexpr double pi = 3.14159265358979323846;

// source_points needs 2 x 4 bytes per source; from here on its size no longer fits 32 bits.
constexpr int32_t too_many_sources = int32_t{1} << 29;

// A source whose spawn points land off the map (a non-finite or enormous gamma) would try
// forever when its credit cannot fall far enough, and for hours when only a rare spawn lands;
// its turn ends after this many misses, far more than any finite credit of a real run spends.
constexpr int32_t max_spawn_misses_per_turn = int32_t{1} << 20;

/// n values from 0 to n with the integer step n / (n - 1); a single value is 1.
std::vector<int32_t> integer_spacing(int32_t n) {
    std::vector<int32_t> values(static_cast<std::size_t>(n));
    if (n == 1) {
        values[0] = 1;
    }
    for (int32_t k = 0; n > 1 && k < n; ++k) {
        values[static_cast<std::size_t>(k)] = k * (n / (n - 1));
    }
    return values;
}

/// The cell index of a coordinate when it lies on a line of n cells. Truncation toward zero
/// puts (-1, 0) in cell 0; NaN, infinities and values beyond 32 bits are never cast.
inline bool cell_index(double coordinate, int32_t n, int32_t& index) {
    if (!(coordinate > -1.0 && coordinate < static_cast<double>(n))) {
        return false;
    }
    index = static_cast<int32_t>(coordinate);
    return true;
}

/// The count of cell (row, column) in a column-major count matrix of n_rows rows.
inline int32_t& count_at(int32_t* counts, int32_t n_rows, int32_t row, int32_t column) {
    return counts[static_cast<std::size_t>(column) * static_cast<std::size_t>(n_rows) + static_cast<std::size_t>(row)];
}

int64_t integer_sqrt(int64_t n) {
    auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
    while (root * root > n) {
        --root;
    }
    while ((root + 1) * (root + 1) <= n) {
        ++root;
    }
    return root;
}

int64_t ceil_sqrt(int64_t n) {
    const int64_t root = integer_sqrt(n);
    return root * root == n ? root : root + 1;
}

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
    std::cout << "something weird happened, erased particle where should be none, move " << direction << " at "
              << step_count << separator << Eigen::RowVector2d(row, column) << std::endl;
}

}  // namespace

SIMULATOR::SIMULATOR(const IntMatrix& base_matrix, double dt_, double kw_, double kc_, double gamma_,
                     double flow_, int32_t number_of_sources_, int32_t max_contamination_value_,
                     int32_t source_fuel_, int32_t random_seed_, bool triangular_)
    : SIMULATOR(MAP(base_matrix), dt_, kw_, kc_, gamma_, flow_, number_of_sources_, max_contamination_value_,
                source_fuel_, random_seed_, triangular_) {}

SIMULATOR::SIMULATOR(std::string filepath, double dt_, double kw_, double kc_, double gamma_, double flow_,
                     int32_t number_of_sources_, int32_t max_contamination_value_, int32_t source_fuel_,
                     int32_t random_seed_, bool triangular_)
    : SIMULATOR(MAP(std::move(filepath)), dt_, kw_, kc_, gamma_, flow_, number_of_sources_,
                max_contamination_value_, source_fuel_, random_seed_, triangular_) {}

SIMULATOR::SIMULATOR(MAP grid, double dt_, double kw_, double kc_, double gamma_, double flow_,
                     int32_t number_of_sources_, int32_t max_contamination_value_, int32_t source_fuel_,
                     int32_t random_seed_, bool triangular_)
    : dt(dt_),
      kw(kw_),
      kc(kc_),
      gamma(gamma_),
      flow(flow_),
      number_of_sources(number_of_sources_),
      max_contamination_value(max_contamination_value_),
      source_fuel(source_fuel_),
      random_seed(random_seed_),
      map(std::move(grid)),
      triangular(triangular_) {
    if (number_of_sources < 0 || number_of_sources >= too_many_sources) {
        throw std::bad_alloc();
    }
    source_points.setZero(2, number_of_sources);

    const std::vector<int32_t> column_spacing = integer_spacing(map.n_cols);
    const std::vector<int32_t> row_spacing = integer_spacing(map.n_rows);
    y.resize(map.n_cols, map.n_rows);
    x.resize(map.n_cols, map.n_rows);
    for (int32_t r = 0; r < map.n_rows; ++r) {
        for (int32_t c = 0; c < map.n_cols; ++c) {
            y(c, r) = column_spacing[static_cast<std::size_t>(c)];
            x(c, r) = row_spacing[static_cast<std::size_t>(r)];
        }
    }

    if (random_seed != -1) {
        generator.seed(static_cast<uint32_t>(random_seed));
    } else {
        std::random_device entropy_source("default");
        generator.seed(static_cast<uint32_t>(entropy_source()));
        std::cout << "no seed specified (-1), using random seed" << std::endl;
    }

    const double two_sigma_squared = 2.0 * sigma * sigma;
    for (int i = -2; i <= 2; ++i) {
        for (int j = -2; j <= 2; ++j) {
            const int d_squared = i * i + j * j;
            const double weight =
                std::exp(-static_cast<double>(d_squared) / two_sigma_squared) / (two_sigma_squared * pi);
            gaussian_kernel[static_cast<std::size_t>(i + 2)][static_cast<std::size_t>(j + 2)] = weight;
            gaussian_kernel_sum += weight;
        }
    }

    terms_cap = max_contamination_value;
    terms = density_terms(static_cast<double>(terms_cap));
    // The smoothing band is asymmetric on purpose: rows 2 .. n_rows - 3, columns 2 .. n_cols - 2.
    const auto mask_rows = static_cast<std::size_t>(map.n_rows) + 3 + counted_lanes;
    counted.assign(mask_rows * (static_cast<std::size_t>(map.n_cols) + 4), 0);
    for (int32_t c = 2; c <= map.n_cols - 2; ++c) {
        for (int32_t r = 2; r <= map.n_rows - 3; ++r) {
            counted[static_cast<std::size_t>(c + 2) * mask_rows + static_cast<std::size_t>(r + 2)] = map.value(r, c) != 0;
        }
    }
}

void SIMULATOR::reset(int32_t seed) {
    if (number_of_sources > 0 && map.water_cells.empty()) {
        throw std::runtime_error("reset needs a water cell to place the sources on, but the map has none");
    }
    if (triangular && number_of_sources == 0) {
        throw std::runtime_error("the triangular flow field radiates from the first source, but there are no sources");
    }
    episode_ready = false;
    if (seed != -1) {
        random_seed = seed;
        generator.seed(static_cast<uint32_t>(seed));
    }
    step_count = 0;

    const auto last_water_cell = static_cast<int32_t>(map.water_cells.size() - 1);
    for (int32_t k = 0; k < number_of_sources; ++k) {
        const auto& cell = map.water_cells[static_cast<std::size_t>(generator.uniform_int(0, last_water_cell))];
        source_points(0, k) = cell.first;
        source_points(1, k) = cell.second;
    }

    wind_speed.resize(2);
    wind_speed(1) = generator.uniform_real(-1.0, 1.0);
    wind_speed(0) = generator.uniform_real(-1.0, 1.0);

    contamination_position.assign(source_points.cast<double>());

    if (triangular) {
        build_triangular_field();
    } else {
        build_sinusoidal_field();
    }
    count_particles();
    episode_ready = true;
}

void SIMULATOR::build_triangular_field() {
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    if (n_cols < 3 || n_rows < 3) {
        u.setZero(n_cols, n_rows);
        v.setZero(n_cols, n_rows);
        return;
    }
    u.resize(n_cols, n_rows);
    v.resize(n_cols, n_rows);
    const int32_t r0 = source_points(0, 0);
    const int32_t c0 = source_points(1, 0);

    // The magnitude depends only on the axis distance d: s * d / d^e, negated for negative d.
    std::vector<double> magnitude(static_cast<std::size_t>(std::max(n_rows, n_cols)) + 1);
    for (std::size_t d = 1; d < magnitude.size(); ++d) {
        const auto distance = static_cast<double>(d);
        magnitude[d] = flow_scale * distance / std::pow(distance, flow_exponent);
    }
    const auto signed_magnitude = [&](int32_t d) {
        const double value = magnitude[static_cast<std::size_t>(std::abs(d))];
        return d < 0 ? -value : value;
    };
    // Where |dc| wins (ties included), u takes the value of the column; it is the same in every row.
    std::vector<double> column_value(static_cast<std::size_t>(n_cols), 0.0);
    for (int32_t c = 1; c <= n_cols - 2; ++c) {
        column_value[static_cast<std::size_t>(c)] = c == c0 ? 0.0 : signed_magnitude(c - c0);
    }

    // Element (c, r) lies at c + r * n_cols: filling row by row writes both matrices in order.
    const auto columns = static_cast<std::size_t>(n_cols);
    for (int32_t r = 0; r < n_rows; ++r) {
        double* const u_row = u.data() + static_cast<std::size_t>(r) * columns;
        double* const v_row = v.data() + static_cast<std::size_t>(r) * columns;
        if (r == 0 || r == n_rows - 1) {
            std::fill(u_row, u_row + columns, 0.0);
            std::fill(v_row, v_row + columns, 0.0);
            continue;
        }
        // Columns with |dc| < |dr| take v, the others u: three runs, filled as such.
        const int32_t dr = r - r0;
        const int32_t reach = std::abs(dr);
        const double row_value = dr == 0 ? 0.0 : signed_magnitude(dr);
        const auto first_vertical = static_cast<std::size_t>(std::clamp(c0 - reach + 1, 1, n_cols - 1));
        const auto end_vertical =
            std::max(first_vertical, static_cast<std::size_t>(std::clamp(c0 + reach, 1, n_cols - 1)));
        std::copy(column_value.begin(), column_value.begin() + static_cast<std::ptrdiff_t>(first_vertical), u_row);
        std::fill(v_row, v_row + first_vertical, 0.0);
        std::fill(u_row + first_vertical, u_row + end_vertical, 0.0);
        std::fill(v_row + first_vertical, v_row + end_vertical, row_value);
        std::copy(column_value.begin() + static_cast<std::ptrdiff_t>(end_vertical), column_value.end(),
                  u_row + end_vertical);
        std::fill(v_row + end_vertical, v_row + columns, 0.0);
        // The cell of the first source, when inner, gets random unit values: the field's only draws.
        if (dr == 0 && c0 >= 1 && c0 <= n_cols - 2) {
            u_row[c0] = flow_scale * generator.uniform_int(-1, 1);
            v_row[c0] = flow_scale * generator.uniform_int(-1, 1);
        }
    }
}

void SIMULATOR::build_sinusoidal_field() {
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const int32_t c1 = generator.uniform_int(0, n_cols - 1);
    const int32_t c2 = generator.uniform_int(0, n_rows - 1);
    const double f1 = pi / generator.uniform_real(3.0, 100.0);
    const double f2 = pi / generator.uniform_real(3.0, 100.0);
    const double f3 = pi / generator.uniform_real(3.0, 100.0);
    const double f4 = pi / generator.uniform_real(3.0, 100.0);

    u.resize(n_cols, n_rows);
    v.resize(n_cols, n_rows);
    if (u.size() == 0) {
        return;
    }
    // p = x - c1 depends only on the row and q = y - c2 only on the column, so each factor of
    // the products is computed once per row or column rather than once per cell.
    std::vector<double> sin_p(static_cast<std::size_t>(n_rows));
    std::vector<double> cos_p(static_cast<std::size_t>(n_rows));
    for (int32_t r = 0; r < n_rows; ++r) {
        const auto p = static_cast<double>(x(0, r) - c1);
        sin_p[static_cast<std::size_t>(r)] = std::sin(f2 * p);
        cos_p[static_cast<std::size_t>(r)] = std::cos(f4 * p);
    }
    std::vector<double> cos_q(static_cast<std::size_t>(n_cols));
    std::vector<double> sin_q(static_cast<std::size_t>(n_cols));
    for (int32_t c = 0; c < n_cols; ++c) {
        const auto q = static_cast<double>(y(c, 0) - c2);
        cos_q[static_cast<std::size_t>(c)] = std::cos(f1 * q);
        sin_q[static_cast<std::size_t>(c)] = std::sin(f3 * q);
    }
    // Element (c, r) lies at c + r * n_cols: filling row by row writes both matrices in order.
    const auto columns = static_cast<std::size_t>(n_cols);
    for (std::size_t r = 0; r < static_cast<std::size_t>(n_rows); ++r) {
        double* const u_row = u.data() + r * columns;
        double* const v_row = v.data() + r * columns;
        const double u_factor = sin_p[r];
        const double v_factor = -cos_p[r];
        for (std::size_t c = 0; c < columns; ++c) {
            u_row[c] = u_factor * cos_q[c];
            v_row[c] = v_factor * sin_q[c];
        }
    }
}

void SIMULATOR::count_particles() {
    density.resize(map.n_rows, map.n_cols);
    std::fill_n(density.data(), density.size(), 0);  // a memset, which large fills do without reading first
    const auto positions = contamination_position.matrix();
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        ++density(static_cast<int32_t>(positions(0, k)), static_cast<int32_t>(positions(1, k)));
    }
}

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
    for (Eigen::Index j = 0; j < count; ++j) {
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
    for (Eigen::Index j = 0; j < source_points.cols(); ++j) {
        if (fuel <= 0) {
            return;
        }
        credit = static_cast<float>(credit + flow_);
        emission_accumulator = credit;
        const auto source_row = static_cast<double>(source_points(0, j));
        const auto source_column = static_cast<double>(source_points(1, j));
        int32_t misses = 0;
        while (credit * dt_ > 1.0 && fuel > 0 && misses < max_spawn_misses_per_turn) {
            const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
            double spawn_row = source_row + gamma_ * u0;
            double spawn_column = source_column + gamma_ * u1;
            int32_t row = 0;
            int32_t column = 0;
            if (!cell_index(spawn_row, n_rows, row) || !cell_index(spawn_column, n_cols, column)) {
                std::cout << "something really bad happened with simulator, particle spawned outside map" << std::endl;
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

Position SIMULATOR::get_closest_neighbourgh(Position position) {
    const int32_t bound = map.n_cols / 3 + map.n_rows / 3;
    for (int32_t radius = 1; radius <= bound; ++radius) {
        const auto& offsets = ring(radius);
        candidates.clear();
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            int32_t row = 0;
            int32_t column = 0;
            if (!cell_index(position(0) + offsets[k][0], map.n_rows, row) ||
                !cell_index(position(1) + offsets[k][1], map.n_cols, column)) {
                continue;
            }
            if (map.is_water(row, column) && density(row, column) < max_contamination_value) {
                candidates.push_back(k);
            }
        }
        if (!candidates.empty()) {
            const int32_t pick = generator.uniform_int(0, static_cast<int32_t>(candidates.size()) - 1);
            const auto& offset = offsets[candidates[static_cast<std::size_t>(pick)]];
            return Position(position(0) + offset[0], position(1) + offset[1]);
        }
    }
    std::cout << "looked for too long" << std::endl;
    return position;
}

const std::vector<std::array<int32_t, 2>>& SIMULATOR::ring(int32_t radius) {
    while (static_cast<int32_t>(rings.size()) < radius) {
        const auto r = static_cast<int64_t>(rings.size()) + 1;
        // Offsets farther than the map's extent can reach no cell from a position on the map.
        const int64_t dx_bound = std::min<int64_t>(r, map.n_rows);
        const int64_t dy_bound = std::min<int64_t>(r, map.n_cols);
        std::vector<std::array<int32_t, 2>> offsets;
        const auto add_run = [&](int64_t dx, int64_t from, int64_t to) {
            for (int64_t dy = std::max(from, -dy_bound); dy <= std::min(to, dy_bound); ++dy) {
                offsets.push_back({static_cast<int32_t>(dx), static_cast<int32_t>(dy)});
            }
        };
        // Ring r holds the offsets whose length truncates to r: r^2 <= dx^2 + dy^2 < (r + 1)^2.
        for (int64_t dx = -dx_bound; dx <= dx_bound; ++dx) {
            const int64_t lowest = std::max<int64_t>(r * r - dx * dx, 0);
            const int64_t highest = (r + 1) * (r + 1) - 1 - dx * dx;
            const int64_t near = ceil_sqrt(lowest);
            const int64_t far = integer_sqrt(highest);
            if (near == 0) {
                add_run(dx, -far, far);
            } else {
                add_run(dx, -far, -near);
                add_run(dx, near, far);
            }
        }
        rings.push_back(std::move(offsets));
    }
    return rings[static_cast<std::size_t>(radius - 1)];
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

SIMULATOR::TermTable SIMULATOR::density_terms(double cap) const {
    TermTable table{};
    for (std::size_t position = 0; position < 25; ++position) {
        const double weight = gaussian_kernel[position / 5][position % 5];
        for (std::size_t count = 0; count < table_counts; ++count) {
            table[position][count] = (weight * static_cast<int32_t>(count)) / cap;
        }
    }
    for (std::size_t count = 0; count < table_counts; ++count) {
        table[25][count] = static_cast<int32_t>(count) / cap;
    }
    return table;
}

RealMatrix SIMULATOR::get_normalized_density(bool gaussian) const {
    // Every element is written once below: zero for the cells that are not water.
    RealMatrix result(map.n_rows, map.n_cols);
    if (map.water_cells.empty() || !episode_ready) {
        result.setZero();
        return result;
    }
    const auto cap = static_cast<double>(max_contamination_value);
    // Small counts take their quotients from the table: the same divisions, done beforehand.
    std::unique_ptr<TermTable> terms_for_cap;
    if (max_contamination_value != terms_cap) {
        terms_for_cap = std::make_unique<TermTable>(density_terms(cap));
    }
    const TermTable& table = terms_for_cap ? *terms_for_cap : terms;
    std::array<double, 25> weights{};
    for (std::size_t position = 0; position < 25; ++position) {
        weights[position] = gaussian_kernel[position / 5][position % 5];
    }
    const auto term = [&](std::size_t position, int32_t count) {
        if (static_cast<uint32_t>(count) < table_counts) {
            return table[position][static_cast<std::size_t>(count)];
        }
        return position == 25 ? count / cap : (weights[position] * count) / cap;
    };

    if (!gaussian) {
        for (int32_t c = 0; c < map.n_cols; ++c) {
            for (int32_t r = 0; r < map.n_rows; ++r) {
                result(r, c) = map.is_water(r, c) ? term(25, density(r, c)) : 0.0;
            }
        }
        return result;
    }

    // Cells are smoothed `lanes` rows of a column at a time: independent sums keep the
    // additions, whose order is fixed, from waiting on one another. Where the windows of all
    // of them lie inside the band over non-zero cells, every neighbour counts and the
    // normaliser stays the kernel sum, so the tests are skipped.
    constexpr auto lanes = static_cast<int32_t>(counted_lanes);
    constexpr std::size_t lane_count = counted_lanes;
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const auto rows = static_cast<std::ptrdiff_t>(n_rows);
    const auto mask_rows = static_cast<std::ptrdiff_t>(n_rows) + 3 + lanes;
    const int32_t* const counts = density.data();
    constexpr uint64_t all_counted = 0x0101010101010101u;
    for (int32_t j = 0; j < n_cols; ++j) {
        for (int32_t i0 = 0; i0 < n_rows; i0 += lanes) {
            std::array<bool, lane_count> water{};
            bool any_water = false;
            for (int32_t l = 0; l < lanes; ++l) {
                water[static_cast<std::size_t>(l)] = i0 + l < n_rows && map.is_water(i0 + l, j);
                any_water = any_water || water[static_cast<std::size_t>(l)];
            }
            if (!any_water) {
                for (int32_t l = 0; l < lanes && i0 + l < n_rows; ++l) {
                    result(i0 + l, j) = 0.0;
                }
                continue;
            }
            // Mask rows i0 .. i0 + lanes + 3 hold the rows i0 - 2 .. i0 + lanes + 1 that the windows cover.
            const uint8_t* const mask = counted.data() + (j + 2) * mask_rows + i0;
            bool inside = true;
            for (std::ptrdiff_t b = -2; b <= 2; ++b) {
                uint64_t head = 0;
                uint64_t tail = 0;
                std::memcpy(&head, mask + b * mask_rows, sizeof head);
                std::memcpy(&tail, mask + b * mask_rows + lanes + 4 - 8, sizeof tail);
                inside = inside && head == all_counted && tail == all_counted;
            }

            std::array<double, lane_count> sum{};
            std::array<double, lane_count> normaliser{};
            normaliser.fill(gaussian_kernel_sum);
            std::array<bool, lane_count> any_counted{};
            if (inside) {
                const int32_t* const window = counts + (j - 2) * rows + i0 - 2;  // neighbour (-2, -2) of lane 0
                for (std::size_t position = 0; position < 25; ++position) {
                    const int32_t* const neighbours =
                        window + static_cast<std::ptrdiff_t>(position % 5) * rows + static_cast<std::ptrdiff_t>(position / 5);
                    for (std::size_t l = 0; l < lane_count; ++l) {
                        sum[l] += term(position, neighbours[l]);
                    }
                }
            }
            for (std::ptrdiff_t a = -2; a <= 2 && !inside; ++a) {
                for (std::ptrdiff_t b = -2; b <= 2; ++b) {
                    const auto position = static_cast<std::size_t>((a + 2) * 5 + b + 2);
                    const std::ptrdiff_t first = (j + b) * rows + i0 + a;  // neighbour of lane 0
                    for (std::size_t l = 0; l < lane_count; ++l) {
                        if (mask[b * mask_rows + a + 2 + static_cast<std::ptrdiff_t>(l)] != 0) {
                            sum[l] += term(position, counts[first + static_cast<std::ptrdiff_t>(l)]);
                            any_counted[l] = true;
                        } else {
                            normaliser[l] -= weights[position];
                        }
                    }
                }
            }
            for (int32_t l = 0; l < lanes && i0 + l < n_rows; ++l) {
                const auto k = static_cast<std::size_t>(l);
                // A window with nothing counted has a normaliser of zero up to rounding: no meaningful mean.
                const bool mean = water[k] && (inside || any_counted[k]);
                result(i0 + l, j) = mean ? sum[k] / normaliser[k] : 0.0;
            }
        }
    }
    return result;
}
