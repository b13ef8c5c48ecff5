#pragma once
// What the service builds once at start-up: the database pools (served by
// GetDB, GetTx), the pricing snapshot (handed to the route table, and served
// to the background follow-up by LoadPricingData) and the limiter registry
// (GetRateLimiter). The entry point owns it; the order in which the process
// lets go of them is the order of its members. The Redis client
// (GetRedis) is made on its first use, which logs how it connects, and lives
// until the process ends.
#include <memory>

#include "common/current.hpp"
#include "database/database.hpp"
#include "pricing/pricing.hpp"
#include "ratelimiter/async_rate_limiter.hpp"

namespace app {

class Services {
public:
    Services() = default;
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Handed to the route table, whose handlers price with it, and to the
    // ops listener, which reports its age.
    pricing::PricingCache& pricing() const { return *pricing_; }

private:
    // Made current in this order and let go of in the reverse one, once
    // background work has drained: the limiters, then the pricing cache (its
    // reloads read the pools), then the pools. Work that still holds one of
    // them keeps it alive until it ends.
    common::Current<database::Pools>::Use pools_{std::make_shared<database::Pools>()};
    std::shared_ptr<pricing::PricingCache> pricing_ = std::make_shared<pricing::PricingCache>();
    common::Current<pricing::PricingCache>::Use servingPricing_{pricing_};
    ratelimiter::CurrentRegistry::Use limiters_{std::make_shared<ratelimiter::Registry>()};
};

}  // namespace app
