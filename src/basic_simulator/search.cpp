#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "basic_simulator/near_rings.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <algorithm>
#include <array>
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

using NearWindow = RingWindow<near_rings::near_reach>;
using FarWindow = RingWindow<near_rings::far_reach>;

}  // namespace

Position SIMULATOR::scan_rings(Position position) {
    const int32_t bound = search_bound;
    const double p0 = position(0);
    const double p1 = position(1);
    for (int32_t radius = 1; radius <= bound; ++radius) {
        const auto& offsets = ring(radius);
        std::size_t* const found = candidate_room(offsets.size());
        std::size_t free_count = 0;
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            int32_t row = 0;
            int32_t column = 0;
            if (!cell_index(p0 + offsets[k][0], map.n_rows, row) || !cell_index(p1 + offsets[k][1], map.n_cols, column)) {
                continue;
            }
            if (map.is_water(row, column) && density(row, column) < max_contamination_value) {
                found[free_count++] = k;
            }
        }
        if (free_count != 0) {
            return pick_candidate(position, offsets, free_count);
        }
    }
    write_diagnostic_line("looked for too long");
    return position;
}

Position SIMULATOR::search_free_cells(Position position, int32_t row, int32_t column) {
    const int32_t bound = search_bound;
    const int64_t n_rows = map.n_rows;
    const int64_t n_cols = map.n_cols;
    const int64_t a = row;
    const int64_t b = column;
    const std::size_t here = static_cast<std::size_t>(b * n_rows + a);
    const int64_t edge = std::min({a, n_rows - 1 - a, b, n_cols - 1 - b});  // cells to the nearest edge
    const auto inside = [edge](int64_t radius) { return edge >= radius; };
    // The free offsets of a ring inside the edges, listed in candidates: how many.
    const auto scan_inside = [&](int32_t radius) {
        const std::vector<int64_t>& steps = ring_cells[static_cast<std::size_t>(radius - 1)];
        // Each offset written in place and kept by counting it.
        std::size_t* const found = candidate_room(steps.size());
        std::size_t free_count = 0;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            found[free_count] = k;
            free_count += free_cells.test(static_cast<std::size_t>(static_cast<int64_t>(here) + steps[k]));
        }
        return free_count;
    };

    // An offset that lands in (-1, 0) truncates to 0: with a fraction, offset -(a + 1) reaches row
    // a's row 0 again, and offset -(b + 1) column 0.
    const auto row_wraps = [&] { return position(0) + static_cast<double>(-(a + 1)) > -1.0; };
    const auto column_wraps = [&] { return position(1) + static_cast<double>(-(b + 1)) > -1.0; };

    // Most searches end on the first rings, which are read from the bits a column of cells at a
    // time. Rings up to the far window's were made with the simulator.
    if (bound >= 1 && windows_fit) {
        const auto rows = static_cast<std::size_t>(n_rows);
        // Rings 1 and 2, where three searches in four end, from their own columns of bits: whether
        // the ring holds a free cell (bit k for its k-th offset in `around`), and then the position
        // at the one drawn.
        Position found;
        const auto pick_near = [&](auto ring, uint32_t around, int32_t radius) {
            using Ring = decltype(ring);
            const uint32_t free_count = Ring::count(around);
            if (free_count == 0) {
                return false;
            }
            const int32_t pick = generator.uniform_int(0, static_cast<int32_t>(free_count) - 1);
            const auto& offset = rings[static_cast<std::size_t>(radius - 1)][Ring::cell(around, pick)];
            found = Position(position(0) + offset[0], position(1) + offset[1]);
            return true;
        };
        // The rings from .. reach of a window: the radius of the first that holds a free cell,
        // whose free_count offsets are then listed in candidates; 0 when none does.
        std::size_t free_count = 0;
        const auto first_in = [&](auto window_rings, const auto& window, int32_t from) {
            constexpr int32_t reach = decltype(window_rings)::reach;
            const int32_t radius = window_rings.first(window, from, std::min(bound, reach));
            if (radius != 0) {
                const std::size_t room = rings[static_cast<std::size_t>(radius - 1)].size();
                free_count = window_rings.list(window, radius, candidate_room(room));
            }
            return radius;
        };
        int32_t from = 1;  // the first ring not yet tested
        if (inside(1)) {
            if (pick_near(FirstRing{}, FirstRing::read(free_cells.bits(), here, rows), 1)) {
                return found;
            }
            from = 2;
        }
        // Near an edge a window is read with its sides clipped, column by column at a cost: the far
        // one alone then serves all its rings.
        int32_t radius = 0;
        constexpr int32_t near_reach = near_rings::near_reach;
        if (inside(near_reach)) {
            // The near window's columns serve ring 2 first, which most searches past ring 1 end on,
            // and a search that goes farther reads no column twice.
            const NearWindow::Columns columns = NearWindow::read_columns(free_cells.bits(), here, rows);
            if (bound >= 2) {
                if (pick_near(SecondRing{}, SecondRing::mask_of(columns.data() + near_reach - 2, near_reach - 2), 2)) {
                    return found;
                }
                from = 3;
            }
            radius = first_in(NearWindow{}, NearWindow::from_columns(columns), from);
            from = near_reach + 1;
        } else if (bound >= 2 && inside(2)) {
            if (pick_near(SecondRing{}, SecondRing::read(free_cells.bits(), here, rows), 2)) {
                return found;
            }
            from = 3;
        }
        if (radius == 0 && bound >= from) {
            const auto window = inside(near_rings::far_reach)
                                    ? FarWindow::read(free_cells.bits(), here, rows)
                                    : FarWindow::read_clipped(free_cells.bits(), a, b, n_rows, n_cols, row_wraps(),
                                                              column_wraps());
            radius = first_in(FarWindow{}, window, from);
        }
        if (radius != 0) {
            return pick_candidate(position, rings[static_cast<std::size_t>(radius - 1)], free_count);
        }
    }

    // The ring of a free cell is the integer root of its offset's squared length; find the least
    // such length below that of ring bound + 1, column by column outward while a column can still
    // hold a shorter one, taking in each column the free cell nearest to row a above and below.
    // An offset that wraps onto row or column 0 reaches a cell that a shorter offset reaches too,
    // except the cell itself, which only offsets of ring 1 reach that way.
    const int64_t beyond = (int64_t{bound} + 1) * (int64_t{bound} + 1);
    int64_t least = beyond;
    const bool rows_wrap = row_wraps();
    const bool columns_wrap = column_wraps();
    if (bound >= 1 && (rows_wrap || columns_wrap) && free_cells.test(here)) {
        least = 1;
    }
    for (int64_t dy = 0; dy * dy < least; dy = dy > 0 ? -dy : 1 - dy) {
        const int64_t c = b + dy;
        if (c < 0 || c >= n_cols) {
            continue;
        }
        const int64_t reach = integer_sqrt(least - 1 - dy * dy);  // |dx| <= reach gives a shorter offset
        const auto base = static_cast<std::size_t>(c * n_rows);
        const std::size_t below = free_cells.next(base + static_cast<std::size_t>(a + 1),
                                                  base + static_cast<std::size_t>(std::min(a + reach, n_rows - 1) + 1));
        if (below != FreeCells::none) {
            const auto dx = static_cast<int64_t>(below - base) - a;
            least = std::min(least, dx * dx + dy * dy);
        }
        const std::size_t above = free_cells.previous(base + static_cast<std::size_t>(std::max<int64_t>(a - reach, 0)),
                                                      base + static_cast<std::size_t>(a + (dy != 0 ? 1 : 0)));
        if (above != FreeCells::none) {
            const int64_t dx = a - static_cast<int64_t>(above - base);
            least = std::min(least, dx * dx + dy * dy);
        }
    }
    if (least == beyond) {
        write_diagnostic_line("looked for too long");
        return position;
    }

    // Every free cell of that ring, in the ring's scan order.
    const auto radius = static_cast<int32_t>(integer_sqrt(least));
    const auto& offsets = ring(radius);
    std::size_t free_count = 0;
    if (inside(radius)) {
        free_count = scan_inside(radius);
    } else {
        // As inside, each offset written in place and kept by counting it: along a ring cut by
        // an edge, whether a cell lies on the map is as good as random to the branch predictor.
        std::size_t* const found = candidate_room(offsets.size());
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            const int64_t r = a + offsets[k][0];
            const int64_t c = b + offsets[k][1];
            const bool row_on = static_cast<uint64_t>(r) < static_cast<uint64_t>(n_rows);
            const bool column_on = static_cast<uint64_t>(c) < static_cast<uint64_t>(n_cols);
            const bool on_map = (row_on | ((r == -1) & rows_wrap)) & (column_on | ((c == -1) & columns_wrap));
            // Off the map, a cell of the map stands in for the test, whose answer is then dropped.
            const auto cell = static_cast<std::size_t>((c & -int64_t{column_on}) * n_rows + (r & -int64_t{row_on}));
            found[free_count] = k;
            free_count += on_map & free_cells.test(cell);
        }
    }
    return pick_candidate(position, offsets, free_count);
}

std::size_t* SIMULATOR::candidate_room(std::size_t count) {
    if (candidates.size() < count) {
        candidates.resize(count);
    }
    return candidates.data();
}

Position SIMULATOR::pick_candidate(Position position, const std::vector<std::array<int32_t, 2>>& offsets,
                                   std::size_t count) {
    const int32_t pick = generator.uniform_int(0, static_cast<int32_t>(count) - 1);
    const auto& offset = offsets[candidates[static_cast<std::size_t>(pick)]];
    return Position(position(0) + offset[0], position(1) + offset[1]);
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
        std::vector<int64_t> steps(offsets.size());
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            steps[k] = int64_t{offsets[k][1]} * map.n_rows + offsets[k][0];
        }
        // Reserved first, so that the two lists never differ in length.
        rings.reserve(rings.size() + 1);
        ring_cells.reserve(rings.size() + 1);
        rings.push_back(std::move(offsets));
        ring_cells.push_back(std::move(steps));
    }
    return rings[static_cast<std::size_t>(radius - 1)];
}
