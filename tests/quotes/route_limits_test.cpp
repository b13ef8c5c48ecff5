// The estimate and referral-validation routes each put a limiter of their
// own in front of the handler, on top of the global one.
#include <gtest/gtest.h>

#include "quotes/handlers.hpp"
#include "support/fake_context.hpp"
#include "support/fake_limiter.hpp"
#include "support/log_capture.hpp"

namespace quotes {
namespace {

// Takes both limiters through the same four outcomes in turn: allowed, refused, failing check and
// no limiter at all. Only the first lets the next step run.
TEST(RouteRateLimits, Outcomes) {
    struct Route {
        const char* name;
        // Both route functions share this signature, so one loop can drive them; only their log
        // lines differ.
        server::Outcome (*limit)(server::Context&, const LimiterSource&);
        const char* checkLine;
        const char* getLine;
    };
    const Route routes[] = {
        {"estimate", rateLimitQuoteEstimate, "Error checking quote estimate rate limit. Error redis gone\n",
         "Error getting quote estimate rate limiter. Error no settings\n"},
        {"referral validate", rateLimitReferralValidate, "Error checking referral validate rate limit. Error redis gone\n",
         "Error getting referral validate rate limiter. Error no settings\n"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        // Shared by the runs below, which change its allow and err members between calls. The
        // source captures it by reference.
        auto limiter = std::make_shared<testsupport::FakeLimiter>();
        LimiterSource source = [&]() -> common::Result<std::shared_ptr<ratelimiter::RateLimiter>> { return limiter; };
        auto run = [&](const LimiterSource& src) {
            testsupport::FakeContext c;
            c.ip = "203.0.113.7";
            bool reached = false;
            // The second step stands for the route's handler. It sets the flag only if the limit
            // step has not ended the request.
            c.run({[&](server::Context& ctx) { server::answer(ctx, route.limit(ctx, src)); }, [&](server::Context&) { reached = true; }});
            return std::pair{c, reached};
        };
        testsupport::LogCapture log;

        auto [allowed, reachedAllowed] = run(source);
        EXPECT_TRUE(reachedAllowed);
        EXPECT_FALSE(allowed.wrote);
        EXPECT_EQ(limiter->keys, std::vector<std::string>{"203.0.113.7"});  // keyed by the client address

        // A refusal is a normal outcome: 429 with an empty body and nothing in the log.
        limiter->allow = false;
        auto [refused, reachedRefused] = run(source);
        EXPECT_FALSE(reachedRefused);
        EXPECT_EQ(refused.answerStatus, 429);
        EXPECT_EQ(refused.answerBody, "");
        EXPECT_EQ(refused.contentType, "");
        EXPECT_TRUE(log.lines().empty());

        // The limiter would allow the request, yet its error wins: a failed check answers 500 and
        // does not let the request through.
        limiter->allow = true;
        limiter->err = common::Error(common::ErrorKind::Unavailable, "redis gone");
        auto [broken, reachedBroken] = run(source);
        EXPECT_FALSE(reachedBroken);
        EXPECT_EQ(broken.answerStatus, 500);
        EXPECT_EQ(broken.answerBody, "");

        auto [missing, reachedMissing] =
            run([]() -> common::Result<std::shared_ptr<ratelimiter::RateLimiter>> { return common::fail("no settings"); });
        EXPECT_FALSE(reachedMissing);
        EXPECT_EQ(missing.answerStatus, 500);
        // The capture has been open since before the first run, so this also fixes the order: the
        // failed check first, then the failed lookup.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{route.checkLine, route.getLine}));
    }
}

}  // namespace
}  // namespace quotes
