// The floor of one plain drift step: the least work that any implementation of step must do per
// particle, in a bare loop. Per particle: four MT19937 outputs making two canonical reals, the
// drift arithmetic of both coordinates, the truncation of the target to a cell and one count
// update. No flow lookup, no map test, no bounds test, no removal: what is left is unavoidable.
//
// usage: bench_floor ENGINE POSITIONS N_ROWS N_COLS DT KW KC GAMMA WIND_ROW WIND_COLUMN REPETITIONS
// ENGINE is "block" for the module's block-wise MT19937 one output at a time, "std" for
// std::mt19937 (both give the same outputs), or "batch-avx2" / "batch-best" for the floor of
// batched code: the generator's blocks on that path (AVX2, or the fastest this CPU runs), the
// targets of 128 particles at a time in branch-free loops the compiler vectorises for that path,
// then the counts in particle order. ENGINE "threads" runs the
// block loop over two copies of the particles, one after the other and then in two threads at
// once, and prints the wall-time speed-up: what the machine offers two threads at the moment,
// to read the module's thread scaling against. POSITIONS is a file of
// 2 x K doubles, column-major (row, column of each particle), as the simulator holds them;
// every position and target must lie on the map (the caller picks parameters that keep them
// there). Prints the median and every repetition in ns per particle.

#include "basic_simulator/random_draws.hpp"

#include <algorithm>
#include <chrono>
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
#include <thread>
#include <vector>

namespace {

// CPU time of this thread in ns, as the Python side measures the module.
double thread_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

template <typename Engine>
inline double canonical(Engine& generator) {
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

struct Parameters {
    int32_t n_rows;
    double dt, kw, kc, gamma;
    double wind[2];
};

/// Runs the loop `repetitions` times from the initial positions; returns ns per particle of each
/// run and leaves the last run's positions and the counts in `positions` and `counts`.
template <typename Engine>
std::vector<double> run(const std::vector<double>& initial, const Parameters& parameters, int repetitions,
                        std::vector<double>& positions, std::vector<int32_t>& counts) {
    const auto [n_rows, dt, kw, kc, gamma, wind] = parameters;
    // A fixed flow: the floor leaves out the lookup of the flow at the particle's cell.
    const double flow[2] = {0.25, -0.5};
    const std::size_t count = initial.size() / 2;
    Engine generator;
    generator.seed(5489u);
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
    return per_particle;
}

/// The batched floor's loop over one block of particles, for one instruction set.
__attribute__((always_inline)) inline void batch_block(const uint32_t* __restrict outputs, double* __restrict p,
                                                       int count, const Parameters& parameters,
                                                       double* __restrict canonical, int32_t* __restrict cells,
                                                       int32_t* __restrict counts) {
    const auto [n_rows, dt, kw, kc, gamma, wind] = parameters;
    const double flow[2] = {0.25, -0.5};
    for (int k = 0; k < 2 * count; ++k) {
        canonical[k] = RandomDraws::canonical(outputs[2 * k], outputs[2 * k + 1]);
    }
    for (int k = 0; k < count; ++k) {
        const double z1 = gamma * (-2.0 + 4.0 * canonical[2 * k]);
        const double z0 = gamma * (-2.0 + 4.0 * canonical[2 * k + 1]);
        const double q0 = dt * (kw * wind[0] + kc * flow[0]) + z0 + p[2 * k];
        const double q1 = dt * (kw * wind[1] + kc * flow[1]) + z1 + p[2 * k + 1];
        p[2 * k] = q0;
        p[2 * k + 1] = q1;
        cells[k] = static_cast<int32_t>(q1) * n_rows + static_cast<int32_t>(q0);
    }
    for (int k = 0; k < count; ++k) {
        ++counts[cells[k]];
    }
}

using BatchBlock = void (*)(const uint32_t*, double*, int, const Parameters&, double*, int32_t*, int32_t*);

void batch_block_sse2(const uint32_t* outputs, double* p, int count, const Parameters& parameters, double* canonical,
                      int32_t* cells, int32_t* counts) {
    batch_block(outputs, p, count, parameters, canonical, cells, counts);
}

__attribute__((target("avx2"))) void batch_block_avx2(const uint32_t* outputs, double* p, int count,
                                                      const Parameters& parameters, double* canonical, int32_t* cells,
                                                      int32_t* counts) {
    batch_block(outputs, p, count, parameters, canonical, cells, counts);
}

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512"))) void batch_block_avx512(
    const uint32_t* outputs, double* p, int count, const Parameters& parameters, double* canonical, int32_t* cells,
    int32_t* counts) {
    batch_block(outputs, p, count, parameters, canonical, cells, counts);
}

/// The batched floor on one path: ns per particle of each repetition, as run() gives them.
std::vector<double> run_batched(SimdPath path, const std::vector<double>& initial, const Parameters& parameters,
                                int repetitions, std::vector<double>& positions, std::vector<int32_t>& counts) {
    const BatchBlock block = path == SimdPath::avx512 ? batch_block_avx512
                             : path == SimdPath::avx2 ? batch_block_avx2
                                                      : batch_block_sse2;
    constexpr int most = 156;
    double canonical[2 * most];
    int32_t cells[most];
    const std::size_t count = initial.size() / 2;
    Mt19937 generator(path);
    generator.seed(5489u);
    std::vector<double> per_particle;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::copy(initial.begin(), initial.end(), positions.begin());
        const double start = thread_ns();
        for (std::size_t i = 0; i < count;) {
            uint32_t waiting = 0;
            const uint32_t* outputs = generator.waiting(waiting);
            const auto size = static_cast<int>(std::min<std::size_t>({count - i, waiting / 4, most}));
            if (size == 0) {  // fewer than four outputs left in the block
                generator.skip(waiting);
                continue;
            }
            block(outputs, &positions[2 * i], size, parameters, canonical, cells, counts.data());
            generator.skip(4 * static_cast<uint32_t>(size));
            i += static_cast<std::size_t>(size);
        }
        const double ns = thread_ns() - start;
        per_particle.push_back(ns / static_cast<double>(std::max<std::size_t>(count, 1)));
    }
    return per_particle;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 12) {
        std::cerr << "usage: bench_floor ENGINE POSITIONS N_ROWS N_COLS DT KW KC GAMMA WIND_ROW WIND_COLUMN REPETITIONS\n";
        return 2;
    }
    const std::string engine = argv[1];
    const std::vector<double> initial = read_positions(argv[2]);
    const int32_t n_rows = std::atoi(argv[3]);
    const int32_t n_cols = std::atoi(argv[4]);
    const Parameters parameters{n_rows, std::atof(argv[5]), std::atof(argv[6]), std::atof(argv[7]),
                                std::atof(argv[8]), {std::atof(argv[9]), std::atof(argv[10])}};
    const int repetitions = std::atoi(argv[11]);

    std::vector<double> positions(initial.size());
    std::vector<int32_t> counts(static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols));
    std::vector<double> per_particle;
    if (engine == "threads") {
        std::vector<double> other_positions(initial.size());
        std::vector<int32_t> other_counts(counts.size());
        std::vector<double> sequential;
        std::vector<double> threaded;
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            const auto start = std::chrono::steady_clock::now();
            run<Mt19937>(initial, parameters, 1, positions, counts);
            run<Mt19937>(initial, parameters, 1, other_positions, other_counts);
            const auto middle = std::chrono::steady_clock::now();
            std::thread other([&] { run<Mt19937>(initial, parameters, 1, other_positions, other_counts); });
            run<Mt19937>(initial, parameters, 1, positions, counts);
            other.join();
            const auto stop = std::chrono::steady_clock::now();
            sequential.push_back(std::chrono::duration<double>(middle - start).count());
            threaded.push_back(std::chrono::duration<double>(stop - middle).count());
        }
        std::sort(sequential.begin(), sequential.end());
        std::sort(threaded.begin(), threaded.end());
        std::printf("threads_speedup %.3f\n", sequential[sequential.size() / 2] / threaded[threaded.size() / 2]);
        return 0;
    }
    if (engine == "block") {
        per_particle = run<Mt19937>(initial, parameters, repetitions, positions, counts);
    } else if (engine == "batch-avx2" || engine == "batch-best") {
        const SimdPath best = available_simd_paths().back();
        const SimdPath path = engine == "batch-best" || best < SimdPath::avx2 ? best : SimdPath::avx2;
        per_particle = run_batched(path, initial, parameters, repetitions, positions, counts);
    } else if (engine == "std") {
        per_particle = run<std::mt19937>(initial, parameters, repetitions, positions, counts);
    } else {
        std::cerr << "unknown engine " << engine << "\n";
        return 2;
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
