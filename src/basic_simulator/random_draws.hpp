#pragma once

#include <cmath>
#include <cstdint>
#include <random>

/// The simulator's only source of randomness: a standard MT19937 and the draws made from it.
/// Every draw is written out here rather than taken from <random>'s distributions, whose
/// algorithms differ between library versions; seeded runs must match on every machine.
class RandomDraws {
public:
    /// Standard MT19937 seeding from one 32-bit value.
    void seed(uint32_t value) { generator.seed(value); }

    /// The next 32-bit output.
    uint32_t output() { return static_cast<uint32_t>(generator()); }

    /// Uniform integer in [a, b] by rejection; may take more than one output.
    int32_t uniform_int(int32_t a, int32_t b) {
        const uint32_t n = static_cast<uint32_t>(b) - static_cast<uint32_t>(a) + 1u;
        if (n == 0) {
            return static_cast<int32_t>(static_cast<uint32_t>(a) + output());
        }
        const uint32_t scale = UINT32_MAX / n;
        const uint32_t limit = n * scale;
        uint32_t drawn = output();
        while (drawn >= limit) {
            drawn = output();
        }
        return static_cast<int32_t>(static_cast<uint32_t>(a) + drawn / scale);
    }

    /// Real in [0, 1) from two outputs, the first the low half.
    double canonical() {
        const double low = static_cast<double>(output());
        const double high = static_cast<double>(output());
        const double value = (low + high * 4294967296.0) / 18446744073709551616.0;
        return value < 1.0 ? value : std::nextafter(1.0, 0.0);
    }

    /// Real in [a, b) from one canonical real.
    double uniform_real(double a, double b) { return a + (b - a) * canonical(); }

private:
    std::mt19937 generator;
};
