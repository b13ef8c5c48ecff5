// systemd's watchdog: fed while the event loops answer, not while one hangs.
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
