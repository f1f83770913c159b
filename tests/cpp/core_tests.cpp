// Core behaviours that Python cannot reach: the generator and its draws, the map's own members,
// exists and print, the nearest water cell search, removeColumn, the diagnostics of an inconsistent
// count, the one-call-at-a-time hold and the state left by an exception. Plain checks keep the
// build free of a test framework.
#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "basic_simulator/drift_block.hpp"
#include "basic_simulator/near_rings.hpp"
#include "failing_allocations.hpp"
#include "map/map.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool condition, const std::string& what) {
    if (!condition) {
        ++failures;
        std::cerr << "FAILED: " << what << "\n";
    }
}

/// Runs action with std::cout captured and returns what it wrote.
std::string captured_output(const std::function<void()>& action) {
    std::ostringstream sink;
    std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
    try {
        action();
    } catch (...) {
        std::cout.rdbuf(previous);
        throw;
    }
    std::cout.rdbuf(previous);
    return sink.str();
}

IntMatrix filled(int rows, int cols, int32_t value) { return IntMatrix::Constant(rows, cols, value); }

SIMULATOR still_simulator(const IntMatrix& map, int32_t cap) {
    // No drift, no spread, no emission: particles only move when a test moves them.
    return SIMULATOR(map, 10.0, 0.0, 0.0, 0.0, 0.0, 1, cap, 0, 42, false);
}

void test_generator_reference_outputs() {
    RandomDraws draws;
    draws.seed(5489u);
    check(draws.output() == 3499211612u, "first output for seed 5489");
    check(draws.output() == 581869302u, "second output for seed 5489");
    check(draws.output() == 3890346734u, "third output for seed 5489");
    for (int k = 4; k < 10000; ++k) {
        draws.output();
    }
    check(draws.output() == 4123659995u, "10000th output for seed 5489");
}

void test_generator_matches_the_standard_engine() {
    // Every path this CPU runs, whatever the build pinned: block refills, single outputs, four at
    // a time and blocks taken through waiting/skip, across many blocks and reseeding.
    for (const SimdPath path : available_simd_paths()) {
        for (const uint32_t seed : {0u, 1u, 5489u, 4294967294u, 4294967295u}) {
            Mt19937 generator(path);
            std::mt19937 standard;
            generator.seed(seed);
            standard.seed(seed);
            bool same = true;
            for (int k = 0; k < 20000 && same; ++k) {
                if (k % 3 == 0) {
                    for (const uint32_t out : generator.next_four()) {
                        same = same && out == standard();
                    }
                } else if (k % 7 == 1) {
                    uint32_t waiting = 0;
                    const uint32_t* outputs = generator.waiting(waiting);
                    const uint32_t taken = std::min(waiting, 1u + static_cast<uint32_t>(k) % 300u);
                    for (uint32_t i = 0; i < taken; ++i) {
                        same = same && outputs[i] == standard();
                    }
                    generator.skip(taken);
                } else {
                    same = generator() == standard();
                }
            }
            generator.seed(seed + 1u);
            standard.seed(seed + 1u);
            for (int k = 0; k < 1300 && same; ++k) {
                same = generator() == standard();
            }
            check(same, std::string("Mt19937 on path ") + simd_path_name(path) +
                            " gives the outputs of std::mt19937 for seed " + std::to_string(seed));
        }
    }
}

void test_batched_movement_matches_one_at_a_time() {
    // The one-particle loop of the scalar path against the batched pass of every other path, over
    // episodes that mix plain moves with land, removals, searches and emission, and with targets
    // far off the map (huge gamma: infinities and values beyond 32 bits reach the cell cast).
    // Removals and searches must also be rare in some of them: frequent ones turn blocks off.
    struct Episode {
        const char* name;
        double kw, gamma, flow;
        int32_t cap, fuel, steps;
    };
    const Episode episodes[] = {
        {"plain drift", 1.0, 0.5, 40.0, 1 << 30, 3000, 30},
        {"removals and land", 30.0, 3.0, 80.0, 1 << 30, 4000, 25},
        {"saturated", 1.0, 1.5, 60.0, 2, 3000, 25},
        // Searches rare enough for blocks to run (spread particles, a cap few cells reach).
        {"rare searches", 1.0, 1.5, 80.0, 3, 400, 40},
        {"gamma 1e300", 1.0, 1e300, 5.0, 3, 200, 6},
    };
    // Water with scattered land (value 0) and a cell of another value, which also holds particles back.
    IntMatrix grid = filled(45, 60, 1);
    for (int r = 0; r < grid.rows(); ++r) {
        for (int c = 0; c < grid.cols(); ++c) {
            if ((r * 7 + c * 13) % 11 == 0) {
                grid(r, c) = 0;
            }
        }
    }
    grid(20, 30) = 2;
    for (const Episode& episode : episodes) {
        for (const SimdPath path : available_simd_paths()) {
            if (path == SimdPath::scalar) {
                continue;
            }
            const auto run = [&](SimdPath on) {
                SIMULATOR simulator(grid, 1.0, episode.kw, 1.0, episode.gamma, episode.flow, 4, episode.cap,
                                    episode.fuel, 77, false);
                simulator.use_simd_path(on);
                std::vector<std::pair<Eigen::Matrix<double, 2, Eigen::Dynamic>, IntMatrix>> states;
                captured_output([&] {
                    simulator.reset(77);
                    for (int k = 0; k < episode.steps; ++k) {
                        simulator.step();
                        states.emplace_back(simulator.contamination_position.matrix(), simulator.density);
                    }
                });
                return states;
            };
            const auto expected = run(SimdPath::scalar);
            const auto got = run(path);
            bool same = expected.size() == got.size();
            for (std::size_t k = 0; same && k < got.size(); ++k) {
                // Bit for bit; an episode whose particles have all left holds no storage to compare.
                const auto bytes = sizeof(double) * static_cast<std::size_t>(got[k].first.size());
                same = got[k].first.cols() == expected[k].first.cols() &&
                       (bytes == 0 || std::memcmp(got[k].first.data(), expected[k].first.data(), bytes) == 0) &&
                       got[k].second == expected[k].second;
            }
            check(same, std::string("batched movement on ") + simd_path_name(path) + " matches one at a time: " +
                            episode.name);
        }
    }
}

void test_drift_kernels_match_the_scalar_formulas() {
    // Each vector kernel against the particle-by-particle formulas, for every block length (whole
    // vectors and every tail), with generator outputs chosen where the conversion to a canonical
    // real is delicate: halves of 0 and all ones, sums that tie between two doubles (rounded to
    // even), and sums that round up to 2^64 (clamped below 1). Targets reach past every edge and,
    // with a huge gamma, infinity.
    const int32_t n_rows = 37;
    const int32_t n_cols = 23;
    std::vector<double> row_flow(static_cast<std::size_t>(n_rows * n_cols));
    std::vector<double> column_flow(row_flow.size());
    for (std::size_t i = 0; i < row_flow.size(); ++i) {
        row_flow[i] = std::sin(static_cast<double>(i)) * 3.0;
        column_flow[i] = std::cos(static_cast<double>(i) * 0.7) * 2.0;
    }
    const uint32_t delicate[] = {0u,          1u,          0x3ffu,      0x400u,      0x401u,     0x7ffu,
                                 0x800u,      0x801u,      0x80000000u, 0xfffff7ffu, 0xfffff800u, 0xfffffbffu,
                                 0xfffffc00u, 0xfffffc01u, 0xfffffffeu, 0xffffffffu};
    std::mt19937 pick(2024);
    // Canonical real m takes outputs 2m (low half) and 2m + 1: every pair of delicate halves, then
    // random ones.
    std::vector<uint32_t> outputs(4 * DriftBlock::capacity);
    constexpr std::size_t kinds = std::size(delicate);
    for (std::size_t m = 0; 2 * m < outputs.size(); ++m) {
        const bool listed = m < kinds * kinds;
        outputs[2 * m] = listed ? delicate[m % kinds] : static_cast<uint32_t>(pick());
        outputs[2 * m + 1] = listed ? delicate[m / kinds] : static_cast<uint32_t>(pick());
    }
    std::vector<double> positions(2 * DriftBlock::capacity);
    for (std::size_t k = 0; k < DriftBlock::capacity; ++k) {
        // Some near each edge, some at -0.5 (cell 0), the rest anywhere on the map.
        const double edge[] = {-0.99, -0.5, 0.0, 0.25, static_cast<double>(n_rows) - 0.01};
        positions[2 * k] = k % 4 == 0 ? edge[k / 4 % 5] : std::uniform_real_distribution<double>(0.0, n_rows - 0.5)(pick);
        positions[2 * k + 1] = std::uniform_real_distribution<double>(-0.9, n_cols - 0.01)(pick);
        positions[2 * k] = std::min(positions[2 * k], static_cast<double>(n_rows) - 0.01);
    }
    for (const double gamma : {0.5, 9.0, 1e300}) {
        const DriftInputs inputs{0.5, 1.5, 1.25, gamma, 0.75, -1.5, row_flow.data(), column_flow.data(), n_rows,
                                 n_cols};
        for (const SimdPath path : available_simd_paths()) {
            const DriftKernel kernel = drift_kernel_for(path);
            if (kernel == nullptr) {
                continue;
            }
            bool same = true;
            for (int count = 1; count <= DriftBlock::capacity && same; ++count) {
                // The block's last particles come from the far end of the arrays: a kernel reading
                // past count would read the end of the vectors, which ASan catches.
                const std::size_t first = DriftBlock::capacity - static_cast<std::size_t>(count);
                DriftBlock block;
                kernel(inputs, outputs.data() + 4 * first, positions.data() + 2 * first, count, block);
                for (int k = 0; k < count && same; ++k) {
                    const std::size_t at = first + static_cast<std::size_t>(k);
                    const double u1 = -2.0 + 4.0 * RandomDraws::canonical(outputs[4 * at], outputs[4 * at + 1]);
                    const double u0 = -2.0 + 4.0 * RandomDraws::canonical(outputs[4 * at + 2], outputs[4 * at + 3]);
                    const double p0 = positions[2 * at];
                    const double p1 = positions[2 * at + 1];
                    const auto r = static_cast<int32_t>(p0);
                    const auto c = static_cast<int32_t>(p1);
                    const std::size_t flow_index = static_cast<std::size_t>(r * n_cols + c);
                    double q0 = 0.0;
                    double q1 = 0.0;
                    drift_target(p0, gamma * u0, inputs.dt, inputs.kw * inputs.row_wind, inputs.kc,
                                 row_flow[flow_index], q0);
                    drift_target(p1, gamma * u1, inputs.dt, inputs.kw * inputs.column_wind, inputs.kc,
                                 column_flow[flow_index], q1);
                    int32_t target_row = 0;
                    int32_t target_column = 0;
                    const bool on_map = cell_index(q0, n_rows, target_row) && cell_index(q1, n_cols, target_column);
                    same = std::memcmp(&block.target[2 * k], &q0, sizeof q0) == 0 &&
                           std::memcmp(&block.target[2 * k + 1], &q1, sizeof q1) == 0 &&
                           (block.on_map[2 * k] != 0) == on_map && (block.on_map[2 * k + 1] != 0) == on_map &&
                           block.present(k) == static_cast<uint32_t>(c * n_rows + r) &&
                           (!on_map || block.destination(k) == static_cast<uint32_t>(target_column * n_rows + target_row)) &&
                           block.destination(k) < static_cast<uint32_t>(n_rows * n_cols);
                    if (!same) {
                        std::cerr << "particle " << k << " of " << count << ": target " << block.target[2 * k] << ", "
                                  << block.target[2 * k + 1] << " against " << q0 << ", " << q1 << "\n";
                    }
                }
            }
            std::ostringstream what;
            what << "drift kernel on " << simd_path_name(path) << " gives the scalar targets, gamma " << gamma;
            check(same, what.str());
        }
    }
}

void test_draws_follow_their_recipes() {
    RandomDraws draws;
    RandomDraws raw;
    draws.seed(12345u);
    raw.seed(12345u);

    // Uniform integer: rejection above n * floor((2^32 - 1) / n), then a + output / scale; ranges
    // below and above the small ranges' table.
    for (const uint32_t n : {1u, 2u, 7u, 64u, 65u, 1000u}) {
        for (int k = 0; k < 1000; ++k) {
            const uint32_t scale = UINT32_MAX / n;
            uint32_t out = raw.output();
            while (out >= n * scale) {
                out = raw.output();
            }
            const int32_t last = static_cast<int32_t>(n) - 4;
            check(draws.uniform_int(-3, last) == -3 + static_cast<int32_t>(out / scale),
                  "uniform integer in [-3, " + std::to_string(last) + "]");
        }
    }
    // Small ranges divide without a division: the quotient at both ends of every multiple of the
    // scale, for every range the table holds and a little beyond.
    for (uint32_t n = 1; n <= 80; ++n) {
        const uint32_t scale = UINT32_MAX / n;
        for (uint32_t q = 0; q < n; ++q) {
            for (const uint32_t drawn : {q * scale, q * scale + 1, (q + 1) * scale - 2, (q + 1) * scale - 1}) {
                if (drawn < n * scale && RandomDraws::small_quotient(drawn, n, scale) != drawn / scale) {
                    check(false, "quotient " + std::to_string(drawn) + " / " + std::to_string(scale));
                }
            }
        }
    }
    // The full 32-bit range takes one output, added to a modulo 2^32.
    check(draws.uniform_int(INT32_MIN, INT32_MAX) == static_cast<int32_t>(0x80000000u + raw.output()),
          "uniform integer over the full range");
    // Canonical real: low output first.
    const double low = raw.output();
    const double high = raw.output();
    check(draws.canonical() == (low + high * 4294967296.0) / 18446744073709551616.0, "canonical real");
    const double u = [&] {
        const double lo = raw.output();
        const double hi = raw.output();
        return (lo + hi * 4294967296.0) / 18446744073709551616.0;
    }();
    check(draws.uniform_real(-2.0, 2.0) == -2.0 + 4.0 * u, "uniform real in [-2, 2)");
}

void test_gaussian_kernel() {
    SIMULATOR simulator = still_simulator(filled(3, 3, 1), 5);
    const auto& kernel = simulator.gaussian_kernel;
    check(kernel[2][2] == 1.0 / (2.0 * 3.14159265358979323846), "kernel centre is 1/(2 pi)");
    check(std::abs(kernel[2][3] - 0.0965323526300539) < 1e-15, "kernel weight at distance 1");
    check(std::abs(kernel[0][0] - 0.0029150244650282) < 1e-15, "kernel weight at d^2 = 8");
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            check(kernel[i][j] == kernel[j][i] && kernel[i][j] == kernel[4 - i][j], "kernel symmetry");
        }
    }
    check(std::abs(simulator.gaussian_kernel_sum - 0.981814761054374) < 1e-14, "kernel sum");
}

void test_map_from_matrix() {
    IntMatrix matrix(2, 3);
    matrix << 1, 1, 0,
              1, 0, 1;
    const MAP map(matrix);
    check(map.filepath == "Not provided" && map.filename == "Not provided", "matrix map names");
    check(map.delimiter == ',', "matrix map delimiter");
    check(map.n_rows == 2 && map.n_cols == 3, "matrix map sizes");
    const std::vector<MAP::Column> columns{{0, {1, 1}}, {1, {1, 0}}, {2, {0, 1}}};
    check(map.columns == columns, "columns carry their index and values from row 0");
    const std::vector<MAP::Cell> water{{0, 0}, {1, 0}, {0, 1}, {1, 2}};
    check(map.water_cells == water, "water cells column by column");
    check(captured_output([&] { map.print(); }) == "map \"Not provided\"\n110\n101\n", "print text");

    IntMatrix odd(1, 3);
    odd << 2, -1, 0;
    const MAP other_values(odd);
    check(other_values.water_cells.empty(), "values other than 1 are not water");
    check(captured_output([&] { other_values.print(); }) == "map \"Not provided\"\n110\n", "other values print as 1");

    const MAP no_columns(IntMatrix(4, 0));
    check(no_columns.n_rows == 4 && no_columns.n_cols == 0 && no_columns.columns.empty(), "zero-column map");
    std::string header;
    bool threw = false;
    try {
        header = captured_output([&] { no_columns.print(); });
    } catch (const std::out_of_range&) {
        threw = true;
    }
    check(threw, "print of a map without columns fails with out_of_range");

    const MAP no_rows(IntMatrix(0, 2));
    check(no_rows.columns.size() == 2 && no_rows.columns[1].second.empty() && no_rows.water_cells.empty(),
          "zero-row map keeps one empty entry per column");
}

void test_map_from_file_prints_its_full_path() {
    const std::string path = "./core_tests_coast.csv";
    {
        std::ofstream file(path);
        file << "1;1;0\r\n1;0;1\r\n";
    }
    const MAP map(path);
    check(map.delimiter == ';' && map.filename == "core_tests_coast.csv" && map.n_rows == 2 && map.n_cols == 3, "file map members");
    check(captured_output([&] { map.print(); }) == "map \"" + path + "\"\n110\n101\n", "print shows the path");
    std::remove(path.c_str());
}

void test_impossible_matrix_size() {
    bool threw = false;
    try {
        const MAP map(IntMatrix(0, (Eigen::Index{1} << 32) + 5));  // no element, so nothing allocated
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    check(threw, "a map of 2**32 + 5 columns fails with bad_alloc instead of wrapping to 5");
}

void test_exists_refuses_directories() {
    const std::string path = "./core_tests_exists.csv";
    std::ofstream(path) << "1,0\n";
    check(MAP(path).exists(), "exists for a readable file");
    MAP map(filled(1, 1, 1));
    map.filepath = ".";
    check(!map.exists(), "a directory does not exist as a map file");
    std::remove(path.c_str());
}

void test_one_call_at_a_time() {
    SIMULATOR simulator = still_simulator(filled(3, 3, 1), 5);
    {
        const auto hold = simulator.hold("step");
        std::string message;
        try {
            const auto second = simulator.hold("reset");
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        check(message == "pelagrin simulator is already running step in another thread; calls on one simulator must not overlap",
              "a second hold names the call that holds the simulator: got [" + message + "]");
    }
    bool released = true;
    try {
        const auto again = simulator.hold("reset");
    } catch (const std::runtime_error&) {
        released = false;
    }
    check(released, "the hold is released when it goes");
}

void test_search_examples() {
    // (5.3, 7.8) whose only free water cell on ring 1 is (6, 7).
    {
        IntMatrix map = filled(12, 12, 0);
        map(6, 7) = 1;
        map(5, 7) = 1;
        SIMULATOR simulator = still_simulator(map, 1);
        simulator.reset(3);
        simulator.density.setZero();
        simulator.density(5, 7) = 1;
        simulator.refresh_free_cells();
        const Position found = simulator.get_closest_neighbourgh(Position(5.3, 7.8));
        check(found == Position(6.3, 7.8), "single candidate keeps the fractional part");
    }
    // Two candidates at offsets (-1, 1) and (1, -1): index 0 is (-1, 1). Repeated calls reach both.
    {
        IntMatrix map = filled(9, 9, 0);
        map(3, 5) = 1;
        map(5, 3) = 1;
        map(4, 4) = 1;
        SIMULATOR simulator = still_simulator(map, 1);
        simulator.reset(3);
        std::set<std::pair<double, double>> seen;
        for (int k = 0; k < 200; ++k) {
            simulator.density.setZero();
            simulator.refresh_free_cells();
            const Position found = simulator.get_closest_neighbourgh(Position(4.5, 4.5));
            seen.insert({found(0), found(1)});
        }
        check(seen == std::set<std::pair<double, double>>{{3.5, 5.5}, {5.5, 3.5}}, "two ring-1 candidates");
    }
    // A count of cap - 1 is accepted; a count of cap is not, and ring 2 serves then.
    {
        SIMULATOR simulator = still_simulator(filled(9, 9, 1), 3);
        simulator.reset(3);
        simulator.density.setConstant(3);
        simulator.density(4, 6) = 2;  // ring 2
        simulator.density(2, 4) = 2;  // ring 2
        simulator.density(5, 5) = 2;  // ring 1
        simulator.refresh_free_cells();
        const Position ring_one = simulator.get_closest_neighbourgh(Position(4.0, 4.0));
        check(ring_one == Position(5.0, 5.0), "ring 2 is ignored while ring 1 has a free cell");
        simulator.density(5, 5) = 3;
        simulator.refresh_free_cells();
        const Position ring_two = simulator.get_closest_neighbourgh(Position(4.0, 4.0));
        check(ring_two == Position(4.0, 6.0) || ring_two == Position(2.0, 4.0), "cap - 1 accepted on ring 2");
    }
    // A candidate whose row coordinate is -0.4 lies in row 0 and keeps -0.4.
    {
        IntMatrix map = filled(6, 6, 0);
        map(0, 2) = 1;
        map(1, 2) = 1;
        SIMULATOR simulator = still_simulator(map, 1);
        simulator.reset(3);
        simulator.density.setZero();
        simulator.density(1, 2) = 1;
        simulator.refresh_free_cells();
        check(simulator.get_closest_neighbourgh(Position(0.6, 2.5)) == Position(-0.4, 2.5), "row -0.4 accepted");
    }
    // Ring sizes 8, 16 and 20: only the cells of ring r are free; calls cover exactly that ring.
    for (const auto& [radius, size] : std::vector<std::pair<int, std::size_t>>{{1, 8}, {2, 16}, {3, 20}}) {
        SIMULATOR simulator = still_simulator(filled(15, 15, 1), 1);
        simulator.reset(3);
        simulator.density.setConstant(1);
        for (int dx = -radius; dx <= radius; ++dx) {
            for (int dy = -radius; dy <= radius; ++dy) {
                if (static_cast<int>(std::sqrt(dx * dx + dy * dy)) == radius) {
                    simulator.density(7 + dx, 7 + dy) = 0;
                }
            }
        }
        simulator.refresh_free_cells();
        std::set<std::pair<double, double>> seen;
        for (int k = 0; k < 400; ++k) {
            const Position found = simulator.get_closest_neighbourgh(Position(7.0, 7.0));
            seen.insert({found(0) - 7.0, found(1) - 7.0});
        }
        check(seen.size() == size, "ring " + std::to_string(radius) + " holds " + std::to_string(size) + " offsets");
    }
    // No free cell within the bound, or a bound of 0, prints the line and gives the input back.
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{2, 2}, {9, 9}}) {
        SIMULATOR simulator = still_simulator(filled(rows, cols, 1), 1);
        simulator.reset(3);
        simulator.density.setConstant(1);
        simulator.refresh_free_cells();
        Position found;
        const std::string out = captured_output([&] { found = simulator.get_closest_neighbourgh(Position(1.2, 0.7)); });
        check(out == "looked for too long\n" && found == Position(1.2, 0.7), "failed search on a full map");
    }
}

/// Rings 1 and 2 read a column of bits at a time: their masks, counts and picks against the cells
/// of the ring taken one by one in scan order, around every cell of random bits.
template <int32_t radius>
void check_near_ring(const std::string& name) {
    using Ring = NearRing<radius>;
    constexpr std::size_t n_rows = 11;
    constexpr std::size_t n_cols = 9;
    std::mt19937_64 pick(static_cast<uint64_t>(radius));
    bool same = true;
    for (int trial = 0; trial < 200 && same; ++trial) {
        std::vector<uint64_t> bits((n_rows * n_cols + 63) / 64 + 1);
        for (uint64_t& word : bits) {
            word = pick() & pick();  // about a quarter free, so that some rings are empty
        }
        for (std::size_t row = radius; row + radius < n_rows; ++row) {
            for (std::size_t column = radius; column + radius < n_cols; ++column) {
                const std::size_t here = column * n_rows + row;
                std::vector<std::size_t> free;  // scan-order indices of the ring's free cells
                std::size_t k = 0;
                for (int32_t dx = -radius; dx <= radius; ++dx) {
                    for (int32_t dy = -radius; dy <= radius; ++dy) {
                        if (!near_rings::on_ring(dx, dy, radius)) {
                            continue;
                        }
                        if (FreeCells::test(bits.data(), static_cast<std::size_t>(static_cast<int64_t>(here) + dy * static_cast<int64_t>(n_rows) + dx))) {
                            free.push_back(k);
                        }
                        ++k;
                    }
                }
                const uint32_t around = Ring::read(bits.data(), here, n_rows);
                same = same && Ring::count(around) == free.size();
                // The same mask from the columns of the 9 x 9 window, where it fits.
                if (row >= 4 && row + 4 < n_rows && column >= 4 && column + 4 < n_cols) {
                    const auto columns = RingWindow<4>::read_columns(bits.data(), here, n_rows);
                    same = same && Ring::mask_of(columns.data() + 4 - radius, 4 - radius) == around;
                }
                for (std::size_t i = 0; i < free.size() && same; ++i) {
                    same = Ring::cell(around, static_cast<int32_t>(i)) == free[i];
                }
            }
        }
    }
    check(same, name + " read a column at a time lists the ring's free cells in scan order");
}

void test_near_rings() {
    check_near_ring<1>("ring 1");
    check_near_ring<2>("ring 2");
}

void test_remove_column() {
    SIMULATOR simulator = still_simulator(filled(1, 1, 1), 1);
    RealMatrix matrix(2, 3);
    matrix << 1, 2, 3,
              4, 5, 6;
    RealMatrix first = matrix;
    simulator.removeColumn(first, 0);
    RealMatrix expected_first(2, 2);
    expected_first << 2, 3,
                      5, 6;
    check(first == expected_first, "removing column 0 keeps the others in order");
    RealMatrix last = matrix;
    simulator.removeColumn(last, 2);
    check(last == matrix.leftCols(2), "removing the last column");
    RealMatrix past_end = matrix;
    simulator.removeColumn(past_end, 7);
    check(past_end == matrix.leftCols(2), "an index past the end drops the last column");
    RealMatrix empty(2, 0);
    simulator.removeColumn(empty, 0);
    check(empty.cols() == 0, "an empty matrix stays empty");
}

void test_negative_count_diagnostics() {
    // A particle moving within water from a cell whose count was cleared: "move in" format.
    {
        SIMULATOR simulator = still_simulator(filled(5, 5, 1), 5);
        simulator.reset(11);
        simulator.contamination_position.matrix().col(0) = Eigen::Vector2d(2.5, 3.25);
        simulator.density.setZero();
        simulator.refresh_free_cells();
        const std::string out = captured_output([&] { simulator.step(); });
        check(out == "something weird happened, erased particle where should be none, move in at 0   2.5 3.25\n",
              "move-in diagnostic: got [" + out + "]");
        check(simulator.density(2, 3) == 1, "the count is reset to 0 before the particle is counted again");
    }
    // A particle blown off the map from a cell whose count was cleared: "move out" format.
    {
        SIMULATOR simulator(filled(5, 5, 1), 1.0, 1000.0, 0.0, 0.0, 0.0, 1, 5, 0, 11, false);
        simulator.reset(11);
        simulator.contamination_position.matrix().col(0) = Eigen::Vector2d(1.5, 12.0 / 7.0);
        simulator.density.setZero();
        simulator.refresh_free_cells();
        const std::string line = captured_output([&] { simulator.step(); });
        check(line == "something weird happened, erased particle where should be none, move out at 0    1.5 1.71429\n",
              "move-out diagnostic: got [" + line + "]");
        check(simulator.density(1, 1) == -1, "a count left negative by a removal stays negative");
    }
}


/// Every particle lies on the map and density equals a recount of the positions (with no
/// particles, counts of zero in whatever shape density has).
bool consistent(const SIMULATOR& simulator) {
    const auto positions = simulator.contamination_position.matrix();
    if (positions.cols() == 0) {
        return (simulator.density.array() == 0).all();
    }
    IntMatrix recount = IntMatrix::Zero(simulator.map.n_rows, simulator.map.n_cols);
    if (simulator.density.rows() != recount.rows() || simulator.density.cols() != recount.cols()) {
        return false;
    }
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        int32_t row = 0;
        int32_t column = 0;
        if (!cell_index(positions(0, k), simulator.map.n_rows, row) ||
            !cell_index(positions(1, k), simulator.map.n_cols, column)) {
            return false;
        }
        ++recount(row, column);
    }
    return simulator.density == recount;
}

/// No two particles share a position: with positions drawn at random, a repeated column is a
/// particle that was kept twice.
bool all_distinct(const SIMULATOR& simulator) {
    const auto positions = simulator.contamination_position.matrix();
    std::set<std::pair<double, double>> seen;
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        seen.insert({positions(0, k), positions(1, k)});
    }
    return static_cast<Eigen::Index>(seen.size()) == positions.cols();
}

/// Runs action with allocations failing from the n-th on; true when it ran out of memory.
bool runs_out_of_memory(long n, const std::function<void()>& action) {
    fail_allocations_after(n);
    try {
        action();
    } catch (const std::bad_alloc&) {
        allow_allocations();
        return true;
    }
    allow_allocations();
    return false;
}

void test_step_stopped_by_a_failing_search() {
    // Flow alone moves particles (dt 1, kc 1, no wind, no spread, no emission); the cap is 1.
    SIMULATOR simulator(filled(5, 5, 1), 1.0, 0.0, 1.0, 0.0, 0.0, 1, 1, 0, 42, false);
    simulator.reset(1);
    simulator.u.setZero();
    simulator.v.setZero();
    // A leaves over the top border, so B takes its column and is not visited; C heads for D's
    // full cell on the bottom row and needs the search, whose candidate list cannot be allocated.
    Eigen::Matrix<double, 2, Eigen::Dynamic> before(2, 4);
    before << 0.5, 1.5, 3.5, 4.5,
              0.5, 0.5, 2.5, 2.5;
    simulator.v(0, 0) = -5.0;  // element (c, r): the cell of A
    simulator.v(2, 3) = 1.0;   // the cell of C
    simulator.contamination_position.assign(before);
    simulator.density.setZero();
    for (Eigen::Index k = 0; k < before.cols(); ++k) {
        ++simulator.density(static_cast<int>(before(0, k)), static_cast<int>(before(1, k)));
    }
    simulator.refresh_free_cells();

    check(runs_out_of_memory(0, [&] { simulator.step(); }), "the search's table cannot be had");
    const auto after = simulator.contamination_position.matrix();
    check(after.cols() == 3 && after == before.rightCols(3), "B, C and D stay where they were, once each");
    check(consistent(simulator), "counts match the positions after the failed step");
    check(simulator.step_count == 0, "a failed step is not counted");

    simulator.step();
    check(consistent(simulator) && simulator.contamination_position.cols() == 3 && simulator.step_count == 1,
          "the next step runs");
    check(simulator.density.maxCoeff() == 1, "and diverts C away from D's full cell");
}

void test_running_out_of_memory_anywhere_in_step_or_reset() {
    // A busy simulator: emission growing the particle storage, full cells and searches that need
    // new ring tables. Each allocation of a step (of the first few steps) and of a reset fails
    // in turn; afterwards the state is consistent and the simulator goes on working.
    const auto busy = [] { return SIMULATOR(filled(12, 12, 1), 1.0, 0.5, 1.0, 1.5, 30.0, 3, 2, 2000, 7, false); };
    for (int steps_before = 0; steps_before < 4; ++steps_before) {
        for (long n = 0;; ++n) {
            SIMULATOR simulator = busy();
            simulator.reset(7);
            for (int k = 0; k < steps_before; ++k) {
                simulator.step();
            }
            const std::string when = " (step " + std::to_string(steps_before) + ", allocation " + std::to_string(n) + ")";
            check(all_distinct(simulator), "positions start distinct" + when);
            const bool failed = runs_out_of_memory(n, [&] { simulator.step(); });
            check(consistent(simulator) && all_distinct(simulator), "consistent after the step" + when);
            if (!failed) {
                break;
            }
            check(simulator.step_count == steps_before, "a failed step is not counted" + when);
            simulator.step();
            check(consistent(simulator) && simulator.step_count == steps_before + 1, "the next step runs" + when);
        }
    }

    for (const int steps_before : {-1, 2}) {  // -1: the first reset fails
        SIMULATOR fresh = busy();
        fresh.reset(9);
        for (long n = 0;; ++n) {
            SIMULATOR simulator = busy();
            if (steps_before >= 0) {
                simulator.reset(7);
                for (int k = 0; k < steps_before; ++k) {
                    simulator.step();
                }
            }
            const std::string when = " (reset after " + std::to_string(steps_before) + " steps, allocation " +
                                     std::to_string(n) + ")";
            const bool failed = runs_out_of_memory(n, [&] { simulator.reset(9); });
            check(consistent(simulator), "consistent after the reset" + when);
            if (!failed) {
                break;
            }
            check(simulator.contamination_position.cols() == 0, "a failed reset leaves no particles" + when);
            bool refused = false;
            try {
                simulator.step();
            } catch (const std::runtime_error&) {
                refused = true;
            }
            check(refused, "step needs a new reset" + when);
            simulator.reset(9);
            check(simulator.contamination_position.matrix() == fresh.contamination_position.matrix() &&
                      simulator.density == fresh.density && simulator.u == fresh.u && simulator.v == fresh.v &&
                      simulator.wind_speed == fresh.wind_speed,
                  "the next reset gives the episode of a simulator that never failed" + when);
        }
    }
}

void test_running_out_of_memory_in_a_stranding_step() {
    // The busy simulator of the test above on a map with an island and stranding on, refloat
    // draws included: whichever allocation of a step fails, each particle keeps one state and the
    // counts match the positions.
    IntMatrix grid = filled(12, 12, 1);
    grid.block(4, 4, 4, 4).setZero();
    for (long n = 0;; ++n) {
        SIMULATOR simulator(grid, 1.0, 0.5, 1.0, 1.5, 30.0, 3, 2, 2000, 7, false);
        simulator.set_stranding(true, 0.3);
        simulator.keep_particle_ids(true);
        simulator.reset(7);
        simulator.step();
        simulator.step();
        const std::string when = " (allocation " + std::to_string(n) + ")";
        const bool failed = runs_out_of_memory(n, [&] { simulator.step(); });
        const auto states = simulator.particle_state.matrix();
        const auto ids = simulator.particle_id.matrix();
        const std::set<int64_t> distinct(ids.data(), ids.data() + ids.size());
        // Positions may repeat here (a spawn point on land becomes the source cell itself), so a
        // particle kept twice shows as a repeated identity.
        check(consistent(simulator) && ids.cols() == simulator.contamination_position.cols() &&
                  static_cast<Eigen::Index>(distinct.size()) == ids.cols(),
              "consistent after the stranding step, each particle once" + when);
        check(states.cols() == simulator.contamination_position.cols() && (states.array() <= 1).all(),
              "one state per particle after the stranding step" + when);
        if (!failed) {
            check((states.array() == 1).any(), "some particles stranded on the island" + when);
            break;
        }
        simulator.step();
        check(consistent(simulator) && simulator.particle_state.cols() == simulator.contamination_position.cols(),
              "the next stranding step runs" + when);
    }
}

}  // namespace

int main() {
    test_generator_reference_outputs();
    test_generator_matches_the_standard_engine();
    test_batched_movement_matches_one_at_a_time();
    test_drift_kernels_match_the_scalar_formulas();
    test_draws_follow_their_recipes();
    test_gaussian_kernel();
    test_map_from_matrix();
    test_map_from_file_prints_its_full_path();
    test_impossible_matrix_size();
    test_exists_refuses_directories();
    test_one_call_at_a_time();
    test_search_examples();
    test_near_rings();
    test_remove_column();
    test_negative_count_diagnostics();
    test_step_stopped_by_a_failing_search();
    test_running_out_of_memory_anywhere_in_step_or_reset();
    test_running_out_of_memory_in_a_stranding_step();
    if (failures == 0) {
        std::cout << "core tests: all checks passed\n";
    }
    return failures == 0 ? 0 : 1;
}
