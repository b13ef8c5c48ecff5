/*
 * Runs each dependency check on a dedicated thread, so that callers wait only up to a limit.
 * Callers and thread share three counters under one mutex: a caller raises requested_, the thread
 * copies it to started_ as a check begins, and started_ to finished_ once the result is stored.
 */
#include "probe.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "redis/redis.hpp"

namespace server {

// thread_ is declared last, so the members run() uses exist before the thread starts.
BoundedCheck::BoundedCheck(std::function<common::Status()> check, std::chrono::milliseconds limit, std::string what)
    : check_(std::move(check)), limit_(limit), what_(std::move(what)), thread_([this] { run(); }) {}

BoundedCheck::~BoundedCheck() {
    {
        std::lock_guard lk(mu_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

common::Status BoundedCheck::operator()() {
    std::unique_lock lk(mu_);
    uint64_t mine = started_;  // the running check, when one runs
    if (!running_) {
        // If two callers raise the count from 3 to 5 before the thread wakes, started_ becomes 5
        // and one check answers both.
        mine = ++requested_;
        wake_.notify_one();
    }
    if (!finishedCv_.wait_for(lk, limit_, [&] { return finished_ >= mine; })) {
        return common::fail(common::ErrorKind::Timeout,
                            fmt::format("{} did not answer within {} ms", what_, limit_.count()));
    }
    return last_;
}

void BoundedCheck::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return requested_ > started_ || ending_; });
        if (ending_) return;
        started_ = requested_;
        running_ = true;
        // Unlocked during the check, so that callers can still join it or time out.
        lk.unlock();
        common::Status st;
        try {
            st = check_();
        } catch (const std::exception& e) {
            st = common::fail(e.what());
        }
        lk.lock();
        last_ = std::move(st);
        finished_ = started_;
        running_ = false;
        finishedCv_.notify_all();
    }
}

namespace {
// Never destroyed: a check may still run while the process exits.
BoundedCheck& redisCheck() {
    static auto* c = new BoundedCheck(redis::CheckRedisConnection, kProbeLimit, "redis: PING");
    return *c;
}
BoundedCheck& databaseCheck() {
    static auto* c = new BoundedCheck(database::CheckDatabaseConnection, kProbeLimit, "database ping");
    return *c;
}
}  // namespace

common::Status pingRedis() { return redisCheck()(); }
common::Status pingDatabase() { return databaseCheck()(); }

}  // namespace server
