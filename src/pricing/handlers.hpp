#pragma once
// Private to the pricing package: the handlers behind pricing/http.hpp, each
// taking what it depends on (the pricing snapshot, a route limiter) as
// parameters. The entry points pass the process's own; tests pass fakes.
#include "pricing/pricing.hpp"
#include "ratelimiter/route_limit.hpp"
#include "server/failure.hpp"

namespace pricing {

using LimiterSource = ratelimiter::LimiterSource;
using LimiterLookup = ratelimiter::LimiterLookup;

// GET /api/quote/options, POST /api/quote/estimate
server::Outcome getQuoteOptions(server::Context& c, const PricingSource& loadPricing);
server::Outcome rateLimitQuoteEstimate(server::Context& c, const LimiterSource& getLimiter);
void rateLimitQuoteEstimateAsync(server::Context& c, const LimiterLookup& findLimiter, const LimiterSource& getLimiter,
                                 server::Continuation k);
server::Outcome estimateQuote(server::Context& c, const PricingSource& loadPricing);

}  // namespace pricing
