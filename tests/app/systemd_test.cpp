// systemd's watchdog: fed while the event loops answer, not while one hangs.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/systemd.hpp"
#include "support/env_guard.hpp"
#include "support/notify_socket.hpp"

using namespace std::chrono_literals;

TEST(Watchdog, FedOnlyWhileTheLoopsAnswer) {
    testsupport::NotifySocket sock;
    ASSERT_TRUE(sock.ok());
    testsupport::EnvGuard env;
    env.set("NOTIFY_SOCKET", sock.path()).set("WATCHDOG_USEC", "100000").unset("WATCHDOG_PID");
    {
        // A loop that never answers: no ping at all.
        app::Watchdog hung([](std::function<void()>) {});
        EXPECT_EQ(sock.next(300ms), std::nullopt);
        // Once the loops have ended in an orderly stop, pings go on without them.
        hung.loopsEnded();
        EXPECT_EQ(sock.next(300ms), "WATCHDOG=1");
    }
    {
        app::Watchdog answering([](std::function<void()> answered) { answered(); });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.next(300ms), "WATCHDOG=1") << i;
    }
    // Without WATCHDOG_USEC the watchdog is off.
    env.unset("WATCHDOG_USEC");
    while (sock.next(10ms)) {
    }
    app::Watchdog off([](std::function<void()> answered) { answered(); });
    EXPECT_EQ(sock.next(200ms), std::nullopt);
}

// The stop comes while a probe is under way: loopsEnded() returns only once
// that probe has returned, and no probe starts after it, so the servers the
// probe reaches may be released right then (under ASan a probe that still
// touched one would be a use after free).
TEST(Watchdog, NoProbeOutlivesLoopsEnded) {
    testsupport::EnvGuard env;
    env.unset("NOTIFY_SOCKET").set("WATCHDOG_USEC", "2000").unset("WATCHDOG_PID");  // a tick every millisecond
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto server = std::make_unique<std::atomic<int>>(0);  // what the probe reaches
        std::atomic<bool> inProbe{false}, ended{false};
        std::atomic<int> lateProbes{0};
        app::Watchdog watchdog([&, reached = server.get()](std::function<void()> answered) {
            if (ended) ++lateProbes;
            inProbe = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 3));
            reached->fetch_add(1);
            inProbe = false;
            answered();
        });
        while (!inProbe) std::this_thread::yield();
        watchdog.loopsEnded();
        ended = true;
        EXPECT_FALSE(inProbe) << "loopsEnded() returned while a probe was under way";
        EXPECT_GE(server->load(), 1);
        server.reset();
        std::this_thread::sleep_for(5ms);  // five more ticks, none of them a probe
        EXPECT_EQ(lateProbes, 0);
    }
}
