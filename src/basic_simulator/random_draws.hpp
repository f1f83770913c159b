#pragma once

#include <array>
#include <cmath>
#include <cstdint>

/// The standard 32-bit Mersenne Twister (the outputs of std::mt19937 for the same seed).
/// std::mt19937 keeps 64-bit words on this platform and twists and tempers one word per call;
/// here the 624 words are twisted and tempered a block at a time in loops the compiler turns
/// into vector code, so that taking an output is a load and a compare.
class Mt19937 {
public:
    /// Standard seeding from one 32-bit value; the next output starts a new block.
    void seed(uint32_t value) {
        state[0] = value;
        for (uint32_t i = 1; i < n; ++i) {
            state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
        }
        next = n;
    }

    uint32_t operator()() {
        if (next == n) {
            refill();
        }
        return outputs[next++];
    }

    /// The next four outputs, in order: one bounds check instead of four.
    std::array<uint32_t, 4> next_four() {
        if (next > n - 4) {
            return {(*this)(), (*this)(), (*this)(), (*this)()};  // braced lists evaluate in order
        }
        const std::array<uint32_t, 4> four{outputs[next], outputs[next + 1], outputs[next + 2], outputs[next + 3]};
        next += 4;
        return four;
    }

private:
    static constexpr uint32_t n = 624;
    static constexpr uint32_t m = 397;

    static uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
        const uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }

    void refill() {
        uint32_t i = 0;
        for (; i < n - m; ++i) {
            state[i] = twist(state[i], state[i + 1], state[i + m]);
        }
        for (; i < n - 1; ++i) {
            state[i] = twist(state[i], state[i + 1], state[i + m - n]);
        }
        state[n - 1] = twist(state[n - 1], state[0], state[m - 1]);
        for (i = 0; i < n; ++i) {
            uint32_t y = state[i];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680u;
            y ^= (y << 15) & 0xefc60000u;
            y ^= y >> 18;
            outputs[i] = y;
        }
        next = 0;
    }

    std::array<uint32_t, n> state{};
    std::array<uint32_t, n> outputs{};  // the tempered outputs of the present block
    uint32_t next = n;                  // index of the next output in outputs; n: block used up
};

/// The simulator's only source of randomness: a standard MT19937 and the draws made from it.
/// Every draw is written out here rather than taken from <random>'s distributions, whose
/// algorithms differ between library versions; seeded runs must match on every machine.
class RandomDraws {
public:
    /// Standard MT19937 seeding from one 32-bit value.
    void seed(uint32_t value) { generator.seed(value); }

    /// The next 32-bit output.
    uint32_t output() { return generator(); }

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
        const uint32_t low = output();
        const uint32_t high = output();
        return canonical(low, high);
    }

    /// Real in [a, b) from one canonical real.
    double uniform_real(double a, double b) { return a + (b - a) * canonical(); }

    /// Two reals in [a, b), the first drawn first: the values of two uniform_real calls.
    std::array<double, 2> uniform_real_pair(double a, double b) {
        const std::array<uint32_t, 4> four = generator.next_four();
        return {a + (b - a) * canonical(four[0], four[1]), a + (b - a) * canonical(four[2], four[3])};
    }

private:
    static double canonical(uint32_t low, uint32_t high) {
        const double value = (static_cast<double>(low) + static_cast<double>(high) * 4294967296.0) / 18446744073709551616.0;
        return value < 1.0 ? value : std::nextafter(1.0, 0.0);
    }

    Mt19937 generator;
};
