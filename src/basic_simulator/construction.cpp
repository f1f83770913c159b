/*
 * Sets up a simulator from a matrix or a file path: both public routes build a MAP and delegate to
 * one constructor, which moves the grid in and derives everything else from it. The order of steps
 * matters, since the smoothing kernel has to be filled before the density table that is computed
 * from its weights. The kernel, its sum, the table and the padded cell mask are then read by the
 * density smoothing, which relies on their exact layout.
 */
#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "basic_simulator/near_rings.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace {

// source_points needs 2 x 4 bytes per source; from here on its size no longer fits 32 bits.
constexpr int32_t too_many_sources = int32_t{1} << 29;

/// n values from 0 to n with the integer step n / (n - 1); a single value is 1.
std::vector<int32_t> integer_spacing(int32_t n) {
    // For n = 5 the division 5 / 4 truncates to a step of 1, giving 0 to 4; only n = 2 has a step
    // of 2, giving 0 and 2.
    std::vector<int32_t> values(static_cast<std::size_t>(n));
    if (n == 1) {
        values[0] = 1;
    }
    // The n > 1 test keeps a single value away from the division by n - 1, which would be zero.
    for (int32_t k = 0; n > 1 && k < n; ++k) {
        values[static_cast<std::size_t>(k)] = k * (n / (n - 1));
    }
    return values;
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
      triangular(triangular_),
      constructed_fuel(source_fuel_) {
    // Tested before the resize, so a negative count never becomes a matrix dimension.
    if (number_of_sources < 0 || number_of_sources >= too_many_sources) {
        throw std::bad_alloc();
    }
    source_points.setZero(2, number_of_sources);

    const std::vector<int32_t> column_spacing = integer_spacing(map.n_cols);
    const std::vector<int32_t> row_spacing = integer_spacing(map.n_rows);
    // Both matrices are indexed (column, row), the transpose of the map's (row, column).
    y.resize(map.n_cols, map.n_rows);
    x.resize(map.n_cols, map.n_rows);
    for (int32_t r = 0; r < map.n_rows; ++r) {
        for (int32_t c = 0; c < map.n_cols; ++c) {
            y(c, r) = column_spacing[static_cast<std::size_t>(c)];
            x(c, r) = row_spacing[static_cast<std::size_t>(r)];
        }
    }

    // Only -1 asks for entropy; other negative seeds wrap and stay reproducible, so -2 seeds with
    // 4294967294.
    if (random_seed != -1) {
        generator.seed(static_cast<uint32_t>(random_seed));
    } else {
        std::random_device entropy_source("default");
        generator.seed(static_cast<uint32_t>(entropy_source()));
        write_diagnostic_line("no seed specified (-1), using random seed");
    }

    // The weights are not scaled to sum to 1. Their sum is kept instead: smoothing starts from it
    // and subtracts the weight of each neighbour that does not count.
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

    // Remembers the cap the table was divided by; when max_contamination_value differs later,
    // get_normalized_density builds a temporary table instead of using this one.
    terms_cap = max_contamination_value;
    terms = density_terms(static_cast<double>(terms_cap));
    // The smoothing band is asymmetric on purpose: rows 2 .. n_rows - 3, columns 2 .. n_cols - 2.
    const auto mask_rows = static_cast<std::size_t>(map.n_rows) + 3 + counted_lanes;
    // Two cells of padding precede the map on each axis, so cell (r, c) sits at mask row r + 2,
    // column c + 2. Smoothing reads whole lanes: a block starting at row n_rows - 1 reaches mask
    // row n_rows + counted_lanes + 2, the last one in the column.
    counted.assign(mask_rows * (static_cast<std::size_t>(map.n_cols) + 4), 0);
    for (int32_t c = 2; c <= map.n_cols - 2; ++c) {
        for (int32_t r = 2; r <= map.n_rows - 3; ++r) {
            counted[static_cast<std::size_t>(c + 2) * mask_rows + static_cast<std::size_t>(r + 2)] = map.value(r, c) != 0;
        }
    }
    free_cells.assign_map(map.values(), static_cast<std::size_t>(map.n_rows) * static_cast<std::size_t>(map.n_cols));
    // The rings a search reads from windows of the free cells' bits, made here so that those
    // searches need not make them.
    ring(near_rings::far_reach);
    // Each third truncates separately: 50 rows and 100 columns give 16 + 33 = 49, not 50.
    search_bound = map.n_cols / 3 + map.n_rows / 3;
    // A ring's offsets beyond the map's extent are left out of it; a window lists whole rings.
    windows_fit = std::min(map.n_rows, map.n_cols) >= near_rings::far_reach;
}
