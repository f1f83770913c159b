#pragma once

#include "diagnostics/diagnostic_line.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <sstream>

/// The diagnostic line of a count that fell below zero as a particle left its cell, moving
/// "in" (to water) or "out" (off the map), with the particle's position before the move.
inline void report_negative_count(const char* direction, const char* separator, int32_t step_count, double row,
                                  double column) {
    std::ostringstream line;
    line << "something weird happened, erased particle where should be none, move " << direction << " at "
         << step_count << separator << Eigen::RowVector2d(row, column);
    write_diagnostic_line(line.str());
}
