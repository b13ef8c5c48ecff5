// The registry of named limiters and the global per-client limit.
#include "ratelimiter/ratelimiter.hpp"

#include "foodbankLogging/logger.hpp"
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

std::shared_ptr<RateLimiter> GetGlobalRateLimiter() {
    auto [limiter, err] = getOrCreateRateLimiter("global", 2, 20);
    // The limiter that failed to seed its settings still counts requests.
    if (err) foodbankLogging::Printf("Warning: Global rate limiter possibly broken! Error {}\n", *err);
    return limiter;
}

namespace {
server::Outcome globalOutcome(const std::pair<bool, std::optional<common::Error>>& decision) {
    auto& [allowed, err] = decision;
    if (err) return server::fail(500, "Rate limiter error. Error: {}\n", *err);
    if (!allowed) return server::refuse(429);
    return {};
}

// Runs f, then tells done whether it ended in a fault.
template <class F>
void reporting(const std::function<void(std::exception_ptr)>& done, F f) {
    try {
        f();
    } catch (...) {
        return done(std::current_exception());
    }
    done(nullptr);
}
}  // namespace

void HandleRateLimit_HTTP(server::Context& c) {
    server::answer(c, globalOutcome(GetGlobalRateLimiter()->HandleRequest(c.clientIP())));
}

void HandleRateLimitAsync_HTTP(server::Context& c, server::Continuation k) {
    auto limiter = CurrentRegistry::ref().find("global");
    if (!limiter) {
        // Creating the limiter reads and seeds its settings in Redis,
        // which waits: the first requests take the blocking form.
        k.offload([&c, done = k.done] { reporting(done, [&] { HandleRateLimit_HTTP(c); }); });
        return;
    }
    limiter->HandleRequestAsync(c.clientIP(), k.offload,
                                [&c, done = k.done](AsyncRateLimiter::Decision d, std::exception_ptr fault) {
                                    if (fault) return done(fault);
                                    reporting(done, [&] { server::answer(c, globalOutcome(d)); });
                                });
}

}  // namespace ratelimiter
