#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using IntMatrix = Eigen::Matrix<int32_t, Eigen::Dynamic, Eigen::Dynamic>;

/// Asked when a wait on a map file (opening a FIFO, reading a pipe) is interrupted by a signal:
/// true ends the reading with MapReadInterrupted, false goes on waiting. Without a check, waits
/// always go on.
using MapInterruptCheck = bool (*)();
void set_map_interrupt_check(MapInterruptCheck check);

/// Reading a map file was ended by the interrupt check; nothing was reported.
struct MapReadInterrupted : std::exception {
    const char* what() const noexcept override { return "reading the map file was interrupted"; }
};

/// The land/water raster of one simulator: cell values by column and the list of water cells.
class MAP {
public:
    using Column = std::pair<int32_t, std::vector<int32_t>>;  // (column index, values from row 0)
    using Cell = std::pair<int32_t, int32_t>;                 // (row, column)

    /// Builds the map from the cells of an integer matrix (1 water, 0 land, other values kept).
    /// A matrix of 2^31 or more rows or columns is refused with std::bad_alloc.
    explicit MAP(const IntMatrix& matrix);
    /// Builds the map from a comma-, space- or semicolon-delimited text file, read exactly once,
    /// so a pipe gives the same map as a regular file with the same bytes.
    explicit MAP(std::string path);

    /// True when the file named by filepath can be opened for reading and is not a directory.
    bool exists() const;
    /// Writes the map to standard output, one line of 0/1 characters per row.
    void print() const;
    /// Fills delimiter and columns from the whole content of a map file.
    void read_csv(std::string_view contents);

    /// Value of cell (row, column); both must lie on the map.
    int32_t value(int32_t row, int32_t column) const {
        return cell_values[static_cast<std::size_t>(column) * static_cast<std::size_t>(n_rows) +
                           static_cast<std::size_t>(row)];
    }
    bool is_water(int32_t row, int32_t column) const { return value(row, column) == 1; }
    /// The cell values, flat and column-major: cell (row, column) at column * n_rows + row.
    const int32_t* values() const { return cell_values.data(); }

    std::string filepath;
    std::string filename;
    char delimiter = ',';
    std::vector<Column> columns;
    int32_t n_cols = 0;
    int32_t n_rows = 0;
    std::vector<Cell> water_cells;  // column by column, ascending rows within a column

private:
    void index_cells();

    // The same values as columns, flat and column-major, so hot loops avoid a pointer chase.
    std::vector<int32_t> cell_values;
};
