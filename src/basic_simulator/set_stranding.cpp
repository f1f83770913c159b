/*
 * Switches stranding on or off and sets the refloat probability, holding a state for each particle
 * only while it is on.
 */
#include "basic_simulator/basic_simulator.hpp"

#include <stdexcept>
#include <string>

void SIMULATOR::set_stranding(bool on, double probability) {
    if (!(probability >= 0.0 && probability <= 1.0)) {
        throw std::invalid_argument("_refloat_probability must lie in [0, 1], not " + std::to_string(probability));
    }
    // Already on, the states stay as they are and only the probability changes.
    if (on && !stranding) {
        // The particles of the episode under way are all afloat when stranding begins.
        const Eigen::Index count = contamination_position.cols();
        particle_state.truncate(0);
        particle_state.make_room(count);
        for (Eigen::Index k = 0; k < count; ++k) {
            particle_state.append(particle_moving);
        }
    } else if (!on) {
        particle_state.truncate(0);
    }
    // Set after the appends, which may throw.
    stranding = on;
    refloat_probability = on ? probability : 0.0;
}
