// The baseline for the nearest water cell search: for every radius, a scan of the whole square
// -r..r x -r..r that keeps the offsets whose length truncates to r, with the same tests per
// ring offset as the simulator (truncation, bounds, water, count below the cap). On a map
// where every water cell is full no ring yields a candidate, so every radius up to the bound
// n_cols / 3 + n_rows / 3 is scanned: O(R^3) offsets, against O(R^2) for a scan of the rings.
//
// usage: bench_full_scan N_ROWS N_COLS ROW COLUMN REPETITIONS
// The map is all water and the cap is 0, so every cell is full. Prints the median time of one
// failing search in microseconds, every repetition, and the offsets of the square and of the rings.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <vector>

namespace {

// CPU time of this thread in ns, as the Python side measures the module.
double thread_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: bench_full_scan N_ROWS N_COLS ROW COLUMN REPETITIONS\n";
        return 2;
    }
    const int32_t n_rows = std::atoi(argv[1]);
    const int32_t n_cols = std::atoi(argv[2]);
    const double p0 = std::atof(argv[3]);
    const double p1 = std::atof(argv[4]);
    const int repetitions = std::atoi(argv[5]);
    const int32_t cap = 0;

    const std::size_t cells = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_cols);
    const std::vector<int32_t> values(cells, 1);  // column-major cell values: all water
    const std::vector<int32_t> counts(cells, 0);  // column-major counts: all at or above the cap
    const int32_t bound = n_cols / 3 + n_rows / 3;

    std::vector<double> micros;
    int64_t square_offsets = 0;
    int64_t ring_offsets = 0;
    std::vector<std::size_t> candidates;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        square_offsets = 0;
        ring_offsets = 0;
        const double start = thread_ns();
        for (int32_t radius = 1; radius <= bound; ++radius) {
            candidates.clear();
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                for (int32_t dy = -radius; dy <= radius; ++dy) {
                    ++square_offsets;
                    if (static_cast<int32_t>(std::sqrt(static_cast<double>(dx * dx + dy * dy))) != radius) {
                        continue;
                    }
                    ++ring_offsets;
                    const double a = p0 + dx;
                    const double b = p1 + dy;
                    if (!(a > -1.0 && a < n_rows) || !(b > -1.0 && b < n_cols)) {
                        continue;
                    }
                    const auto cell = static_cast<std::size_t>(static_cast<int32_t>(b)) * static_cast<std::size_t>(n_rows) +
                                      static_cast<std::size_t>(static_cast<int32_t>(a));
                    if (values[cell] == 1 && counts[cell] < cap) {
                        candidates.push_back(cell);
                    }
                }
            }
            if (!candidates.empty()) {
                break;
            }
        }
        micros.push_back((thread_ns() - start) / 1000.0);
    }
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    std::printf("median_us %.3f\n", sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
    std::printf("repetitions");
    for (const double value : micros) {
        std::printf(" %.3f", value);
    }
    std::printf("\nsquare_offsets %lld\nring_offsets %lld\ncandidates %zu\n", static_cast<long long>(square_offsets),
                static_cast<long long>(ring_offsets), candidates.size());
    return 0;
}
