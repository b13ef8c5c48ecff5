/*
 * Checks how pricing settings are read and how the snapshot cache behaves over time, without a
 * database. PricingCache gets a load function and a clock from the test, so a snapshot is aged by
 * moving a variable and a failure is switched on by a flag. Each scripted load puts its own number
 * into the data it returns, which tells a caller's result apart from that of an earlier or later
 * load. The last tests cover a hanging reload, the process-wide current cache and readers racing
 * with reloads.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/current.hpp"
#include "pricing/pricing.hpp"
#include "support/log_capture.hpp"

namespace pricing {
namespace {

TEST(PricingConfig, TypedReads) {
    // The same values are read in three ways below, since each reader has its own rules for
    // blanks, empty text and malformed numbers.
    const Config config{{"plain", "42"},   {"padded", " \t42\n"}, {"unicode", "\u00a042\u3000"},
                        {"plus", "+7"},    {"minus", "-3"},       {"fraction", "4.5"},
                        {"exp", "1e3"},    {"junk", "12abc"},     {"empty", ""},
                        {"blanks", "   "}, {"big", "9223372036854775808"}, {"min", "-9223372036854775808"},
                        {"one", " 1 "},    {"true", "true"},      {"zero1", "01"},
                        {"inner", "4 2"}};
    // Blanks around the number, Unicode ones included, and a leading plus are accepted. Anything
    // else that is not a whole int64 gives the fallback: "12abc" does not read as 12, and "big" is
    // one above INT64_MAX.
    const std::pair<const char*, int64_t> ints[] = {
        {"plain", 42}, {"padded", 42}, {"unicode", 42},   {"plus", 7},     {"minus", -3},
        {"fraction", -1}, {"exp", -1}, {"junk", -1},      {"empty", -1},   {"blanks", -1},
        {"big", -1},   {"min", INT64_MIN}, {"inner", -1}, {"absent", -1},
    };
    for (auto [key, want] : ints) EXPECT_EQ(config.Int(key, -1), want) << key;

    // Text comes back untrimmed, so blanks alone count as a value; the fallback stands in for
    // absent and empty settings.
    const std::pair<const char*, const char*> strings[] = {
        {"padded", " \t42\n"}, {"blanks", "   "}, {"empty", "fb"}, {"absent", "fb"},
    };
    for (auto [key, want] : strings) EXPECT_EQ(config.String(key, "fb"), want) << key;

    // A flag is on only when its text is 1 once the blanks are trimmed; "true", "01" and other
    // numbers leave it off.
    const std::pair<const char*, bool> bools[] = {
        {"one", true}, {"true", false}, {"zero1", false}, {"empty", false}, {"absent", false}, {"plain", false},
    };
    for (auto [key, want] : bools) EXPECT_EQ(config.Bool(key), want) << key;
}

FinancingProvider provider(int64_t id, std::string name) {
    FinancingProvider p;
    p.ID = id;
    p.Name = std::move(name);
    return p;
}

TEST(PricingSnapshot, Accessors) {
    PricingData empty;
    // A default snapshot has all four parts allocated though empty, so callers may dereference
    // them without a null check.
    ASSERT_TRUE(empty.Config && empty.Packages && empty.Hardware && empty.Providers);
    EXPECT_FALSE(empty.ActiveFinancingProvider());
    EXPECT_EQ(empty.CustomQuoteMessage(), "");
    EXPECT_TRUE(empty.HardwareByID().empty());

    // The values are given by position, so reordering the fields of HardwareItem would change
    // their meaning here.
    HardwareItem a{3, "A", "Scanner", "", 100, "", 1};
    HardwareItem b{5, "B", "Printer", "", 200, "", 2};
    PricingData pd(Config{{"financing_section_enabled", " 1 "}, {"custom_quote_message", "Call us"}}, {}, {a, b},
                   {provider(8, "First"), provider(2, "Second")});
    EXPECT_TRUE(pd.FinancingEnabled());
    ASSERT_TRUE(pd.ActiveFinancingProvider());
    EXPECT_EQ(pd.ActiveFinancingProvider()->ID, 8);  // the first of the list, whatever its id
    EXPECT_EQ(pd.CustomQuoteMessage(), "Call us");
    auto byID = pd.HardwareByID();
    ASSERT_EQ(byID.size(), 2u);
    EXPECT_EQ(byID.at(5).Name, "Printer");

    // A provider is present each time, so the setting alone is what turns financing off. The case
    // after the loop is the reverse: enabled, but with no provider to offer.
    for (const char* off : {"true", "01", "", "0"}) {
        PricingData disabled(Config{{"financing_section_enabled", off}}, {}, {}, {provider(1, "P")});
        EXPECT_FALSE(disabled.ActiveFinancingProvider()) << off;
    }
    PricingData none(Config{{"financing_section_enabled", "1"}}, {}, {}, {});
    EXPECT_FALSE(none.ActiveFinancingProvider());
}

// The cache with a scripted clock and a scripted load.
struct PricingCacheTest : ::testing::Test {
    PricingClock::time_point now = PricingClock::time_point{} + std::chrono::hours(1);
    int loads = 0;
    bool failLoad = false;
    PricingCache cache{[this]() -> common::Result<PricingData> {
                           // Counted before the failure check, so failed loads use up a number
                           // too: after one failure the next success carries ID 2.
                           ++loads;
                           if (failLoad) return common::fail(common::ErrorKind::Unavailable, "database down");
                           Package p;
                           p.ID = loads;  // tells the loads apart
                           return PricingData(Config{}, {p}, {}, {});
                       },
                       [this] { return now; }};

    int64_t loadedPackageID() { return packageID(cache); }
    // Returns -1 when the load fails or has no package, a value that no scripted load uses as an
    // ID, so such a result cannot pass for a real one.
    int64_t packageID(PricingCache& from) {
        auto pd = from.Load();
        EXPECT_TRUE(pd.has_value());
        return pd && !pd->Packages->empty() ? pd->Packages->front().ID : -1;
    }
};

TEST_F(PricingCacheTest, FreshForLessThanSixtySeconds) {
    auto first = cache.Load();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(loads, 1);

    now += std::chrono::milliseconds(59999);
    auto second = cache.Load();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(loads, 1);
    // Served from memory: the very same parts, not a copy of them.
    EXPECT_EQ(second->Packages.get(), first->Packages.get());
    EXPECT_EQ(second->Config.get(), first->Config.get());

    // One millisecond earlier the snapshot was still served; the limit of 60 s itself already
    // counts as stale.
    now += std::chrono::milliseconds(1);  // exactly 60 s
    EXPECT_EQ(loadedPackageID(), 2);
    EXPECT_EQ(loads, 2);
    // The new snapshot's age counts from the reload.
    now += std::chrono::seconds(59);
    EXPECT_EQ(loadedPackageID(), 2);
    EXPECT_EQ(loads, 2);
}

TEST_F(PricingCacheTest, FailureWithoutSnapshotIsAnError) {
    failLoad = true;
    testsupport::LogCapture log;
    auto pd = cache.Load();
    ASSERT_FALSE(pd.has_value());
    EXPECT_EQ(pd.error().message, "database down");
    // With nothing to fall back on, the error goes to the caller and is not logged; the log line
    // is kept for the case where the failure would otherwise be hidden by a stale snapshot.
    EXPECT_TRUE(log.lines().empty());
    // Nothing was cached: the next call tries again and succeeds.
    failLoad = false;
    EXPECT_EQ(loadedPackageID(), 2);
}

TEST_F(PricingCacheTest, StaleSnapshotServedWhileLoadsFail) {
    EXPECT_EQ(loadedPackageID(), 1);
    failLoad = true;
    now += std::chrono::seconds(60);
    testsupport::LogCapture log;
    EXPECT_EQ(loadedPackageID(), 1);
    EXPECT_EQ(loadedPackageID(), 1);  // every call retries and logs again
    // One good load and two failed retries. The next success is therefore the fourth load, with ID
    // 4.
    EXPECT_EQ(loads, 3);
    const std::string line = "Error refreshing pricing data, serving stale snapshot. Error database down\n";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));

    failLoad = false;
    EXPECT_EQ(loadedPackageID(), 4);
}

// A reload that hangs (a frozen database) holds up no caller that has a
// snapshot for more than about 2 s; callers meanwhile join the one reload,
// which publishes when it ends.
TEST_F(PricingCacheTest, HangingReloadServesTheStaleSnapshotInTime) {
    // The load function uses these locals by reference, so they are declared before the cache and
    // outlive it.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    PricingCache hanging(
        [&]() -> common::Result<PricingData> {
            Package p;
            // The first load gives the cache a snapshot to fall back on; any later one blocks
            // until the test releases it.
            if (++started == 1) {
                p.ID = 1;  // the first load answers at once
                return PricingData(Config{}, {p}, {}, {});
            }
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
            p.ID = 99;
            return PricingData(Config{}, {p}, {}, {});
        },
        [this] { return now; });
    EXPECT_EQ(packageID(hanging), 1);
    // The clock is a plain member read by the callers' threads, so it is moved before they start
    // and left alone while they run.
    now += std::chrono::seconds(60);
    testsupport::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<int64_t>> callers;
    // Real threads are needed here: five calls in a row would each wait about 2 s, some 10 s in
    // all, and would not show that the waits overlap.
    for (int i = 0; i < 5; ++i) callers.push_back(std::async(std::launch::async, [&] { return packageID(hanging); }));
    for (auto& f : callers) EXPECT_EQ(f.get(), 1);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that callers do give the reload its 2 s before taking the old data.
    // The upper one leaves room for a slow machine but not for a second wait after the first.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    // The first load plus a single reload shared by all five callers, each of which still logs its
    // own line.
    EXPECT_EQ(started, 2);
    EXPECT_EQ(log.count("Error refreshing pricing data, serving stale snapshot. Error the pricing reload is still running\n"), 5u)
        << log.all();

    {
        // The flag is set under the mutex so that the change cannot fall between the waiting
        // load's check and its sleep, where the wakeup would be lost.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    // The reload publishes on its own thread some time after the wakeup, so the test polls. Calls
    // made before that join the running reload, and the unmoved clock keeps the new snapshot
    // fresh, so started stays at 2.
    for (int i = 0; i < 200 && packageID(hanging) != 99; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(packageID(hanging), 99);
    EXPECT_EQ(started, 2);
}

// LoadPricingData, PricingSnapshotAge and PricingSnapshotFresh read the
// current cache.
TEST_F(PricingCacheTest, ProcessSnapshotIsTheCurrentCache) {
    auto mine = std::make_shared<PricingCache>([] {
        Package p;
        p.ID = 77;
        return PricingData(Config{}, {p}, {}, {});
    });
    {
        common::Current<PricingCache>::Use serving(mine);
        // Asking for the age or freshness does not trigger a load: both stay empty or false until
        // LoadPricingData has run.
        EXPECT_FALSE(PricingSnapshotAge());
        EXPECT_FALSE(PricingSnapshotFresh());
        auto pd = LoadPricingData();
        ASSERT_TRUE(pd.has_value());
        EXPECT_EQ(pd->Packages->front().ID, 77);
        EXPECT_TRUE(PricingSnapshotAge());
        EXPECT_TRUE(PricingSnapshotFresh());
    }
    EXPECT_TRUE(mine->SnapshotAge());  // still the caller's; no longer current
}

// Fresh() says whether Load() would answer from memory: never before the first
// load, nor once the snapshot is stale or within a second of it; a failed
// reload leaves it stale.
TEST_F(PricingCacheTest, FreshWhileLoadAnswersFromMemory) {
    EXPECT_FALSE(cache.Fresh());
    failLoad = true;
    EXPECT_FALSE(cache.Load());
    EXPECT_FALSE(cache.Fresh());
    failLoad = false;
    EXPECT_EQ(loadedPackageID(), 2);
    EXPECT_TRUE(cache.Fresh());
    now += std::chrono::milliseconds(58999);
    EXPECT_TRUE(cache.Fresh());
    now += std::chrono::milliseconds(1);  // a second before it goes stale
    // At 59 s Fresh() already says no, while Load() goes on answering from memory until 60 s.
    EXPECT_FALSE(cache.Fresh());
    EXPECT_EQ(loadedPackageID(), 2);  // still from memory
    now += std::chrono::seconds(1);
    failLoad = true;
    testsupport::LogCapture log;
    EXPECT_EQ(loadedPackageID(), 2);  // stale, served while the reload fails
    EXPECT_FALSE(cache.Fresh());
    failLoad = false;
    EXPECT_EQ(loadedPackageID(), 4);
    EXPECT_TRUE(cache.Fresh());
    // Loads 1 and 3 failed, 2 and 4 succeeded, which is why the IDs seen are 2 and 4; the calls to
    // Fresh() added none.
    EXPECT_EQ(loads, 4);
}

// Readers racing with reloads always see the four parts of one load.
TEST(PricingCacheConcurrency, ReadersSeeWholeSnapshots) {
    std::atomic<int64_t> clockSeconds{0};
    std::atomic<int64_t> loadNumber{0};
    PricingCache cache(
        [&]() -> common::Result<PricingData> {
            // Each load stamps one number on all four parts, so a mix of two loads shows up as
            // differing numbers.
            int64_t n = ++loadNumber;
            Package p;
            p.ID = n;
            HardwareItem h;
            h.ID = n;
            FinancingProvider f;
            f.ID = n;
            return PricingData(Config{{"load", std::to_string(n)}}, {p}, {h}, {f});
        },
        [&] { return PricingClock::time_point{} + std::chrono::seconds(clockSeconds.load()); });

    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // One thread alone moves the clock, 2000 / 50 = 40 times, so reloads happen while
                // the other three are reading.
                if (t == 0 && i % 50 == 0) clockSeconds += 60;  // makes the snapshot stale now and then
                auto pd = cache.Load();
                if (!pd) {
                    // A failed load counts as torn as well, since the scripted load never fails.
                    ++torn;
                    continue;
                }
                int64_t n = pd->Config->Int("load", -1);
                if (pd->Packages->at(0).ID != n || pd->Hardware->at(0).ID != n || pd->Providers->at(0).ID != n) ++torn;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    // Guards the test itself: with a single load there would have been no race, and the check
    // above would pass without proving anything.
    EXPECT_GT(loadNumber.load(), 1);
}

}  // namespace
}  // namespace pricing
