// The floor of one plain drift step: the least work that any implementation of step must do per
// particle, in a bare loop. Per particle: four MT19937 outputs making two canonical reals, the
// flow at the particle's cell, the drift arithmetic of both coordinates, the bounds test and the
// truncation of the target to a cell, the map's water test there, the cap's tests of the two
// counts, the two count updates and the position kept or moved: the work of the module's plain
// way, without removals (the caller's parameters keep every target on the map).
//
// usage: bench_floor ENGINE POSITIONS FLOW MAP N_ROWS N_COLS DT KW KC GAMMA WIND_ROW WIND_COLUMN CAP
//        REPETITIONS
// ENGINE is "block" for the module's block-wise MT19937 one output at a time, "std" for
// std::mt19937 (both give the same outputs), or "batch-avx2" / "batch-best" for the floor of
// batched code: the generator's blocks on that path (AVX2, or the fastest this CPU runs), the
// targets of up to 156 particles at a time in branch-free loops the compiler vectorises for that
// path, then the map, cap and count work in particle order. ENGINE "threads" runs the
// block loop over two copies of the particles, one after the other and then in two threads at
// once, and prints the wall-time speed-up: what the machine offers two threads at the moment,
// to read the module's thread scaling against. POSITIONS is a file of
// 2 x K doubles, column-major (row, column of each particle), as the simulator holds them; FLOW
// holds the simulator's v and then its u (each n_cols x n_rows doubles, column-major), MAP the
// map's n_rows x n_cols values (int32, column-major). Prints the median and every repetition in
// ns per particle.

#include "basic_simulator/random_draws.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

struct Parameters {
    int32_t n_rows, n_cols;
    double dt, kw, kc, gamma;
    double wind[2];
    int32_t cap;
};

/// What a step reads besides the particles, as the simulator holds it.
struct Field {
    std::vector<double> row_flow;     // v: n_cols x n_rows, the flow of cell (r, c) at r * n_cols + c
    std::vector<double> column_flow;  // u, the same layout
    std::vector<int32_t> map;         // n_rows x n_cols, cell (r, c) at c * n_rows + r: 1 for water
};

/// Where the flow of a particle's cell lies.
inline std::size_t flow_index(const double* p, int32_t n_cols) {
    return static_cast<std::size_t>(static_cast<int32_t>(p[0])) * static_cast<std::size_t>(n_cols) +
           static_cast<std::size_t>(static_cast<int32_t>(p[1]));
}

/// The count index of a particle's cell.
inline std::size_t cell_of(double row, double column, int32_t n_rows) {
    return static_cast<std::size_t>(static_cast<int32_t>(column)) * static_cast<std::size_t>(n_rows) +
           static_cast<std::size_t>(static_cast<int32_t>(row));
}

/// Settles the particle at p, of cell `here`, at its target q (cell `there` when on the map) as the
/// module's plain way does: the map's water test, the cap's tests of the two counts (a count of
/// `fills` or more there, one outside 1 .. `keeps` here), the two count updates and the position
/// moved, or kept on land. A target off the map or a count the cap stops is only counted in
/// `other`: the caller's parameters keep every target on the map, and a lifted cap stops none.
inline void settle(bool on_map, std::size_t there, std::size_t here, const double* q, double* p, const int32_t* map,
                   int32_t* counts, int32_t fills, uint32_t keeps, int64_t& other) {
    if (!on_map) {
        ++other;
        return;
    }
    if (map[there] != 1) {
        return;  // land: the particle stays
    }
    int32_t& count_there = counts[there];
    int32_t& count_here = counts[here];
    if (count_there >= fills || static_cast<uint32_t>(count_here) - 1u >= keeps) {
        ++other;
    }
    --count_here;
    ++count_there;
    std::memcpy(p, q, 2 * sizeof(double));
}

/// Sets the counts of the particles' cells to the number of particles there, as the module's are
/// when a step begins; other cells keep what an earlier run left, which the cap's tests read only
/// where a particle moves. Touches no other cell, so the caches hold what a step finds in them.
void recount(const std::vector<double>& positions, int32_t n_rows, std::vector<int32_t>& counts) {
    for (std::size_t i = 0; 2 * i < positions.size(); ++i) {
        counts[cell_of(positions[2 * i], positions[2 * i + 1], n_rows)] = 0;
    }
    for (std::size_t i = 0; 2 * i < positions.size(); ++i) {
        ++counts[cell_of(positions[2 * i], positions[2 * i + 1], n_rows)];
    }
}

/// Runs the loop `repetitions` times from the initial positions; returns ns per particle of each
/// run and leaves the last run's positions and the counts in `positions` and `counts`.
template <typename Engine>
std::vector<double> run(const std::vector<double>& initial, const Parameters& parameters, const Field& field,
                        int repetitions, std::vector<double>& positions, std::vector<int32_t>& counts,
                        int64_t& other) {
    const auto [n_rows, n_cols, dt, kw, kc, gamma, wind, cap] = parameters;
    const std::size_t count = initial.size() / 2;
    Engine generator;
    generator.seed(5489u);
    std::vector<double> per_particle;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::copy(initial.begin(), initial.end(), positions.begin());
        recount(positions, n_rows, counts);
        const double start = thread_ns();
        for (std::size_t i = 0; i < count; ++i) {
            const double z1 = gamma * (-2.0 + 4.0 * canonical(generator));
            const double z0 = gamma * (-2.0 + 4.0 * canonical(generator));
            double* p = &positions[2 * i];
            const std::size_t at = flow_index(p, n_cols);
            const double q[2] = {dt * (kw * wind[0] + kc * field.row_flow[at]) + z0 + p[0],
                                 dt * (kw * wind[1] + kc * field.column_flow[at]) + z1 + p[1]};
            const bool on_map = q[0] > -1.0 && q[0] < n_rows && q[1] > -1.0 && q[1] < n_cols;
            settle(on_map, on_map ? cell_of(q[0], q[1], n_rows) : 0, cell_of(p[0], p[1], n_rows), q, p,
                   field.map.data(), counts.data(), cap - 1, static_cast<uint32_t>(cap - 1), other);
        }
        const double ns = thread_ns() - start;
        per_particle.push_back(ns / static_cast<double>(std::max<std::size_t>(count, 1)));
    }
    return per_particle;
}

/// What the batched floor keeps for the particles of one block.
struct Scratch {
    static constexpr std::size_t most = 156;  // particles: a whole block of generator outputs
    double canonical[2 * most];
    double target[2 * most];
    int32_t here[most];   // present cells
    int32_t there[most];  // target cells, clamped into the map
    int32_t on_map[most];
};

/// The batched floor's loop over one block of particles, for one instruction set: the targets,
/// their bounds tests and the cells in vectorised loops, then the map, cap and count work in
/// particle order.
__attribute__((always_inline)) inline void batch_block(const uint32_t* __restrict outputs, double* __restrict p,
                                                       int count, const Parameters& parameters, const Field& field,
                                                       Scratch& __restrict scratch, int32_t* __restrict counts,
                                                       int64_t& other) {
    const auto [n_rows, n_cols, dt, kw, kc, gamma, wind, cap] = parameters;
    const double* __restrict row_flow = field.row_flow.data();
    const double* __restrict column_flow = field.column_flow.data();
    const int32_t* __restrict map = field.map.data();
    const double rows = n_rows;
    const double columns = n_cols;
    double* __restrict target = scratch.target;
    for (int k = 0; k < 2 * count; ++k) {
        scratch.canonical[k] = RandomDraws::canonical(outputs[2 * k], outputs[2 * k + 1]);
    }
    // The flow of each particle's cell, gathered first: the loops after it then vectorise whole.
    for (int k = 0; k < count; ++k) {
        const std::size_t at = flow_index(p + 2 * k, n_cols);
        target[2 * k] = row_flow[at];
        target[2 * k + 1] = column_flow[at];
    }
    for (int k = 0; k < count; ++k) {
        scratch.here[k] = static_cast<int32_t>(p[2 * k + 1]) * n_rows + static_cast<int32_t>(p[2 * k]);
    }
    for (int k = 0; k < count; ++k) {
        const double z1 = gamma * (-2.0 + 4.0 * scratch.canonical[2 * k]);
        const double z0 = gamma * (-2.0 + 4.0 * scratch.canonical[2 * k + 1]);
        target[2 * k] = dt * (kw * wind[0] + kc * target[2 * k]) + z0 + p[2 * k];
        target[2 * k + 1] = dt * (kw * wind[1] + kc * target[2 * k + 1]) + z1 + p[2 * k + 1];
    }
    for (int k = 0; k < count; ++k) {
        const double q0 = target[2 * k];
        const double q1 = target[2 * k + 1];
        scratch.on_map[k] = (q0 > -1.0) & (q0 < rows) & (q1 > -1.0) & (q1 < columns);
        // Clamped, so that a target off the map still gives a cell to test.
        const double row = std::min(std::max(q0, 0.0), rows - 1.0);
        const double column = std::min(std::max(q1, 0.0), columns - 1.0);
        scratch.there[k] = static_cast<int32_t>(column) * n_rows + static_cast<int32_t>(row);
    }
    for (int k = 0; k < count; ++k) {
        settle(scratch.on_map[k] != 0, static_cast<std::size_t>(scratch.there[k]), static_cast<std::size_t>(scratch.here[k]),
               target + 2 * k, p + 2 * k, map, counts, cap - 1, static_cast<uint32_t>(cap - 1), other);
    }
}

using BatchBlock = void (*)(const uint32_t*, double*, int, const Parameters&, const Field&, Scratch&, int32_t*,
                            int64_t&);

void batch_block_sse2(const uint32_t* outputs, double* p, int count, const Parameters& parameters, const Field& field,
                      Scratch& scratch, int32_t* counts, int64_t& other) {
    batch_block(outputs, p, count, parameters, field, scratch, counts, other);
}

__attribute__((target("avx2"))) void batch_block_avx2(const uint32_t* outputs, double* p, int count,
                                                      const Parameters& parameters, const Field& field,
                                                      Scratch& scratch, int32_t* counts, int64_t& other) {
    batch_block(outputs, p, count, parameters, field, scratch, counts, other);
}

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512"))) void batch_block_avx512(
    const uint32_t* outputs, double* p, int count, const Parameters& parameters, const Field& field,
    Scratch& scratch, int32_t* counts, int64_t& other) {
    batch_block(outputs, p, count, parameters, field, scratch, counts, other);
}

/// The batched floor on one path: ns per particle of each repetition, as run() gives them.
std::vector<double> run_batched(SimdPath path, const std::vector<double>& initial, const Parameters& parameters,
                                const Field& field, int repetitions, std::vector<double>& positions,
                                std::vector<int32_t>& counts, int64_t& other) {
    const BatchBlock block = path == SimdPath::avx512 ? batch_block_avx512
                             : path == SimdPath::avx2 ? batch_block_avx2
                                                      : batch_block_sse2;
    Scratch scratch;
    const std::size_t count = initial.size() / 2;
    Mt19937 generator(path);
    generator.seed(5489u);
    std::vector<double> per_particle;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::copy(initial.begin(), initial.end(), positions.begin());
        recount(positions, parameters.n_rows, counts);
        const double start = thread_ns();
        for (std::size_t i = 0; i < count;) {
            uint32_t waiting = 0;
            const uint32_t* outputs = generator.waiting(waiting);
            const auto size = static_cast<int>(std::min<std::size_t>({count - i, waiting / 4, Scratch::most}));
            if (size == 0) {  // fewer than four outputs left in the block
                generator.skip(waiting);
                continue;
            }
            block(outputs, &positions[2 * i], size, parameters, field, scratch, counts.data(), other);
            generator.skip(4 * static_cast<uint32_t>(size));
            i += static_cast<std::size_t>(size);
        }
        const double ns = thread_ns() - start;
        per_particle.push_back(ns / static_cast<double>(std::max<std::size_t>(count, 1)));
    }
    return per_particle;
}

/// A file's bytes as values of type T.
template <typename T>
std::vector<T> read_values(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    const auto bytes = static_cast<std::size_t>(file.tellg());
    std::vector<T> values(bytes / sizeof(T));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(bytes));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 15) {
        std::cerr << "usage: bench_floor ENGINE POSITIONS FLOW MAP N_ROWS N_COLS DT KW KC GAMMA WIND_ROW WIND_COLUMN CAP "
                     "REPETITIONS\n";
        return 2;
    }
    const std::string engine = argv[1];
    const std::vector<double> initial = read_values<double>(argv[2]);
    const std::vector<double> flow = read_values<double>(argv[3]);
    const int32_t n_rows = std::atoi(argv[5]);
    const int32_t n_cols = std::atoi(argv[6]);
    const auto cells = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols);
    std::vector<int32_t> map = read_values<int32_t>(argv[4]);
    if (flow.size() != 2 * cells || map.size() != cells) {
        std::cerr << "FLOW needs 2 x " << cells << " doubles and MAP " << cells << " int32 values\n";
        return 2;
    }
    const auto half = flow.begin() + static_cast<std::ptrdiff_t>(cells);
    const Field field{std::vector<double>(flow.begin(), half), std::vector<double>(half, flow.end()), std::move(map)};
    const Parameters parameters{n_rows,
                                n_cols,
                                std::atof(argv[7]),
                                std::atof(argv[8]),
                                std::atof(argv[9]),
                                std::atof(argv[10]),
                                {std::atof(argv[11]), std::atof(argv[12])},
                                static_cast<int32_t>(std::atol(argv[13]))};
    const int repetitions = std::atoi(argv[14]);

    std::vector<double> positions(initial.size());
    std::vector<int32_t> counts(cells);
    int64_t other = 0;  // targets off the map and moves the cap stops: none with the caller's parameters
    std::vector<double> per_particle;
    if (engine == "threads") {
        std::vector<double> other_positions(initial.size());
        std::vector<int32_t> other_counts(counts.size());
        int64_t other_other = 0;
        std::vector<double> sequential;
        std::vector<double> threaded;
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            const auto start = std::chrono::steady_clock::now();
            run<Mt19937>(initial, parameters, field, 1, positions, counts, other);
            run<Mt19937>(initial, parameters, field, 1, other_positions, other_counts, other_other);
            const auto middle = std::chrono::steady_clock::now();
            std::thread second([&] {
                run<Mt19937>(initial, parameters, field, 1, other_positions, other_counts, other_other);
            });
            run<Mt19937>(initial, parameters, field, 1, positions, counts, other);
            second.join();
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
        per_particle = run<Mt19937>(initial, parameters, field, repetitions, positions, counts, other);
    } else if (engine == "batch-avx2" || engine == "batch-best") {
        const SimdPath best = available_simd_paths().back();
        const SimdPath path = engine == "batch-best" || best < SimdPath::avx2 ? best : SimdPath::avx2;
        per_particle = run_batched(path, initial, parameters, field, repetitions, positions, counts, other);
    } else if (engine == "std") {
        per_particle = run<std::mt19937>(initial, parameters, field, repetitions, positions, counts, other);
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
    std::printf("\nchecksum %lld %.17g\nother %lld\n", static_cast<long long>(checksum),
                positions.empty() ? 0.0 : positions[0], static_cast<long long>(other));
    return 0;
}
