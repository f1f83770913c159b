#pragma once

#include "basic_simulator/release_plan.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

using SourceCells = Eigen::Matrix<int64_t, 2, Eigen::Dynamic>;  // (row; column) of each source, as given

/// How every episode of a batch starts, beside its seed (SIMULATOR::run_episodes): the calls a
/// caller would make on a new simulator, in this order, before advancing it by `steps`.
struct EpisodeBatch {
    std::vector<int32_t> seeds;  // one episode each
    int64_t steps = 0;
    bool gaussian = false;                      // which normalised density each episode returns
    std::optional<SourceCells> sources;         // reset_with_sources(sources), else reset()
    std::optional<ReleasePoints> release_points;  // set_release(points, counts, true) when given
    std::vector<int64_t> release_counts;
    std::optional<std::array<double, 2>> wind;  // set_wind(row, column) when given
    // With a schedule: share_flow_records(template) and set_flow_schedule of episode k's rows,
    // record and weight flat as episodes x schedule_steps x layers, east and north as episodes x
    // schedule_steps (or empty).
    bool scheduled = false;
    Eigen::Index schedule_steps = 0;
    Eigen::Index layers = 0;
    std::vector<int64_t> record;
    std::vector<double> weight;
    std::vector<double> east;
    std::vector<double> north;
    std::vector<double> cell_width;
    std::vector<double> cell_height;
    double seconds = 0.0;
};

/// What each episode of a batch ended with, episode after episode, each matrix column-major
/// (n_rows x n_cols, cell (r, c) at c * n_rows + r) as the simulator holds it.
struct EpisodeResults {
    std::vector<int32_t> first_arrival;  // empty unless the episodes keep it
    std::vector<double> normalized;      // get_normalized_density(gaussian)
    std::vector<int32_t> density;
    std::vector<int64_t> particles;      // particles left, one per episode
};
