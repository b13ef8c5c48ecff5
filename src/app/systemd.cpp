#include "systemd.hpp"

#include <systemd/sd-daemon.h>

namespace app {

void notifySystemd(const char* state) {
    // A failure to notify changes nothing for the service itself.
    (void)sd_notify(0, state);
}

Watchdog::Watchdog(Probe probe) : probe_(std::move(probe)) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    thread_ = std::thread([this, usec] { run(std::chrono::microseconds(usec / 2)); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lk(mu_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watchdog::loopsEnded() {
    std::unique_lock lk(mu_);
    loopsEnded_ = true;
    cv_.wait(lk, [&] { return !probing_; });
}

void Watchdog::run(std::chrono::microseconds every) {
    std::unique_lock lk(mu_);
    while (!done_) {
        if (loopsEnded_) {
            notifySystemd("WATCHDOG=1");
        } else {
            // The probe runs without the lock (it may take the loops' own);
            // loopsEnded() waits for it to return.
            probing_ = true;
            lk.unlock();
            probe_([] { notifySystemd("WATCHDOG=1"); });
            lk.lock();
            probing_ = false;
            cv_.notify_all();
        }
        cv_.wait_for(lk, every, [&] { return done_; });
    }
}

}  // namespace app
