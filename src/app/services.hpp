#pragma once
// What the service builds once at start-up and the accessors that handlers
// and background work call serve from: the database pools (GetDB, GetTx),
// the pricing snapshot (LoadPricingData) and the limiter registry
// (GetRateLimiter). The entry point owns it; the order in which the process
// lets go of them is written out in the destructor. The Redis client
// (GetRedis) is made on its first use, which logs how it connects, and lives
// until the process ends.
#include <memory>

#include "common/current.hpp"
#include "database/database.hpp"
#include "quotes/pricing.hpp"
#include "ratelimiter/async_rate_limiter.hpp"

namespace app {

class Services {
public:
    Services();
    // Stops serving from these objects: the limiters, then the pricing cache
    // (its reloads read the pools), then the pools. Call it once background work has
    // drained; work that still holds one of them keeps it alive until it ends.
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    const quotes::PricingCache& pricing() const { return *pricing_; }

private:
    std::shared_ptr<database::Pools> pools_ = std::make_shared<database::Pools>();
    std::shared_ptr<quotes::PricingCache> pricing_ = std::make_shared<quotes::PricingCache>();
    std::unique_ptr<common::Current<database::Pools>::Use> servingPools_;
    std::unique_ptr<common::Current<quotes::PricingCache>::Use> servingPricing_;
    std::shared_ptr<ratelimiter::Registry> limiters_ = std::make_shared<ratelimiter::Registry>();
    std::unique_ptr<ratelimiter::CurrentRegistry::Use> servingLimiters_;
};

}  // namespace app
