#include "ratelimiter/route_limit.hpp"

#include "foodbankLogging/logger.hpp"

namespace ratelimiter {

void limitRoute(server::Context& c, const LimiterSource& getLimiter, std::string_view what) {
    auto limiter = getLimiter();
    if (!limiter) {
        foodbankLogging::Printf("Error getting {} rate limiter. Error {}\n", what, limiter.error());
        c.abortWithStatus(500);
        return;
    }
    auto [allowed, err] = (*limiter)->HandleRequest(c.clientIP());
    if (err) {
        foodbankLogging::Printf("Error checking {} rate limit. Error {}\n", what, *err);
        c.abortWithStatus(500);
        return;
    }
    if (!allowed) c.abortWithStatus(429);
}

}  // namespace ratelimiter
