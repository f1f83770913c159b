#pragma once

#include <exception>
#include <utility>

/// Runs an action when the scope it guards is left by an exception, and only then. The action
/// must not throw: it runs while the exception is on its way out.
template <class Action>
class OnException {
public:
    explicit OnException(Action action_) : action(std::move(action_)), pending(std::uncaught_exceptions()) {}
    OnException(const OnException&) = delete;
    OnException& operator=(const OnException&) = delete;
    ~OnException() {
        if (std::uncaught_exceptions() > pending) {
            action();
        }
    }

private:
    Action action;
    int pending;  // exceptions already in flight when the guard was made
};
