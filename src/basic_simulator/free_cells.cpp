#include "basic_simulator/free_cells.hpp"

#include <algorithm>

void FreeCells::rebuild(const int32_t* values, const int32_t* counts, std::size_t cells, int32_t cap) {
    built_cap = cap;
    std::fill(words.begin(), words.end(), 0);
    for (std::size_t first = 0; first < cells; first += 64) {
        const std::size_t end = std::min(cells - first, std::size_t{64});
        uint64_t word = 0;
        for (std::size_t k = 0; k < end; ++k) {
            word |= uint64_t{values[first + k] == 1 && counts[first + k] < cap} << k;
        }
        words[first >> 6] = word;
    }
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
