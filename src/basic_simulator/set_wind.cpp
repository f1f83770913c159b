/*
 * Overwrites both wind components of a started episode; the next start_episode draws them anew.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <stdexcept>

void SIMULATOR::set_wind(double row, double column) {
    if (!episode_ready) {
        throw std::runtime_error("set_wind needs an episode: call reset first");
    }
    wind_speed(0) = row;
    wind_speed(1) = column;
}
