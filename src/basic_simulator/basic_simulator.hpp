#pragma once

#include "basic_simulator/drift_block.hpp"
#include "basic_simulator/episode_batch.hpp"
#include "basic_simulator/exclusive_call.hpp"
#include "basic_simulator/flow_schedule.hpp"
#include "basic_simulator/free_cells.hpp"
#include "basic_simulator/particle_matrix.hpp"
#include "basic_simulator/random_draws.hpp"
#include "basic_simulator/release_plan.hpp"
#include "map/map.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using RealMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using RealVector = Eigen::Matrix<double, Eigen::Dynamic, 1>;
using Position = Eigen::Matrix<double, 2, 1>;  // (row coordinate, column coordinate)
// A flow component as a caller holds it: n_cols x n_rows, element (c, r) for cell (r, c), any strides.
using FlowInput = Eigen::Map<const RealMatrix, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

struct PassCells;

/// One pollutant simulation on one map: parameters, random generator and episode state.
class SIMULATOR {
public:
    /// Builds a simulator on the map of an integer matrix; no episode exists yet.
    SIMULATOR(const IntMatrix& base_matrix, double dt, double kw, double kc, double gamma, double flow,
              int32_t number_of_sources, int32_t max_contamination_value, int32_t source_fuel,
              int32_t random_seed, bool triangular);
    /// Builds a simulator on the map read from a map file; no episode exists yet.
    SIMULATOR(std::string filepath, double dt, double kw, double kc, double gamma, double flow,
              int32_t number_of_sources, int32_t max_contamination_value, int32_t source_fuel,
              int32_t random_seed, bool triangular);
    /// What the episodes of run_episodes take from the simulator that runs them, beside its map
    /// and constructor arguments (which never change after construction): the settings its later
    /// episodes keep, its flow records (shared) and its vector path, as they are when a batch starts.
    struct EpisodeSettings {
        bool ids;
        bool first_arrival;
        bool stranding;
        double refloat_probability;
        double border_lower;
        DriftKernel drift_kernel;
        FlowSchedule records;
    };
    /// This simulator's EpisodeSettings; read while no other call changes them.
    EpisodeSettings episode_settings() const;
    /// Runs one episode per seed of `batch`, each on a new simulator built as this one was, with
    /// that seed, given the requests of `settings` (particle ids, first arrivals), started and set
    /// up as `batch` says, with the stranding and border of `settings` set after its reset, and
    /// advanced by batch.steps. The same as those calls made one by one from Python, to the bit.
    /// Reads nothing of this simulator that its own calls change, so other threads may call it
    /// meanwhile. Throws what the first failing call throws.
    EpisodeResults run_episodes(const EpisodeSettings& settings, const EpisodeBatch& batch) const;
    SIMULATOR(const SIMULATOR&) = delete;
    SIMULATOR& operator=(const SIMULATOR&) = delete;

    /// Starts a new episode: sources, wind, one particle per source, flow field, counts.
    /// A seed of -1 keeps the generator's current state.
    void reset(int32_t seed);
    /// Starts a new episode as reset(seed) does, the same draws included, with the given source
    /// cells in place of the drawn ones. Throws std::invalid_argument, changing nothing, when
    /// there is no source or one is not a water cell of the map.
    void reset_with_sources(const SourceCells& sources, int32_t seed);
    /// Replaces the wind of the episode: (row component, column component).
    void set_wind(double row, double column);
    /// Replaces the flow field of the episode in place. Throws std::invalid_argument, changing
    /// nothing, when a component's shape is not n_cols x n_rows.
    void set_flow(const FlowInput& column_flow, const FlowInput& row_flow);
    /// Whether the episodes from the next reset on number their particles (see particle_id).
    void keep_particle_ids(bool keep) { ids_requested = keep; }
    /// Advances the episode by one time step: the scheduled flow (if any), movement, emission,
    /// step count, first arrivals (if kept).
    void step();
    /// Advances the episode by `steps` steps, as many calls of step() do.
    void advance(int64_t steps);
    /// Adds a layer of flow records in m/s on the map's cells, records x n_rows x n_cols in row-major
    /// order, each multiplied by scale. Throws std::invalid_argument, changing nothing, on sizes
    /// that do not fit the map or values that are not finite.
    void add_flow_records(std::vector<double> east, std::vector<double> north, Eigen::Index records, double scale);
    /// Drops the flow records and their schedule; the flow stays as it is.
    void clear_flow_records() {
        complete_flow();
        flow_schedule.clear();
    }
    /// Takes the flow records of `other` (a simulator of the same map size) in place of its own,
    /// without copying them, and drops the schedule. Throws std::invalid_argument on another size.
    void share_flow_records(const SIMULATOR& other);
    /// Replaces the scale of each layer of flow records (one per layer, in the order added, shared
    /// ones too) without touching the records. Throws std::invalid_argument, changing nothing, on
    /// another count or a scale that is not finite.
    void set_flow_scales(std::vector<double> scales) {
        complete_flow();
        flow_schedule.set_scales(std::move(scales));
    }
    /// From the next step on, for `steps` steps, sets the flow from the records before each step
    /// (see FlowSchedule); later steps keep the flow the last one set. Throws
    /// std::invalid_argument, changing nothing, on sizes that do not fit.
    void set_flow_schedule(Eigen::Index steps, std::vector<int64_t> record, std::vector<double> weight,
                           std::vector<double> east, std::vector<double> north, std::vector<double> cell_width,
                           std::vector<double> cell_height, double seconds);
    /// Gives u and v every cell's flow of the present step: a scheduled step may have written only
    /// its particles' cells (the only ones it reads).
    void complete_flow();
    /// complete_flow, for a caller that may keep a view of u and v: every later scheduled step
    /// then writes every cell.
    void view_flow() {
        complete_flow();
        flow_viewed = true;
    }
    /// Whether the episodes from the next reset on keep first_arrival.
    void keep_first_arrival(bool keep) { first_arrival_requested = keep; }
    /// Switches stranding on or off, for the present episode and the later ones: with it on, a
    /// particle whose move would end on land strands where it is and no longer moves, and each
    /// stranded particle refloats with refloat_probability per step (a canonical real drawn at its
    /// turn, only when the probability is above 0); particle_state keeps each particle's state.
    /// Throws std::invalid_argument, changing nothing, when the probability is not in [0, 1].
    void set_stranding(bool on, double refloat_probability);
    /// With strict on, for the present episode and the later ones, a particle leaves the map, and a
    /// spawn point is off it, when a coordinate falls below 0, so that the map's border is its own
    /// edge on all four sides; off (the module's rule), a coordinate in (-1, 0) truncates into row
    /// or column 0 and stays on the map.
    void set_strict_border(bool strict) {
        border_lower = strict ? -std::numeric_limits<double>::denorm_min() : -1.0;
    }
    /// Replaces the sources' emission by a release at chosen points (2 x M row, column
    /// coordinates, each on a water cell): counts[0] particles at once, by this call, and
    /// counts[k] in the k-th step after it, in place of the sources' emission, the points taken
    /// in turn, each particle displaced as an emitted one is and kept on its point when that
    /// would leave the map's water. source_fuel becomes what the plan has still to release. With
    /// replace_start, the particles the reset put on the sources are taken away first (only
    /// before the first step). Throws std::invalid_argument, changing nothing, on points off the
    /// map's water, negative counts, more than 2^31 - 1 particles or a replace_start after the
    /// first step. A later call replaces the plan; a reset ends it, and its fuel with it.
    void set_release(const ReleasePoints& points, const std::vector<int64_t>& counts, bool replace_start);
    /// Counts of the water cells divided by the cap, optionally Gaussian-smoothed.
    RealMatrix get_normalized_density(bool gaussian) const;
    /// A free water cell on the nearest ring around position, shifted by its integer offset;
    /// position itself when there is none. position must lie on the map. Inline: a quarter of the
    /// particle-steps of a plume at the cap search, and the call would cost them a copy of position.
    Position get_closest_neighbourgh(Position position) {
        const double p0 = position(0);
        const double p1 = position(1);
        if (p0 >= 0.0 && p1 >= 0.0 && p0 < map.n_rows && p1 < map.n_cols) {
            const auto row = static_cast<int32_t>(p0);
            const auto column = static_cast<int32_t>(p1);
            if (p0 - row <= exact_fraction && p1 - column <= exact_fraction) {
                return search_free_cells(position, row, column);
            }
        }
        return scan_rings(position);
    }
    /// Brings what the search keeps beside the counts (which cells are free water) in step with
    /// density, the map and the cap, for code that writes density or the cap directly.
    void refresh_free_cells();
    /// Removes column index of matrix, keeping the order of the others.
    void removeColumn(RealMatrix& matrix, unsigned int index);
    /// Marks source_points as viewed from outside: its storage is kept when the count of
    /// sources changes.
    void pin_sources() { sources_viewed = true; }
    /// Holds this simulator for the call named operation until the result goes; throws
    /// std::runtime_error while another thread holds it.
    [[nodiscard]] ExclusiveCall hold(const char* operation) { return ExclusiveCall(running_call, operation); }
    /// True once a reset has completed and until the next one begins.
    bool has_episode() const { return episode_ready; }
    /// Runs the generator and the movement on path from now on (this CPU must run it). Results
    /// are the same on every path; new simulators take configured_simd_path().
    void use_simd_path(SimdPath path);

    double dt;
    double kw;
    double kc;
    double gamma;
    double flow;
    int32_t number_of_sources;
    int32_t max_contamination_value;
    int32_t source_fuel;  // particles left to emit, all sources together
    int32_t random_seed;
    float emission_accumulator = 0.0f;  // emission credit carried between steps
    int32_t step_count = 0;
    double sigma = 1.0;
    std::array<std::array<double, 5>, 5> gaussian_kernel{};  // [row offset + 2][column offset + 2]
    double gaussian_kernel_sum = 0.0;
    MAP map;
    bool triangular;
    double flow_scale = 1.0;
    double flow_exponent = 1.2;
    IntMatrix source_points;                 // 2 x number_of_sources: (row, column) of each source
    ParticleMatrix contamination_position;   // 2 x particles: (row, column) coordinates
    IntMatrix density;                       // n_rows x n_cols: particles per cell
    IntMatrix x;                             // n_cols x n_rows: element (c, r) is the row coordinate
    IntMatrix y;                             // n_cols x n_rows: element (c, r) is the column coordinate
    RealMatrix v;                            // n_cols x n_rows: flow along the row axis
    RealMatrix u;                            // n_cols x n_rows: flow along the column axis
    RealVector wind_speed;                   // (row component, column component)
    // One per column of contamination_position when the episode keeps identities, else empty:
    // particles numbered in the order they appeared in the episode.
    ParticleIds particle_id;
    // One per column of contamination_position while stranding is on, else empty: 0 moving,
    // 1 stranded.
    ParticleStates particle_state;
    // n_rows x n_cols, once an episode kept it (0 x 0 before): the first step since the reset at
    // which the cell held a particle (0: the reset's), -1 where none has been. Its storage is kept
    // from then on, since Python may view it.
    IntMatrix first_arrival;

private:
    SIMULATOR(MAP grid, double dt, double kw, double kc, double gamma, double flow,
              int32_t number_of_sources, int32_t max_contamination_value, int32_t source_fuel,
              int32_t random_seed, bool triangular);

    /// reset's work once its arguments are known good: the draws of reset, with `given` (when not
    /// null) replacing the drawn sources.
    void start_episode(int32_t seed, const SourceCells* given);
    /// Gives source_points `count` columns; storage a view may point into is kept.
    void resize_sources(Eigen::Index count);
    void build_triangular_field();
    void build_sinusoidal_field();
    void count_particles();
    /// Leaves no episode: no particles, and counts that say so. What a reset that ran out of
    /// memory part way leaves behind. (Called through a lambda that only calls it: with the body
    /// inlined into reset's unwinding path, GCC 12 at -O3 lost the store to the particle count.)
    void drop_episode();
    void move_particles();
    /// move_particles with stranding on: one particle at a time on every path.
    void move_particles_stranding();
    /// A particle of cell `cell`, at (p0, p1), leaves the map: its count and the free cells follow.
    /// Inline (water_move.hpp), like move_into_water.
    void leave_map(const PassCells& cells, int64_t cell, double p0, double p1);
    /// A particle of cell `cell`, at (p0, p1), moves into the water cell target_cell at (q0, q1):
    /// the counts and the free cells follow, and a full target diverts it through the search,
    /// which rewrites (q0, q1). Returns whether it searched. Inline (water_move.hpp): it lies on
    /// the step's path.
    bool move_into_water(const PassCells& cells, int64_t cell, int64_t target_cell, double p0, double p1, double& q0,
                         double& q1);
    void emit_particles();
    /// The plan's particles of this step (see set_release), if any are left.
    void release_planned();
    /// Appends a particle at (row, column), whose cell's count is count, and counts it.
    void add_particle(double row, double column, int32_t& count);
    /// Sets first_arrival to step_count in the cells of the particles that have none yet.
    void mark_first_arrivals();
    // Below 2^32 a double's unit in the last place is at most 2^-20, so a coordinate p >= 0 whose
    // fraction is at most 1 - 2^-20 plus an integer offset d never rounds up to the next integer:
    // p + d truncates to the cell of p plus d whenever that is not negative.
    static constexpr double exact_fraction = 1.0 - 1.0 / 1048576.0;

    /// Offsets of ring `radius` in scan order, computed on first use.
    const std::vector<std::array<int32_t, 2>>& ring(int32_t radius);
    /// get_closest_neighbourgh for a position of cell (row, column) whose offset positions
    /// truncate to that cell plus the offset: reads the free cells' bits only. Out of line, like
    /// scan_rings: inlined into the step's pass, it would crowd that loop's registers.
    __attribute__((noinline)) Position search_free_cells(Position position, int32_t row, int32_t column);
    /// get_closest_neighbourgh for any other position (a coordinate in (-1, 0), or a fraction
    /// within 2^-20 of 1): the scan of the rings as its rule states it. Out of line, so that the
    /// common search saves no registers for it.
    __attribute__((noinline)) Position scan_rings(Position position);
    /// Room for `count` entries in candidates, which grows and never shrinks.
    std::size_t* candidate_room(std::size_t count);
    /// Draws one of the first `count` offsets listed in candidates and returns position shifted by it.
    Position pick_candidate(Position position, const std::vector<std::array<int32_t, 2>>& offsets, std::size_t count);

    // Quotients (weight * count) / cap of the smoothing for counts below table_counts, by kernel
    // position (row offset + 2) * 5 + column offset + 2; entry 25 holds count / cap unsmoothed.
    static constexpr std::size_t table_counts = 64;
    using TermTable = std::array<std::array<double, table_counts>, 26>;
    TermTable density_terms(double cap) const;

    int32_t constructed_fuel;  // source_fuel as the constructor gave it
    RandomDraws generator;
    DriftKernel drift_kernel = drift_kernel_for(configured_simd_path());  // nullptr: one particle at a time
    bool episode_ready = false;
    bool ids_requested = false;  // what keep_particle_ids asked for the next episodes
    bool ids_kept = false;       // whether this episode keeps particle_id
    bool first_arrival_requested = false;  // what keep_first_arrival asked for the next episodes
    bool first_arrival_kept = false;       // whether this episode keeps first_arrival
    bool stranding = false;                // whether particles strand on the shore (set_stranding)
    double border_lower = -1.0;            // a coordinate on the map lies above it (set_strict_border)
    double refloat_probability = 0.0;      // per stranded particle and step
    FlowSchedule flow_schedule;
    int64_t flow_partial_step = -1;  // the scheduled step that wrote only its particles' cells, or -1
    bool flow_viewed = false;        // whether Python may hold a view of u or v
    ReleasePlan release_plan;  // set_release's particles still to come
    int64_t next_particle_id = 0;
    bool sources_viewed = false;           // whether Python may hold a view of source_points
    std::vector<IntMatrix> retired_sources;  // earlier source_points storage that was viewed
    ExclusiveCall::Flag running_call{nullptr};
    TermTable terms{};       // density_terms for terms_cap
    int32_t terms_cap = 0;   // the cap terms was computed with
    // 1 where a cell counts as a neighbour in the smoothing, 0 elsewhere; column-major with
    // n_rows + 3 + counted_lanes rows and n_cols + 4 columns, cell (r, c) at (r + 2, c + 2).
    static constexpr std::size_t counted_lanes = 8;
    std::vector<uint8_t> counted;
    std::vector<std::vector<std::array<int32_t, 2>>> rings;  // rings[r - 1]: offsets of ring r
    std::vector<std::vector<int64_t>> ring_cells;            // ring_cells[r - 1][k]: rings[r - 1][k] as a cell step
    int32_t search_bound = 0;                                // the search's last ring: n_cols / 3 + n_rows / 3
    bool windows_fit = false;                                // the rings of the windows lie whole on the map
    std::vector<std::size_t> candidates;                     // search scratch: the free offsets of a ring
    FreeCells free_cells;                                    // water cells below the cap, kept with the counts
};
