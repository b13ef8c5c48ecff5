// The end of the process: shared objects outlive the background work that
// may still use them when the process exits.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "pricing/pricing.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "redis/redis.hpp"

// A background task that goes on using the Redis client, the database pools,
// the limiter registry and the pricing cache while the process exits (the
// shutdown drain gave up on it): the exit completes without a fault.
TEST(ProcessExit, NoSharedObjectIsDestroyedUnderABackgroundTask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] {
                for (;;) {
                    // An address no other test sends from: its bucket stays full.
                    (void)ratelimiter::GetGlobalRateLimiter()->HandleRequest("203.0.113.254");
                    (void)redis::CheckRedisConnection();
                    (void)database::CheckDatabaseConnection();
                    (void)pricing::LoadPricingData();
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
