#include "basic_simulator/near_rings.hpp"

FirstRing::FirstRing() {
    for (uint32_t around = 0; around < free.size(); ++around) {
        FreeAround& ring = free[around];
        std::size_t k = 0;
        // Ring 1 in scan order: row offset outer, column offset inner, both ascending.
        for (int32_t dx = -1; dx <= 1; ++dx) {
            for (int32_t dy = -1; dy <= 1; ++dy) {
                if (dx == 0 && dy == 0) {
                    continue;
                }
                if ((around >> (3 * (dy + 1) + dx + 1)) & 1u) {
                    ring.cells[ring.count++] = static_cast<uint8_t>(k);
                }
                ++k;
            }
        }
    }
}
