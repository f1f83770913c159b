// The floor of one plain drift step: the least work that any implementation of step must do per
// particle, in a bare loop. Per particle: four MT19937 outputs making two canonical reals, the
// drift arithmetic of both coordinates, the truncation of the target to a cell and one count
// update. No flow lookup, no map test, no bounds test, no removal: what is left is unavoidable.
//
// usage: bench_floor POSITIONS N_ROWS N_COLS DT KW KC GAMMA WIND_ROW WIND_COLUMN REPETITIONS
// POSITIONS is a file of 2 x K doubles, column-major (row, column of each particle), as the
// simulator holds them; every position and target must lie on the map (the caller picks
// parameters that keep them there). Prints the median and every repetition in ns per particle.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// CPU time of this thread in ns, as the Python side measures the module.
double thread_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

inline double canonical(std::mt19937& generator) {
    const double low = static_cast<double>(generator());
    const double high = static_cast<double>(generator());
    const double value = (low + high * 4294967296.0) / 18446744073709551616.0;
    return value < 1.0 ? value : std::nextafter(1.0, 0.0);
}

std::vector<double> read_positions(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    const auto bytes = static_cast<std::size_t>(file.tellg());
    std::vector<double> positions(bytes / sizeof(double));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(positions.data()), static_cast<std::streamsize>(bytes));
    return positions;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::cerr << "usage: bench_floor POSITIONS N_ROWS N_COLS DT KW KC GAMMA WIND_ROW WIND_COLUMN REPETITIONS\n";
        return 2;
    }
    const std::vector<double> initial = read_positions(argv[1]);
    const int32_t n_rows = std::atoi(argv[2]);
    const int32_t n_cols = std::atoi(argv[3]);
    const double dt = std::atof(argv[4]);
    const double kw = std::atof(argv[5]);
    const double kc = std::atof(argv[6]);
    const double gamma = std::atof(argv[7]);
    const double wind[2] = {std::atof(argv[8]), std::atof(argv[9])};
    const int repetitions = std::atoi(argv[10]);
    // A fixed flow: the floor leaves out the lookup of the flow at the particle's cell.
    const double flow[2] = {0.25, -0.5};

    const std::size_t count = initial.size() / 2;
    std::vector<double> positions(initial.size());
    std::vector<int32_t> counts(static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols));
    std::mt19937 generator(5489u);
    std::vector<double> per_particle;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::copy(initial.begin(), initial.end(), positions.begin());
        const double start = thread_ns();
        for (std::size_t i = 0; i < count; ++i) {
            const double z1 = gamma * (-2.0 + 4.0 * canonical(generator));
            const double z0 = gamma * (-2.0 + 4.0 * canonical(generator));
            double* p = &positions[2 * i];
            const double q0 = dt * (kw * wind[0] + kc * flow[0]) + z0 + p[0];
            const double q1 = dt * (kw * wind[1] + kc * flow[1]) + z1 + p[1];
            p[0] = q0;
            p[1] = q1;
            const auto row = static_cast<std::size_t>(static_cast<int32_t>(q0));
            const auto column = static_cast<std::size_t>(static_cast<int32_t>(q1));
            ++counts[column * static_cast<std::size_t>(n_rows) + row];
        }
        const double ns = thread_ns() - start;
        per_particle.push_back(ns / static_cast<double>(std::max<std::size_t>(count, 1)));
    }
    // Keep the results observable so the loop cannot be dropped.
    int64_t checksum = 0;
    for (const int32_t value : counts) {
        checksum += value;
    }
    std::vector<double> sorted = per_particle;
    std::sort(sorted.begin(), sorted.end());
    std::printf("median_ns_per_particle %.4f\n", sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
    std::printf("repetitions");
    for (const double value : per_particle) {
        std::printf(" %.4f", value);
    }
    std::printf("\nchecksum %lld %.17g\n", static_cast<long long>(checksum), positions.empty() ? 0.0 : positions[0]);
    return 0;
}
