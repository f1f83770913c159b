#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <vector>

using ReleasePoints = Eigen::Matrix<double, 2, Eigen::Dynamic>;  // (row; column) coordinates of each point

/// Particles to release at chosen points over the steps to come (SIMULATOR::set_release).
struct ReleasePlan {
    ReleasePoints points;
    std::vector<int32_t> counts;  // particles per step: counts[0] when the plan was set, counts[k] k steps later
    std::size_t next = 0;         // the entry of counts the next step releases
    Eigen::Index cursor = 0;      // the point of the next particle; the points are taken in turn

    /// Whether a later step still has particles to release.
    bool pending() const { return next < counts.size(); }
    void clear() { *this = ReleasePlan{}; }
};
