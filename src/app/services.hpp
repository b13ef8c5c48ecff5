#pragma once
// What the service builds once at start-up and the accessors that handlers
// and background work call serve from: the database pools (GetDB, GetTx) and
// the pricing snapshot (LoadPricingData). The entry point owns it; the order
// in which the process lets go of them is written out in the destructor.
#include <memory>

#include "common/current.hpp"
#include "database/database.hpp"
#include "quotes/pricing.hpp"

namespace app {

class Services {
public:
    Services();
    // Stops serving from these objects: the pricing cache first (its reloads
    // read the pools), then the pools. Call it once background work has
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
};

}  // namespace app
