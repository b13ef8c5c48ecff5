#pragma once
// What the service builds once at start-up and the accessors that handlers
// and background work call serve from: the database pools (GetDB, GetTx),
// the pricing snapshot (LoadPricingData) and the limiter registry
// (GetRateLimiter). The entry point owns it; the order in which the process
// lets go of them is the order of its members. The Redis client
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
    Services() = default;
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    const quotes::PricingCache& pricing() const { return *pricing_; }

private:
    // Made current in this order and let go of in the reverse one, once
    // background work has drained: the limiters, then the pricing cache (its
    // reloads read the pools), then the pools. Work that still holds one of
    // them keeps it alive until it ends.
    common::Current<database::Pools>::Use pools_{std::make_shared<database::Pools>()};
    std::shared_ptr<quotes::PricingCache> pricing_ = std::make_shared<quotes::PricingCache>();
    common::Current<quotes::PricingCache>::Use servingPricing_{pricing_};
    ratelimiter::CurrentRegistry::Use limiters_{std::make_shared<ratelimiter::Registry>()};
};

}  // namespace app
