#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// One bit per cell, set where the cell is water and its count lies below the cap: the cells the
/// nearest water cell search may pick. Bit `cell` belongs to cell column * n_rows + row, the
/// counts' own order, so the cells of one column are consecutive bits.
class FreeCells {
public:
    static constexpr std::size_t none = SIZE_MAX;

    /// Sizes the bits for the `cells` values of a map, all clear, and notes its water cells; what
    /// follows allocates nothing.
    void assign_map(const int32_t* values, std::size_t cells);
    /// Sets every bit from the map's values and the counts, for the cap given.
    void rebuild(const int32_t* values, const int32_t* counts, std::size_t cells, int32_t cap);
    /// Sets every bit for counts that are all 0: the water cells when the cap is above 0.
    void clear_counts(int32_t cap);
    /// The cap the bits were last built for.
    int32_t cap() const { return built_cap; }

    bool test(std::size_t cell) const { return test(words.data(), cell); }
    /// Bit `cell` of the bits at `bits`, for loops that hold the bits() pointer in a register.
    static bool test(const uint64_t* bits, std::size_t cell) { return (bits[cell >> 6] >> (cell & 63)) & 1u; }
    /// The bits, valid until the next assign_map.
    const uint64_t* bits() const { return words.data(); }
    /// Brings the bit of one cell in step with its value and count, without a branch.
    void update(std::size_t cell, const int32_t* values, const int32_t* counts) {
        const uint64_t bit = uint64_t{1} << (cell & 63);
        const bool free = (values[cell] == 1) & (counts[cell] < built_cap);
        uint64_t& word = words[cell >> 6];
        word = (word & ~bit) | (bit & (uint64_t{0} - free));
    }
    /// The first set bit in [from, to), or none.
    std::size_t next(std::size_t from, std::size_t to) const;
    /// The last set bit in [from, to), or none.
    std::size_t previous(std::size_t from, std::size_t to) const;

private:
    std::vector<uint64_t> words;  // bit k of words[i] is cell 64 i + k
    std::vector<uint64_t> water;  // the same layout: set for the water cells
    int32_t built_cap = 0;
};
