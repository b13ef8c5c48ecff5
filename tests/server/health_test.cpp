// Health checks that requests share: a burst that comes while a check runs
// is answered by the next check, one that began after every request of it
// came.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/middleware.hpp"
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

}  // namespace
