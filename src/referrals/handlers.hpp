#pragma once
// Private to the referrals package: the handlers behind referrals/http.hpp,
// each taking what it depends on (the pricing snapshot, a route limiter, the
// code lookup) as parameters. The entry points pass the process's own; tests
// pass fakes.
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "pricing/pricing.hpp"
#include "ratelimiter/route_limit.hpp"
#include "referrals/referral.hpp"
#include "server/failure.hpp"

namespace referrals {

using LimiterSource = ratelimiter::LimiterSource;
using LimiterLookup = ratelimiter::LimiterLookup;
using ReferralCodeFinder = std::function<common::Result<ReferralCode>(std::string_view code)>;

// POST /api/quote/referral/validate
server::Outcome rateLimitReferralValidate(server::Context& c, const LimiterSource& getLimiter);
void rateLimitReferralValidateAsync(server::Context& c, const LimiterLookup& findLimiter,
                                    const LimiterSource& getLimiter, server::Continuation k);
void validateReferralCode(server::Context& c, const pricing::PricingSource& loadPricing,
                          const ReferralCodeFinder& find);

}  // namespace referrals
