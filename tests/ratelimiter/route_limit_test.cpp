// A route's own limit in its waiting form answers as the blocking form does:
// the same status, body, log lines and whether the chain goes on; the limiter
// it has at hand counts without a worker, and done comes once.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "ratelimiter/route_limit.hpp"
#include "support.hpp"
#include "support/fake_context.hpp"
#include "support/fake_limiter.hpp"
#include "support/log_capture.hpp"
#include "support/waiting_run.hpp"

namespace {

using namespace rltest;
using ratelimiter::LimiterLookup;
using ratelimiter::LimiterSource;
using ratelimiter::RateLimiter;
using LimiterResult = common::Result<std::shared_ptr<RateLimiter>>;

// One client address for all runs, so requests add up in a single bucket per limiter and the key a
// limiter receives can be checked exactly.
const std::string clientIP = "198.51.100.23";

// What a run left: the answer, whether the chain went on, and the log.
std::string described(const testsupport::FakeContext& c, bool wentOn, const std::string& log) {
    // Flattened into one string so that a single comparison covers status, body and log together.
    // The quotes keep empty values visible, and a run that wrote no answer shows as "status 200
    // wrote false".
    return fmt::format("status {} wrote {} type '{}' body '{}' went on {} log '{}'", c.answerStatus, c.wrote,
                       c.contentType, c.answerBody, wentOn, log);
}

// The second handler is reached only if the first lets the chain go on, which is how wentOn learns
// the decision. The log capture starts before the run, so the text holds the lines of this run
// alone.
std::string blockingRun(const LimiterSource& source) {
    testsupport::FakeContext c;
    c.ip = clientIP;
    testsupport::LogCapture log;
    bool wentOn = false;
    c.run({[&](server::Context& x) { server::answer(x, ratelimiter::limitRoute(x, source, "route")); },
           [&](server::Context&) { wentOn = true; }});
    return described(c, wentOn, log.all());
}

// The answer compares directly with blockingRun's string; the run keeps what the blocking form has
// no counterpart for: done calls, a fault, offloads.
struct Waited {
    std::string answer;
    testsupport::WaitingRun run;
};

// Checks here that done came exactly once, so each caller gets that check without repeating it.
Waited waitingRun(const LimiterLookup& lookup, const LimiterSource& source) {
    testsupport::FakeContext c;
    c.ip = clientIP;
    testsupport::LogCapture log;
    auto run = testsupport::runWaiting(c, [&](server::Context& x, server::Continuation k) {
        ratelimiter::limitRouteAsync(x, lookup, source, "route", std::move(k));
    });
    EXPECT_EQ(run.doneCalls, 1);
    return {described(c, run.wentOn, log.all()), run};
}

// Both forms are held against the same literal text, not just against each other, so a change that
// shifts both alike still fails.
TEST(RouteLimitWaiting, AnswersAsTheBlockingForm) {
    struct Case {
        const char* name;
        bool allow;
        std::optional<common::Error> err;
        bool unavailable;  // the source cannot get the limiter
        const char* want;  // the blocking form's answer
    };
    // "limiter error" allows the request and returns an error as well: the error wins, giving 500
    // and a stopped chain.
    const Case cases[] = {
        {"allowed", true, {}, false, "status 200 wrote false type '' body '' went on true log ''"},
        {"refused", false, {}, false, "status 429 wrote true type '' body '' went on false log ''"},
        {"limiter error", true, common::Error(common::ErrorKind::Unavailable, "redis gone"), false,
         "status 500 wrote true type '' body '' went on false log 'Error checking route rate limit. Error redis gone\n'"},
        {"limiter unavailable", true, {}, true,
         "status 500 wrote true type '' body '' went on false log 'Error getting route rate limiter. Error no settings\n'"},
    };
    for (const Case& tc : cases) {
        for (bool atHand : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", tc.name, atHand ? "limiter at hand" : "limiter not at hand"));
            // New for each combination, since the recorded keys are compared as a whole below.
            auto limiter = std::make_shared<testsupport::FakeLimiter>();
            limiter->allow = tc.allow;
            limiter->err = tc.err;
            int sourceCalls = 0;
            LimiterSource source = [&]() -> LimiterResult {
                ++sourceCalls;
                if (tc.unavailable) return common::fail("no settings");
                return limiter;
            };
            LimiterLookup lookup = [&]() -> std::shared_ptr<RateLimiter> {
                // Null means not at hand and sends the waiting form to the source. An unavailable
                // limiter is null in both rounds, so its failure always comes from the source.
                return atHand && !tc.unavailable ? limiter : nullptr;
            };
            EXPECT_EQ(blockingRun(source), tc.want);
            // The blocking run has already asked the source; the count below is about the waiting
            // form alone.
            sourceCalls = 0;
            auto waited = waitingRun(lookup, source);
            EXPECT_EQ(waited.answer, tc.want);
            EXPECT_FALSE(waited.run.fault);
            // A limiter at hand is never asked for through the source.
            EXPECT_EQ(sourceCalls, atHand && !tc.unavailable ? 0 : 1);
            // One key from each form, the bare client IP without the route name. An unavailable
            // limiter is never handed out, so it has no keys to compare.
            if (!tc.unavailable) {
                EXPECT_EQ(limiter->keys, (std::vector<std::string>{clientIP, clientIP}));
            }
        }
    }
}

// Throws instead of returning an error in the Decision, so the fault takes the exception path and
// not the logged 500.
struct ThrowingLimiter : RateLimiter {
    Decision HandleRequest(const std::string&) override { throw std::runtime_error("limiter fault"); }
};

TEST(RouteLimitWaiting, AFaultReachesDoneOnce) {
    auto thrower = std::make_shared<ThrowingLimiter>();
    LimiterSource throwingSource = []() -> LimiterResult { throw std::runtime_error("source fault"); };
    LimiterSource source = [&]() -> LimiterResult { return thrower; };
    struct Case {
        const char* name;
        LimiterLookup lookup;
        const LimiterSource& source;
        const char* fault;
    };
    // A null lookup leaves the source as the only way to a limiter. The three rows thus throw
    // while counting directly, while counting after the source, and before any limiter exists.
    const Case cases[] = {
        {"counting at hand", [&] { return thrower; }, source, "limiter fault"},
        {"counting after the source", nullptr, source, "limiter fault"},
        {"the source", nullptr, throwingSource, "source fault"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testsupport::FakeContext c;
        auto run = testsupport::runWaiting(c, [&](server::Context& x, server::Continuation k) {
            ratelimiter::limitRouteAsync(x, tc.lookup, tc.source, "route", std::move(k));
        });
        EXPECT_EQ(run.doneCalls, 1);
        // A fault goes to done alone; limitRouteAsync writes no answer of its own for it.
        EXPECT_FALSE(c.wrote);
        // Must stop the test here: rethrowing a null exception_ptr is undefined behaviour.
        ASSERT_TRUE(run.fault);
        try {
            std::rethrow_exception(run.fault);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), tc.fault);
        }
    }
}

// The registry's limiters on the test Redis, two routes side by side, one
// per form: the first request creates the limiter (seeding its settings, on a
// worker); later ones find it and count on Redis without a worker.
TEST_F(LimiterTest, RouteLimitWaitingFormOnRedis) {
    // The name is captured by value because the returned function outlives this call.
    auto sourceOf = [](std::string name) -> LimiterSource {
        return [name] { return ratelimiter::GetRateLimiter(name, 1, 2); };
    };
    auto lookupOf = [](std::string name) -> LimiterLookup {
        return [name] { return ratelimiter::FindRateLimiter(name); };
    };
    const std::string allowed = "status 200 wrote false type '' body '' went on true log ''";
    const std::string refused = "status 429 wrote true type '' body '' went on false log ''";
    // The warnings name the fallbacks 20 and 2, yet the settings seeded are this limiter's own,
    // size 2 and rate 1, which is why the third request is already refused.
    const std::string seeded = "status 200 wrote false type '' body '' went on true log '" + std::string(
        "Warning default value used for rate limit. Value 20\n"
        "Warning default value used for requests per second . Value 2\n") + "'";
    // The clock stands still: no leak, the bucket of 2 fills.
    const std::string want[] = {seeded, allowed, refused, refused};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(fmt::format("request {}", i + 1));
        EXPECT_EQ(blockingRun(sourceOf("RouteBlocking")), want[i]);
        // A separate name per form keeps the buckets apart: with a shared one, the second form
        // would see counts 2, 4, 6, 8 and the answers would differ.
        auto waited = waitingRun(lookupOf("RouteWaiting"), sourceOf("RouteWaiting"));
        EXPECT_EQ(waited.answer, want[i]);
        // Request 1 finds no limiter and offloads the creation, which may block; requests 2 to 4
        // get it from the lookup.
        EXPECT_EQ(waited.run.offloads, i == 0 ? 1 : 0);
    }
    // Refused requests count too, so each bucket stands at 4 here.
    EXPECT_EQ(admin->get(Keys("RouteWaiting", clientIP).content), admin->get(Keys("RouteBlocking", clientIP).content));

    // Redis refuses the settings: neither form can create its limiter.
    FaultyClient& client = installFaulty();
    // Creation reads the settings with GET, so failing that command alone is enough to stop it.
    client.fault = [](std::string_view cmd, std::string_view) -> std::optional<common::Error> {
        if (cmd == "GET") return common::Error(common::ErrorKind::Unavailable, "connection refused");
        return std::nullopt;
    };
    const std::string unavailable =
        "status 500 wrote true type '' body '' went on false log 'Error getting route rate limiter. Error connection "
        "refused\n'";
    // New names are needed: a registered limiter would be reused without creating anything, and
    // this failure would not show.
    EXPECT_EQ(blockingRun(sourceOf("RouteBlockingBroken")), unavailable);
    EXPECT_EQ(waitingRun(lookupOf("RouteWaitingBroken"), sourceOf("RouteWaitingBroken")).answer, unavailable);
}

}  // namespace
