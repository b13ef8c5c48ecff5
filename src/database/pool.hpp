#pragma once
// Private to the database package: a pool of connections to one server,
// with its limits, idle reuse and metrics.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "connection.hpp"
#include "metrics/metrics.hpp"

namespace database {

// A failure of the database, counted in the metrics; a duplicate key is the
// caller's answer, not a failure of the database.
template <class R>
R counted(const char* pool, R r) {
    if (!r && !r.error().is(ErrorKind::DuplicateKey)) metrics::DatabaseError(pool);
    return r;
}

class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(ConnectionSettings s, PoolLimits l) : settings_(std::move(s)), limits_(l) {}
    const char* name() const { return limits_.name; }

    // A connection, waiting while all of them are busy, at most as long as
    // a statement may take. fresh: a newly opened one, never a pooled one.
    Result<std::unique_ptr<Connection>> acquire(bool fresh = false) {
        auto deadline = Clock::now() + statementDeadline();
        std::unique_lock lk(mu_);
        for (;;) {
            while (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                if (!fresh && !c->expired(limits_.maxLifetime) && (c->idleFor() < kCheckAfterIdle || c->stillOpen())) return c;
                --open_;
                lk.unlock();
                c.reset();  // closes outside the lock
                lk.lock();
            }
            if (open_ < limits_.maxOpen) {
                ++open_;
                lk.unlock();
                auto c = Connection::open(settings_);
                if (!c) {
                    lk.lock();
                    --open_;
                    cv_.notify_one();
                }
                return c;
            }
            // A pool set aside after its server stopped answering: a caller
            // would wait for a connection that ends in the same time-out.
            if (setAside_) return common::fail(ErrorKind::Unavailable, "sql: the pool is set aside after a connection failure");
            auto waitStarted = Clock::now();
            bool timedOut = cv_.wait_until(lk, deadline) == std::cv_status::timeout;
            metrics::DatabaseWait(name(), Clock::now() - waitStarted);
            if (timedOut) return common::fail(ErrorKind::Timeout, "sql: timed out waiting for a free connection");
        }
    }

    // While set aside, callers that would wait for a free connection fail at
    // once instead (those waiting now too), so that they can go elsewhere.
    void setAside(bool on) {
        {
            std::lock_guard lk(mu_);
            setAside_ = on;
        }
        if (on) cv_.notify_all();
    }

    // A failure that took the whole read or write deadline: the server did
    // not answer, and trying again would only double the wait.
    bool tookDeadline(Clock::time_point started) const {
        return Clock::now() - started >= std::chrono::seconds(std::min(settings_.readTimeoutSeconds, settings_.writeTimeoutSeconds));
    }

    void release(std::unique_ptr<Connection> c) {
        c->used();
        std::unique_lock lk(mu_);
        if (c->broken() || c->expired(limits_.maxLifetime) || static_cast<int>(idle_.size()) >= limits_.maxIdle) {
            --open_;
            lk.unlock();
            c.reset();
            cv_.notify_one();
            return;
        }
        idle_.push_back(std::move(c));
        cv_.notify_one();
    }

    // Runs one statement on a pooled connection. When the connection turns
    // out to be dead (closed by a restart or failover), the statement runs
    // once more on a fresh connection if it never reached the server or only
    // reads; not when the server simply did not answer in time.
    Status run(std::string_view sql, const std::vector<Param>& params, ExecResult* exec, Rows* rows) {
        bool readOnly = rows != nullptr && readOnlyStatement(sql);
        for (int attempt = 0;; ++attempt) {
            auto c = counted(name(), acquire(attempt > 0));
            if (!c) return common::fail(c.error());
            bool beforeExecute = false;
            auto started = Clock::now();
            auto st = (*c)->run(sql, params, exec, rows, &beforeExecute);
            bool retry = !st && (*c)->broken() && attempt == 0 && (beforeExecute || readOnly) && !tookDeadline(started);
            release(std::move(*c));
            if (!retry) return counted(name(), std::move(st));
        }
    }

    Status ping() {
        for (int attempt = 0;; ++attempt) {
            auto c = counted(name(), acquire(attempt > 0));
            if (!c) return common::fail(c.error());
            auto started = Clock::now();
            auto st = (*c)->ping();
            release(std::move(*c));
            if (st || attempt > 0 || tookDeadline(started)) return counted(name(), std::move(st));
        }
    }

    const ConnectionSettings& settings() const { return settings_; }

    // Open connections, busy and idle.
    metrics::Gauges::Connections connections() {
        std::lock_guard lk(mu_);
        return {static_cast<size_t>(open_) - idle_.size(), idle_.size()};
    }

private:
    // A pooled connection idle this long is checked before it is used again.
    static constexpr auto kCheckAfterIdle = std::chrono::seconds(1);

    Clock::duration statementDeadline() const {
        return std::chrono::seconds(std::max(settings_.readTimeoutSeconds, settings_.writeTimeoutSeconds));
    }

    ConnectionSettings settings_;
    PoolLimits limits_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
    bool setAside_ = false;
};

}  // namespace database
