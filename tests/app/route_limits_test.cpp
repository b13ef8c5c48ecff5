// The estimate and referral-validation routes each put a limiter of their
// own in front of the handler, on top of the global one; both forms of each
// (blocking, and waiting without a thread) answer alike.
#include <gtest/gtest.h>

#include "pricing/handlers.hpp"
#include "referrals/handlers.hpp"
#include "support/fake_context.hpp"
#include "support/fake_limiter.hpp"
#include "support/log_capture.hpp"
#include "support/waiting_run.hpp"

namespace app {
namespace {

using ratelimiter::LimiterLookup;
using ratelimiter::LimiterSource;

TEST(RouteRateLimits, Outcomes) {
    // Both forms of one route's limiter, with the exact log lines expected when the limiter's
    // check fails and when no limiter can be had.
    struct Route {
        const char* name;
        server::Outcome (*limit)(server::Context&, const LimiterSource&);
        void (*limitWaiting)(server::Context&, const LimiterLookup&, const LimiterSource&, server::Continuation);
        const char* checkLine;
        const char* getLine;
    };
    const Route routes[] = {
        {"estimate", pricing::rateLimitQuoteEstimate, pricing::rateLimitQuoteEstimateAsync,
         "Error checking quote estimate rate limit. Error redis gone\n",
         "Error getting quote estimate rate limiter. Error no settings\n"},
        {"referral validate", referrals::rateLimitReferralValidate, referrals::rateLimitReferralValidateAsync,
         "Error checking referral validate rate limit. Error redis gone\n",
         "Error getting referral validate rate limiter. Error no settings\n"},
    };
    for (const auto& route : routes) {
        for (bool waiting : {false, true}) {
            SCOPED_TRACE(std::string(route.name) + (waiting ? ", waiting form" : ", blocking form"));
            // A fresh limiter for each form, since its recorded keys and its allow and err fields
            // carry over between the runs below. source and atHand capture this variable by
            // reference and hand out the same object, so a change to the fake takes effect in the
            // next run.
            auto limiter = std::make_shared<testsupport::FakeLimiter>();
            LimiterSource source = [&]() -> common::Result<std::shared_ptr<ratelimiter::RateLimiter>> { return limiter; };
            LimiterLookup atHand = [&] { return limiter; };
            // Sends one request through the chosen form and returns a copy of the context, with
            // whether the handler behind the limiter was reached. The waiting form must finish
            // exactly once; the blocking form returns an outcome that server::answer applies, and
            // a second handler in the chain marks that the request went on.
            auto run = [&](const LimiterLookup& lookup, const LimiterSource& src) {
                testsupport::FakeContext c;
                c.ip = "203.0.113.7";
                bool reached = false;
                if (waiting) {
                    auto r = testsupport::runWaiting(c, [&](server::Context& ctx, server::Continuation k) {
                        route.limitWaiting(ctx, lookup, src, std::move(k));
                    });
                    EXPECT_EQ(r.doneCalls, 1);
                    EXPECT_FALSE(r.fault);
                    reached = r.wentOn;
                } else {
                    c.run({[&](server::Context& ctx) { server::answer(ctx, route.limit(ctx, src)); },
                           [&](server::Context&) { reached = true; }});
                }
                return std::pair{c, reached};
            };
            // One capture spans all four runs: it must still be empty after the refusal, and at
            // the end hold just the two error lines, in the order of the failures.
            testsupport::LogCapture log;

            auto [allowed, reachedAllowed] = run(atHand, source);
            EXPECT_TRUE(reachedAllowed);
            EXPECT_FALSE(allowed.wrote);
            EXPECT_EQ(limiter->keys, std::vector<std::string>{"203.0.113.7"});  // keyed by the client address

            limiter->allow = false;
            auto [refused, reachedRefused] = run(atHand, source);
            EXPECT_FALSE(reachedRefused);
            EXPECT_EQ(refused.answerStatus, 429);
            EXPECT_EQ(refused.answerBody, "");
            EXPECT_EQ(refused.contentType, "");
            EXPECT_TRUE(log.lines().empty());

            // allow goes back to true so that the 500 can come only from err. A limiter that fails
            // keeps the request out instead of letting it by.
            limiter->allow = true;
            limiter->err = common::Error(common::ErrorKind::Unavailable, "redis gone");
            auto [broken, reachedBroken] = run(atHand, source);
            EXPECT_FALSE(reachedBroken);
            EXPECT_EQ(broken.answerStatus, 500);
            EXPECT_EQ(broken.answerBody, "");

            // With no limiter at hand and a source that fails, the answer is the same 500, but the
            // log line tells it apart from a failed check.
            auto [missing, reachedMissing] = run(nullptr, []() -> common::Result<std::shared_ptr<ratelimiter::RateLimiter>> {
                return common::fail("no settings");
            });
            EXPECT_FALSE(reachedMissing);
            EXPECT_EQ(missing.answerStatus, 500);
            EXPECT_EQ(log.lines(), (std::vector<std::string>{route.checkLine, route.getLine}));
        }
    }
}

}  // namespace
}  // namespace app
