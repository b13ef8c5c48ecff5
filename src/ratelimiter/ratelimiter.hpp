#pragma once
// Leaky-bucket rate limiters whose counters and settings live in Redis, so
// that every copy of the service counts a client together.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "server/context.hpp"

namespace ratelimiter {

class RateLimiter {
public:
    virtual ~RateLimiter() = default;
    // Counts one request of key; first: whether it may proceed. second: an
    // error, which callers treat as a failure (500).
    virtual std::pair<bool, std::optional<common::Error>> HandleRequest(const std::string& key) = 0;
};

// The limiter of that name, created on first use with these defaults.
common::Result<std::shared_ptr<RateLimiter>> GetRateLimiter(const std::string& name, double defaultRequestPerSecond,
                                                            double defaultBucketSize);

// The limiter "global" (2 per second, 20); never fails.
std::shared_ptr<RateLimiter> GetGlobalRateLimiter();

// The global per-client limit, installed in front of every route.
void HandleRateLimit_HTTP(server::Context& c);
// The same without a thread waiting for Redis (see server::AsyncHandler).
void HandleRateLimitAsync_HTTP(server::Context& c, server::Continuation k);

}  // namespace ratelimiter
