#pragma once

#include "basic_simulator/simd_path.hpp"

#include <array>
#include <cstdint>

/// The standard 32-bit Mersenne Twister (the outputs of std::mt19937 for the same seed).
/// std::mt19937 keeps 64-bit words on this platform and twists and tempers one word per call;
/// here the 624 words are twisted and tempered a block at a time with the widest vector
/// instructions of the chosen path, so that taking an output is a load and a compare.
class Mt19937 {
public:
    static constexpr uint32_t n = 624;
    static constexpr uint32_t m = 397;

    /// A generator on the path new simulators use.
    Mt19937() : refill_block(refill_for(configured_simd_path())) {}
    /// A generator on the given path, which this CPU must be able to run.
    explicit Mt19937(SimdPath path) : refill_block(refill_for(path)) {}
    /// Goes on with the same outputs on another path.
    void use_path(SimdPath path) { refill_block = refill_for(path); }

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

    /// The outputs still waiting in the present block, starting with the next one, without
    /// taking them; a used-up block is refilled first, so at least one is waiting.
    const uint32_t* waiting(uint32_t& count) {
        if (next == n) {
            refill();
        }
        count = n - next;
        return outputs.data() + next;
    }

    /// Takes k outputs that waiting() showed (k <= its count).
    void skip(uint32_t k) { next += k; }

private:
    using Refill = void (*)(uint32_t* state, uint32_t* outputs);
    static Refill refill_for(SimdPath path);

    void refill() {
        refill_block(state.data(), outputs.data());
        next = 0;
    }

    Refill refill_block;                // twists state and tempers it into outputs, one block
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
        // The searches' and the fields' ranges are small: their scale comes from a table, and
        // the quotient without a division, whose latency the search would otherwise wait for.
        const bool small = n < small_ranges.size();
        const uint32_t scale = small ? small_ranges[n] : UINT32_MAX / n;
        const uint32_t limit = n * scale;
        uint32_t drawn = output();
        while (drawn >= limit) {
            drawn = output();
        }
        const uint32_t index = small ? small_quotient(drawn, n, scale) : drawn / scale;
        return static_cast<int32_t>(static_cast<uint32_t>(a) + index);
    }

    /// drawn / scale, for scale = UINT32_MAX / n with n below 2^16 and drawn below n * scale:
    /// drawn * n / 2^32 is the quotient or one less, since scale lies between 2^32 / n - 1 and
    /// 2^32 / n, and the next multiple of scale tells which.
    static uint32_t small_quotient(uint32_t drawn, uint32_t n, uint32_t scale) {
        const auto estimate = static_cast<uint32_t>((uint64_t{drawn} * n) >> 32);
        return estimate + ((estimate + 1u) * scale <= drawn ? 1u : 0u);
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

    /// Real in [0, 1) from two outputs, the low half first.
    static double canonical(uint32_t low, uint32_t high) {
        const double value = (static_cast<double>(low) + static_cast<double>(high) * 4294967296.0) / 18446744073709551616.0;
        return value < 1.0 ? value : 0x1.fffffffffffffp-1;  // the largest double below 1
    }

    /// Goes on with the same outputs on another path.
    void use_path(SimdPath path) { generator.use_path(path); }

    /// The generator itself, for code that takes its outputs a block at a time.
    Mt19937& engine() { return generator; }

private:
    /// UINT32_MAX / n for the ranges n below its size.
    static constexpr std::array<uint32_t, 65> small_ranges = [] {
        std::array<uint32_t, 65> scales{};
        for (uint32_t n = 1; n < scales.size(); ++n) {
            scales[n] = UINT32_MAX / n;
        }
        return scales;
    }();

    Mt19937 generator;
};
