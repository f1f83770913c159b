#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

/// Particle positions as a 2 x K column-major matrix (row 0 the row coordinate, row 1 the column
/// coordinate) whose storage never shrinks and grows geometrically, so appending is amortised
/// constant time. Storage that an outside reader may still point into (see pin) is kept alive
/// when the matrix outgrows it, instead of being released.
class ParticleMatrix {
public:
    using Positions = Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic>>;
    using ConstPositions = Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic>>;

    Eigen::Index cols() const { return count; }
    const double* data() const { return storage.get(); }
    Positions matrix() { return Positions(storage.get(), 2, count); }
    ConstPositions matrix() const { return ConstPositions(storage.get(), 2, count); }

    /// Replaces every column by those of positions.
    void assign(const Eigen::Matrix<double, 2, Eigen::Dynamic>& positions);
    /// Appends one particle as the new last column.
    void append(double row, double column) {
        if (count == capacity) {
            grow();
        }
        storage[static_cast<std::size_t>(2 * count)] = row;
        storage[static_cast<std::size_t>(2 * count + 1)] = column;
        ++count;
    }
    /// Keeps the first k columns.
    void truncate(Eigen::Index k) { count = k; }
    /// Moves the columns from column `from` on to start at column `to` (to <= from), dropping the
    /// columns between: closes the gap that a pass compacting in place leaves when it stops early.
    void close_gap(Eigen::Index to, Eigen::Index from) {
        if (to < from) {
            std::copy(storage.get() + 2 * from, storage.get() + 2 * count, storage.get() + 2 * to);
            count -= from - to;
        }
    }
    /// Marks the present storage as read from outside: it stays allocated for this object's life.
    void pin() { pinned = true; }

private:
    // malloc'd rather than new'd, so that unpinned storage grows with realloc: large blocks are
    // then remapped or extended in place instead of copied and touched page by page again.
    struct Free {
        void operator()(double* block) const { std::free(block); }
    };
    using Buffer = std::unique_ptr<double[], Free>;

    void reserve(Eigen::Index columns);
    void grow() { reserve(count < 8 ? 16 : 2 * count); }

    Buffer storage;
    Eigen::Index capacity = 0;  // columns that storage holds
    Eigen::Index count = 0;
    bool pinned = false;
    std::vector<Buffer> retired;  // outgrown storage that was pinned
};
