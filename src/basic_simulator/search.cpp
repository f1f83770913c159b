#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <algorithm>
#include <cmath>

namespace {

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

}  // namespace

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
    write_diagnostic_line("looked for too long");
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
        const auto add_row = [&](int64_t dx) {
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
        };
        // Rows with |dx| below dx_least hold offsets of the ring only beyond dy_bound: skipping
        // them keeps a ring's cost to what it holds on the map, whichever axis is the long one.
        const int64_t dx_least = ceil_sqrt(std::max<int64_t>(r * r - dy_bound * dy_bound, 0));
        for (int64_t dx = -dx_bound; dx <= -dx_least; ++dx) {
            add_row(dx);
        }
        for (int64_t dx = std::max<int64_t>(dx_least, 1); dx <= dx_bound; ++dx) {
            add_row(dx);
        }
        rings.push_back(std::move(offsets));
    }
    return rings[static_cast<std::size_t>(radius - 1)];
}
