// One plain drift step of the module, for counting its instructions: builds the benchmark's
// plain drift episode (an all-water map with a land border, sources that emit all their fuel in
// the first step), takes that first step, writes the particles, the flow and the map for the floor
// to run over and prints the wind, then takes the step to be counted in timed_step. Run under
// valgrind --tool=callgrind --toggle-collect='*timed_step*', so that only that step is counted.
//
// usage: bench_step_once N_ROWS N_COLS BORDER DT KW KC GAMMA FLOW SOURCES FUEL SEED POSITIONS FLOW_FILE MAP_FILE
// POSITIONS, FLOW_FILE and MAP_FILE receive the particles (2 x K doubles, column-major), v then u
// and the map's values, as bench_floor reads them. Prints the particle count and the wind.

#include "basic_simulator/basic_simulator.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

__attribute__((noinline)) void timed_step(SIMULATOR& simulator) { simulator.step(); }

/// Writes `count` values from data to the file at path.
template <typename T>
void write_values(const char* path, const T* data, Eigen::Index count) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * static_cast<Eigen::Index>(sizeof(T))));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 15) {
        std::cerr << "usage: bench_step_once N_ROWS N_COLS BORDER DT KW KC GAMMA FLOW SOURCES FUEL SEED POSITIONS "
                     "FLOW_FILE MAP_FILE\n";
        return 2;
    }
    const int n_rows = std::atoi(argv[1]);
    const int n_cols = std::atoi(argv[2]);
    const int border = std::atoi(argv[3]);
    IntMatrix grid = IntMatrix::Zero(n_rows, n_cols);
    grid.block(border, border, n_rows - 2 * border, n_cols - 2 * border).setOnes();
    const int32_t seed = std::atoi(argv[11]);
    SIMULATOR simulator(grid, std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]), std::atof(argv[7]),
                        std::atof(argv[8]), std::atoi(argv[9]), INT32_MAX, std::atoi(argv[10]), seed, false);
    simulator.reset(seed);
    simulator.step();
    const auto& positions = simulator.contamination_position;
    write_values(argv[12], positions.data(), 2 * positions.cols());
    RealMatrix flow(simulator.v.rows(), 2 * simulator.v.cols());
    flow << simulator.v, simulator.u;
    write_values(argv[13], flow.data(), flow.size());
    write_values(argv[14], grid.data(), grid.size());
    std::printf("particles %lld\nwind %.17g %.17g\n", static_cast<long long>(positions.cols()),
                simulator.wind_speed(0), simulator.wind_speed(1));
    timed_step(simulator);
    return 0;
}
