#pragma once
// systemd's service notifications (sd_notify): readiness, stopping and the
// watchdog of a Type=notify unit. Without NOTIFY_SOCKET (not started by
// systemd) nothing is sent.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace app {

// Sends one state ("READY=1", "STOPPING=1", "WATCHDOG=1").
void notifySystemd(const char* state);

// Keeps systemd's watchdog (WatchdogSec=, which sets WATCHDOG_USEC) fed at
// half its interval, as long as the event loops answer: each time, probe
// asks every loop to run a small task and calls answered() once all of them
// have. A loop that hangs answers no more, the pings stop, and systemd
// restarts the service. Does nothing when the watchdog is off.
class Watchdog {
public:
    using Probe = std::function<void(std::function<void()> answered)>;
    explicit Watchdog(Probe probe);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The loops have ended in an orderly stop: from now on the pings go on
    // without asking them, while the rest of the drain runs. Returns once a
    // probe that was under way has returned, so that what the probe reaches
    // (the servers whose loops it asks) may be released after this call.
    void loopsEnded();

private:
    void run(std::chrono::microseconds every);

    Probe probe_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool loopsEnded_ = false;
    bool probing_ = false;  // probe_ is running, outside mu_
    std::thread thread_;
};

}  // namespace app
