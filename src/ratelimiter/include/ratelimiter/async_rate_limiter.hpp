#pragma once
// The Redis-backed leaky bucket behind RateLimiter and the registry of named
// limiters with the clock their decisions read.
//
// Redis keys of a limiter NAME and a client KEY:
//   foodbank:client:ratelimiter:NAME:KEY           units in the bucket (300 s, renewed per request)
//   foodbank:client:ratelimiter:lastLeal:NAME:KEY  Unix ms of the last leak (300 s, renewed per leak)
//   foodbank:client:ratelimiter:lock:NAME:KEY      leak lock, a UUID (1 s, never deleted)
//   foodbank:client:ratelimiter:limit:NAME         most units a request may find and pass
//   foodbank:client:ratelimiter:requestsPerSecond:NAME  units leaked per second
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/current.hpp"
#include "common/error.hpp"
#include "metrics/metrics.hpp"
#include "ratelimiter/client_records.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "redis/redis.hpp"

namespace ratelimiter {

// The time every limiter decision uses, both for the local leak times and
// for the Unix-millisecond leak times shared in Redis: the current
// registry's clock.
TimePoint now();
using TimeSource = TimePoint (*)();

// What getRatelimitingDetails found.
struct RateLimitingDetails {
    double rateLimit = 0;
    double requestsPerSecond = 0;
    bool limitFromRedis = false;
    bool rpsFromRedis = false;
};

class AsyncRateLimiter : public RateLimiter, public std::enable_shared_from_this<AsyncRateLimiter> {
public:
    explicit AsyncRateLimiter(std::string name);

    Decision HandleRequest(const std::string& key) override;
    // HandleRequest without a thread waiting for Redis: same commands, keys,
    // decisions and log lines, leaks included. decided is called once,
    // where the last Redis reply arrived (the caller's event loop or the
    // Redis I/O thread; see redis::Client::ExecAsync), on the thread that
    // released the client's lock, or, with a Redis client that has no
    // asynchronous form, on a thread offload runs on; it must not block.
    void HandleRequestAsync(const std::string& key, Offload offload, Decided decided) override;

    bool keyExistsLocally(const std::string& key);
    void createKeyLocally(const std::string& key);
    std::pair<bool, std::optional<common::Error>> processRequest(const std::string& key);
    common::Result<RateLimitingDetails> getRatelimitingDetails();
    common::Status setRateLimitInRDS(double rateLimit);
    common::Status setRequestsPerSecondInRDS(double rps);

    const std::string& limiterName() const { return name; }

    // Forgets the client records unused since before now minus idle (by
    // default the bucket content's life); returns how many. Requests drop
    // such records a few at a time as they come; this sweeps all of them (a
    // shard at a time).
    size_t dropIdleClients(TimePoint now, std::chrono::nanoseconds idle = ClientRecords::idleLife);
    // How many client records this process keeps.
    size_t clientCount() { return keys.size(); }

    // What the request's batch found: the decision, or, when a leak is due
    // first, the count and settings to judge by after it.
    struct Counted {
        std::optional<Decision> decided;
        double count = 0;
        RateLimitingDetails details;
    };

private:
    // One request decision under way.
    struct Pending;

    RateLimitedKey makeRecord(const std::string& key) const;
    // The request decision, on the calling thread.
    std::pair<bool, std::optional<common::Error>> decide(ClientRecords::Held record);
    // The request decision, in both forms; p says how its steps wait.
    void decide(std::shared_ptr<Pending> p);
    // The increment, its renewal and the two settings.
    redis::Batch requestBatch(const RateLimitedKey& rk) const;
    Counted judge(const redis::BatchResults& results, const RateLimitedKey& rk);
    // Judges by the count a leak (made with the client's lock held alone)
    // left, or by the counted one when the leak failed.
    Decision judgeLeak(const Counted& counted, const common::Result<double>& leaked);
    Decision finalJudgement(double decided, const RateLimitingDetails& details);
    // The settings last read from Redis (or their fallbacks), for a decision
    // whose own read failed for a reason that says nothing about them.
    std::optional<double> lastLimit() const;
    std::optional<double> lastRequestsPerSecond() const;
    void rememberDetails(const RateLimitingDetails& d);

    // The client keys this process has seen lately, each with its own lock:
    // a request holds its client's lock shared from its increment to its
    // decision, a leak holds it alone. One client's leak never holds up
    // another client's requests.
    ClientRecords keys;
    std::string name;
    // The two settings keys, built once.
    std::string limitKey;
    std::string requestsPerSecondKey;
    metrics::LimiterDecisions decisions;
    // NaN until a first read.
    std::atomic<double> lastLimit_{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> lastRequestsPerSecond_{std::numeric_limits<double>::quiet_NaN()};
};

// A limiter named name with an empty key map; seeds the settings that Redis
// does not hold yet. On error the limiter is returned too.
std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> createRateLimiter(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize);

// How a registry forgets the client records nobody has used lately, also
// when no request comes to drop them: every period, each limiter drops the
// records idle for longer than idleAge, and a sweep that dropped many gives
// the freed memory back to the system. A zero period turns the sweeps off.
struct IdleSweep {
    std::chrono::milliseconds period{10'000};
    std::chrono::milliseconds idleAge{ClientRecords::idleLife};
};

// The limiters of a process by name, and the clock their decisions read.
// Every request looks a name up (shared lock); a name's first use creates
// its limiter under that name's own creation mutex, so concurrent first uses
// create it once while other names and lookups go on.
class Registry {
public:
    // A null clock reads the system clock.
    explicit Registry(TimeSource clock = nullptr, IdleSweep sweep = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    TimePoint now() const { return clock_(); }

    // The limiter registered under name, or a newly created one (registered
    // only when its creation succeeded; on error it comes back with the
    // error).
    std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> getOrCreate(
        const std::string& name, double defaultRequestPerSecond, double defaultBucketSize);

    // The limiter registered under name, or null; never touches Redis.
    std::shared_ptr<AsyncRateLimiter> find(const std::string& name);

    // One sweep of every limiter's idle records (what the timer runs);
    // returns how many were dropped.
    size_t dropIdleClients();

private:
    void sweepEvery(std::chrono::milliseconds period);

    const TimeSource clock_;
    const std::chrono::milliseconds idleAge_;
    std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<AsyncRateLimiter>> savedRateLimiters_;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> creating_;
    std::mutex sweepMu_;
    std::condition_variable sweepWake_;
    bool stopping_ = false;
    std::thread sweeper_;  // last: it starts once the rest is there
};

// The process's registry (see common::Current; the service makes its own
// current at start-up).
using CurrentRegistry = common::Current<Registry>;

// The current registry's limiter of that name (Registry::getOrCreate).
std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> getOrCreateRateLimiter(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize);

// A random version-4 UUID, lower-case 8-4-4-4-12.
common::Result<std::string> newUUID();

}  // namespace ratelimiter
