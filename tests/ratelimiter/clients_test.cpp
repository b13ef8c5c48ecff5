// The records a limiter keeps per client: their lock, how a request and a
// leak reach Redis, and how idle records are forgotten.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include "ratelimiter/client_lock.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace rltest;
using namespace std::chrono_literals;
using ratelimiter::ClientLock;

// Requests share a client's lock, a leak holds it alone, and a leak that
// waits keeps later requests out until it is done.
TEST(ClientLockTest, WaitingLeakGoesBeforeLaterRequests) {
    ClientLock lock;
    std::vector<std::string> order;
    lock.lockShared([&] { order.push_back("r1"); });
    lock.lockShared([&] { order.push_back("r2"); });
    lock.lockExclusive([&] { order.push_back("leak"); });
    lock.lockShared([&] { order.push_back("r3"); });
    lock.lockShared([&] { order.push_back("r4"); });
    lock.lockExclusive([&] { order.push_back("leak2"); });
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"}));

    lock.unlockShared();
    EXPECT_EQ(order.size(), 2u);  // r2 still holds it
    lock.unlockShared();
    EXPECT_EQ(order.back(), "leak");
    lock.unlockExclusive();  // the readers queued behind the leak, together
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "leak", "r3", "r4"}));
    lock.unlockShared();
    lock.unlockShared();
    EXPECT_EQ(order.back(), "leak2");
    lock.unlockExclusive();
    EXPECT_TRUE(lock.idle());
}

// The blocking forms wait on another thread's release.
TEST(ClientLockTest, BlockingWaitEndsAtRelease) {
    ClientLock lock;
    lock.lockShared();
    std::atomic<bool> leaked{false};
    std::thread leak([&] {
        lock.lockExclusive();
        leaked = true;
        lock.unlockExclusive();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(leaked);  // the leak waits for the request that holds the lock
    lock.unlockShared();
    leak.join();
    EXPECT_TRUE(leaked);
    EXPECT_TRUE(lock.idle());
}

// Counts how the limiter reaches Redis: batches and single commands.
class CountingClient : public redis::Client {
public:
    explicit CountingClient(std::unique_ptr<redis::Client> real) : real_(std::move(real)) {}
    std::atomic<int> batches{0}, singles{0};
    std::vector<std::vector<std::string>> batchCommands;

    common::Result<std::string> Get(std::string_view key) override { return ++singles, real_->Get(key); }
    common::Status Set(std::string_view key, std::string_view value) override { return ++singles, real_->Set(key, value); }
    common::Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) override {
        return ++singles, real_->SetNX(key, value, ttl);
    }
    common::Result<double> IncrByFloat(std::string_view key, double by) override {
        return ++singles, real_->IncrByFloat(key, by);
    }
    common::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override {
        return ++singles, real_->Expire(key, ttl);
    }
    common::Result<bool> DelIfEquals(std::string_view key, std::string_view value) override {
        return ++singles, real_->DelIfEquals(key, value);
    }
    common::Status Ping() override { return real_->Ping(); }
    redis::BatchResults Exec(const redis::Batch& batch) override {
        ++batches;
        std::vector<std::string> names;
        for (const auto& c : batch.commands()) {
            static const char* kinds[] = {"GET", "INCRBYFLOAT", "EXPIRE", "SET", "SETNX"};
            names.push_back(std::string(kinds[int(c.kind)]) + " " + c.key);
        }
        batchCommands.push_back(std::move(names));
        return real_->Exec(batch);
    }

private:
    std::unique_ptr<redis::Client> real_;
};

// A request is one round trip; a leak adds two: the lock with the reads,
// then the decrement with the last-leak time.
TEST_F(LimiterTest, RoundTripsOfARequestAndALeak) {
    auto l = copyOf("RoundTrips", 2, 20);
    auto counting = std::make_shared<CountingClient>(redis::newClientFromEnv());
    CountingClient& client = *counting;
    useClient(counting);
    const std::string ip = "198.51.100.20";
    Keys k("RoundTrips", ip);
    const std::string limit = "GET " + limitKey("RoundTrips"), rps = "GET " + rpsKey("RoundTrips");

    at(0);
    for (int i = 0; i < 5; ++i) l->HandleRequest(ip);
    EXPECT_EQ(client.batches, 5);
    EXPECT_EQ(client.batchCommands.back(),
              (std::vector<std::string>{"INCRBYFLOAT " + k.content, "EXPIRE " + k.content, limit, rps}));

    client.batchCommands.clear();
    at(2.5);
    auto [allowed, err] = l->HandleRequest(ip);
    EXPECT_TRUE(allowed);
    EXPECT_FALSE(err);
    EXPECT_EQ(client.batchCommands,
              (std::vector<std::vector<std::string>>{
                  {"INCRBYFLOAT " + k.content, "EXPIRE " + k.content, limit, rps},
                  {"SETNX " + k.lock, "GET " + k.lock, "GET " + k.lastLeak, "GET " + k.content},
                  {"INCRBYFLOAT " + k.content, "SET " + k.lastLeak, "EXPIRE " + k.lastLeak},
              }));
    EXPECT_EQ(client.singles, 0);
    EXPECT_EQ(admin->get(k.content), "1");  // 6 - 2.5 s x 2
    EXPECT_EQ(admin->get(k.lastLeak), millisAt(2.5));
}

// A leak that waits on Redis holds up neither another client's request nor
// the creation of a new client's record.
TEST_F(LimiterTest, OneClientsLeakDoesNotHoldUpOthers) {
    FaultyClient& client = installFaulty();
    auto l = copyOf("Independent", 2, 20);
    const std::string slow = "192.0.2.80", other = "192.0.2.81";
    at(0);
    l->HandleRequest(slow);

    std::promise<void> reached, release;
    auto released = release.get_future().share();
    client.fault = [&, released](std::string_view cmd, std::string_view key) -> std::optional<common::Error> {
        if (cmd == "SETNX" && key == Keys("Independent", slow).lock) {
            reached.set_value();
            released.wait();
        }
        return std::nullopt;
    };
    at(3);
    std::thread leaking([&] { l->HandleRequest(slow); });
    reached.get_future().wait();

    auto others = std::async(std::launch::async, [&] {
        l->HandleRequest(other);  // a new record
        return l->HandleRequest(other).first;
    });
    bool done = others.wait_for(10s) == std::future_status::ready;
    release.set_value();
    leaking.join();
    ASSERT_TRUE(done) << "another client's request waited for the leak";
    EXPECT_TRUE(others.get());
    client.fault = nullptr;
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A million clients seen once are forgotten once their records have been
// unused for longer than a bucket content lives, and the memory they took
// goes back.
TEST(ClientRecordsTest, IdleRecordsAreDroppedAndTheirMemoryReturned) {
    ratelimiter::AsyncRateLimiter l("Memory");
    malloc_trim(0);
    const size_t before = residentBytes();
    const auto start = ratelimiter::now();
    constexpr int clients = 1'000'000;
    for (int i = 0; i < clients; ++i) {
        l.createKeyLocally(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff));
    }
    EXPECT_EQ(l.clientCount(), size_t(clients));
    EXPECT_TRUE(l.keyExistsLocally("10.0.0.1"));

    const auto created = ratelimiter::now();
    EXPECT_EQ(l.dropIdleClients(start + 299s), 0u);
    EXPECT_EQ(l.dropIdleClients(created + 301s), size_t(clients));
    EXPECT_EQ(l.clientCount(), 0u);
    EXPECT_FALSE(l.keyExistsLocally("10.0.0.1"));
    malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory for their own checks: only the
    // release build measures it.
#else
    const size_t after = residentBytes();
    EXPECT_LE(after, before + 16 * 1024 * 1024) << "before " << before << " after " << after;
#endif
}

// A flood of clients that never come back: the registry's sweep forgets
// them without any further request, and the memory they took goes back to
// the system.
TEST_F(LimiterTest, IdleClientsAreSweptWithoutTraffic) {
    ratelimiter::CurrentRegistry::Use sweeping(
        std::make_shared<ratelimiter::Registry>(nullptr, ratelimiter::IdleSweep{100ms, 1s}));
    auto [l, err] = ratelimiter::getOrCreateRateLimiter("Sweep", 2, 20);
    ASSERT_FALSE(err);
    malloc_trim(0);
    const size_t before = residentBytes();
    constexpr int clients = 200'000;
    for (int i = 0; i < clients; ++i) l->createKeyLocally(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff));
    const size_t flooded = residentBytes();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (l->clientCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(l->clientCount(), 0u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)before, (void)flooded;  // the sanitizers keep freed memory for their own checks
#else
    const size_t after = residentBytes();
    EXPECT_GT(flooded, before + 32 * 1024 * 1024) << "the flood should have shown";
    EXPECT_LE(after, before + 16 * 1024 * 1024) << "before " << before << " flooded " << flooded << " after " << after;
#endif
}

// Only records idle for longer than a bucket content lives go, and a record
// in use stays however old it is.
TEST(ClientRecordsTest, RecordsInUseOrRecentlyUsedStay) {
    ratelimiter::ClientRecords records;
    const ratelimiter::TimePoint t0{std::chrono::seconds(1'000'000)};
    auto make = [] { return ratelimiter::RateLimitedKey{}; };
    records.useOrInsert("idle", t0, make);
    auto held = records.useOrInsert("held", t0, make);
    records.useOrInsert("recent", t0 + 100s, make);
    EXPECT_EQ(records.dropIdle(t0 + 300s), 0u);  // exactly the life: kept
    EXPECT_EQ(records.dropIdle(t0 + 301s), 1u);  // "idle" only
    EXPECT_FALSE(records.contains("idle"));
    EXPECT_TRUE(records.contains("held"));
    held = {};
    EXPECT_EQ(records.dropIdle(t0 + 401s + 301s), 2u);
    EXPECT_EQ(records.size(), 0u);
}

}  // namespace
