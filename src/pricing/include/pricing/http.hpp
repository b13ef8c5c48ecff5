#pragma once
// Request handlers of the pricing package (route table in app/routes.cpp).
#include "pricing/pricing.hpp"
#include "server/context.hpp"

namespace pricing {

// GET /api/quote/options, POST /api/quote/estimate
void GetQuoteOptions_HTTP(server::Context& c, const PricingSource& loadPricing);
void HandleRateLimitingQuoteEstimate_HTTP(server::Context& c);
// The same without a thread waiting for Redis (see server::AsyncHandler).
void HandleRateLimitingQuoteEstimateAsync_HTTP(server::Context& c, server::Continuation k);
void EstimateQuote_HTTP(server::Context& c, const PricingSource& loadPricing);

}  // namespace pricing
