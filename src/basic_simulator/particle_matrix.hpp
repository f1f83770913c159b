#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

/// One column of Rows values per particle, column-major, whose storage never shrinks and grows
/// geometrically, so appending is amortised constant time. Storage that an outside reader may
/// still point into (see pin) is kept alive when the columns outgrow it, instead of being released.
template <typename Scalar, int Rows>
class ParticleColumns {
public:
    using Columns = Eigen::Matrix<Scalar, Rows, Eigen::Dynamic>;
    using Positions = Eigen::Map<Columns>;
    using ConstPositions = Eigen::Map<const Columns>;

    Eigen::Index cols() const { return count; }
    const Scalar* data() const { return storage.get(); }
    Scalar* data() { return storage.get(); }
    Positions matrix() { return Positions(storage.get(), Rows, count); }
    ConstPositions matrix() const { return ConstPositions(storage.get(), Rows, count); }

    /// Replaces every column by those of values.
    void assign(const Columns& values);
    /// Makes room for `extra` more columns, so that as many appends cannot fail.
    void make_room(Eigen::Index extra) {
        if (count + extra > capacity) {
            reserve(std::max(count + extra, count < 8 ? Eigen::Index{16} : 2 * count));
        }
    }
    /// Appends one particle as the new last column, its values given in row order.
    template <typename... Values>
    void append(Values... values) {
        static_assert(sizeof...(Values) == Rows, "one value per row");
        make_room(1);
        Scalar* column = storage.get() + Rows * count;
        ((*column++ = static_cast<Scalar>(values)), ...);
        ++count;
    }
    /// Keeps the first k columns.
    void truncate(Eigen::Index k) { count = k; }
    /// Moves the columns from column `from` on to start at column `to` (to <= from), dropping the
    /// columns between: closes the gap that a pass compacting in place leaves when it stops early.
    void close_gap(Eigen::Index to, Eigen::Index from) {
        if (to < from) {
            std::copy(storage.get() + Rows * from, storage.get() + Rows * count, storage.get() + Rows * to);
            count -= from - to;
        }
    }
    /// Marks the present storage as read from outside: it stays allocated for this object's life.
    void pin() { pinned = true; }

private:
    // malloc'd rather than new'd, so that unpinned storage grows with realloc: large blocks are
    // then remapped or extended in place instead of copied and touched page by page again.
    struct Free {
        void operator()(Scalar* block) const { std::free(block); }
    };
    using Buffer = std::unique_ptr<Scalar[], Free>;

    void reserve(Eigen::Index columns);

    Buffer storage;
    Eigen::Index capacity = 0;  // columns that storage holds
    Eigen::Index count = 0;
    bool pinned = false;
    std::vector<Buffer> retired;  // outgrown storage that was pinned
};

/// Particle positions: 2 x K, row 0 the row coordinate, row 1 the column coordinate.
using ParticleMatrix = ParticleColumns<double, 2>;
/// Particle identities: 1 x K, one per column of the positions.
using ParticleIds = ParticleColumns<int64_t, 1>;
/// Particle states (0 moving, 1 stranded): 1 x K, one per column of the positions.
using ParticleStates = ParticleColumns<uint8_t, 1>;
constexpr uint8_t particle_moving = 0;
constexpr uint8_t particle_stranded = 1;

extern template class ParticleColumns<double, 2>;
extern template class ParticleColumns<int64_t, 1>;
extern template class ParticleColumns<uint8_t, 1>;
