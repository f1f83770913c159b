#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

/// Holds one simulator for the length of one call, so that a call from another thread that would
/// overlap it is refused instead of racing on the same storage. Uncontended, taking it costs one
/// atomic compare-exchange and releasing it one atomic store: no lock, no system call.
class ExclusiveCall {
public:
    using Flag = std::atomic<const char*>;  // the name of the call that holds the simulator, or null
    static_assert(Flag::is_always_lock_free, "taking the flag must never wait for a lock");

    /// Takes flag for the call named operation; throws std::runtime_error naming the call that
    /// already holds it.
    ExclusiveCall(Flag& flag, const char* operation) : held(flag) {
        const char* running = nullptr;
        if (!held.compare_exchange_strong(running, operation, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            throw std::runtime_error(std::string("pelagrin simulator is already running ") + running +
                                     " in another thread; calls on one simulator must not overlap");
        }
    }
    ~ExclusiveCall() { held.store(nullptr, std::memory_order_release); }
    ExclusiveCall(const ExclusiveCall&) = delete;
    ExclusiveCall& operator=(const ExclusiveCall&) = delete;

private:
    Flag& held;
};
