// Health checks that requests share: a burst that comes while a check runs
// is answered by the next check, one that began after every request of it
// came.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/middleware.hpp"
#include "server/probe.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace {

using server::HealthFinding;

TEST(SharedHealthCheck, ABurstDuringACheckSharesTheNextOne) {
    std::mutex mu;
    std::condition_variable cv;
    int checks = 0, done = 0;
    bool release = false;
    std::vector<std::thread> workers;
    // The first check finds everything well; the one after it finds the
    // database gone, so each request's answer shows which check it got.
    server::SharedHealthCheck shared([&]() -> HealthFinding {
        std::unique_lock lk(mu);
        int n = ++checks;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        if (n == 1) return std::nullopt;
        return "Pod is unhealthy. Databse error: gone\n";
    });
    auto continuation = [&] {
        server::Continuation k;
        k.offload = [&](std::function<void()> f) {
            std::lock_guard lk(mu);
            workers.emplace_back(std::move(f));
        };
        k.done = [&](std::exception_ptr fault) {
            EXPECT_FALSE(fault);
            std::lock_guard lk(mu);
            ++done;
            cv.notify_all();
        };
        return k;
    };

    testsupport::LogCapture log;
    std::vector<testsupport::FakeContext> requests(6);
    shared.join(requests[0], continuation());
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return checks == 1; });
    }
    for (size_t i = 1; i < requests.size(); ++i) shared.join(requests[i], continuation());
    {
        std::unique_lock lk(mu);
        release = true;
        cv.notify_all();
        cv.wait(lk, [&] { return done == 6; });
    }
    // The workers are only joined once every request has its answer: the
    // last one may still be finishing its turn.
    for (;;) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lk(mu);
            if (workers.empty()) break;
            ended.swap(workers);
        }
        for (auto& t : ended) t.join();
    }

    EXPECT_EQ(checks, 2);
    EXPECT_EQ(requests[0].status(), 200);
    EXPECT_FALSE(requests[0].isAborted());
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].status(), 500);
        EXPECT_TRUE(requests[i].isAborted());
    }
    EXPECT_EQ(log.count("Pod is unhealthy. Databse error: gone"), 5u);
}

// A ping that hangs: the caller gets a time-out at the limit, the next caller
// waits for the same ping rather than starting another, and once it has
// ended the next caller gets a fresh one.
TEST(BoundedCheck, AHangingCheckTimesOutAndIsNotStartedTwice) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, ended = 0;
    bool hang = true;
    server::BoundedCheck check(
        [&]() -> common::Status {
            std::unique_lock lk(mu);
            int n = ++started;
            cv.wait(lk, [&] { return !hang; });
            ++ended;
            cv.notify_all();
            return common::fail("ping " + std::to_string(n));
        },
        std::chrono::milliseconds(100), "store: PING");
    for (int i = 0; i < 2; ++i) {
        auto begin = std::chrono::steady_clock::now();
        auto st = check();
        auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(common::ErrorKind::Timeout));
        EXPECT_EQ(st.error().message, "store: PING did not answer within 100 ms");
        EXPECT_GE(took, std::chrono::milliseconds(100));
        EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
    {
        std::unique_lock lk(mu);
        EXPECT_EQ(started, 1);
        hang = false;
        cv.notify_all();
        cv.wait(lk, [&] { return ended == 1; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its answer is recorded
    auto st = check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "ping 2");
}

}  // namespace
