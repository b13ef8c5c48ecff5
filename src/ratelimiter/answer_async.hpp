#pragma once
// How the limits' forms that wait without a thread end (private to the
// package): the answer is written, then the continuation is told, once.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "ratelimiter/ratelimiter.hpp"
#include "server/failure.hpp"

namespace ratelimiter {

// Counts c's request on limiter without a thread waiting, then answers what
// judge (server::Outcome(const RateLimiter::Decision&)) makes of the decision.
template <class Judge>
void answerDecisionAsync(server::Context& c, std::shared_ptr<RateLimiter> limiter, server::Continuation k, Judge judge) {
    RateLimiter& l = *limiter;
    l.HandleRequestAsync(c.clientIP(), std::move(k.offload),
                         [&c, done = std::move(k.done), limiter = std::move(limiter), judge = std::move(judge)](
                             RateLimiter::Decision d, std::exception_ptr fault) {
                             if (fault) return done(fault);
                             server::runThenDone(done, [&] { server::answer(c, judge(d)); });
                         });
}

// Runs a limit's blocking form where blocking is allowed, for a limiter that
// is not at hand yet: creating one reads and seeds its settings in Redis,
// which waits.
template <class F>
void offloadBlocking(server::Continuation k, F blocking) {
    k.offload([done = std::move(k.done), blocking = std::move(blocking)] { server::runThenDone(done, blocking); });
}

}  // namespace ratelimiter
