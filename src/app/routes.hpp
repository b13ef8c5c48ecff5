#pragma once
#include "pricing/pricing.hpp"
#include "server/router.hpp"

namespace app {

// The service's whole route table, global middleware first. The handlers
// that price are given the service's pricing snapshot, which outlives them
// (the service lets go of it after the drain).
void registerRoutes(server::Router& r, pricing::PricingCache& pricingCache);

}  // namespace app
