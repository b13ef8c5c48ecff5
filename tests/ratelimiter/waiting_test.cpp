// The request decision in its callback form: same decisions, keys and log
// lines as the blocking form, with the leak handed to a thread that may
// block, and no lost unit when many requests of one client are in flight.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "support.hpp"
#include "support/log_capture.hpp"
#include "support/offloads.hpp"

namespace {

using namespace rltest;
using ratelimiter::AsyncRateLimiter;
using testsupport::Offloads;

AsyncRateLimiter::Decision decidedByCallback(AsyncRateLimiter& l, const std::string& key, Offloads& offloads) {
    std::promise<AsyncRateLimiter::Decision> result;
    l.HandleRequestAsync(key, offloads.offload(), [&](AsyncRateLimiter::Decision d, std::exception_ptr fault) {
        EXPECT_FALSE(fault);
        result.set_value(std::move(d));
    });
    auto d = result.get_future().get();
    offloads.join();
    return d;
}

// The same walk through both forms, on two limiters side by side: every
// decision, every stored value and every log line agree, and nothing, not
// even a leak, needs a thread where blocking is allowed.
TEST_F(LimiterTest, CallbackFormDecidesAsTheBlockingForm) {
    auto blocking = copyOf("BlockingForm", 2, 20);
    auto waiting = copyOf("CallbackForm", 2, 20);
    const std::string ip = "203.0.113.9";
    Keys kb("BlockingForm", ip), kw("CallbackForm", ip);
    Offloads offloads;

    std::vector<double> times;
    for (int i = 0; i < 25; ++i) times.push_back(i * 0.036);
    for (double t : {2.0, 2.5, 3.0, 5.0, 5.1, 5.2}) times.push_back(t);
    for (double t : times) {
        SCOPED_TRACE("at " + std::to_string(t));
        if (t == 5.0) {  // over a second since the last leak: its lock is gone
            admin->del(kb.lock);
            admin->del(kw.lock);
        }
        at(t);
        testsupport::LogCapture log;
        auto [allowedB, errB] = blocking->HandleRequest(ip);
        std::string blockingLog = log.all();
        log.clear();
        auto [allowedW, errW] = decidedByCallback(*waiting, ip, offloads);
        EXPECT_EQ(allowedW, allowedB);
        EXPECT_FALSE(errB);
        EXPECT_FALSE(errW);
        EXPECT_EQ(log.all(), blockingLog);
        EXPECT_EQ(admin->get(kw.content), admin->get(kb.content));
        EXPECT_EQ(admin->get(kw.lastLeak), admin->get(kb.lastLeak));
    }
    EXPECT_EQ(admin->get(kw.content), "21");
    EXPECT_EQ(admin->get(kw.lastLeak), millisAt(5.0));
    EXPECT_EQ(offloads.count(), 0);  // the leaks at 2.5 and 5.0 waited by callback too
}

// Without an asynchronous Redis form (here: a client that only has the
// blocking commands) the whole decision runs where blocking is allowed,
// with the failures' log lines as before.
TEST_F(LimiterTest, CallbackFormOnABlockingClient) {
    FaultyClient& client = installFaulty();
    auto l = copyOf("CallbackBlocking", 2, 20);
    const std::string ip = "203.0.113.10";
    Offloads offloads;
    EXPECT_TRUE(decidedByCallback(*l, ip, offloads).first);
    EXPECT_EQ(offloads.count(), 1);
    client.fault = [](std::string_view cmd, std::string_view) -> std::optional<common::Error> {
        if (cmd == "INCRBYFLOAT") return common::Error(common::ErrorKind::Unavailable, "connection refused");
        return std::nullopt;
    };
    testsupport::LogCapture log;
    EXPECT_TRUE(decidedByCallback(*l, ip, offloads).first);
    EXPECT_EQ(log.all(), "Error incrementing request count, allowing request. Error connection refused\n");
    EXPECT_EQ(admin->get(Keys("CallbackBlocking", ip).content), "1");
}

// Many requests of a few clients in flight at once, the clock moving so that
// records leak among them: every callback comes, none with a fault, and with
// a leak rate of 0 every unit poured in is counted.
TEST_F(LimiterTest, ManyCallbackRequestsInFlight) {
    for (double rps : {2.0, 0.0}) {
        SCOPED_TRACE("rps " + std::to_string(rps));
        const std::string name = rps > 0 ? "InFlightLeaking" : "InFlightCounting";
        auto l = copyOf(name, rps, 1000);
        constexpr int requests = 400, clients = 3;
        Offloads offloads;
        std::atomic<int> decided{0};
        std::promise<void> all;
        for (int i = 0; i < requests; ++i) {
            clockNanos = base + int64_t(i) * 10'000'000;
            l->HandleRequestAsync("172.16.2." + std::to_string(i % clients), offloads.offload(),
                                  [&](AsyncRateLimiter::Decision d, std::exception_ptr fault) {
                                      EXPECT_FALSE(fault);
                                      EXPECT_FALSE(d.second);
                                      if (decided.fetch_add(1) + 1 == requests) all.set_value();
                                  });
        }
        ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        offloads.join();
        EXPECT_EQ(offloads.count(), 0);
        if (rps > 0) {
            EXPECT_NE(admin->get(Keys(name, "172.16.2.0").lastLeak), "(nil)");
            continue;
        }
        double total = 0;
        for (int c = 0; c < clients; ++c) total += std::stod(admin->get(Keys(name, "172.16.2." + std::to_string(c)).content));
        EXPECT_EQ(total, requests);
    }
}

// A decision is handed on once the client's lock is free again, after a plain
// decision and after one that leaked (and so held the lock alone): what the
// callback starts may decide the same client at once, even the blocking way.
// (Here the replies, and so the callbacks, come on threads that may wait.)
TEST_F(LimiterTest, ACallbackMayDecideTheSameClientAgain) {
    installFaulty().asyncOnThreads = true;
    auto l = copyOf("DecidedAgain", 2, 20);
    const std::string ip = "203.0.113.10";
    Offloads offloads;
    for (double t : {0.0, 2.5}) {  // the second decision leaks
        SCOPED_TRACE("at " + std::to_string(t));
        at(t);
        std::promise<bool> decidedAgain;
        std::future<bool> nested;  // outlives the callback, which must not wait for it to end
        l->HandleRequestAsync(ip, offloads.offload(), [&](AsyncRateLimiter::Decision, std::exception_ptr fault) {
            EXPECT_FALSE(fault);
            nested = std::async(std::launch::async, [&] { return l->HandleRequest(ip).first; });
            decidedAgain.set_value(nested.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        });
        auto again = decidedAgain.get_future();
        ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(again.get()) << "the nested decision waited for the callback that started it";
        EXPECT_TRUE(nested.get());
    }
    offloads.join();
    EXPECT_EQ(offloads.count(), 0);
    EXPECT_EQ(admin->get(Keys("DecidedAgain", ip).lastLeak), millisAt(2.5));
}

}  // namespace
