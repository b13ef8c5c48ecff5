#include "ratelimiter/route_limit.hpp"


namespace ratelimiter {

server::Outcome limitRoute(server::Context& c, const LimiterSource& getLimiter, std::string_view what) {
    auto limiter = getLimiter();
    if (!limiter) return server::fail(500, "Error getting {} rate limiter. Error {}\n", what, limiter.error());
    auto [allowed, err] = (*limiter)->HandleRequest(c.clientIP());
    if (err) return server::fail(500, "Error checking {} rate limit. Error {}\n", what, *err);
    if (!allowed) return server::refuse(429);
    return {};
}

}  // namespace ratelimiter
