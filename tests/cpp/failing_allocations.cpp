#include "failing_allocations.hpp"

#include <cstddef>
#include <new>

namespace {

long counted = 0;
long failing_from = -1;  // -1: none fails

bool must_fail() {
    return failing_from >= 0 && counted++ >= failing_from;
}

}  // namespace

void fail_allocations_after(long n) {
    counted = 0;
    failing_from = n;
}

void allow_allocations() {
    counted = 0;
    failing_from = -1;
}

long allocations_counted() { return counted; }

// The linker's --wrap=SYMBOL sends calls of SYMBOL to __wrap_SYMBOL and makes __real_SYMBOL the original.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void* __real__Znwm(std::size_t size);

void* __wrap_malloc(std::size_t size) { return must_fail() ? nullptr : __real_malloc(size); }

void* __wrap_realloc(void* block, std::size_t size) { return must_fail() ? nullptr : __real_realloc(block, size); }

void* __wrap__Znwm(std::size_t size) {  // operator new(std::size_t)
    if (must_fail()) {
        throw std::bad_alloc();
    }
    return __real__Znwm(size);
}
}
