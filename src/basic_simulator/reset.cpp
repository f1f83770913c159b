#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "memory/huge_pages.hpp"
#include "basic_simulator/on_exception.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

void SIMULATOR::reset(int32_t seed) {
    if (number_of_sources > 0 && map.water_cells.empty()) {
        throw std::runtime_error("reset needs a water cell to place the sources on, but the map has none");
    }
    if (triangular && number_of_sources == 0) {
        throw std::runtime_error("the triangular flow field radiates from the first source, but there are no sources");
    }
    start_episode(seed, nullptr);
}

void SIMULATOR::start_episode(int32_t seed, const SourceCells* given) {
    // The new flow replaces every cell; should the reset fail before, u and v hold a whole flow.
    complete_flow();
    episode_ready = false;
    const OnException on_failure([this] { drop_episode(); });
    if (seed != -1) {
        random_seed = seed;
        generator.seed(static_cast<uint32_t>(seed));
    }
    step_count = 0;
    if (release_plan.pending()) {
        source_fuel = 0;  // what a plan had still to release ends with it
    }
    release_plan.clear();

    resize_sources(given != nullptr ? given->cols() : number_of_sources);
    // Given sources replace the drawn ones, but the draws are made all the same, so that the
    // wind and the field are those of a reset with the same seed.
    const auto last_water_cell = static_cast<int32_t>(map.water_cells.size() - 1);
    for (int32_t k = 0; k < number_of_sources; ++k) {
        const auto& cell = map.water_cells[static_cast<std::size_t>(generator.uniform_int(0, last_water_cell))];
        if (given == nullptr) {
            source_points(0, k) = cell.first;
            source_points(1, k) = cell.second;
        }
    }

    wind_speed.resize(2);
    wind_speed(1) = generator.uniform_real(-1.0, 1.0);
    wind_speed(0) = generator.uniform_real(-1.0, 1.0);

    if (given != nullptr) {
        source_points = given->cast<int32_t>();  // same size: written in place
    }
    contamination_position.assign(source_points.cast<double>());
    ids_kept = ids_requested;
    next_particle_id = 0;
    particle_id.truncate(0);
    if (ids_kept) {
        particle_id.make_room(source_points.cols());
        while (next_particle_id < source_points.cols()) {
            particle_id.append(next_particle_id++);
        }
    }
    particle_state.truncate(0);
    if (stranding) {
        particle_state.make_room(source_points.cols());
        for (Eigen::Index k = 0; k < source_points.cols(); ++k) {
            particle_state.append(particle_moving);
        }
    }

    if (triangular) {
        build_triangular_field();
    } else {
        build_sinusoidal_field();
    }
    count_particles();
    first_arrival_kept = first_arrival_requested;
    if (first_arrival_kept || first_arrival.size() != 0) {
        // Sized by the map, so a view taken of it stays valid; an episode that does not keep it
        // leaves it saying "never".
        first_arrival.resize(map.n_rows, map.n_cols);
        first_arrival.setConstant(-1);
        if (first_arrival_kept) {
            mark_first_arrivals();
        }
    }
    episode_ready = true;
}

void SIMULATOR::resize_sources(Eigen::Index count) {
    if (source_points.cols() == count) {
        return;
    }
    IntMatrix resized(2, count);
    resized.setZero();
    if (sources_viewed) {
        retired_sources.push_back(std::move(source_points));
        sources_viewed = false;
    }
    source_points.swap(resized);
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
    advise_huge_pages(u.data(), static_cast<std::size_t>(u.size()) * sizeof(double));
    advise_huge_pages(v.data(), static_cast<std::size_t>(v.size()) * sizeof(double));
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
    advise_huge_pages(u.data(), static_cast<std::size_t>(u.size()) * sizeof(double));
    advise_huge_pages(v.data(), static_cast<std::size_t>(v.size()) * sizeof(double));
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
    advise_huge_pages(density.data(), static_cast<std::size_t>(density.size()) * sizeof(int32_t));
    std::fill_n(density.data(), density.size(), 0);  // a memset, which large fills do without reading first
    free_cells.clear_counts(max_contamination_value);
    const auto positions = contamination_position.matrix();
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const auto row = static_cast<int32_t>(positions(0, k));
        const auto column = static_cast<int32_t>(positions(1, k));
        ++density(row, column);
        free_cells.update(static_cast<std::size_t>(column) * static_cast<std::size_t>(map.n_rows) +
                              static_cast<std::size_t>(row),
                          map.values(), density.data());
    }
}

void SIMULATOR::drop_episode() {
    contamination_position.truncate(0);
    particle_id.truncate(0);
    particle_state.truncate(0);
    std::fill_n(density.data(), density.size(), 0);
    free_cells.clear_counts(max_contamination_value);
}

void SIMULATOR::refresh_free_cells() {
    if (density.rows() != map.n_rows || density.cols() != map.n_cols) {
        return;  // no episode yet: nothing reads the bits
    }
    free_cells.rebuild(map.values(), density.data(), static_cast<std::size_t>(density.size()), max_contamination_value);
}
