#pragma once
// Leaky-bucket rate limiters whose counters and settings live in Redis, so
// that every copy of the service counts a client together.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "server/context.hpp"

namespace ratelimiter {

class RateLimiter {
public:
    // first: whether the request may proceed. second: an error, which
    // callers treat as a failure (500).
    using Decision = std::pair<bool, std::optional<common::Error>>;
    // Runs a function where it may block (a worker thread).
    using Offload = std::function<void(std::function<void()>)>;
    // The decision, or the fault that kept it from being made (then the
    // decision means nothing).
    using Decided = std::function<void(Decision, std::exception_ptr)>;

    virtual ~RateLimiter() = default;
    // Counts one request of key.
    virtual Decision HandleRequest(const std::string& key) = 0;
    // HandleRequest without the calling thread waiting: decided is called
    // once, from any thread. This form runs HandleRequest through offload;
    // the limiter must live until decided has run (holding it in decided is
    // enough).
    virtual void HandleRequestAsync(const std::string& key, Offload offload, Decided decided);
};

// The limiter of that name, created on first use with these defaults.
common::Result<std::shared_ptr<RateLimiter>> GetRateLimiter(const std::string& name, double defaultRequestPerSecond,
                                                            double defaultBucketSize);

// The limiter of that name when this process has it already, else null;
// never touches Redis.
std::shared_ptr<RateLimiter> FindRateLimiter(const std::string& name);

// The limiter "global" (2 per second, 20); never fails.
std::shared_ptr<RateLimiter> GetGlobalRateLimiter();

// The global per-client limit, installed in front of every route.
void HandleRateLimit_HTTP(server::Context& c);
// The same without a thread waiting for Redis (see server::AsyncHandler).
void HandleRateLimitAsync_HTTP(server::Context& c, server::Continuation k);

}  // namespace ratelimiter
