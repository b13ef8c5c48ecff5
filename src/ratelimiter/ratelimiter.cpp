// The registry of named limiters and the global per-client limit.
#include "ratelimiter/ratelimiter.hpp"

#include "answer_async.hpp"
#include "logging/logger.hpp"
#include "ratelimiter/async_rate_limiter.hpp"
#include "server/failure.hpp"

namespace ratelimiter {

std::shared_ptr<AsyncRateLimiter> Registry::find(const std::string& name) {
    std::shared_lock lk(mu_);
    auto it = savedRateLimiters_.find(name);
    return it == savedRateLimiters_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> Registry::getOrCreate(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize) {
    if (auto found = find(name)) return {found, std::nullopt};

    std::shared_ptr<std::mutex> creation;
    {
        std::unique_lock lk(mu_);
        auto& m = creating_[name];
        if (!m) m = std::make_shared<std::mutex>();
        creation = m;
    }
    std::lock_guard creating(*creation);
    // Someone else may have finished creating it while this call waited.
    if (auto found = find(name)) return {found, std::nullopt};
    auto [limiter, err] = createRateLimiter(name, defaultRequestPerSecond, defaultBucketSize);
    // A failed creation is not registered: the next use of the name tries again.
    if (err) return {limiter, err};
    std::unique_lock lk(mu_);
    savedRateLimiters_.emplace(name, limiter);
    return {limiter, std::nullopt};
}

std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> getOrCreateRateLimiter(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize) {
    return CurrentRegistry::ref().getOrCreate(name, defaultRequestPerSecond, defaultBucketSize);
}

common::Result<std::shared_ptr<RateLimiter>> GetRateLimiter(const std::string& name, double defaultRequestPerSecond,
                                                            double defaultBucketSize) {
    auto [limiter, err] = getOrCreateRateLimiter(name, defaultRequestPerSecond, defaultBucketSize);
    if (err) return common::fail(*err);
    return limiter;
}

std::shared_ptr<RateLimiter> FindRateLimiter(const std::string& name) { return CurrentRegistry::ref().find(name); }

void RateLimiter::HandleRequestAsync(const std::string& key, Offload offload, Decided decided) {
    offload([this, key, decided = std::move(decided)] {
        Decision d{false, std::nullopt};
        try {
            d = HandleRequest(key);
        } catch (...) {
            return decided(std::move(d), std::current_exception());
        }
        decided(std::move(d), nullptr);
    });
}

namespace {
// Made once: every request looks the global limiter up by it.
const std::string globalName = "global";
}  // namespace

std::shared_ptr<RateLimiter> GetGlobalRateLimiter() {
    auto [limiter, err] = getOrCreateRateLimiter(globalName, 2, 20);
    // The limiter that failed to seed its settings still counts requests.
    if (err) logging::Printf("Warning: Global rate limiter possibly broken! Error {}\n", *err);
    return limiter;
}

namespace {
server::Outcome globalOutcome(const std::pair<bool, std::optional<common::Error>>& decision) {
    auto& [allowed, err] = decision;
    if (err) return server::fail(500, "Rate limiter error. Error: {}\n", *err);
    if (!allowed) return server::refuse(429);
    return {};
}
}  // namespace

void HandleRateLimit_HTTP(server::Context& c) {
    server::answer(c, globalOutcome(GetGlobalRateLimiter()->HandleRequest(c.clientIP())));
}

void HandleRateLimitAsync_HTTP(server::Context& c, server::Continuation k) {
    std::shared_ptr<RateLimiter> limiter = FindRateLimiter(globalName);
    // The first requests create the limiter, the blocking way.
    if (!limiter) return offloadBlocking(std::move(k), [&c] { HandleRateLimit_HTTP(c); });
    answerDecisionAsync(c, std::move(limiter), std::move(k), globalOutcome);
}

}  // namespace ratelimiter
