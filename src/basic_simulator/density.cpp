#include "basic_simulator/basic_simulator.hpp"

#include <cstring>
#include <memory>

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
