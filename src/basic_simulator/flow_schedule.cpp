/*
 * Turns layers of east and north records into the flow u and v of one step. Layers are added or
 * shared first, then schedule checks and stores which records and weights each step takes, and
 * write or write_at evaluates a step through write_cell. Both go through that one function, so a
 * cell gets the same value whether the whole map or only the particles' cells are written.
 * Changing the set of layers sets steps to 0, so that covers refuses every step until a new
 * schedule is made.
 */
#include "basic_simulator/flow_schedule.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// NaN fails as well as both infinities. An empty vector passes, which lets a schedule leave out
// its east and north terms.
bool all_finite(const std::vector<double>& values) {
    for (const double value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void FlowSchedule::add_layer(std::vector<double> east_records, std::vector<double> north_records,
                             Eigen::Index records, Eigen::Index record_cells, double scale) {
    if (!all_finite(east_records) || !all_finite(north_records) || !std::isfinite(scale)) {
        throw std::invalid_argument("flow records and their scale must be finite");
    }
    // Reserving first means the later push_back on scales cannot fail for lack of memory after
    // layers has grown, so the two vectors keep equal lengths.
    scales.reserve(layers.size() + 1);
    layers.push_back(std::make_shared<const Layer>(Layer{std::move(east_records), std::move(north_records), records}));
    scales.push_back(scale);
    cells = record_cells;
    // A schedule made for fewer layers no longer says what the steps take.
    steps = 0;
}

// Only the pointers to the records are copied, while the scales become this object's own, so
// set_scales here leaves the other schedule's scales alone. The old schedule is cancelled because
// its record indexes were checked against the former layers.
void FlowSchedule::share_layers_of(const FlowSchedule& other) {
    layers = other.layers;
    scales = other.scales;
    cells = other.cells;
    steps = 0;
}

void FlowSchedule::set_scales(std::vector<double> layer_scales) {
    if (layer_scales.size() != layers.size()) {
        throw std::invalid_argument("one scale per layer of flow records is needed (" + std::to_string(layers.size()) +
                                    "), got " + std::to_string(layer_scales.size()));
    }
    if (!all_finite(layer_scales)) {
        throw std::invalid_argument("flow records and their scale must be finite");
    }
    // The schedule stays valid: its record indexes and weights do not depend on the scales.
    scales = std::move(layer_scales);
}

void FlowSchedule::clear() {
    layers.clear();
    scales.clear();
    steps = 0;
}

// All checks come before the first assignment, so a throw leaves the previous schedule in force.
// The lengths of width and height are not checked here; set_flow_schedule compares them with the
// map's rows.
void FlowSchedule::schedule(int64_t first, Eigen::Index count, std::vector<int64_t> records_before,
                            std::vector<double> weights, std::vector<double> east_terms,
                            std::vector<double> north_terms, std::vector<double> width, std::vector<double> height,
                            double step_seconds) {
    const auto n_layers = static_cast<Eigen::Index>(layers.size());
    const auto expected = static_cast<std::size_t>(count * n_layers);
    if (records_before.size() != expected || weights.size() != expected) {
        throw std::invalid_argument("_record and _weight need one entry per step and layer (" +
                                    std::to_string(count) + " x " + std::to_string(n_layers) + ")");
    }
    if (east_terms.size() != north_terms.size() ||
        (!east_terms.empty() && east_terms.size() != static_cast<std::size_t>(count))) {
        throw std::invalid_argument("_east and _north need one value per step, or none");
    }
    // Entries run layer by layer within a step, so k % layers.size() is the layer: with 3 layers,
    // entry 7 is step 2, layer 1. Without layers the size check above has already forced the list
    // to be empty, and the modulo by zero is not reached.
    for (std::size_t k = 0; k < records_before.size(); ++k) {
        const Layer& layer = *layers[k % layers.size()];
        if (records_before[k] < 0 || records_before[k] >= layer.records) {
            throw std::invalid_argument("a record index of the schedule lies outside its layer's " +
                                        std::to_string(layer.records) + " records");
        }
    }
    if (!all_finite(weights) || !all_finite(east_terms) || !all_finite(north_terms) || !all_finite(width) ||
        !all_finite(height) || !std::isfinite(step_seconds)) {
        throw std::invalid_argument("the schedule's weights, terms, cell sizes and seconds must be finite");
    }
    first_step = first;
    steps = count;
    record = std::move(records_before);
    weight = std::move(weights);
    east = std::move(east_terms);
    north = std::move(north_terms);
    cell_width = std::move(width);
    cell_height = std::move(height);
    seconds = step_seconds;
}

// One cell's flow at schedule entry `entry`: the sums of `write`, in its order, so that both give the same bits.
inline void FlowSchedule::write_cell(std::size_t entry, std::size_t i, double east_term, double north_term, double width,
                                     double height, double* u, double* v) const {
    const std::size_t n_layers = layers.size();
    double e = 0.0;
    double n = 0.0;
    for (std::size_t l = 0; l < n_layers; ++l) {
        const Layer& layer = *layers[l];
        const auto before = static_cast<std::size_t>(record[entry * n_layers + l]);
        // Records lie one after another, so the same cell of the following record is `cells`
        // elements on: with 20 cells, cell 7 of record 2 is at 47 and of record 3 at 67.
        const std::size_t at = before * static_cast<std::size_t>(cells) + i;
        double layer_east = layer.east[at];
        double layer_north = layer.north[at];
        // A layer's last record has no successor to read, so it is used unblended and its weight
        // is ignored. Otherwise, values 3 and 5 with w = 0.25 give 0.75 * 3 + 0.25 * 5 = 3.5, and
        // a scale of 2 adds 7 to the sum.
        if (static_cast<Eigen::Index>(before) + 1 < layer.records) {
            const double w = weight[entry * n_layers + l];
            const std::size_t next = at + static_cast<std::size_t>(cells);
            layer_east = (1.0 - w) * layer_east + w * layer.east[next];
            layer_north = (1.0 - w) * layer_north + w * layer.north[next];
        }
        e = e + scales[l] * layer_east;
        n = n + scales[l] * layer_north;
    }
    // The step's terms join after the layers and are not multiplied by any scale.
    if (!east.empty()) {
        e = e + east_term;
        n = n + north_term;
    }
    // Metres per second become cells per step: 7 m/s over 60 seconds with cells 100 m wide gives
    // 4.2. Regrouping the factors could change the last bits.
    u[i] = (e * seconds) / width;
    v[i] = ((-n) * seconds) / height;
}

void FlowSchedule::write(int64_t step, Eigen::Index n_rows, Eigen::Index n_cols, double* u, double* v) const {
    // The step must be one that covers accepts, as nothing here checks the entry. With first_step
    // 11, step 13 reads entry 2.
    const auto entry = static_cast<std::size_t>(step - first_step);
    const double east_term = east.empty() ? 0.0 : east[entry];
    const double north_term = north.empty() ? 0.0 : north[entry];
    for (Eigen::Index r = 0; r < n_rows; ++r) {
        const double width = cell_width[static_cast<std::size_t>(r)];
        const double height = cell_height[static_cast<std::size_t>(r)];
        for (Eigen::Index c = 0; c < n_cols; ++c) {
            // Record cell (r, c) and flow element (c, r) of an n_cols x n_rows column-major matrix
            // share this index.
            write_cell(entry, static_cast<std::size_t>(r * n_cols + c), east_term, north_term, width, height, u, v);
        }
    }
}

void FlowSchedule::write_at(int64_t step, Eigen::Index n_rows, Eigen::Index n_cols, const double* positions,
                            Eigen::Index count, double* u, double* v) {
    const auto entry = static_cast<std::size_t>(step - first_step);
    const double east_term = east.empty() ? 0.0 : east[entry];
    const double north_term = north.empty() ? 0.0 : north[entry];
    // Sized by the map, not the records: a schedule may hold terms and no records.
    const auto map_cells = static_cast<std::size_t>(n_rows * n_cols);
    // Zero marks a cell as never written, which works because the counter is raised before its
    // first use and so starts at 1.
    if (written.size() != map_cells) {
        written.assign(map_cells, 0);
    }
    // Particles crowd into few cells: each cell is worked out once per call.
    const uint64_t mark = ++writes;
    for (Eigen::Index k = 0; k < count; ++k) {
        // The cell a particle moves by: its position truncated, as the move reads it.
        const auto r = static_cast<std::size_t>(static_cast<int32_t>(positions[2 * k]));
        const auto c = static_cast<std::size_t>(static_cast<int32_t>(positions[2 * k + 1]));
        const std::size_t i = r * static_cast<std::size_t>(n_cols) + c;
        // With 5 columns, a particle at (2.7, 3.2) falls in cell 2 * 5 + 3 = 13; a second one
        // there finds the current mark and skips the sums. Raising the counter on each call
        // outdates all older marks without clearing the array.
        if (written[i] != mark) {
            written[i] = mark;
            write_cell(entry, i, east_term, north_term, cell_width[r], cell_height[r], u, v);
        }
    }
}
