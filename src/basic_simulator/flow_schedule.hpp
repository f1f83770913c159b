#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

/// A flow field given as records in metres per second on the map's cells, and per step which
/// records it interpolates between; it writes the module's flow (cells per step) for a step.
/// Each cell's velocity is 0, plus for each layer scale * ((1 - w) * before + w * after) (or
/// scale * before on a layer's last record), plus the step's added east and north terms; then
/// u = (east * seconds) / cell_width and v = ((-north) * seconds) / cell_height, row by row.
/// The operations are those of the same sums written with NumPy, in the same order, so both
/// give the same bits.
class FlowSchedule {
public:
    /// One stack of records: element (k, r, c) of records x n_rows x n_cols at (k * n_rows + r) * n_cols + c.
    struct Layer {
        std::vector<double> east;
        std::vector<double> north;
        Eigen::Index records = 0;
    };

    /// Adds a layer of `records` records of `cells` cells each (east and north, m/s); throws
    /// std::invalid_argument, changing nothing, when a value is not finite.
    void add_layer(std::vector<double> east, std::vector<double> north, Eigen::Index records, Eigen::Index cells,
                   double scale);
    /// Takes the layers of `other` (records of as many cells), shared: no layer changes once added.
    void share_layers_of(const FlowSchedule& other);
    /// Replaces each layer's scale (one per layer, in the order added); the records stay as they
    /// are, shared ones too. Throws std::invalid_argument, changing nothing, on another count or
    /// a scale that is not finite.
    void set_scales(std::vector<double> layer_scales);
    /// Drops every layer and the schedule.
    void clear();
    /// Sets what the steps first_step .. first_step + steps - 1 take: per step and layer the record
    /// before (record[step * layers + layer]) and the weight of the one after; east and north
    /// terms per step (both empty for none). Throws std::invalid_argument, changing nothing, on
    /// sizes that do not fit or a record index off its layer.
    void schedule(int64_t first_step, Eigen::Index steps, std::vector<int64_t> record, std::vector<double> weight,
                  std::vector<double> east, std::vector<double> north, std::vector<double> cell_width,
                  std::vector<double> cell_height, double seconds);
    /// Whether the schedule says what step `step` takes.
    bool covers(int64_t step) const { return step >= first_step && step - first_step < steps; }
    /// Whether `step` is the last step the schedule covers.
    bool last(int64_t step) const { return step == first_step + steps - 1; }
    /// Writes the flow of step `step` (which covers) into u and v, n_cols x n_rows each.
    void write(int64_t step, Eigen::Index n_rows, Eigen::Index n_cols, double* u, double* v) const;
    /// Writes the flow of step `step` (which covers) into u and v only on the cells of the `count`
    /// positions (row, column pairs on the map), to the same bits as write; the other cells keep
    /// what they held.
    void write_at(int64_t step, Eigen::Index n_rows, Eigen::Index n_cols, const double* positions, Eigen::Index count,
                  double* u, double* v);
private:
    /// The flow of cell i = r * n_cols + c, of row r's width and height, at schedule entry `entry`
    /// into u[i] and v[i].
    void write_cell(std::size_t entry, std::size_t i, double east_term, double north_term, double width,
                    double height, double* u, double* v) const;
    std::vector<std::shared_ptr<const Layer>> layers;
    std::vector<double> scales;  // per layer: what its records are multiplied by
    std::vector<uint64_t> written;  // per cell: the write_at call that last wrote it
    uint64_t writes = 0;            // write_at calls so far
    Eigen::Index cells = 0;  // n_rows * n_cols of the map
    int64_t first_step = 0;
    int64_t steps = 0;
    std::vector<int64_t> record;  // steps x layers
    std::vector<double> weight;   // steps x layers
    std::vector<double> east;     // steps, or empty
    std::vector<double> north;    // steps, or empty
    std::vector<double> cell_width;   // n_rows: metres a cell spans along the columns
    std::vector<double> cell_height;  // n_rows: metres a cell spans along the rows
    double seconds = 0.0;
};
