#pragma once
// The Redis-backed leaky bucket behind RateLimiter, the registry of named
// limiters and the seams tests use (the clock, the registry reset).
//
// Redis keys of a limiter NAME and a client KEY:
//   foodbank:client:ratelimiter:NAME:KEY           units in the bucket (300 s, renewed per request)
//   foodbank:client:ratelimiter:lastLeal:NAME:KEY  Unix ms of the last leak (300 s, renewed per leak)
//   foodbank:client:ratelimiter:lock:NAME:KEY      leak lock, a UUID (1 s, never deleted)
//   foodbank:client:ratelimiter:limit:NAME         most units a request may find and pass
//   foodbank:client:ratelimiter:requestsPerSecond:NAME  units leaked per second
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"
#include "metrics/metrics.hpp"
#include "ratelimiter/ratelimiter.hpp"

namespace ratelimiter {

using TimePoint = std::chrono::system_clock::time_point;

// The time every limiter decision uses, both for the local leak times and
// for the Unix-millisecond leak times shared in Redis.
TimePoint now();
// Tests steer time here; null puts the system clock back.
using TimeSource = TimePoint (*)();
void setTimeSourceForTesting(TimeSource source);

// One client key of one limiter, as this process knows it.
struct RateLimitedKey {
    std::string redisKey;     // bucket content
    std::string leakTimeKey;  // time of the last leak
    std::string leakLockKey;  // leak lock
    // When this process believes the bucket last leaked. Written only while
    // the owning limiter's keyLock is held for writing.
    TimePoint localLeak;

    // Takes the leak lock and pours out what leaked since the last leak at
    // rps units per second: the new count, never below 0.
    common::Result<double> leak(double rps);
};

// What getRatelimitingDetails found.
struct RateLimitingDetails {
    double rateLimit = 0;
    double requestsPerSecond = 0;
    bool limitFromRedis = false;
    bool rpsFromRedis = false;
};

class AsyncRateLimiter : public RateLimiter {
public:
    explicit AsyncRateLimiter(std::string name);

    std::pair<bool, std::optional<common::Error>> HandleRequest(const std::string& key) override;

    bool keyExistsLocally(const std::string& key);
    void createKeyLocally(const std::string& key);
    std::pair<bool, std::optional<common::Error>> processRequest(const std::string& key);
    common::Result<RateLimitingDetails> getRatelimitingDetails();
    common::Status setRateLimitInRDS(double rateLimit);
    common::Status setRequestsPerSecondInRDS(double rps);

    const std::string& limiterName() const { return name; }

private:
    // Guards keys and the records in it. A request holds it for reading from
    // its increment to its decision; a leak holds it for writing.
    std::shared_mutex keyLock;
    // Every client key this process has seen. Records are never removed, so
    // a reference to one stays valid after keyLock is released: the map
    // grows by one record per distinct client key for the life of the process.
    std::unordered_map<std::string, RateLimitedKey> keys;
    std::string name;
    // The two settings keys, built once.
    std::string limitKey;
    std::string requestsPerSecondKey;
    metrics::LimiterDecisions decisions;
};

// A limiter named name with an empty key map; seeds the settings that Redis
// does not hold yet. On error the limiter is returned too.
std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> createRateLimiter(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize);

// The limiter registered in savedRateLimiters under name, or a newly created
// one (registered only when its creation succeeded; on error it comes back
// with the error). Concurrent first uses of a name create it once.
std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> getOrCreateRateLimiter(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize);

// Forgets every registered limiter (tests only).
void resetRateLimitersForTesting();

// A random version-4 UUID, lower-case 8-4-4-4-12.
common::Result<std::string> newUUID();

}  // namespace ratelimiter
