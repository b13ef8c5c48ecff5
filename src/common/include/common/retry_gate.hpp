#pragma once
// A short back-off after a failed attempt to reach a dependency: within it,
// further attempts fail at once with the failure that started it, so that no
// caller waits behind attempts that are bound to fail too. When the back-off
// has passed, one caller tries again while the others keep failing at once
// until that attempt reports.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/error.hpp"

namespace common {

class RetryGate {
public:
    using Clock = std::chrono::steady_clock;
    explicit RetryGate(Clock::duration backoff) : backoff_(backoff) {}

    // Empty: go ahead, then report with failed() or succeeded(). Otherwise
    // the error to fail with.
    std::optional<Error> check() {
        if (!failing_.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        if (now < blockedUntil_) return Error(last_.kind, last_.message + " (not retried during a back-off)");
        blockedUntil_ = now + backoff_;  // this caller makes the next attempt
        return std::nullopt;
    }

    void failed(const Error& e) {
        std::lock_guard lk(mu_);
        last_ = e;
        blockedUntil_ = Clock::now() + backoff_;
        failing_.store(true, std::memory_order_release);
    }

    void succeeded() {
        if (!failing_.load(std::memory_order_acquire)) return;
        std::lock_guard lk(mu_);
        failing_.store(false, std::memory_order_release);
    }

private:
    const Clock::duration backoff_;
    std::atomic<bool> failing_{false};
    std::mutex mu_;
    Clock::time_point blockedUntil_{};
    Error last_;
};

}  // namespace common
