#pragma once
// The pings of the health check and the readiness probe, each with a
// deadline of its own: a dependency that has frozen (a stopped process, a
// dead host without a reset) is reported as not answering within about a
// second, whatever the deadlines of its client are.
// Private to the HTTP layer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"

namespace server {

// Runs a check on a thread of its own and waits for it at most limit. A
// check that is still running is waited for by the next caller instead of
// being started again, so a frozen dependency ties up one thread, and a
// caller that comes while none runs gets a check that began after it came.
class BoundedCheck {
public:
    BoundedCheck(std::function<common::Status()> check, std::chrono::milliseconds limit, std::string what);
    BoundedCheck(const BoundedCheck&) = delete;
    BoundedCheck& operator=(const BoundedCheck&) = delete;
    // Joins the thread once the check running (if any) has ended.
    ~BoundedCheck();

    common::Status operator()();

private:
    void run();

    const std::function<common::Status()> check_;
    const std::chrono::milliseconds limit_;
    const std::string what_;

    std::mutex mu_;
    std::condition_variable wake_, finishedCv_;
    uint64_t requested_ = 0;  // checks asked for
    uint64_t started_ = 0;    // asked for up to this one when the running check began
    uint64_t finished_ = 0;   // answered up to this one
    bool running_ = false;
    bool ending_ = false;
    common::Status last_;
    std::thread thread_;
};

// CheckRedisConnection and CheckDatabaseConnection, each within kProbeLimit.
inline constexpr std::chrono::milliseconds kProbeLimit{1000};
common::Status pingRedis();
common::Status pingDatabase();

}  // namespace server
