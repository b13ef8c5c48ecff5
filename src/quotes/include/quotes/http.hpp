#pragma once
// Request handlers of the quotes package (route table in app/routes.cpp).
#include "pricing/pricing.hpp"
#include "server/context.hpp"

namespace quotes {

// PUT /api/quote
void RequestQuote_HTTP(server::Context& c, const pricing::PricingSource& loadPricing);

}  // namespace quotes
