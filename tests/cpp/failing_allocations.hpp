#pragma once

// Makes allocations fail on demand, as if memory had run out. The test executable is linked with
// --wrap for malloc, realloc and operator new, so every such call made from the core's code and
// the tests' code passes through here (calls from inside the shared C++ library do not).

/// From the n-th allocation from now on (0: the next one), every allocation fails.
void fail_allocations_after(long n);
/// Allocations succeed again.
void allow_allocations();
/// Allocations since the last fail_allocations_after or allow_allocations.
long allocations_counted();
