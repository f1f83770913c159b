#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// The nearest rings of the free cell search, read from the free cells' bits (column * n_rows + row)
// a column of cells at a time instead of a cell at a time. Rings 1 and 2, where three searches in
// four end, come from a load and a table lookup per column where the cell lies inside the edges;
// the next rings from windows of the cells around, which test a whole ring with a few ands.

namespace near_rings {

/// The windows' reaches: rings 2 to 4 from the one, 5 to 8 from the other.
constexpr int32_t near_reach = 4;
constexpr int32_t far_reach = 8;

/// Whether the integer part of the offset's length is `radius`: r^2 <= dx^2 + dy^2 < (r + 1)^2.
constexpr bool on_ring(int32_t dx, int32_t dy, int32_t radius) {
    const int32_t squared = dx * dx + dy * dy;
    return radius * radius <= squared && squared < (radius + 1) * (radius + 1);
}

/// How many offsets ring `radius` holds.
constexpr std::size_t ring_size(int32_t radius) {
    std::size_t size = 0;
    for (int32_t dx = -radius; dx <= radius; ++dx) {
        for (int32_t dy = -radius; dy <= radius; ++dy) {
            size += on_ring(dx, dy, radius) ? 1 : 0;
        }
    }
    return size;
}

/// `length` (at most 57) bits of a column of cells from bit `first` on: one unaligned load of
/// eight bytes from the byte that holds the first of them holds them all. The bits' storage holds
/// eight bytes past that byte.
inline uint64_t column_bits(const uint64_t* bits, std::size_t first, int32_t length) {
    uint64_t loaded = 0;
    std::memcpy(&loaded, reinterpret_cast<const unsigned char*>(bits) + (first >> 3), sizeof loaded);
    return (loaded >> (first & 7)) & ((uint64_t{1} << length) - 1);
}

/// ones[b]: how many bits byte b has set.
constexpr std::array<uint8_t, 256> ones = [] {
    std::array<uint8_t, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        table[b] = static_cast<uint8_t>((b & 1u) + (b > 0 ? table[b >> 1] : 0));
    }
    return table;
}();

/// nth[b][k]: the place of byte b's k-th set bit, lowest first.
constexpr std::array<std::array<uint8_t, 8>, 256> nth = [] {
    std::array<std::array<uint8_t, 8>, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        std::size_t k = 0;
        for (uint8_t bit = 0; bit < 8; ++bit) {
            if ((b >> bit) & 1u) {
                table[b][k++] = bit;
            }
        }
    }
    return table;
}();

}  // namespace near_rings

/// Ring `radius` (1 or 2) of a cell at least `radius` cells from every edge, read a column of cells at
/// a time: each column's bits give, through a table, its cells' places in the ring's scan order (row
/// offset outer, column offset inner, both ascending), so that the ring's free cells come as one
/// mask in that order, counted and picked from with two more tables.
template <int32_t radius>
class NearRing {
public:
    static constexpr int32_t side = 2 * radius + 1;
    static_assert(near_rings::ring_size(radius) <= 16, "the ring's cells fit a 16-bit mask");

    /// The ring's free cells around cell `here`: bit k for the ring's k-th offset in scan order.
    static uint32_t read(const uint64_t* bits, std::size_t here, std::size_t n_rows) {
        const std::size_t first = here - radius * n_rows - radius;
        std::array<uint64_t, side> columns{};
        for (int32_t column = 0; column < side; ++column) {
            columns[static_cast<std::size_t>(column)] =
                near_rings::column_bits(bits, first + static_cast<std::size_t>(column) * n_rows, side);
        }
        return places_of(columns.data(), 0);
    }
    /// read's mask from the bits of wider columns around the cell, already read: the ring's `side`
    /// columns at `columns`, its rows from bit `shift` of each.
    static uint32_t mask_of(const uint64_t* columns, int32_t shift) {
        // Searches that go farther find the square around the cell full: nothing to look up.
        uint64_t any = 0;
        for (int32_t column = 0; column < side; ++column) {
            any |= columns[column];
        }
        return ((any >> shift) & ((uint64_t{1} << side) - 1)) == 0 ? 0 : places_of(columns, shift);
    }
    /// How many free cells read's mask holds.
    static uint32_t count(uint32_t free) { return near_rings::ones[free & 0xffu] + near_rings::ones[free >> 8]; }
    /// The scan-order index of the k-th free cell of read's mask (k below its count).
    static std::size_t cell(uint32_t free, int32_t k) {
        const uint32_t low = near_rings::ones[free & 0xffu];
        // Which byte holds it, without a branch: either is as likely.
        const bool high = static_cast<uint32_t>(k) >= low;
        const uint32_t byte = high ? free >> 8 : free & 0xffu;
        const uint32_t at = static_cast<uint32_t>(k) - (high ? low : 0u);
        return (high ? 8u : 0u) + near_rings::nth[byte][at];
    }

private:
    /// The scan-order bits of the ring's free cells among `side` columns, their rows from bit `shift`.
    static uint32_t places_of(const uint64_t* columns, int32_t shift) {
        uint32_t free = 0;
        for (int32_t column = 0; column < side; ++column) {
            const uint64_t cells = (columns[column] >> shift) & ((uint64_t{1} << side) - 1);
            free |= places[static_cast<std::size_t>(column)][cells];
        }
        return free;
    }

    // places[column][cells]: the scan-order bits of the ring's cells among a column's bits (bit
    // dx + radius for row offset dx), column dy + radius.
    static constexpr auto places = [] {
        std::array<std::array<uint16_t, std::size_t{1} << side>, side> table{};
        uint32_t k = 0;
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            for (int32_t dy = -radius; dy <= radius; ++dy) {
                if (!near_rings::on_ring(dx, dy, radius)) {
                    continue;
                }
                auto& column = table[static_cast<std::size_t>(dy + radius)];
                for (std::size_t cells = 0; cells < column.size(); ++cells) {
                    if ((cells >> (dx + radius)) & 1u) {
                        column[cells] = static_cast<uint16_t>(column[cells] | (1u << k));
                    }
                }
                ++k;
            }
        }
        return table;
    }();
};

using FirstRing = NearRing<1>;
using SecondRing = NearRing<2>;

/// Rings up to `reach` of a cell, from a window of the cells around it. Each ring's cells and bits
/// are known when the code is compiled, so that listing a ring's free cells runs no loop.
template <int32_t reach_>
class RingWindow {
public:
    static constexpr int32_t reach = reach_;
    static constexpr int32_t side = 2 * reach + 1;
    static constexpr std::size_t size = (side * side + 63) / 64;

    /// The free bits of the side x side cells around a cell: the cell at (row offset dx, column
    /// offset dy) is bit side (dy + reach) + dx + reach.
    struct Window {
        uint64_t words[size];
    };

    /// The bits of the window's columns, bit dx + reach of column dy + reach.
    using Columns = std::array<uint64_t, side>;

    /// The columns of the window around cell `here`, at least `reach` cells from every edge.
    static Columns read_columns(const uint64_t* free_bits, std::size_t here, std::size_t n_rows) {
        const std::size_t corner = here - reach * n_rows - reach;  // the window's first cell
        Columns columns{};
        for (int32_t column = 0; column < side; ++column) {
            columns[static_cast<std::size_t>(column)] =
                near_rings::column_bits(free_bits, corner + static_cast<std::size_t>(column) * n_rows, side);
        }
        return columns;
    }

    /// The window of read_columns' columns.
    static Window from_columns(const Columns& columns) {
        Window window{};
        // The loop unrolls, and the shifts in place fold into constants.
        for (int32_t column = 0; column < side; ++column) {
            place(window, column, columns[static_cast<std::size_t>(column)]);
        }
        return window;
    }

    /// The window around cell `here`, at least `reach` cells from every edge.
    static Window read(const uint64_t* free_bits, std::size_t here, std::size_t n_rows) {
        return from_columns(read_columns(free_bits, here, n_rows));
    }

    /// The window around cell (a, b) of an n_rows x n_cols map, nearer an edge than `reach`: cells
    /// off the map are not free, but row -1 is row 0 when row_wraps (an offset to it keeps the
    /// position's fraction, and truncates to row 0), and column -1 column 0 when column_wraps.
    /// Out of line: few searches take it, and inlined it would crowd the common one.
    __attribute__((noinline)) static Window read_clipped(const uint64_t* free_bits, int64_t a, int64_t b,
                                                         int64_t n_rows, int64_t n_cols, bool row_wraps,
                                                         bool column_wraps) {
        const int64_t lowest = a - reach;  // the window's first row
        const int64_t top = lowest > 0 ? lowest : 0;  // its rows on the map
        const int64_t bottom = a + reach < n_rows ? a + reach : n_rows - 1;
        Window window{};
        for (int32_t column = 0; column < side; ++column) {
            int64_t c = b - reach + column;
            c = c == -1 && column_wraps ? 0 : c;
            if (c < 0 || c >= n_cols) {
                continue;
            }
            const auto base = static_cast<std::size_t>(c * n_rows);
            uint64_t column_free = near_rings::column_bits(free_bits, base + static_cast<std::size_t>(top),
                                                           static_cast<int32_t>(bottom - top + 1))
                                   << (top - lowest);
            if (lowest < 0 && row_wraps) {
                column_free |= uint64_t{(free_bits[base >> 6] >> (base & 63)) & 1u} << (-1 - lowest);
            }
            place(window, column, column_free);
        }
        return window;
    }

    /// The first of rings from .. last that holds a free cell, or 0; the rings before `from` hold
    /// none (the caller has tested them). Rings 1 .. last are tested at once first: a search that
    /// fails, or goes beyond them, tests no ring one by one.
    static int32_t first(const Window& window, int32_t from, int32_t last) {
        const Window& all = disc[static_cast<std::size_t>(last - 1)];
        uint64_t any = 0;
        for (std::size_t word = 0; word < size; ++word) {
            any |= window.words[word] & all.words[word];
        }
        if (any == 0) {
            return 0;
        }
        for (int32_t radius = from; radius <= last; ++radius) {
            const Window& mask = masks[static_cast<std::size_t>(radius - 1)];
            uint64_t found = 0;
            for (std::size_t word = 0; word < size; ++word) {
                found |= window.words[word] & mask.words[word];
            }
            if (found != 0) {
                return radius;
            }
        }
        return 0;
    }

    /// Writes the scan-order indices of the free cells of ring `radius` to found (room for the
    /// ring) and returns how many there are.
    static std::size_t list(const Window& window, int32_t radius, std::size_t* found) {
        return listers[static_cast<std::size_t>(radius - 1)](window, found);
    }

private:
    /// Puts a column's side bits in the window.
    static void place(Window& window, int32_t column, uint64_t column_free) {
        const int32_t shift = side * column;
        window.words[shift >> 6] |= column_free << (shift & 63);
        if ((shift & 63) + side > 64) {
            window.words[(shift >> 6) + 1] |= column_free >> (64 - (shift & 63));
        }
    }

    /// Ring `radius`'s bits in a window, in scan order: row offset outer, column offset inner,
    /// both ascending.
    template <int32_t radius>
    static constexpr std::array<uint16_t, near_rings::ring_size(radius)> ring_bits() {
        std::array<uint16_t, near_rings::ring_size(radius)> bits{};
        std::size_t k = 0;
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            for (int32_t dy = -radius; dy <= radius; ++dy) {
                if (near_rings::on_ring(dx, dy, radius)) {
                    bits[k++] = static_cast<uint16_t>(side * (dy + reach) + dx + reach);
                }
            }
        }
        return bits;
    }

    template <int32_t radius>
    static std::size_t list_ring(const Window& window, std::size_t* found) {
        static constexpr auto bits = ring_bits<radius>();
        std::size_t free_count = 0;
        // Each index written in place and kept by counting it.
#pragma GCC unroll 128
        for (std::size_t k = 0; k < bits.size(); ++k) {
            found[free_count] = k;
            free_count += (window.words[bits[k] >> 6] >> (bits[k] & 63)) & 1u;
        }
        return free_count;
    }

    template <int32_t... below>
    static constexpr std::array<std::size_t (*)(const Window&, std::size_t*), reach> make_listers(
        std::integer_sequence<int32_t, below...>) {
        return {&list_ring<below + 1>...};
    }

    template <int32_t... below>
    static constexpr std::array<Window, reach> make_masks(std::integer_sequence<int32_t, below...>) {
        std::array<Window, reach> rings{};
        const auto add = [&rings](const auto& bits, std::size_t ring) {
            for (const uint16_t bit : bits) {
                rings[ring].words[bit >> 6] |= uint64_t{1} << (bit & 63);
            }
        };
        (add(ring_bits<below + 1>(), static_cast<std::size_t>(below)), ...);
        return rings;
    }

    static constexpr std::array<std::size_t (*)(const Window&, std::size_t*), reach> listers =
        make_listers(std::make_integer_sequence<int32_t, reach>{});
    static constexpr std::array<Window, reach> masks = make_masks(std::make_integer_sequence<int32_t, reach>{});
    // disc[r - 1]: the bits of rings 1 .. r.
    static constexpr std::array<Window, reach> disc = [] {
        std::array<Window, reach> rings{};
        for (std::size_t ring = 0; ring < rings.size(); ++ring) {
            for (std::size_t word = 0; word < size; ++word) {
                rings[ring].words[word] = masks[ring].words[word] | (ring > 0 ? rings[ring - 1].words[word] : 0);
            }
        }
        return rings;
    }();
};
