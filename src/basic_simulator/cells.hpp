#pragma once

#include <cstddef>
#include <cstdint>

// Small helpers that several simulator operations share.

constexpr double pi = 3.14159265358979323846;

/// The cell index of a coordinate when it lies on a line of n cells. Truncation toward zero
/// puts (-1, 0) in cell 0; NaN, infinities and values beyond 32 bits are never cast.
inline bool cell_index(double coordinate, int32_t n, int32_t& index) {
    if (!(coordinate > -1.0 && coordinate < static_cast<double>(n))) {
        return false;
    }
    index = static_cast<int32_t>(coordinate);
    return true;
}

/// cell_index for a line whose coordinates on it lie above `lower` (-1 as above, or just below 0
/// when only the line's own extent counts).
inline bool cell_index(double coordinate, double lower, int32_t n, int32_t& index) {
    if (!(coordinate > lower && coordinate < static_cast<double>(n))) {
        return false;
    }
    index = static_cast<int32_t>(coordinate);
    return true;
}

/// The count of cell (row, column) in a column-major count matrix of n_rows rows.
inline int32_t& count_at(int32_t* counts, int32_t n_rows, int32_t row, int32_t column) {
    return counts[static_cast<std::size_t>(column) * static_cast<std::size_t>(n_rows) + static_cast<std::size_t>(row)];
}
