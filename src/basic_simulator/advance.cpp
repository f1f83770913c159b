/*
 * Moves an episode on by repeated step calls, once count and episode are checked.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <stdexcept>

void SIMULATOR::advance(int64_t steps) {
    if (steps < 0) {
        throw std::invalid_argument("_steps must be 0 or more, not " + std::to_string(steps));
    }
    // With 0 steps, step's own check would never run.
    if (!episode_ready) {
        throw std::runtime_error("advance needs an episode: call reset first");
    }
    for (int64_t k = 0; k < steps; ++k) {
        step();
    }
}
