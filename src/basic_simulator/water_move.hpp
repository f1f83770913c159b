#pragma once

#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/negative_count.hpp"

#include <cstddef>
#include <cstdint>

/// What a movement pass reads of the counts and the map, which it holds in locals: stores to
/// the counts could alias members, which would otherwise be reloaded for every particle.
struct PassCells {
    int32_t* counts;
    const int32_t* values;
    int32_t n_rows;
    int32_t cap;
    int32_t fills;  // cap - 1 (at least INT32_MIN): the count at which a cell frees
};

inline void SIMULATOR::leave_map(const PassCells& cells, int64_t cell, double p0, double p1) {
    // A count falling to cap - 1 (from the cap) frees its cell; no other fall changes it.
    if (--cells.counts[cell] < 0) {
        report_negative_count("out", "", step_count, p0, p1);
    }
    if (cells.counts[cell] == cells.fills) {
        free_cells.update(static_cast<std::size_t>(cell), cells.values, cells.counts);
    }
}

inline bool SIMULATOR::move_into_water(const PassCells& cells, int64_t cell, int64_t target_cell, double p0,
                                       double p1, double& q0, double& q1) {
    int32_t* const counts = cells.counts;
    if (--counts[cell] < 0) {
        report_negative_count("in", "  ", step_count, p0, p1);
        counts[cell] = 0;
    }
    // Before the search: the cell just left may be the free cell it finds. Updated whether or
    // not it freed: in a plume at the cap, a branch on it is a coin toss.
    free_cells.update(static_cast<std::size_t>(cell), cells.values, counts);
    int64_t moved_cell = target_cell;
    bool searched = false;
    if (counts[target_cell] >= cells.cap) {
        const Position diverted = get_closest_neighbourgh(Position(q0, q1));
        q0 = diverted(0);
        q1 = diverted(1);
        moved_cell = int64_t{static_cast<int32_t>(q1)} * cells.n_rows + static_cast<int32_t>(q0);
        searched = true;
    }
    ++counts[moved_cell];
    free_cells.update(static_cast<std::size_t>(moved_cell), cells.values, counts);
    return searched;
}
