// The regimes of the nearest water cell search, for counting their instructions: prepares a
// regime, then runs the part to be counted in timed_run. Run under valgrind --tool=callgrind
// --toggle-collect='*timed_run*' (the inclusive counts of search_free_cells and scan_rings give the
// search's share), so that only that part is counted.
//
// usage: bench_search_regimes episodes MAP_FILE CAP FIRST_SEED LAST_SEED STEPS
//          the default-parameter episodes of the seeds given on a map file, STEPS steps each
//        bench_search_regimes reset SIZE
//          a reset of a SIZE x SIZE water map with 3 sources, which rebuilds the free cells too
//        bench_search_regimes step SIZE SOURCES PARTICLES GAMMA KW CAP PHASE
//          SOURCES sources on a SIZE x SIZE water map with a 3-cell land border (dt 0.1, kc 1);
//          PHASE emit counts the step that emits all PARTICLES, PHASE move the step after it
// Prints the particle-steps of the counted part.

#include "basic_simulator/basic_simulator.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

__attribute__((noinline)) long long timed_run(SIMULATOR& simulator, int steps) {
    long long particle_steps = 0;
    for (int k = 0; k < steps; ++k) {
        simulator.step();
        particle_steps += simulator.contamination_position.cols();
    }
    return particle_steps;
}

int episodes(const std::string& map_file, int32_t cap, int first_seed, int last_seed, int steps) {
    long long particle_steps = 0;
    for (int seed = first_seed; seed <= last_seed; ++seed) {
        SIMULATOR simulator(map_file, 10.0, 0.5, 1.0, 1.0, 50.0, 3, cap, 1000, seed, false);
        simulator.reset(seed);
        particle_steps += timed_run(simulator, steps);
    }
    std::printf("particle_steps %lld\n", particle_steps);
    return 0;
}

__attribute__((noinline)) void timed_run_reset(SIMULATOR& simulator) { simulator.reset(11); }

int reset(int size) {
    SIMULATOR simulator(IntMatrix::Ones(size, size), 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 11, false);
    simulator.reset(11);
    timed_run_reset(simulator);
    std::printf("cells %d\n", size * size);
    return 0;
}

int one_step(int size, int32_t sources, int32_t particles, double gamma, double kw, int32_t cap,
             const std::string& phase) {
    IntMatrix grid = IntMatrix::Zero(size, size);
    grid.block(3, 3, size - 6, size - 6).setOnes();
    const double dt = 0.1;
    const double flow = std::ceil(static_cast<double>(particles) / sources) + std::ceil(1 / dt) + 2;
    SIMULATOR simulator(grid, dt, kw, 1.0, gamma, flow, sources, cap, particles, 11, false);
    simulator.reset(11);
    if (phase == "move") {
        simulator.step();
    }
    std::printf("particle_steps %lld\n", timed_run(simulator, 1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "episodes" && argc == 7) {
        return episodes(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    if (mode == "reset" && argc == 3) {
        return reset(std::atoi(argv[2]));
    }
    if (mode == "step" && argc == 9) {
        return one_step(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                        std::atof(argv[6]), std::atoi(argv[7]), argv[8]);
    }
    std::cerr << "usage: bench_search_regimes episodes MAP_FILE CAP FIRST_SEED LAST_SEED STEPS\n"
                 "       bench_search_regimes reset SIZE\n"
                 "       bench_search_regimes step SIZE SOURCES PARTICLES GAMMA KW CAP emit|move\n";
    return 2;
}
