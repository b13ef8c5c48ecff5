#pragma once
// A route's own rate limit, on top of the global one.
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "server/failure.hpp"

namespace ratelimiter {

// Where a route finds its limiter (GetRateLimiter with the route's name and
// defaults; a fake in tests). It may wait: the first call creates the limiter.
using LimiterSource = std::function<common::Result<std::shared_ptr<RateLimiter>>()>;
// Where a route finds its limiter without waiting (FindRateLimiter with the
// route's name; a fake in tests): null while only the LimiterSource can get it.
using LimiterLookup = std::function<std::shared_ptr<RateLimiter>()>;

// Counts the request against the route's limiter, keyed by the client
// address. The limiter cannot be had: "Error getting <what> rate limiter.
// Error %v" and 500. It fails: "Error checking <what> rate limit. Error %v"
// and 500. The client is over the limit: 429 with no body and no log line.
// Otherwise the chain goes on.
server::Outcome limitRoute(server::Context& c, const LimiterSource& getLimiter, std::string_view what);

// limitRoute without a thread waiting (see server::AsyncHandler), with the
// same answers and log lines. A limiter that findLimiter has counts the
// request in its own waiting form; otherwise getLimiter and the count run
// through k.offload. A fault reaches k.done.
void limitRouteAsync(server::Context& c, const LimiterLookup& findLimiter, const LimiterSource& getLimiter,
                     std::string_view what, server::Continuation k);

}  // namespace ratelimiter
