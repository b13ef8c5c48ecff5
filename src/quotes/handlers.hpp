#pragma once
// Private to the quotes package: the handlers behind the _HTTP entry points
// of quotes/http.hpp, each taking what it depends on (the pricing snapshot,
// a route limiter, the referral code lookup) as parameters. The entry points
// pass the process's own; tests pass fakes.
#include <chrono>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "quotes/followup_resume.hpp"
#include "quotes/pricing.hpp"
#include "quotes/referral.hpp"
#include "ratelimiter/route_limit.hpp"
#include "server/failure.hpp"

namespace quotes {

using LimiterSource = ratelimiter::LimiterSource;
using LimiterLookup = ratelimiter::LimiterLookup;
using ReferralCodeFinder = std::function<common::Result<ReferralCode>(std::string_view code)>;

// GET /api/quote/options, POST /api/quote/estimate
server::Outcome getQuoteOptions(server::Context& c, const PricingSource& loadPricing);
server::Outcome rateLimitQuoteEstimate(server::Context& c, const LimiterSource& getLimiter);
void rateLimitQuoteEstimateAsync(server::Context& c, const LimiterLookup& findLimiter, const LimiterSource& getLimiter,
                                 server::Continuation k);
server::Outcome estimateQuote(server::Context& c, const PricingSource& loadPricing);

// PUT /api/quote
server::Outcome requestQuote(server::Context& c, const PricingSource& loadPricing);

// GET /api/admin/quotes, GET /api/admin/quotes/:quoteID
server::Outcome listQuotes(server::Context& c);
server::Outcome getQuote(server::Context& c);

// GET /api/admin/followups, POST /api/admin/quotes/:quoteID/followup/retry
server::Outcome listOwedFollowUps(server::Context& c);
server::Outcome retryFollowUp(server::Context& c, const FollowUpResumeServices& services,
                              std::chrono::milliseconds lease);

// POST /api/quote/referral/validate
server::Outcome rateLimitReferralValidate(server::Context& c, const LimiterSource& getLimiter);
void rateLimitReferralValidateAsync(server::Context& c, const LimiterLookup& findLimiter,
                                    const LimiterSource& getLimiter, server::Continuation k);
void validateReferralCode(server::Context& c, const PricingSource& loadPricing, const ReferralCodeFinder& find);

}  // namespace quotes
