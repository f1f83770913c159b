#pragma once

#include <vector>

/// The instruction sets that the generator and the batched movement pass have code for, slowest
/// first. Every path gives the same results bit for bit; only the speed differs.
enum class SimdPath { scalar, sse2, avx2, avx512 };

/// The paths this CPU can run, slowest first (scalar alone off x86-64).
std::vector<SimdPath> available_simd_paths();

/// The path new simulators use: AVX2 or the fastest below it that this CPU runs, or the path
/// the build pinned (PELAGRIN_SIMD), or the one the environment variable PELAGRIN_SIMD names
/// (scalar, sse2, avx2 or avx512) when the process starts; always one this CPU runs.
SimdPath configured_simd_path();

/// The name of a path, as the build option spells it.
const char* simd_path_name(SimdPath path);
