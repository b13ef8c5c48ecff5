// The bucket of one client: counting, leaking, the lock between copies, and
// what each Redis failure decides.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/text.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "support.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace rltest;
using ratelimiter::AsyncRateLimiter;

// Runs one request from ip through the global limit; the status it ends with
// (200 when the chain went on to the handler).
struct Answer {
    int status;
    std::string body;
    bool reachedHandler;
};
Answer throughGlobalLimit(const std::string& ip) {
    testsupport::FakeContext c;
    c.ip = ip;
    bool reached = false;
    c.run({ratelimiter::HandleRateLimit_HTTP, [&](server::Context& ctx) {
               reached = true;
               ctx.respond(200, "text/plain", "ok");
           }});
    return {c.answerStatus, c.answerBody, reached};
}

bool allowed(AsyncRateLimiter& l, const std::string& key) {
    auto [ok, err] = l.HandleRequest(key);
    EXPECT_FALSE(err);
    return ok;
}

// The global limit, one client, one copy: the documented walk through a
// burst, the 2-second rule, two leaks and a bucket that expired.
TEST_F(LimiterTest, GlobalLimitWorkedExample) {
    const std::string ip = "198.51.100.7";
    Keys k("global", ip);
    testsupport::LogCapture log;

    // 0.0 to 0.9: 25 requests, 20 pass, 5 get a bare 429.
    for (int i = 0; i < 25; ++i) {
        at(i * 0.036);
        Answer a = throughGlobalLimit(ip);
        if (i < 20) {
            EXPECT_TRUE(a.reachedHandler) << "request " << i + 1;
        } else {
            EXPECT_FALSE(a.reachedHandler) << "request " << i + 1;
            EXPECT_EQ(a.status, 429);
            EXPECT_EQ(a.body, "");
        }
    }
    EXPECT_EQ(admin->get(k.content), "25");
    EXPECT_EQ(admin->get(limitKey("global")), "20");
    EXPECT_EQ(admin->get(rpsKey("global")), "2");
    int ttl = std::stoi(admin->run({"TTL", k.content}));
    EXPECT_GT(ttl, 290);
    EXPECT_LE(ttl, 300);
    // Only the creation's two seeding warnings: refusals are not logged.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Warning default value used for rate limit. Value 20\n",
                                                     "Warning default value used for requests per second . Value 2\n"}));
    log.clear();

    struct Row {
        double at;
        bool expireContent;  // the content key ran out before this request
        bool lockExpired;    // over a second since the last leak: its lock is gone
        std::string content;
        std::string lastLeak;  // seconds of the last leak, "" for none yet
        bool allowed;
    };
    const Row rows[] = {
        {2.0, false, false, "26", "", false},    // exactly 2 s: no leak
        {2.5, false, false, "22", "2.5", false},  // 27 - 2.5 s x 2
        {3.0, false, false, "23", "2.5", false},  // 0.5 s since the leak
        {5.0, false, true, "19", "5", true},      // 24 - 5
        {5.1, false, false, "20", "5", true},     // 20 <= 20
        {5.2, false, false, "21", "5", false},
        {400.0, true, true, "0", "400", true},  // starts again at 1, leaks min(1, 790)
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("at " + std::to_string(r.at));
        // Redis runs on real time: what expired on the test clock is removed here.
        if (r.expireContent) admin->del(k.content);
        if (r.lockExpired) admin->del(k.lock);
        at(r.at);
        Answer a = throughGlobalLimit(ip);
        EXPECT_EQ(a.reachedHandler, r.allowed);
        EXPECT_EQ(a.status, r.allowed ? 200 : 429);
        EXPECT_EQ(admin->get(k.content), r.content);
        EXPECT_EQ(admin->get(k.lastLeak), r.lastLeak.empty() ? "(nil)" : millisAt(std::stod(r.lastLeak)));
    }
    EXPECT_EQ(log.all(), "");
    // The leak lock carries a version-4 UUID and lives one second.
    std::string lockValue = admin->get(k.lock);
    EXPECT_TRUE(std::regex_match(lockValue, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << lockValue;
    EXPECT_EQ(admin->run({"TTL", k.lock}), "1");
    int leakTtl = std::stoi(admin->run({"TTL", k.lastLeak}));
    EXPECT_GT(leakTtl, 290);
    EXPECT_LE(leakTtl, 300);
}

// Two copies of the service count one client together; only one of them
// leaks within a second, and the other leaks later from the shared last-leak
// time, not from its own.
TEST_F(LimiterTest, CopiesShareTheBucketAndTheLeak) {
    auto a = copyOf("CopiesTest", 2, 20);
    auto b = copyOf("CopiesTest", 2, 20);
    const std::string ip = "2001:db8::1";  // kept unchanged inside the keys
    Keys k("CopiesTest", ip);
    testsupport::LogCapture log;

    for (int i = 0; i < 10; ++i) EXPECT_TRUE(allowed(*a, ip));
    at(0.5);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(allowed(*b, ip));
    EXPECT_FALSE(allowed(*a, ip));  // 21
    EXPECT_EQ(admin->get(k.content), "21");

    at(2.6);  // a: 2.6 s since its record, b: 2.1 s; both leak in the same second
    EXPECT_TRUE(allowed(*a, ip));   // 22 - 5.2
    EXPECT_EQ(admin->get(k.content), "16.8");
    EXPECT_FALSE(log.contains("Error leaking bucket"));
    EXPECT_TRUE(allowed(*b, ip));  // 17.8, decided without a leak
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error leaking bucket. Error failed to get lock. Someone else is leaking this bucket\n"});
    EXPECT_EQ(admin->get(k.content), "17.8");
    EXPECT_EQ(admin->get(k.lastLeak), millisAt(2.6));

    // b's failed attempt did not move its local leak time: once the lock has
    // run out it leaks the 0.4 s since a's leak, not the 3 s since its record.
    admin->del(k.lock);
    at(3.0);
    log.clear();
    EXPECT_TRUE(allowed(*b, ip));  // 18.8 - 0.8
    EXPECT_EQ(admin->get(k.content), "18");
    EXPECT_EQ(admin->get(k.lastLeak), millisAt(3.0));
    EXPECT_EQ(log.all(), "");
}

// A copy that first sees a client late keeps its own local leak time.
TEST_F(LimiterTest, LateCopyCountsWithoutLeaking) {
    auto a = copyOf("LateCopy", 2, 20);
    auto b = copyOf("LateCopy", 2, 20);
    const std::string ip = "203.0.113.9";
    for (int i = 0; i < 21; ++i) allowed(*a, ip);
    at(6.0);
    EXPECT_FALSE(allowed(*b, ip));  // its record is new: no leak, count 22
    EXPECT_EQ(admin->get(Keys("LateCopy", ip).content), "22");
    at(8.0);  // exactly 2 s after its record
    EXPECT_FALSE(allowed(*b, ip));
    EXPECT_EQ(admin->get(Keys("LateCopy", ip).content), "23");
    at(8.001);
    EXPECT_TRUE(allowed(*b, ip));  // 24 - 2.001 s x 2, counted from its own record
    EXPECT_EQ(admin->get(Keys("LateCopy", ip).content), "19.998");
}

// What the last-leak key holds changes what a leak pours out.
TEST_F(LimiterTest, LastLeakTimeFromRedis) {
    struct Case {
        std::string name;
        std::optional<std::string> lastLeak;  // stored before the leak at 3.0
        std::string contentAfter;             // content 11 before the leak
        std::string lastLeakAfter;
        std::string logLine;
    };
    const Case cases[] = {
        {"missing: local time", std::nullopt, "5", "3000", ""},
        {"one second ago", "2000", "9", "3000", ""},
        {"in the future: nothing leaks", "3600000", "11", "3600000", ""},
        {"not a number: local time", "soon", "5", "3000",
         "Failed to parse last leak time, using local leak time! Error "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ip = "192.0.2." + std::to_string(++n);
        Keys k("LastLeak", ip);
        auto l = copyOf("LastLeak", 2, 20);
        at(0);
        for (int i = 0; i < 10; ++i) allowed(*l, ip);
        // Leak times are relative to the test clock's start.
        auto rel = [&](const std::string& ms) {
            auto v = common::parseInt64(ms);
            return v ? std::to_string(base / 1000000 + *v) : ms;
        };
        if (c.lastLeak) admin->set(k.lastLeak, rel(*c.lastLeak));
        testsupport::LogCapture log;
        at(3.0);
        EXPECT_TRUE(allowed(*l, ip));
        EXPECT_EQ(admin->get(k.content), c.contentAfter);
        EXPECT_EQ(admin->get(k.lastLeak), rel(c.lastLeakAfter));
        if (c.logLine.empty()) {
            EXPECT_EQ(log.all(), "");
        } else {
            EXPECT_TRUE(log.contains(c.logLine)) << log.all();
        }
    }
}

// Each Redis failure, and what the request is then told.
TEST_F(LimiterTest, RedisFailuresDecide) {
    struct Case {
        std::string name;
        std::string command;  // fails for the key below
        std::string keyPart;
        double at;  // time of the request that meets the failure
        bool allowed;
        std::string contentAfter;
        std::string logLine;
    };
    const common::Error boom(common::ErrorKind::Unavailable, "connection refused");
    const Case cases[] = {
        {"increment fails: allowed", "INCRBYFLOAT", "", 0.5, true, "20",
         "Error incrementing request count, allowing request. Error connection refused\n"},
        {"limit unreadable: refused", "GET", "limit:", 0.5, false, "21",
         "Error getting rate limiting details. Error connection refused\n"},
        {"rate unreadable: refused", "GET", "requestsPerSecond:", 0.5, false, "21",
         "Error getting rate limiting details. Error connection refused\n"},
        {"expiry renewal fails: ignored", "EXPIRE", "", 0.5, false, "21", ""},
        {"lock fails: decided without leak", "SETNX", "lock:", 3.0, false, "21",
         "Error leaking bucket. Error connection refused\n"},
        {"last leak unreadable: no leak", "GET", "lastLeal:", 3.0, false, "21",
         "Error leaking bucket. Error connection refused\n"},
        {"content unreadable: no leak", "GET", "ratelimiter:Failures:", 3.0, false, "21",
         "Error leaking bucket. Error connection refused\n"},
        {"last leak not stored: the leak stands", "SET", "lastLeal:", 3.0, true, "15",
         "Error storing last leak time. Error connection refused\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyClient& client = installFaulty();
        const std::string ip = "10.1.1." + std::to_string(++n);
        auto l = copyOf("Failures", 2, 20);
        at(0);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(allowed(*l, ip));
        client.fault = [&](std::string_view cmd, std::string_view key) -> std::optional<common::Error> {
            if (cmd == c.command && key.find(c.keyPart) != std::string_view::npos) return boom;
            return std::nullopt;
        };
        testsupport::LogCapture log;
        at(c.at);
        EXPECT_EQ(allowed(*l, ip), c.allowed);
        client.fault = nullptr;
        EXPECT_EQ(admin->get(Keys("Failures", ip).content), c.contentAfter);
        EXPECT_EQ(log.all(), c.logLine);
    }
}

// A settings read that failed for a reason that says nothing about the node
// holding the setting (a cluster refusing everything while another master is
// failed, a redirect the client did not follow) decides by the settings read
// last, still enforcing them; a setting that is truly unreadable refuses.
TEST_F(LimiterTest, SettingsReadFailedElsewhereDecidesByTheLastRead) {
    struct Case {
        std::string name;
        common::Error error;
        bool judged;  // by the settings read last; else refused as unreadable
    };
    using common::ErrorKind;
    const Case cases[] = {
        {"cluster down", {ErrorKind::Other, "CLUSTERDOWN The cluster is down"}, true},
        {"redirect not followed", {ErrorKind::Unavailable, "redis: redirect not followed: too many wait for a helper thread"}, true},
        {"redirects left over", {ErrorKind::Other, "MOVED 1234 127.0.0.1:7001"}, true},
        {"slot without a master", {ErrorKind::Other, "CLUSTERDOWN Hash slot not served"}, false},
        {"node unreachable", {ErrorKind::Unavailable, "redis: dial 127.0.0.1:7001: Connection refused"}, false},
        {"node silent", {ErrorKind::Timeout, "redis: read from 127.0.0.1:7001: i/o timeout"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (std::string setting : {"limit:", "requestsPerSecond:"}) {
            SCOPED_TRACE(c.name + ", " + setting);
            FaultyClient& client = installFaulty();
            const std::string name = "Elsewhere" + std::to_string(++n), ip = "10.2.2.2";
            auto l = copyOf(name, 2, 20);
            at(0);
            for (int i = 0; i < 19; ++i) ASSERT_TRUE(allowed(*l, ip));
            // Read by the 20th request, then what the failing reads stand for.
            admin->set(rltest::limitKey(name), "21");
            ASSERT_TRUE(allowed(*l, ip));
            client.fault = [&](std::string_view cmd, std::string_view key) -> std::optional<common::Error> {
                if (cmd == "GET" && key.find(setting) != std::string_view::npos) return c.error;
                return std::nullopt;
            };
            testsupport::LogCapture log;
            EXPECT_EQ(allowed(*l, ip), c.judged);  // 21 <= 21
            EXPECT_FALSE(allowed(*l, ip));         // 22
            client.fault = nullptr;
            const std::string line = c.judged ? "Warning: using the rate limiting details read earlier. Error "
                                              : "Error getting rate limiting details. Error ";
            EXPECT_EQ(log.all(), line + c.error.what() + "\n" + line + c.error.what() + "\n");
        }
    }
}

// A leak that finds less in the bucket than it read pours it below 0: the
// request is decided on 0 and the stored value is left as it is.
TEST_F(LimiterTest, LeakBelowZeroCountsAsEmpty) {
    FaultyClient& client = installFaulty();
    const std::string ip = "192.0.2.50";
    Keys k("BelowZero", ip);
    auto l = copyOf("BelowZero", 0.5, 1);  // the bucket holds 1 unit at most
    for (int i = 0; i < 3; ++i) allowed(*l, ip);
    // The leak reads 11 where 4 are stored, as when another copy's leak lands
    // between this copy's GET of the content and its INCRBYFLOAT.
    client.getOverride = [&](std::string_view key) -> std::optional<std::string> {
        if (key == k.content) return std::string("11");
        return std::nullopt;
    };
    testsupport::LogCapture log;
    at(100);
    EXPECT_TRUE(allowed(*l, ip));  // 4 - 11 = -7, taken as 0 <= 1
    EXPECT_EQ(log.all(), "Warning rate limiter key '" + k.content + "' is less then 0. Value: -7\n");
    EXPECT_EQ(admin->get(k.content), "-7");
}

// Many threads, a few clients, leaks among the requests: nothing deadlocks,
// no request fails, and no unit poured in is lost.
TEST_F(LimiterTest, ConcurrentRequestsOfOneProcess) {
    auto l = copyOf("Concurrent", 2, 1000);
    constexpr int threads = 8, perThread = 60, clients = 3;
    testsupport::LogCapture log;
    std::vector<std::thread> ts;
    std::atomic<int> step{0};
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The clock moves on by 10 ms per request overall: each record
                // leaks a few times during the run.
                int s = step.fetch_add(1);
                clockNanos = base + int64_t(s) * 10'000'000;
                allowed(*l, "172.16.0." + std::to_string((t + i) % clients));
            }
        });
    }
    for (auto& t : ts) t.join();
    // With a leak rate of 0 every unit poured in stays in the buckets.
    auto counting = copyOf("ConcurrentCount", 0, 1000);
    ts.clear();
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) allowed(*counting, "172.16.1." + std::to_string((t + i) % clients));
        });
    }
    for (auto& t : ts) t.join();
    double total = 0;
    for (int c = 0; c < clients; ++c) total += std::stod(admin->get(Keys("ConcurrentCount", "172.16.1." + std::to_string(c)).content));
    EXPECT_EQ(total, threads * perThread);
    // Leaks of the first limiter happened and none of its requests failed.
    EXPECT_FALSE(log.contains("Error incrementing"));
    EXPECT_FALSE(log.contains("less then 0"));
    EXPECT_NE(admin->get(Keys("Concurrent", "172.16.0.0").lastLeak), "(nil)");
}

}  // namespace
