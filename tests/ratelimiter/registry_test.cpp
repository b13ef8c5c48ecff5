// Named limiters: creation once per name, the settings in Redis, and what
// happens when Redis is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ratelimiter/ratelimiter.hpp"
#include "support.hpp"
#include "support/fake_context.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/silent_server.hpp"

namespace {

using namespace rltest;
using namespace std::chrono_literals;

const std::string limitWarning = "Warning default value used for rate limit. Value 20\n";
const std::string rpsWarning = "Warning default value used for requests per second . Value 2\n";

bool passesGlobalLimit(const std::string& ip) {
    testsupport::FakeContext c;
    c.ip = ip;
    bool reached = false;
    c.run({ratelimiter::HandleRateLimit_HTTP, [&](server::Context&) { reached = true; }});
    if (!reached) {
        EXPECT_EQ(c.answerStatus, 429);
    }
    return reached;
}


// The first creation of a name writes only the settings Redis lacks.
TEST_F(LimiterTest, CreationSeedsMissingSettingsOnly) {
    struct Case {
        std::string name;
        double rps, size;
        std::optional<std::string> presetLimit, presetRps;
        std::string limit, rps_;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"QuoteEstimateRateLimiter", 1, 30, {}, {}, "30", "1", {limitWarning, rpsWarning}},
        {"ReferralValidateRateLimiter", 0.2, 10, {}, {}, "10", "0.2", {limitWarning, rpsWarning}},
        {"global", 2, 20, "5", {}, "5", "2", {rpsWarning}},
        {"Preset", 1, 30, "7", "0.5", "7", "0.5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.presetLimit) admin->set(limitKey(c.name), *c.presetLimit);
        if (c.presetRps) admin->set(rpsKey(c.name), *c.presetRps);
        testsupport::LogCapture log;
        auto l = ratelimiter::GetRateLimiter(c.name, c.rps, c.size);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(admin->get(limitKey(c.name)), c.limit);
        EXPECT_EQ(admin->get(rpsKey(c.name)), c.rps_);
        EXPECT_EQ(log.lines(), c.lines);
        log.clear();
        auto [ok, err] = (*l)->HandleRequest("192.0.2.1");
        EXPECT_TRUE(ok);
        EXPECT_FALSE(err);
        EXPECT_EQ(log.all(), "");  // the settings are there now
    }
}

// Once registered, a name's limiter is reused whatever defaults a caller
// gives, and a setting deleted later falls back to 20 and 2, not to the
// limiter's defaults, with a warning on every request.
TEST_F(LimiterTest, RegisteredLimiterIsReusedAndNeverReseeds) {
    auto first = ratelimiter::GetRateLimiter("QuoteEstimateRateLimiter", 1, 30);
    ASSERT_TRUE(first.has_value());
    admin->del(limitKey("QuoteEstimateRateLimiter"));
    testsupport::LogCapture log;
    auto again = ratelimiter::GetRateLimiter("QuoteEstimateRateLimiter", 5, 50);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(first->get(), again->get());
    EXPECT_EQ(admin->get(limitKey("QuoteEstimateRateLimiter")), "(nil)");
    EXPECT_EQ(log.all(), "");

    for (int i = 1; i <= 21; ++i) {
        auto [ok, err] = (*again)->HandleRequest("192.0.2.2");
        EXPECT_EQ(ok, i <= 20) << "request " << i;
    }
    EXPECT_EQ(log.count(limitWarning), 21u);
    EXPECT_EQ(log.count("Warning default value"), 21u);
}

// Concurrent first uses of a name create one limiter.
TEST_F(LimiterTest, ConcurrentFirstUseCreatesOnce) {
    FaultyClient& client = installFaulty();
    std::atomic<int> settingReads{0};
    client.fault = [&](std::string_view cmd, std::string_view key) -> std::optional<common::Error> {
        if (cmd == "GET" && key == limitKey("Parallel")) ++settingReads;
        return std::nullopt;
    };
    std::vector<std::shared_ptr<ratelimiter::RateLimiter>> got(8);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) {
        ts.emplace_back([&, i] {
            auto l = ratelimiter::GetRateLimiter("Parallel", 1, 30);
            if (l) got[i] = *l;
        });
    }
    for (auto& t : ts) t.join();
    for (const auto& l : got) {
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l.get(), got[0].get());
    }
    EXPECT_EQ(settingReads.load(), 1);
    EXPECT_EQ(admin->get(limitKey("Parallel")), "30");
}

// Settings that cannot be written are only logged; the limiter is created.
TEST_F(LimiterTest, SeedingFailureIsLoggedAndCreationSucceeds) {
    FaultyClient& client = installFaulty();
    client.fault = [](std::string_view cmd, std::string_view) -> std::optional<common::Error> {
        if (cmd == "SET") return common::Error("READONLY You can't write against a read only replica.");
        return std::nullopt;
    };
    testsupport::LogCapture log;
    auto l = ratelimiter::GetRateLimiter("QuoteEstimateRateLimiter", 1, 30);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  limitWarning, rpsWarning,
                  "WARNING: Error setting rate limit in redis, using default. Error READONLY You can't write against a read only replica.\n",
                  "WARNING: Error setting requests per second in redis, using default. Error READONLY You can't write against a read only replica.\n"}));
}

// An operator's change of the global limit applies from the next request.
TEST_F(LimiterTest, GlobalLimitFromRedisOnEveryRequest) {
    struct Case {
        std::string limit;
        int allowedOf30;
        bool detailsLine;
    };
    const Case cases[] = {
        {"5", 5, false},
        {"25.5", 25, false},
        {"abc", 0, true},
        {"", 0, true},
        {"NaN", 0, false},  // reads as a number, but no count is at most NaN
    };
    ASSERT_TRUE(passesGlobalLimit("192.0.2.99"));  // creates and registers "global"
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + c.limit);
        admin->set(limitKey("global"), c.limit);
        const std::string ip = "198.51.100." + std::to_string(++n);
        testsupport::LogCapture log;
        int passed = 0;
        for (int i = 0; i < 30; ++i) passed += passesGlobalLimit(ip);
        EXPECT_EQ(passed, c.allowedOf30);
        EXPECT_EQ(admin->get(Keys("global", ip).content), "30");  // refused requests count too
        EXPECT_EQ(log.count("Error getting rate limiting details. Error "), c.detailsLine ? 30u : 0u);
        EXPECT_EQ(log.lines().size(), c.detailsLine ? 30u : 0u);
    }
}

// With Redis gone every request passes with the increment line; a limiter
// that was never created cannot be created, and is created once Redis is back.
TEST_F(LimiterTest, RedisStopped) {
    ASSERT_TRUE(passesGlobalLimit("192.0.2.10"));
    ASSERT_TRUE(ratelimiter::GetRateLimiter("QuoteEstimateRateLimiter", 1, 30).has_value());

    auto working = redis::CurrentClient::get();
    env_.set("redisAddr", "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()));
    useClient(redis::newClientFromEnv());
    testsupport::LogCapture log;

    for (int i = 0; i < 25; ++i) EXPECT_TRUE(passesGlobalLimit("192.0.2.10"));
    auto estimate = ratelimiter::GetRateLimiter("QuoteEstimateRateLimiter", 1, 30);
    ASSERT_TRUE(estimate.has_value());
    auto [ok, err] = (*estimate)->HandleRequest("192.0.2.10");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 26u);
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with("Error incrementing request count, allowing request. Error ")) << l;

    // Not yet registered: the route limiter's creation fails ...
    EXPECT_FALSE(ratelimiter::GetRateLimiter("ReferralValidateRateLimiter", 0.2, 10).has_value());
    // ... and so does that of "global", which then decides unregistered.
    useFreshRegistry();
    log.clear();
    EXPECT_TRUE(passesGlobalLimit("192.0.2.11"));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Warning: Global rate limiter possibly broken! Error ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Error incrementing request count, allowing request. Error ")) << lines[1];

    // The failed creation was not registered: with Redis back it succeeds.
    useClient(working);
    EXPECT_TRUE(ratelimiter::GetRateLimiter("ReferralValidateRateLimiter", 0.2, 10).has_value());
    EXPECT_EQ(admin->get(limitKey("ReferralValidateRateLimiter")), "10");
    EXPECT_EQ(admin->get(rpsKey("ReferralValidateRateLimiter")), "0.2");
}

// Redis takes the commands but never answers (frozen): every request is
// still decided within about the command deadline, allowed with the
// increment line, however many arrive together.
TEST_F(LimiterTest, RedisNotAnswering) {
    ASSERT_TRUE(passesGlobalLimit("192.0.2.20"));  // registered while Redis answers
    testsupport::SilentServer silent;
    env_.set("redisAddr", silent.addr()).set("REDIS_COMMAND_TIMEOUT", "200ms");
    useClient(redis::newClientFromEnv());
    testsupport::LogCapture log;

    auto start = std::chrono::steady_clock::now();
    std::atomic<int> passed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&, i] { passed += passesGlobalLimit("192.0.2." + std::to_string(20 + i % 3)); });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(passed, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(log.count("Error incrementing request count, allowing request. Error "), 20u) << log.all();
}

}  // namespace
