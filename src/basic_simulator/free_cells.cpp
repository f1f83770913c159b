#include "basic_simulator/free_cells.hpp"

#include <algorithm>
#include <cstring>

namespace {

/// The free-cell bits of n <= 64 cells: a flag byte per cell in a loop the compiler vectorises,
/// then eight flags at a time packed into bits by one multiplication (flag k of the eight, byte k
/// of the little-endian word, lands in bit 56 + k of the product).
inline uint64_t free_bits(const int32_t* values, const int32_t* counts, std::size_t n, int32_t cap) {
    uint8_t flags[64] = {};
    for (std::size_t k = 0; k < n; ++k) {
        flags[k] = static_cast<uint8_t>((values[k] == 1) & (counts[k] < cap));
    }
    uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += 8) {
        uint64_t eight = 0;
        std::memcpy(&eight, flags + k, 8);
        word |= ((eight * 0x0102040810204080u) >> 56) << k;
    }
    return word;
}

}  // namespace

void FreeCells::assign_map(const int32_t* values, std::size_t cells) {
    // A word more than the cells need: the nearest rings load eight bytes from any byte of the
    // cells' bits.
    words.assign(cells / 64 + 2, 0);
    water.assign(cells / 64 + 2, 0);
    for (std::size_t cell = 0; cell < cells; ++cell) {
        water[cell >> 6] |= uint64_t{values[cell] == 1} << (cell & 63);
    }
}

void FreeCells::clear_counts(int32_t cap) {
    built_cap = cap;
    if (cap > 0) {
        std::copy(water.begin(), water.end(), words.begin());
    } else {
        std::fill(words.begin(), words.end(), 0);
    }
}

void FreeCells::rebuild(const int32_t* values, const int32_t* counts, std::size_t cells, int32_t cap) {
    built_cap = cap;
    std::size_t first = 0;
    for (; first + 64 <= cells; first += 64) {
        words[first >> 6] = free_bits(values + first, counts + first, 64, cap);
    }
    words[first >> 6] = free_bits(values + first, counts + first, cells - first, cap);
}

std::size_t FreeCells::next(std::size_t from, std::size_t to) const {
    if (from >= to) {
        return none;
    }
    std::size_t index = from >> 6;
    uint64_t word = words[index] & (~uint64_t{0} << (from & 63));
    const std::size_t last = (to - 1) >> 6;
    while (word == 0) {
        if (index == last) {
            return none;
        }
        word = words[++index];
    }
    const std::size_t found = (index << 6) + static_cast<std::size_t>(__builtin_ctzll(word));
    return found < to ? found : none;
}

std::size_t FreeCells::previous(std::size_t from, std::size_t to) const {
    if (from >= to) {
        return none;
    }
    std::size_t index = (to - 1) >> 6;
    uint64_t word = words[index] & (~uint64_t{0} >> (63 - ((to - 1) & 63)));
    const std::size_t first = from >> 6;
    while (word == 0) {
        if (index == first) {
            return none;
        }
        word = words[--index];
    }
    const std::size_t found = (index << 6) + 63 - static_cast<std::size_t>(__builtin_clzll(word));
    return found >= from ? found : none;
}
