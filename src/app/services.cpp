/*
 * Makes the pools, pricing snapshot and limiters current while the object lives; destruction runs
 * in reverse, ending each guard before dropping this object's own reference.
 */
#include "app/services.hpp"

namespace app {

Services::Services()
    : servingPools_(std::make_unique<common::Current<database::Pools>::Use>(pools_)),
      servingPricing_(std::make_unique<common::Current<quotes::PricingCache>::Use>(pricing_)),
      servingLimiters_(std::make_unique<ratelimiter::CurrentRegistry::Use>(limiters_)) {}

Services::~Services() {
    servingLimiters_.reset();
    limiters_.reset();
    servingPricing_.reset();
    pricing_.reset();
    servingPools_.reset();
    pools_.reset();
}

}  // namespace app
