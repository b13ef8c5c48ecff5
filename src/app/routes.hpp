#pragma once
#include <memory>

#include "pricing/pricing.hpp"
#include "server/router.hpp"

namespace app {

// The service's whole route table, global middleware first. The handlers
// that price are given the service's pricing snapshot.
void registerRoutes(server::Router& r, std::shared_ptr<pricing::PricingCache> pricingCache);

}  // namespace app
