#pragma once
// Fixture for the limiter tests: a fresh client on the plain test Redis
// (without rate-limiter keys at the start), an empty registry, a clock the
// test moves, and a direct hiredis connection to look at the keys behind the
// limiter's back.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "ratelimiter/async_rate_limiter.hpp"
#include "redis/redis.hpp"
#include "support/env_guard.hpp"

namespace rltest {

using ratelimiter::TimePoint;

// A plain hiredis connection for checks.
class Admin {
public:
    explicit Admin(const std::string& addr) {
        size_t colon = addr.rfind(':');
        c_ = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
    }
    ~Admin() {
        if (c_) redisFree(c_);
    }
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;
    bool ok() const { return c_ && c_->err == 0; }

    // The reply as text; "(nil)" for a missing value, "(error) ..." for errors.
    std::string run(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(redisCommandArgv(c_, int(args.size()), argv.data(), lens.data()));
        if (!r) return "(no reply)";
        std::string out;
        if (r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
        else if (r->type == REDIS_REPLY_NIL) out = "(nil)";
        else if (r->type == REDIS_REPLY_ERROR) out = "(error) " + std::string(r->str, r->len);
        else if (r->str) out.assign(r->str, r->len);
        freeReplyObject(r);
        return out;
    }
    std::string get(const std::string& key) { return run({"GET", key}); }
    void set(const std::string& key, const std::string& value) { run({"SET", key, value}); }
    void del(const std::string& key) { run({"DEL", key}); }
    // Removes every rate-limiter key (and nothing else: other test programs
    // share the server).
    void clearLimiterKeys() {
        std::string cursor = "0";
        do {
            auto* r = static_cast<redisReply*>(
                redisCommand(c_, "SCAN %s MATCH foodbank:client:ratelimiter:* COUNT 1000", cursor.c_str()));
            if (!r) return;
            if (r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
                cursor.assign(r->element[0]->str, r->element[0]->len);
                for (size_t i = 0; i < r->element[1]->elements; ++i) {
                    const redisReply* k = r->element[1]->element[i];
                    del(std::string(k->str, k->len));
                }
            } else {
                cursor = "0";
            }
            freeReplyObject(r);
        } while (cursor != "0");
    }

private:
    redisContext* c_ = nullptr;
};

// The test clock: nanoseconds since the Unix epoch.
inline std::atomic<int64_t> clockNanos{0};
inline TimePoint testNow() { return TimePoint(std::chrono::nanoseconds(clockNanos.load())); }

// The Redis keys of one client of one limiter.
struct Keys {
    std::string content, lastLeak, lock;
    Keys(const std::string& name, const std::string& client)
        : content("foodbank:client:ratelimiter:" + name + ":" + client),
          lastLeak("foodbank:client:ratelimiter:lastLeal:" + name + ":" + client),
          lock("foodbank:client:ratelimiter:lock:" + name + ":" + client) {}
};
inline std::string limitKey(const std::string& name) { return "foodbank:client:ratelimiter:limit:" + name; }
inline std::string rpsKey(const std::string& name) { return "foodbank:client:ratelimiter:requestsPerSecond:" + name; }

// Delegates to a real client; a test can make chosen commands fail or make
// GET return another text.
class FaultyClient : public redis::Client {
public:
    explicit FaultyClient(std::unique_ptr<redis::Client> real) : real_(std::move(real)) {}
    // (command, key) -> an error to answer instead of running the command.
    std::function<std::optional<common::Error>(std::string_view, std::string_view)> fault;
    // key -> a text GET answers instead of the stored value.
    std::function<std::optional<std::string>(std::string_view)> getOverride;

    common::Result<std::string> Get(std::string_view key) override {
        if (auto e = check("GET", key)) return common::fail(*e);
        if (getOverride)
            if (auto v = getOverride(key)) return *v;
        return real_->Get(key);
    }
    common::Status Set(std::string_view key, std::string_view value) override {
        if (auto e = check("SET", key)) return common::fail(*e);
        return real_->Set(key, value);
    }
    common::Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) override {
        if (auto e = check("SETNX", key)) return common::fail(*e);
        return real_->SetNX(key, value, ttl);
    }
    common::Result<double> IncrByFloat(std::string_view key, double by) override {
        if (auto e = check("INCRBYFLOAT", key)) return common::fail(*e);
        return real_->IncrByFloat(key, by);
    }
    common::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override {
        if (auto e = check("EXPIRE", key)) return common::fail(*e);
        return real_->Expire(key, ttl);
    }
    common::Result<bool> DelIfEquals(std::string_view key, std::string_view value) override {
        if (auto e = check("EVAL", key)) return common::fail(*e);
        return real_->DelIfEquals(key, value);
    }
    common::Status Ping() override { return real_->Ping(); }

    // Set: the client has an asynchronous form, each batch run (and its
    // callback called) on a thread of its own, which may wait, unlike the
    // Redis I/O thread.
    bool asyncOnThreads = false;
    bool HasAsyncExec() const override { return asyncOnThreads; }
    void ExecAsync(const redis::Batch& batch, redis::BatchCallback done) override {
        std::thread([this, batch, done = std::move(done)] { done(Exec(batch)); }).detach();
    }

private:
    std::optional<common::Error> check(std::string_view cmd, std::string_view key) {
        return fault ? fault(cmd, key) : std::nullopt;
    }
    std::unique_ptr<redis::Client> real_;
};

class LimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* addr = std::getenv("VELKARO_TEST_REDIS_ADDR");
        if (!addr || !*addr) GTEST_SKIP() << "VELKARO_TEST_REDIS_ADDR is not set: run the tests through scripts/test.sh";
        addr_ = addr;
        env_.set("redisAddr", addr_).set("skipTLS", "true").set("redisDB", "0");
        env_.unset("redisClusterAddrs").unset("redisPass").unset("redisUser");
        useClient(redis::newClientFromEnv());
        admin = std::make_unique<Admin>(addr_);
        ASSERT_TRUE(admin->ok());
        admin->clearLimiterKeys();
        auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        base = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        clockNanos = base;
        useFreshRegistry();
    }
    void TearDown() override {
        while (!uses_.empty()) uses_.pop_back();  // last made current, first put back
    }

    // Makes c the Redis client of the limiters until the test ends.
    void useClient(std::shared_ptr<redis::Client> c) {
        uses_.push_back(std::make_shared<redis::CurrentClient::Use>(std::move(c)));
    }
    // A registry without limiters, on the test clock and without idle
    // sweeps (the clock jumps), current until the test ends (or the next one).
    void useFreshRegistry() {
        uses_.push_back(std::make_shared<ratelimiter::CurrentRegistry::Use>(
            std::make_shared<ratelimiter::Registry>(&testNow, ratelimiter::IdleSweep{std::chrono::milliseconds(0)})));
    }

    // Sets the test clock to base + seconds.
    void at(double seconds) { clockNanos = base + std::llround(seconds * 1e9); }
    // Unix milliseconds of base + seconds, as the last-leak key holds them.
    std::string millisAt(double seconds) const {
        return std::to_string(base / 1000000 + std::llround(seconds * 1000));
    }
    // Replaces the shared client by a FaultyClient on the test server.
    FaultyClient& installFaulty() {
        auto c = std::make_shared<FaultyClient>(redis::newClientFromEnv());
        useClient(c);
        return *c;
    }
    // A limiter that the registry does not know (a copy of the service).
    std::shared_ptr<ratelimiter::AsyncRateLimiter> copyOf(const std::string& name, double rps, double size) {
        auto [l, err] = ratelimiter::createRateLimiter(name, rps, size);
        EXPECT_FALSE(err) << (err ? err->message : "");
        return l;
    }

    std::string addr_;
    testsupport::EnvGuard env_;
    std::unique_ptr<Admin> admin;
    int64_t base = 0;

private:
    std::vector<std::shared_ptr<void>> uses_;  // the Use guards, in the order made
};

}  // namespace rltest
