/*
 * Starts an episode on sources chosen by the caller, checking the whole list against the map
 * before start_episode runs, so a rejected list leaves the current episode untouched.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <stdexcept>
#include <string>

void SIMULATOR::reset_with_sources(const SourceCells& sources, int32_t seed) {
    if (sources.cols() == 0) {
        throw std::invalid_argument("reset_with_sources needs at least one source, got none");
    }
    for (Eigen::Index k = 0; k < sources.cols(); ++k) {
        // Held in 64 bits so that a coordinate too large for int32_t fails the bounds test instead
        // of wrapping onto the map.
        const int64_t row = sources(0, k);
        const int64_t column = sources(1, k);
        const std::string source =
            "source " + std::to_string(k) + " at (row " + std::to_string(row) + ", column " + std::to_string(column) + ")";
        if (row < 0 || row >= map.n_rows || column < 0 || column >= map.n_cols) {
            throw std::invalid_argument(source + " is off the map of " + std::to_string(map.n_rows) + " rows and " +
                                        std::to_string(map.n_cols) + " columns");
        }
        if (!map.is_water(static_cast<int32_t>(row), static_cast<int32_t>(column))) {
            throw std::invalid_argument(source + " is not a water cell");
        }
    }
    // A seed of -1 leaves the generator where it stands.
    start_episode(seed, &sources);
}
