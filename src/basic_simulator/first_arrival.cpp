#include "basic_simulator/basic_simulator.hpp"

void SIMULATOR::mark_first_arrivals() {
    // Every particle lies in a cell of the map (the step removes the others), and a cell holds a
    // particle exactly when its count is above zero: marking the particles' cells marks those.
    const double* const positions = contamination_position.data();
    int32_t* const first = first_arrival.data();
    const auto n_rows = static_cast<std::size_t>(map.n_rows);
    for (Eigen::Index k = 0; k < contamination_position.cols(); ++k) {
        const auto row = static_cast<std::size_t>(static_cast<int32_t>(positions[2 * k]));
        const auto column = static_cast<std::size_t>(static_cast<int32_t>(positions[2 * k + 1]));
        int32_t& cell = first[column * n_rows + row];
        if (cell < 0) {
            cell = step_count;
        }
    }
}
