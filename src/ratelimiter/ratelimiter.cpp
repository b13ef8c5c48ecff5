#include "ratelimiter/ratelimiter.hpp"

namespace ratelimiter {
namespace {
// Placeholder until the Redis-backed limiter lands: allows everything.
struct AllowAll : RateLimiter {
    std::pair<bool, std::optional<common::Error>> HandleRequest(const std::string&) override { return {true, std::nullopt}; }
};
}  // namespace

common::Result<std::shared_ptr<RateLimiter>> GetRateLimiter(const std::string&, double, double) {
    return std::make_shared<AllowAll>();
}

std::shared_ptr<RateLimiter> GetGlobalRateLimiter() { return std::make_shared<AllowAll>(); }

void HandleRateLimit_HTTP(server::Context&) {}

}  // namespace ratelimiter
