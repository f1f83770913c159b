#include "basic_simulator/basic_simulator.hpp"
#include "basic_simulator/cells.hpp"
#include "basic_simulator/drift_block.hpp"
#include "basic_simulator/on_exception.hpp"
#include "basic_simulator/water_move.hpp"
#include "diagnostics/diagnostic_line.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace {

// A source whose spawn points land off the map (a non-finite or enormous gamma) would try
// forever when its credit cannot fall far enough, and for hours when only a rare spawn lands.
// The sources of one step together make at most this many misses, far more than any finite
// credit of a real run spends; once they are spent, the remaining sources' turns make no attempt.
constexpr int32_t max_spawn_misses_per_step = int32_t{1} << 20;

// When the stream moves under blocks (removals, searches) often, the targets computed for the
// rest of each block are mostly thrown away, and the one-particle loop is faster. Blocks shorter
// than shortest_block move one particle at a time, and so does every particle while the pass has
// seen more than one removal or search in disturbance_share particles. Below that share (a plume
// at the cap diverts about one particle in 14), a block of shortest_block after each disturbance
// wastes fewer targets than the one-particle loop costs, and so does a block of 8 at the end of a
// pass or of the generator's waiting outputs.
constexpr Eigen::Index shortest_block = 8;
constexpr Eigen::Index disturbance_share = 8;

/// How settling a particle left the generator's stream and the particle after it.
enum class Settled {
    in_step,       // four outputs drawn, the next particle is visited next
    next_skipped,  // removed: the next particle takes its column and is not visited
    searched,      // diverted through a search, which may have drawn
};

// Cells this close (16 KiB of counts) count as one neighbourhood, which stays cached.
constexpr uint32_t near_cells = uint32_t{1} << 12;

/// How many cells apart two cells of the counts' order lie.
uint32_t cells_apart(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

/// Whether the particles of a block lie too far apart for their cells to stay in the caches, judged
/// by the first, middle and last one. Particles that have not spread far from their source share
/// a few cells, which stay cached.
bool far_apart(const DriftBlock& block, Eigen::Index size) {
    const uint32_t first = block.present(0);
    return cells_apart(first, block.present(size / 2)) > near_cells ||
           cells_apart(first, block.present(size - 1)) > near_cells;
}

/// Whether the particles of a block lie scattered rather than in a few clusters, judged by five of
/// them a quarter of the block apart: no two neighbours among them lie near each other. A block of
/// far_apart particles may merely straddle two clusters, whose cells the caches still hold.
__attribute__((noinline)) bool scattered_through(const DriftBlock& block, Eigen::Index size) {
    uint32_t last = block.present(0);
    for (Eigen::Index quarter = 1; quarter <= 4; ++quarter) {
        const uint32_t cell = block.present(quarter * (size - 1) / 4);
        if (cells_apart(last, cell) <= near_cells) {
            return false;
        }
        last = cell;
    }
    return true;
}

/// Settles the particles of a block from k on, in order, for as long as each takes the plain way:
/// onto a water cell below the cap that does not fill it, from a cell it does not free (its count
/// neither at the cap nor going negative), or nowhere, its target being land. Cells that fill or
/// free are left to the general way, which keeps the free cells' bits: a target count of `fills`
/// (cap - 1, at least INT32_MIN) or more, and a count here outside 1 .. `keeps` (cap - 1 for a cap of
/// 1 or more, else 0). from[2k] is the position of particle k of the block and to[2k] where it is
/// kept (to may be from). Returns the first particle left to the general way, or size. Kept out of
/// line: inlined into the pass, its loop would share the registers of everything around it.
/// Marks are the map's values, or the free cells' bits for particles scattered over a map whose
/// values outgrow the caches: the bits fit them, which saves each particle a miss. A set bit is
/// water below the cap (its count is still tested); a clear one, land or a cell at the cap, is left
/// to the general way, which tells the two apart, so a stale bit cannot change an outcome.
template <typename Marks>
__attribute__((noinline)) Eigen::Index settle_plain_moves(const DriftBlock& block, Eigen::Index k,
                                                          Eigen::Index size, const Marks* __restrict marks,
                                                          int32_t* __restrict counts, int32_t fills,
                                                          uint32_t keeps, const double* from, double* to) {
    for (; k < size; ++k) {
        const uint32_t target_cell = block.destination(k);
        if (block.on_map[2 * k] == 0) {
            break;
        }
        const double* moved_from = from + 2 * k;
        bool water = true;
        if constexpr (std::is_same_v<Marks, uint64_t>) {
            if (!FreeCells::test(marks, target_cell)) {
                break;
            }
        } else {
            water = marks[target_cell] == 1;
        }
        if (water) {
            int32_t& count_there = counts[target_cell];
            int32_t& count_here = counts[block.present(k)];
            if (count_there >= fills || static_cast<uint32_t>(count_here) - 1u >= keeps) {
                break;
            }
            --count_here;
            ++count_there;
            moved_from = block.target + 2 * k;
        }
        std::memcpy(to + 2 * k, moved_from, 2 * sizeof(double));
    }
    return k;
}

}  // namespace

void SIMULATOR::step() {
    if (!episode_ready) {
        throw std::runtime_error("step needs an episode: call reset first");
    }
    if (free_cells.cap() != max_contamination_value) {
        refresh_free_cells();
    }
    const int64_t next_step = int64_t{step_count} + 1;
    if (flow_schedule.covers(next_step)) {
        // The step reads the flow at its particles' cells only: while they are few beside the map,
        // the other cells wait until the flow is read (complete_flow). The schedule's last step
        // writes them all, since later steps keep its flow.
        const Eigen::Index particles = contamination_position.cols();
        const Eigen::Index cells = Eigen::Index{map.n_rows} * map.n_cols;
        if (!flow_viewed && !flow_schedule.last(next_step) && 4 * particles < cells) {
            flow_schedule.write_at(next_step, map.n_rows, map.n_cols, contamination_position.matrix().data(), particles,
                                   u.data(), v.data());
            flow_partial_step = next_step;
        } else {
            flow_schedule.write(next_step, map.n_rows, map.n_cols, u.data(), v.data());
            flow_partial_step = -1;
        }
    }
    if (stranding) {
        move_particles_stranding();
    } else {
        move_particles();
    }
    if (release_plan.pending()) {
        release_planned();
    } else {
        emit_particles();
    }
    step_count = static_cast<int32_t>(static_cast<uint32_t>(step_count) + 1u);
    if (first_arrival_kept) {
        mark_first_arrivals();
    }
}

void SIMULATOR::move_particles() {
    // Everything the loop reads besides the particles, held in locals: stores to the positions
    // and counts could alias members, which would otherwise be reloaded for every particle.
    double* const positions = contamination_position.matrix().data();
    const Eigen::Index count = contamination_position.cols();
    int32_t* const counts = density.data();
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const int32_t cap = max_contamination_value;
    const int32_t fills = cap == INT32_MIN ? cap : cap - 1;
    const uint32_t keeps = cap >= 1 ? static_cast<uint32_t>(cap - 1) : 0u;
    const double lower = border_lower;
    const DriftInputs inputs{dt, kw, kc, gamma, wind_speed(0), wind_speed(1), v.data(), u.data(), n_rows, n_cols, lower};
    // The one-particle loop's factors, in locals for the same reason: the members would be read
    // again after every store to the positions.
    const double dt_ = dt;
    const double kc_ = kc;
    const double gamma_ = gamma;
    const double row_wind_term = kw * inputs.row_wind;
    const double column_wind_term = kw * inputs.column_wind;
    // The kernel's cell indices have 32 bits: larger maps move one particle at a time.
    const DriftKernel kernel = int64_t{n_rows} * n_cols <= INT32_MAX ? drift_kernel : nullptr;
    Mt19937& engine = generator.engine();
    const int32_t* const values = map.values();
    // The counts and the map's values of a smaller map (512 KiB each) stay in the caches, wherever
    // the particles lie: prefetching their cells would only cost.
    const bool map_outgrows_caches = int64_t{n_rows} * n_cols > (int64_t{1} << 17);

    // Particles before kept are settled (removed ones closed up); particle j is the next visited.
    Eigen::Index kept = 0;
    Eigen::Index j = 0;
    // Identities, when kept, move with their particles: wherever column j goes, to column kept.
    int64_t* const ids = ids_kept ? particle_id.data() : nullptr;
    // A search's tables or a diagnostic line may run out of memory mid-pass. The visited particles
    // then fill columns 0 .. kept - 1 and the unvisited ones, the one in hand included, still sit
    // at j .. count - 1: join the two, and recount, since the one in hand has left its cell's count.
    const OnException close_pass([&] {
        contamination_position.close_gap(kept, j);
        if (ids != nullptr) {
            particle_id.close_gap(kept, j);
        }
        count_particles();
    });
    // Where the flow of particle i's cell lies: u and v are n_cols x n_rows, and the flow of cell
    // (r, c) is their element (c, r).
    const auto flow_index_of = [positions, n_cols](Eigen::Index i) {
        return static_cast<std::size_t>(static_cast<int32_t>(positions[2 * i])) * static_cast<std::size_t>(n_cols) +
               static_cast<std::size_t>(static_cast<int32_t>(positions[2 * i + 1]));
    };
    // Settles particle j, whose cell is `cell` (column * n_rows + row), at its target (q0, q1),
    // whose cell is target_cell when on_map; advances j past it (and past its successor when it
    // is removed).
    const PassCells cells{counts, values, n_rows, cap, fills};
    const auto settle = [&](double q0, double q1, bool on_map, int64_t cell, int64_t target_cell) {
        if (!on_map) {
            leave_map(cells, cell, positions[2 * j], positions[2 * j + 1]);
            if (j + 1 < count) {
                positions[2 * kept] = positions[2 * (j + 1)];
                positions[2 * kept + 1] = positions[2 * (j + 1) + 1];
                if (ids != nullptr) {
                    ids[kept] = ids[j + 1];
                }
                ++kept;
            }
            j += 2;
            return Settled::next_skipped;
        }
        Settled settled = Settled::in_step;
        if (values[target_cell] == 1) {
            if (move_into_water(cells, cell, target_cell, positions[2 * j], positions[2 * j + 1], q0, q1)) {
                settled = Settled::searched;
            }
        } else {
            q0 = positions[2 * j];
            q1 = positions[2 * j + 1];
        }
        positions[2 * kept] = q0;
        positions[2 * kept + 1] = q1;
        if (ids != nullptr) {
            ids[kept] = ids[j];
        }
        ++kept;
        ++j;
        return settled;
    };

    // Blocks take the targets of many particles from the outputs waiting in the generator at
    // once; outcomes are then settled in particle order, the plain ones by settle_plain_moves and
    // the rest by settle. A removal or a search moves the stream under the rest of the block,
    // which is then computed again from the right outputs.
    Eigen::Index undisturbed = 0;   // particles settled since the stream last moved under a block
    Eigen::Index disturbances = 0;  // removals and searches so far in this pass
    DriftBlock block;
    bool scattered_before = false;  // whether the last block's particles lay scattered
    while (j < count) {
        // While disturbances are frequent, the one-particle loop goes on without sizing a block.
        const uint32_t* outputs = nullptr;
        Eigen::Index size = 0;
        if (kernel != nullptr && disturbances * disturbance_share <= j) {
            uint32_t waiting = 0;
            outputs = engine.waiting(waiting);
            size = std::min({count - j, Eigen::Index{waiting / 4},
                             std::max<Eigen::Index>(2 * undisturbed, shortest_block),
                             Eigen::Index{DriftBlock::capacity}});
            // Short blocks of the one length whose loops the kernel unrolls; a longer block's
            // varying length costs it a few mispredicted loop exits.
            if (size < 2 * shortest_block) {
                size = size < shortest_block ? size : shortest_block;
            }
        }
        if (size < shortest_block) {
            const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
            const double p0 = positions[2 * j];
            const double p1 = positions[2 * j + 1];
            const std::size_t flow_index = flow_index_of(j);
            double q0 = 0.0;
            double q1 = 0.0;
            drift_target(p0, gamma_ * u0, dt_, row_wind_term, kc_, inputs.row_flow[flow_index], q0);
            drift_target(p1, gamma_ * u1, dt_, column_wind_term, kc_, inputs.column_flow[flow_index], q1);
            int32_t target_row = 0;
            int32_t target_column = 0;
            const bool on_map = cell_index(q0, lower, n_rows, target_row) && cell_index(q1, lower, n_cols, target_column);
            const int64_t cell = int64_t{static_cast<int32_t>(p1)} * n_rows + static_cast<int32_t>(p0);
            const Settled settled = settle(q0, q1, on_map, cell, int64_t{target_column} * n_rows + target_row);
            if (settled == Settled::in_step) {
                ++undisturbed;
            } else {
                undisturbed = 0;
                ++disturbances;
            }
            continue;
        }
        if (scattered_before) {
            // Particles scattered like the last block's: their flow is asked for before the kernel
            // gathers it, so that the misses overlap with each other and with the draws.
            for (Eigen::Index k = j; k < j + size; ++k) {
                __builtin_prefetch(inputs.row_flow + flow_index_of(k));
                __builtin_prefetch(inputs.column_flow + flow_index_of(k));
            }
        }
        kernel(inputs, outputs, positions + 2 * j, static_cast<int>(size), block);
        const bool spread = map_outgrows_caches && far_apart(block, size);
        if (spread) {
            // The cells the block will touch are known now: asking for them all at once overlaps
            // their cache misses, which settling would otherwise take one after another.
            for (Eigen::Index k = 0; k < size; ++k) {
                __builtin_prefetch(counts + block.present(k), 1);
                __builtin_prefetch(counts + block.destination(k), 1);
            }
        }
        const bool scattered = spread && scattered_through(block, size);
        scattered_before = scattered;
        const double* const from = positions + 2 * j;
        double* const to = positions + 2 * kept;
        for (Eigen::Index k = 0;;) {
            const Eigen::Index plain_end =
                scattered ? settle_plain_moves(block, k, size, free_cells.bits(), counts, fills, keeps, from, to)
                          : settle_plain_moves(block, k, size, values, counts, fills, keeps, from, to);
            const Eigen::Index settled = plain_end - k;
            if (ids != nullptr && kept != j) {
                std::memmove(ids + kept, ids + j, static_cast<std::size_t>(settled) * sizeof(int64_t));
            }
            kept += settled;
            j += settled;
            undisturbed += settled;
            engine.skip(4 * static_cast<uint32_t>(settled));
            k = plain_end;
            if (k == size) {
                break;
            }
            engine.skip(4);
            if (settle(block.target[2 * k], block.target[2 * k + 1], block.on_map[2 * k] != 0, block.present(k),
                       block.destination(k)) != Settled::in_step) {
                undisturbed = 0;
                ++disturbances;
                break;
            }
            ++undisturbed;
            ++k;
        }
    }
    contamination_position.truncate(kept);
    if (ids != nullptr) {
        particle_id.truncate(kept);
    }
}

void SIMULATOR::emit_particles() {
    // The credit and the fuel are worked on in locals and written back at every change, the
    // loop's invariants held in locals too: stores to the counts and positions could alias the
    // members, which would otherwise be reloaded for every attempt.
    const double dt_ = dt;
    const double flow_ = flow;
    const double gamma_ = gamma;
    const int32_t n_rows = map.n_rows;
    const int32_t n_cols = map.n_cols;
    const double lower = border_lower;
    const int32_t cap = max_contamination_value;
    int32_t* const counts = density.data();
    const int32_t* const values = map.values();
    const bool ids = ids_kept;
    const bool states = stranding;
    const auto count_of = [counts, n_rows](double row, double column) -> int32_t& {
        return count_at(counts, n_rows, static_cast<int32_t>(row), static_cast<int32_t>(column));
    };
    float credit = emission_accumulator;
    int32_t fuel = source_fuel;
    int32_t misses = 0;
    for (Eigen::Index j = 0; j < source_points.cols(); ++j) {
        if (fuel <= 0) {
            return;
        }
        credit = static_cast<float>(credit + flow_);
        emission_accumulator = credit;
        const auto source_row = static_cast<double>(source_points(0, j));
        const auto source_column = static_cast<double>(source_points(1, j));
        while (credit * dt_ > 1.0 && fuel > 0 && misses < max_spawn_misses_per_step) {
            const auto [u1, u0] = generator.uniform_real_pair(-2.0, 2.0);  // the column component is drawn first
            double spawn_row = source_row + gamma_ * u0;
            double spawn_column = source_column + gamma_ * u1;
            int32_t row = 0;
            int32_t column = 0;
            if (!cell_index(spawn_row, lower, n_rows, row) || !cell_index(spawn_column, lower, n_cols, column)) {
                write_diagnostic_line("something really bad happened with simulator, particle spawned outside map");
                credit -= 1.0f;
                emission_accumulator = credit;
                ++misses;
                continue;
            }
            int32_t* spawn_count = &count_at(counts, n_rows, row, column);
            if (values[spawn_count - counts] == 0) {
                spawn_row = source_row;
                spawn_column = source_column;
                spawn_count = &count_of(spawn_row, spawn_column);
            }
            if (*spawn_count >= cap) {
                const Position diverted = get_closest_neighbourgh(Position(spawn_row, spawn_column));
                spawn_row = diverted(0);
                spawn_column = diverted(1);
                spawn_count = &count_of(spawn_row, spawn_column);
            }
            // Read before the appends, which the compiler cannot tell from the counts. A count rising to
            // the cap fills its cell.
            const int32_t spawned = *spawn_count + 1;
            if (states) {
                particle_state.make_room(1);  // so that the state's append below cannot fail
            }
            if (ids) {
                particle_id.make_room(1);  // so that the identity's append below cannot fail
                contamination_position.append(spawn_row, spawn_column);
                particle_id.append(next_particle_id++);
            } else {
                contamination_position.append(spawn_row, spawn_column);
            }
            if (states) {
                particle_state.append(particle_moving);  // released afloat, also beside a shore
            }
            *spawn_count = spawned;
            if (spawned == cap) {
                free_cells.update(static_cast<std::size_t>(spawn_count - counts), values, counts);
            }
            source_fuel = --fuel;
            credit -= 1.0f;
            emission_accumulator = credit;
        }
    }
}

void SIMULATOR::removeColumn(RealMatrix& matrix, unsigned int index) {
    const Eigen::Index columns = matrix.cols();
    if (columns == 0) {
        return;
    }
    for (Eigen::Index k = index; k < columns - 1; ++k) {
        matrix.col(k) = matrix.col(k + 1);
    }
    matrix.conservativeResize(Eigen::NoChange, columns - 1);
}

void SIMULATOR::use_simd_path(SimdPath path) {
    generator.use_path(path);
    drift_kernel = drift_kernel_for(path);
}
