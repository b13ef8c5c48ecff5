/*
 * Turns a limiter's decision into a 500, a 429 or an empty outcome in one shared function, so the
 * waiting and non-waiting forms answer alike.
 */
#include "ratelimiter/route_limit.hpp"

#include <string>
#include <utility>

#include "answer_async.hpp"

namespace ratelimiter {

namespace {
server::Outcome judged(std::string_view what, const RateLimiter::Decision& decision) {
    auto& [allowed, err] = decision;
    // The error is tested first, so a decision of {true, error} still gives 500.
    if (err) return server::fail(500, "Error checking {} rate limit. Error {}\n", what, *err);
    if (!allowed) return server::refuse(429);
    return {};
}
}  // namespace

server::Outcome limitRoute(server::Context& c, const LimiterSource& getLimiter, std::string_view what) {
    auto limiter = getLimiter();
    if (!limiter) return server::fail(500, "Error getting {} rate limiter. Error {}\n", what, limiter.error());
    return judged(what, (*limiter)->HandleRequest(c.clientIP()));
}

void limitRouteAsync(server::Context& c, const LimiterLookup& findLimiter, const LimiterSource& getLimiter,
                     std::string_view what, server::Continuation k) {
    // An empty findLimiter counts as finding no limiter.
    std::shared_ptr<RateLimiter> limiter = findLimiter ? findLimiter() : nullptr;
    if (!limiter) {
        // The job may outlast this call, so it owns copies of getLimiter and what, while c is only
        // referenced and must outlive it.
        return offloadBlocking(std::move(k), [&c, getLimiter, what = std::string(what)] {
            server::answer(c, limitRoute(c, getLimiter, what));
        });
    }
    answerDecisionAsync(c, std::move(limiter), std::move(k),
                        [what = std::string(what)](const RateLimiter::Decision& d) { return judged(what, d); });
}

}  // namespace ratelimiter
