/*
 * Checks flow records and their schedule against the map's size and hands them to flow_schedule.
 * Records, if there are any, come first, through add_flow_records or share_flow_records, and
 * set_flow_schedule follows, since new layers cancel an earlier schedule. Once its checks pass,
 * each of these calls complete_flow before the change, because a step still to be written in full
 * needs the old layers and schedule.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <stdexcept>
#include <string>

void SIMULATOR::add_flow_records(std::vector<double> east, std::vector<double> north, Eigen::Index records,
                                 double scale) {
    const auto cells = static_cast<Eigen::Index>(map.n_rows) * map.n_cols;
    if (records < 1 || east.size() != static_cast<std::size_t>(records * cells) || north.size() != east.size()) {
        throw std::invalid_argument("flow records must be records x n_rows x n_cols (at least one record of " +
                                    std::to_string(map.n_rows) + " x " + std::to_string(map.n_cols) + ")");
    }
    complete_flow();
    flow_schedule.add_layer(std::move(east), std::move(north), records, cells, scale);
}

void SIMULATOR::share_flow_records(const SIMULATOR& other) {
    if (other.map.n_rows != map.n_rows || other.map.n_cols != map.n_cols) {
        throw std::invalid_argument("flow records are shared only between simulators of one map size (" +
                                    std::to_string(map.n_rows) + " x " + std::to_string(map.n_cols) + ")");
    }
    // Sharing with itself would gain no layers and would still cancel the simulator's own
    // schedule.
    if (&other != this) {
        complete_flow();
        flow_schedule.share_layers_of(other.flow_schedule);
    }
}

void SIMULATOR::set_flow_schedule(Eigen::Index steps, std::vector<int64_t> record, std::vector<double> weight,
                                  std::vector<double> east, std::vector<double> north,
                                  std::vector<double> cell_width, std::vector<double> cell_height, double seconds) {
    if (!episode_ready) {
        throw std::runtime_error("set_flow_schedule needs an episode: call reset first");
    }
    if (steps < 0 || cell_width.size() != static_cast<std::size_t>(map.n_rows) ||
        cell_height.size() != cell_width.size()) {
        throw std::invalid_argument("a flow schedule needs 0 or more steps and a cell width and height per row (" +
                                    std::to_string(map.n_rows) + ")");
    }
    complete_flow();
    // Entry 0 serves the step after the current one: with step_count 10 it is step 11. The count
    // is widened to 64 bits before 1 is added.
    flow_schedule.schedule(int64_t{step_count} + 1, steps, std::move(record), std::move(weight), std::move(east),
                           std::move(north), std::move(cell_width), std::move(cell_height), seconds);
}

void SIMULATOR::complete_flow() {
    // A value of 0 or above names the step to write over the whole map; setting -1 afterwards
    // makes a repeated call do nothing.
    if (flow_partial_step >= 0) {
        flow_schedule.write(flow_partial_step, map.n_rows, map.n_cols, u.data(), v.data());
        flow_partial_step = -1;
    }
}
